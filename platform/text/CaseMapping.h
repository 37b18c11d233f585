// Upper-casing by the Unicode character data (every letter, not only a to z), one character
// at a time as the Windows mapping does (no expansion: "ß" stays).
#pragma once

#include <string>
#include <string_view>

namespace kw::plat {

std::u16string UpperCaseUnicode(std::u16string_view s);

}  // namespace kw::plat
