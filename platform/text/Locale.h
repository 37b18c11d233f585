// Locale comparison: the ICU collator of the user's locale (LC_ALL, LC_COLLATE, LANG),
// case-insensitive (accents still count), as the Windows locale comparison with
// "ignore case" behaves.
#pragma once

#include <string_view>

namespace kw::plat {

// -1, 0 or 1. Each string is taken up to its first NUL character.
int LocaleCompareIgnoreCase(std::u16string_view a, std::u16string_view b);
// -1, 0 or 1, case counting.
int LocaleCompare(std::u16string_view a, std::u16string_view b);

}  // namespace kw::plat
