// Notes and yes/no questions from any thread. On the main thread they are shown at once; a
// TQvThread hands them to the main thread (Synchronize) under one dialog lock, so that one
// worker at a time talks to the user; any other thread gets nothing shown and the default.
//
// What is shown comes from the program's user interaction, which a GUI program installs
// (foundation/qt). Without one, as in the service, notes are suppressed and every question
// is answered with its default at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// Notes show nothing (set in the service; a GUI program's interaction clears it).
inline std::atomic<bool> SuppressMessages{true};
// Questions are answered with their default without asking.
inline std::atomic<bool> UnattendedMode{false};
// Seconds of count-down used when a caller passes a time-out of 0.
inline std::atomic<int32_t> DefaultDecisionTimeout{0};
// The last question was answered with Cancel.
inline std::atomic<bool> DecisionCanceled{false};

// Called on the main thread before a note or question is shown.
void SetBeforeMessageHook(std::function<void()> hook);

// The question routine of the program: ChooseYesNo, or AskYesNo once the question dialog's
// module is in.
using TGetDecisionProc = bool (*)(std::string_view question, bool def, bool allowCancel, int32_t timeout);
TGetDecisionProc GetDecisionProc();
void SetGetDecisionProc(TGetDecisionProc proc);

enum class TMessageIcon { Information, Warning, Question };
enum class TMessageButtons { OK, YesNo, YesNoCancel };
// The message-box answers (Windows' IDOK, IDCANCEL, IDYES, IDNO).
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// A question for the question dialog.
struct TDecisionRequest {
  std::u16string Question;
  std::u16string ExtraText;
  bool DefaultYes = false;
  bool AllowCancel = false;
  int32_t Timeout = 0;  // seconds; 0: no count-down
  int32_t QuestionNumber = 0;
  int Skip = 0;  // a tSkipTypes value
};

// What a GUI program shows. MessageBox returns one of the kId values (kIdCancel when closed).
// DecisionDialog runs the question dialog and gives 1 Yes, 0 No, -1 Cancel, or nothing when
// the dialog could not be created (the caller then takes the default).
// BusyCursorOff switches a busy screen cursor (the hourglass) to the default one for a question
// and says whether it did; BusyCursorOn brings the hourglass back.
struct TUserInteraction {
  std::function<int(std::u16string_view text, std::u16string_view title, TMessageIcon icon, TMessageButtons buttons)>
      MessageBox;
  std::function<std::optional<int32_t>(const TDecisionRequest& request)> DecisionDialog;
  std::function<bool()> BusyCursorOff;
  std::function<void()> BusyCursorOn;
};
// Installs (or, with an empty one, removes) the program's user interaction.
void SetUserInteraction(TUserInteraction interaction);
bool HasUserInteraction();
// The installed message box; without one a note is a line on standard error and a question
// gets the answer of its default button.
int ShowMessageBox(std::u16string_view text, std::u16string_view title, TMessageIcon icon, TMessageButtons buttons,
                   bool defaultYes = true);
// The installed question dialog, or nothing without one.
std::optional<int32_t> ShowDecisionDialog(const TDecisionRequest& request);

// Which program's forms of the notes and questions run. The control panel's: notes have no
// SuppressMessages test, the question routine of 8-bit text leaves the cursor alone, and after
// a counted-down question the hourglass does not come back. Set at start-up.
enum class TUserIOForms { Service, Panel };
void SetUserIOForms(TUserIOForms forms);

// A note; always true. information: the information icon, else the warning icon.
bool ESCWarning(std::string_view text, bool information = false);
bool ESCWarningW(std::u16string_view text);
// A yes/no question: true for Yes; DecisionCanceled tells Cancel. A time-out above 0 counts
// down to the default in the question dialog.
bool ChooseYesNo(std::string_view question, bool def, bool allowCancel, int32_t timeout);
bool ChooseYesNoW(std::u16string_view question, bool def, bool allowCancel, bool callHook, int32_t timeout);

}  // namespace kw
