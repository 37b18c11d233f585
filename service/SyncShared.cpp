/*
 * Hands out one function-local static, whose construction the language makes thread-safe.
 */
#include "service/SyncShared.h"

namespace kw {

TSyncShared& SyncShared() {
  static TSyncShared shared;
  return shared;
}

}  // namespace kw
