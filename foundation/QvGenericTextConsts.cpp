/*
 * Supplies short interface texts, each call passing a key and its English wording to
 * LocalizedText. No text is stored here.
 */
#include "foundation/QvGenericTextConsts.h"

#include "foundation/QvLocalizations.h"

namespace kw {

std::u16string txtCancel() { return LocalizedText(u"txtCancel", u"Cancel"); }
std::u16string txtSkip() { return LocalizedText(u"txtSkip", u"Skip"); }
std::u16string txtDecisionTitle() { return LocalizedText(u"txtDecisionTitle", u"Question"); }
// This and the next two texts are pieces of one sentence, so their outer blanks matter: "NOTE: in
// " 10 " seconds, " "No" " will be assumed."
std::u16string txtHINWEISin() { return LocalizedText(u"txtHINWEISin", u"NOTE: in "); }
std::u16string txtSekundenwird() { return LocalizedText(u"txtSekundenwird", u" seconds, "); }
std::u16string txtAlsAntwort() { return LocalizedText(u"txtAlsAntwort", u" will be assumed."); }
std::u16string sHinweis() { return LocalizedText(u"sHinweis", u"NOTE"); }
std::u16string userioDecisionTitle() { return LocalizedText(u"userioDecisionTitle", u"Question"); }
// The "&" marks the caption's shortcut letter; txtNo and txtYes go without it.
std::u16string txtButtonNo() { return LocalizedText(u"txtButtonNo", u"&No"); }
std::u16string txtButtonYes() { return LocalizedText(u"txtButtonYes", u"&Yes"); }
std::u16string txtNo() { return LocalizedText(u"txtNo", u"No"); }
std::u16string txtYes() { return LocalizedText(u"txtYes", u"Yes"); }
std::u16string txtButtonCancel() { return LocalizedText(u"txtButtonCancel", u"&Cancel"); }
std::u16string txtProgress() { return LocalizedText(u"txtProgress", u"Progress"); }

std::u16string txtYesNo(bool value) { return value ? txtYes() : txtNo(); }

}  // namespace kw
