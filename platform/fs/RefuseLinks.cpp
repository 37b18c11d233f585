#include "platform/fs/RefuseLinks.h"

namespace kw::plat {

namespace {
thread_local int tRefuseScopes = 0;
}

RefuseLinksScope::RefuseLinksScope() { ++tRefuseScopes; }
RefuseLinksScope::~RefuseLinksScope() { --tRefuseScopes; }

bool RefusingLinks() { return tRefuseScopes > 0; }

}  // namespace kw::plat
