// Any bytes as a registry hive file: no crash, no hang, memory in proportion to the input; a
// hive that parses is stored as a text that parses back to that same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string stored, again, reason;
  if (kw::plat::RegParseHiveText(text, stored, reason) != 0) {
    if (reason.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (kw::plat::RegParseHiveText(stored, again, reason) != 0) std::abort();
  if (again != stored) std::abort();
  return 0;
}
