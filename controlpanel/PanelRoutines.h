// The control panel's own forms of some foundation routines: where they differ from the
// service's, they are here; the rest of the foundation serves both programs as it is.
#pragma once

#include <string>
#include <string_view>

namespace kw::panel {

// Switches the foundation to the panel's profile: the environment lookup reads the process
// environment. (Notes and questions are shown once the panel's user interaction is installed.)
void UsePanelForms();

// 8-bit upper-casing of DOS code page 437/850 text: a-z, and the umlauts 132, 148, 129 to 142,
// 153, 154; every other byte stays.
char UpCaseGermanDos(char c);
std::string UpperCaseGermanDos(std::string_view s);

// The panel's scheme list knows no rsync.
bool IsInternetPath(std::u16string_view path);

// Case-insensitive replace; each replacement takes the case of the first letter it replaces.
// With wholeWord, an occurrence followed by a character that is no separator ends the
// replacement, unless exactly one of that character and the search text's last one is a digit.
// Answers whether anything was replaced.
bool ReplaceIgnoreCase(std::u16string& s, std::u16string_view find, std::u16string_view replacement,
                       bool firstOnly, bool wholeWord);

}  // namespace kw::panel
