/*
 * Switches the foundation's process-wide hooks between two sets of behaviour, the panel's and the
 * service's, and holds the two text routines that the panel's set plugs in. UsePanelForms hands
 * the foundation pointers to UpCaseGermanDos and ReplaceIgnoreCase, and UseServiceForms takes them
 * out again. The choice holds for the whole process, not per caller. The 16-bit case helpers
 * change ASCII letters only.
 */
#include "controlpanel/PanelRoutines.h"

#include <atomic>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvForm.h"
#include "foundation/QvThreads.h"
#include "foundation/QvUtils.h"
#include "foundation/UserIO.h"

namespace kw::panel {
namespace {

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string UpperString(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = Upper(c);
  return out;
}

bool IsDigit(char16_t c) {
  const auto b = static_cast<unsigned char>(c & 0xFF);
  return b >= '0' && b <= '9';
}

bool IsWordEnd(char16_t c) {
  static constexpr std::u16string_view separators = u"\t\n\f\r !\"$%&'()+,-./;=[\\]{}";
  return separators.find(static_cast<char16_t>(c & 0xFF)) != std::u16string_view::npos;
}

// The panel's checkpoint switch: nothing sets it, so no trace is ever written.
const std::atomic<bool> gPanelCheckpoints{false};

}  // namespace

void UsePanelForms() {
  SetEnvironmentSource(EnvironmentSource::Process);
  SetUpCaseGermanForm(&panel::UpCaseGermanDos);
  SetReplaceIgnoreCaseForm(&panel::ReplaceIgnoreCase);
  SetPathForms({.Rsync = false, .Credentials = false, .HostGuard = false});
  SettingsOpenFreshIni = false;
  SetCheckpointSwitch(&gPanelCheckpoints);
  QuietFormCreation = true;
  SetThreadForms(TThreadForms::Panel);
  SetUserIOForms(TUserIOForms::Panel);
}

// Mirrors UsePanelForms setting by setting, so a switch added there needs its counterpart here, or
// the panel's choice would outlive this call.
void UseServiceForms() {
  SetEnvironmentSource(EnvironmentSource::None);
  SetUpCaseGermanForm(nullptr);
  SetReplaceIgnoreCaseForm(nullptr);
  SetPathForms({});
  SettingsOpenFreshIni = true;
  SetCheckpointSwitch(nullptr);
  QuietFormCreation = false;
  SetThreadForms(TThreadForms::Service);
  SetUserIOForms(TUserIOForms::Service);
}

char UpCaseGermanDos(char c) {
  // Where char is signed, bytes above 127 are negative, so without this cast the umlaut cases 132,
  // 148 and 129 would never match.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 'a' + 'A');
  switch (u) {
    case 132: return static_cast<char>(142);
    case 148: return static_cast<char>(153);
    case 129: return static_cast<char>(154);
    default: return c;
  }
}

bool ReplaceIgnoreCase(std::u16string& s, std::u16string_view find, std::u16string_view replacement,
                       bool firstOnly, bool wholeWord) {
  if (find.empty()) return false;
  std::u16string upperFirst(replacement), lowerFirst(replacement);
  if (!replacement.empty()) {
    upperFirst[0] = Upper(upperFirst[0]);
    lowerFirst[0] = Lower(lowerFirst[0]);
  }
  const std::u16string uf = UpperString(find);
  // A replacement that itself contains the search text is put in just once, even without
  // firstOnly: with "a" replaced by "aa", "banana" becomes "baanana".
  const bool once = firstOnly || UpperString(replacement).find(uf) != std::u16string::npos;
  bool changed = false;
  // The search goes on after each inserted replacement: starting again at the front could find
  // an occurrence that a replacement and its neighbours make together, again and again.
  size_t from = 0;
  for (;;) {
    // Upper-casing keeps the length, so a position found in the copy is valid in s; the copy is
    // made anew because s changes with each replacement.
    const size_t at = UpperString(s).find(uf, from);
    if (at == std::u16string::npos) break;
    const size_t after = at + find.size();
    if (wholeWord && after < s.size()) {
      const char16_t next = s[after];
      // Searching for "file": in "files" neither "s" nor "e" is a digit, so the loop ends there;
      // in "file2" just one of the two is, so the text is replaced.
      if (!IsWordEnd(next) && IsDigit(next) == IsDigit(find.back())) break;
    }
    const char16_t first = s[at];
    const std::u16string_view with = first >= u'A' && first <= u'Z'   ? std::u16string_view(upperFirst)
                                     : first >= u'a' && first <= u'z' ? std::u16string_view(lowerFirst)
                                                                      : replacement;
    s.replace(at, find.size(), with);
    changed = true;
    from = at + with.size();
    if (once) break;
  }
  return changed;
}

}  // namespace kw::panel
