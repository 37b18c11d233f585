/*
 * Fails the build when kProductName2, the ini base name, changes.
 */
#include "service/ProductConstants.h"

namespace kw {

static_assert(kProductName2 == u"Kestrowan", "the ini base name is the product name");

}  // namespace kw
