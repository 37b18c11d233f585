// Masks come from listing requests: compile any text as a mask and match it against a name.
// Input: mask and name as UTF-16 code units, split at the first 0xFFFF unit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/WideMasks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const size_t cut = units.find(u'\xFFFF');
  const std::u16string mask = units.substr(0, cut);
  const std::u16string name = cut == std::u16string::npos ? std::u16string() : units.substr(cut + 1);
  try {
    kw::TMaskObject object(mask);
    (void)object.Matches(name);
  } catch (const kw::EWideMaskException&) {
  }
  return 0;
}
