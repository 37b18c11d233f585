// The control panel's own forms of some foundation routines: where they differ from the
// service's, they are here; the rest of the foundation serves both programs as it is.
#pragma once

#include <string>
#include <string_view>

namespace kw::panel {

// Switches the foundation to the panel's forms, once at start-up: the environment lookup reads
// the process environment; 8-bit upper-casing is the DOS form below, and so is the
// case-keeping replace; the path routines know no rsync scheme and no credentials marker and
// resolve every ".."; a setting call never opens an ini file of its own; checkpoints test a
// switch that nothing sets; forms that cannot be created give no report; the thread class and
// the notes and questions take the panel's forms. (The dialogs' own steps are
// controlpanel/qt/PanelForms.h; notes and questions show once the panel's user interaction is
// installed.)
void UsePanelForms();
// Back to the service's forms of all of them (for tests that compare the two).
void UseServiceForms();

// 8-bit upper-casing of DOS code page 437/850 text: a-z, and the umlauts 132, 148, 129 to 142,
// 153, 154; every other byte stays.
char UpCaseGermanDos(char c);

// Case-insensitive replace; each replacement takes the case of the first letter it replaces.
// With wholeWord, an occurrence followed by a character that is no separator ends the
// replacement, unless exactly one of that character and the search text's last one is a digit.
// Answers whether anything was replaced.
bool ReplaceIgnoreCase(std::u16string& s, std::u16string_view find, std::u16string_view replacement,
                       bool firstOnly, bool wholeWord);

}  // namespace kw::panel
