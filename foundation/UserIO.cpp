/*
 * Shows notes and asks yes/no questions through callbacks that the program installs. The callbacks
 * sit in one shared state; its mutex guards copying them out, and they run after it is released. A
 * worker stores its arguments in one shared record under the dialog lock and waits in Synchronize,
 * while the main thread runs a step that calls the same public function again and so takes its
 * main-thread branch. A question falls back to its default when no message box is installed.
 */
#include "foundation/UserIO.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "foundation/Decision.h"
#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvExceptionReport.h"
#include "foundation/QvGenericTextConsts.h"
#include "foundation/QvThreads.h"
#include "platform/system/Debugger.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// getDecision is never null: it starts as ChooseYesNo, and the setter turns a null into that.
struct IOState {
  std::mutex lock;  // the hooks below
  std::function<void()> beforeMessage;
  TUserInteraction interaction;
  TGetDecisionProc getDecision = &ChooseYesNo;
};

std::atomic<bool> gIOPanelForms{false};

bool NotesSuppressed() { return SuppressMessages && !gIOPanelForms.load(std::memory_order_relaxed); }

// Allocated once and not deleted, so code that still shows a note during program exit finds a live
// mutex and live hooks.
IOState& TheState() {
  static IOState& s = *new IOState;
  return s;
}

// One worker at a time talks to the user; the main thread never takes it.
std::mutex& DialogLock() {
  static std::mutex& m = *new std::mutex;
  return m;
}

// The hook is copied under the lock and run outside it. The mutex is not recursive, so a hook that
// installs another hook or shows a note would otherwise deadlock.
void CallBeforeMessageHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(TheState().lock);
    hook = TheState().beforeMessage;
  }
  if (hook) hook();
}

// The main-thread steps that a worker hands over, with the values it stored under the lock.
struct TGlobalProcs {
  std::u16string text;
  bool def = false;
  bool allowCancel = false;
  int32_t timeout = 0;
  bool result = false;

  void GlobalESCWarning() { ESCWarningW(text); }
  // Running on the main thread, this does not touch the dialog lock, which the waiting worker
  // holds.
  void GlobalGetDecision() { result = ChooseYesNoW(text, def, allowCancel, true, timeout); }
};

TGlobalProcs& GlobalProcs() {
  static TGlobalProcs& p = *new TGlobalProcs;
  return p;
}

struct UserIOLife {
  UserIOLife() {
    Checkpoint(u"UserIO ini");
    DialogLock();
    GlobalProcs();
    // A soft exception's note on the main thread is a note of ours.
    SetSoftExceptionNote([](std::u16string_view text) { ESCWarningW(text); });
    Checkpoint(u"UserIO ini done");
  }
} gUserIOLife;

}  // namespace

void SetBeforeMessageHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(TheState().lock);
  TheState().beforeMessage = std::move(hook);
}

TGetDecisionProc GetDecisionProc() {
  std::lock_guard<std::mutex> guard(TheState().lock);
  return TheState().getDecision;
}

void SetGetDecisionProc(TGetDecisionProc proc) {
  std::lock_guard<std::mutex> guard(TheState().lock);
  TheState().getDecision = proc ? proc : &ChooseYesNo;
}

void SetUserInteraction(TUserInteraction interaction) {
  std::lock_guard<std::mutex> guard(TheState().lock);
  TheState().interaction = std::move(interaction);
}

// The MessageBox member alone decides: an interaction that brings just a DecisionDialog counts as
// none, and questions then get their default.
bool HasUserInteraction() {
  std::lock_guard<std::mutex> guard(TheState().lock);
  return static_cast<bool>(TheState().interaction.MessageBox);
}

// defaultYes matters only when no box is installed.
int ShowMessageBox(std::u16string_view text, std::u16string_view title, TMessageIcon icon, TMessageButtons buttons,
                   bool defaultYes) {
  decltype(TUserInteraction::MessageBox) box;
  {
    std::lock_guard<std::mutex> guard(TheState().lock);
    box = TheState().interaction.MessageBox;
  }
  if (box) return box(text, title, icon, buttons);
  if (buttons == TMessageButtons::OK) {
    std::fprintf(stderr, "%s: %s\n", plat::U8(title).c_str(), plat::U8(text).c_str());
    return kIdOk;
  }
  return defaultYes ? kIdYes : kIdNo;
}

// An empty result covers both a missing dialog and one that could not be created.
std::optional<int32_t> ShowDecisionDialog(const TDecisionRequest& request) {
  decltype(TUserInteraction::DecisionDialog) dialog;
  {
    std::lock_guard<std::mutex> guard(TheState().lock);
    dialog = TheState().interaction.DecisionDialog;
  }
  if (!dialog) return std::nullopt;
  return dialog(request);
}

void SetUserIOForms(TUserIOForms forms) { gIOPanelForms.store(forms == TUserIOForms::Panel); }

bool ESCWarning(std::string_view text, bool information) {
  // Tested before the hook, so a suppressed note does not trigger it.
  if (NotesSuppressed()) return true;
  if (!IsMainThread()) return ESCWarningW(plat::AnsiToWide(text));
  CallBeforeMessageHook();
  ShowMessageBox(plat::AnsiToWide(text), sHinweis(), information ? TMessageIcon::Information : TMessageIcon::Warning,
                 TMessageButtons::OK);
  return true;
}

bool ESCWarningW(std::u16string_view text) {
  if (NotesSuppressed()) return true;
  if (IsMainThread()) {
    CallBeforeMessageHook();
    ShowMessageBox(text, sHinweis(), TMessageIcon::Warning, TMessageButtons::OK);
    return true;
  }
  if (TQvThread* thread = CurrentQvThread()) {
    // The lock is held until Synchronize returns; otherwise a second worker could overwrite the
    // text before the main thread has shown it.
    std::lock_guard<std::mutex> guard(DialogLock());
    TGlobalProcs& procs = GlobalProcs();
    procs.text = std::u16string(text);
    TQvThread::Synchronize(thread, MethodOf<&TGlobalProcs::GlobalESCWarning>(&procs));
    return true;
  }
  // A thread that is no TQvThread cannot hand the note over; it is dropped, or raises under a
  // debugger.
  if (plat::DebuggerAttached()) throw Exception(u"ESCWarningW from thread");
  return true;
}

namespace {

// The question on the main thread: the count-down dialog for a time-out above 0 (0 takes the
// default time-out), else a message box. With cursorHandling an hourglass gives way to the
// default cursor while the user answers.
bool AskOnMainThread(std::u16string_view question, bool def, bool allowCancel, bool callHook, int32_t timeout,
                     bool cursorHandling) {
  if (callHook) CallBeforeMessageHook();
  TUserInteraction cursor;
  {
    std::lock_guard<std::mutex> guard(TheState().lock);
    cursor.BusyCursorOff = TheState().interaction.BusyCursorOff;
    cursor.BusyCursorOn = TheState().interaction.BusyCursorOn;
  }
  const bool busy = cursorHandling && cursor.BusyCursorOff && cursor.BusyCursorOff();
  // With a default of 30, a time-out of 0 counts down from 30; with a default of 0 it stays 0 and
  // gives a message box. A negative time-out gives a message box whatever the default.
  if (timeout == 0) timeout = DefaultDecisionTimeout;
  const bool countDown = timeout > 0;
  // The panel's form brings the hourglass back after a message box only.
  struct Restore {
    // The destructor brings the hourglass back on each way out, an exception from the dialog
    // included. It refers to the copy in cursor, which is declared earlier and so outlives it.
    bool on;
    const std::function<void()>& busyOn;
    ~Restore() {
      if (on && busyOn) busyOn();
    }
  } restore{busy && !(countDown && gIOPanelForms.load(std::memory_order_relaxed)), cursor.BusyCursorOn};
  if (countDown) return AskYesNo(plat::WideToAnsi(question), def, allowCancel, timeout);
  const int answer = ShowMessageBox(question, userioDecisionTitle(), TMessageIcon::Question,
                                    allowCancel ? TMessageButtons::YesNoCancel : TMessageButtons::YesNo, def);
  // Closing the box counts as Cancel too: the function returns false, and only DecisionCanceled
  // tells that from No.
  DecisionCanceled = answer == kIdCancel;
  return answer == kIdYes;
}

}  // namespace

bool ChooseYesNoW(std::u16string_view question, bool def, bool allowCancel, bool callHook, int32_t timeout) {
  bool result = def;
  // Cleared before the early returns, so a caller that gets the default does not read a Cancel
  // left by an earlier question.
  DecisionCanceled = false;
  // Without a user interaction (the service) the default is the answer.
  if (!HasUserInteraction()) return result;
  if (!IsMainThread()) {
    if (TQvThread* thread = CurrentQvThread()) {
      std::lock_guard<std::mutex> guard(DialogLock());
      TGlobalProcs& procs = GlobalProcs();
      procs.text = std::u16string(question);
      procs.def = def;
      procs.allowCancel = allowCancel;
      procs.timeout = timeout;
      // Preset, so the worker gets its default unless the main-thread step stores another answer.
      procs.result = def;
      TQvThread::Synchronize(thread, MethodOf<&TGlobalProcs::GlobalGetDecision>(&procs));
      // The value is read while the guard still holds the lock, before another worker can reuse
      // the record.
      return procs.result;
    }
    if (plat::DebuggerAttached()) throw Exception(u"TFChoice.Choose from thread");
    return result;
  }
  return AskOnMainThread(question, def, allowCancel, callHook, timeout, true);
}

bool ChooseYesNo(std::string_view question, bool def, bool allowCancel, int32_t timeout) {
  // The panel's form asks on the main thread without the cursor handling.
  if (gIOPanelForms.load(std::memory_order_relaxed) && IsMainThread()) {
    DecisionCanceled = false;
    if (!HasUserInteraction()) return def;
    return AskOnMainThread(plat::AnsiToWide(question), def, allowCancel, true, timeout, false);
  }
  // The panel's questions from workers also come this way, and thus do get the cursor handling.
  return ChooseYesNoW(plat::AnsiToWide(question), def, allowCancel, true, timeout);
}

}  // namespace kw
