/*
 * Holds the one set of processor slots, created empty on first call.
 */
#include "service/RequestProcessors.h"

namespace kw {

TRequestProcessors& RequestProcessors() {
  static TRequestProcessors processors;
  return processors;
}

}  // namespace kw
