#include "platform/text/CaseMapping.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace kw::plat {

namespace {

// Appends one code point as one or two UTF-16 units.
void AppendCodePoint(std::u16string& out, UChar32 cp) {
  if (cp <= 0xFFFF) {
    out += static_cast<char16_t>(cp);
  } else {
    out += static_cast<char16_t>(U16_LEAD(cp));
    out += static_cast<char16_t>(U16_TRAIL(cp));
  }
}

}  // namespace

std::u16string UpperCaseUnicode(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (U16_IS_LEAD(c) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      AppendCodePoint(out, u_toupper(U16_GET_SUPPLEMENTARY(c, s[i + 1])));
      i += 2;
      continue;
    }
    // A lone surrogate stays as it is.
    AppendCodePoint(out, U16_IS_SURROGATE(c) ? static_cast<UChar32>(c) : u_toupper(c));
    ++i;
  }
  return out;
}

}  // namespace kw::plat
