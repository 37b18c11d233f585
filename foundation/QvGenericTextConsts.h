// The generic texts of the foundation's dialogs (button captions, the question dialog's title
// and time-out note, the progress dialog's title), each through the translation lookup under
// its own name as key.
#pragma once

#include <string>

namespace kw {

std::u16string txtCancel();  // "Cancel"
std::u16string txtSkip();  // "Skip"
std::u16string txtDecisionTitle();  // "Question"
std::u16string txtHINWEISin();  // "NOTE: in "
std::u16string txtSekundenwird();  // " seconds, "
std::u16string txtAlsAntwort();  // " will be assumed."
std::u16string sHinweis();  // "NOTE"
std::u16string userioDecisionTitle();  // "Question"
std::u16string txtButtonNo();  // "&No"
std::u16string txtButtonYes();  // "&Yes"
std::u16string txtNo();  // "No"
std::u16string txtYes();  // "Yes"
std::u16string txtButtonCancel();  // "&Cancel"
std::u16string txtProgress();  // "Progress"
// txtYes for true, txtNo for false.
std::u16string txtYesNo(bool value);

}  // namespace kw
