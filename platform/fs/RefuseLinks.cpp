#include "platform/fs/RefuseLinks.h"

namespace kw::plat {

namespace {
thread_local int tScopes = 0;
}

RefuseLinksScope::RefuseLinksScope() { ++tScopes; }
RefuseLinksScope::~RefuseLinksScope() { --tScopes; }

bool RefusingLinks() { return tScopes > 0; }

}  // namespace kw::plat
