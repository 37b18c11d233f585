/*
 * Checks the word tables' empty first entry and sizes while compiling, adding no run-time code.
 */
#include "service/SyncTexts.h"

namespace kw {

static_assert(kStatusWords.front().empty(), "the status words start with an empty entry");
static_assert(kActivityWords.size() == 14 && kReasonWords.size() == 6, "word tables out of step");

}  // namespace kw
