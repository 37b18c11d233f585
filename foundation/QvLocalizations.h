// Translation lookup: every user-visible foundation text has a key, looked up in a table of
// translated texts; without an entry the caller's English default is used. No table is loaded
// in this system, so every lookup gives the default until someone fills the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw {

// The translation of the key (blanks around it ignored, case of letters ignored), else def.
std::u16string LocalizedText(std::u16string_view key, std::u16string_view def);

// Filling the table: a text goes into the text list (its index comes back); a key, added once,
// names the index of its text. A key that is already there is refused (false).
int32_t AddTranslationText(std::u16string_view text);
bool AddTranslationKey(std::u16string_view key, int32_t textIndex);
void ClearTranslations();

}  // namespace kw
