/*
 * Asks the user yes/no questions and keeps, per numbered question, whether it is to be skipped and
 * with which answer. AskYesNo and GetDecision call each other: a timeout sends AskYesNo to the
 * dialog path of GetDecision, while a question with neither timeout nor number, or one from
 * another thread, goes from GetDecision to AskYesNo. The skip state is two strings shared under
 * one lock, loaded from the settings on first use and written back after each remembered question.
 */
#include "foundation/Decision.h"

#include <mutex>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvGenericTextConsts.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "foundation/UserIO.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

constexpr std::string_view kSkipped = "SkippedQuestions";
constexpr std::string_view kSkippedAnswers = "SkippedQuestionsAnswers";

// Question n owns letter n - 1 in both strings. With nothing stored, n = 3 pads them to "NNN" and
// "***": not skipped, no reply kept.
struct Skipped {
  std::mutex lock;
  bool read = false;
  std::string questions;
  std::string answers;
};

// Allocated once and never deleted, so it stays usable while other statics are destroyed at exit.
Skipped& TheSkipped() {
  static Skipped& s = *new Skipped;
  return s;
}

// Reads the strings on first use and makes both at least n letters long.
void Prepare(Skipped& s, int32_t n) {
  // The caller must hold the lock.
  if (!s.read) {
    s.questions = AnsiReadSetting(kSkipped, "Main", true);
    s.answers = AnsiReadSetting(kSkippedAnswers, "Main", true);
    s.read = true;
  }
  while (static_cast<int32_t>(s.questions.size()) < n) s.questions += 'N';
  while (static_cast<int32_t>(s.answers.size()) < n) s.answers += '*';
}

std::u16string MainFlags() { return std::u16string(u" IsMainThread=") + (IsMainThread() ? u"Y" : u"N"); }

// The constructor runs during static initialization and installs AskYesNo as the decision
// procedure.
struct DecisionLife {
  DecisionLife() {
    Checkpoint(u"Decision ini");
    SetGetDecisionProc(&AskYesNo);
    Checkpoint(u"Decision ini done");
  }
} gDecisionLife;

}  // namespace

std::u16string CountDownText(int32_t seconds, bool defYes) {
  return txtHINWEISin() + IntToStr(seconds) + txtSekundenwird() + txtYesNo(defYes) + txtAlsAntwort();
}

// False means the question must still be asked, and result is then left untouched. Numbers from 1
// up can be skipped; 0 or less never is.
bool SkippedAnswer(int32_t n, tSkipTypes skip, bool def, int32_t& result) {
  if (n <= 0) return false;
  Skipped& s = TheSkipped();
  std::lock_guard<std::mutex> guard(s.lock);
  Prepare(s, n);
  if (s.questions[static_cast<size_t>(n - 1)] != 'Y') return false;
  switch (skip) {
    // A letter other than 'Y', the padding '*' included, gives 0.
    case stStoreReply: result = s.answers[static_cast<size_t>(n - 1)] == 'Y' ? 1 : 0; break;
    case stReturnTrue: result = 1; break;
    case stReturnFalse: result = 0; break;
    default: result = def ? 1 : 0; break;
  }
  return true;
}

void RememberSkippedQuestion(int32_t n, tSkipTypes skip, int32_t result) {
  if (n <= 0) return;
  std::string questions, answers;
  {
    Skipped& s = TheSkipped();
    std::lock_guard<std::mutex> guard(s.lock);
    Prepare(s, n);
    s.questions[static_cast<size_t>(n - 1)] = 'Y';
    if (skip == stStoreReply) s.answers[static_cast<size_t>(n - 1)] = result == 1 ? 'Y' : 'N';
    // Copied under the lock so that the settings are written without holding it.
    questions = s.questions;
    answers = s.answers;
  }
  AnsiWriteSetting(kSkipped, questions, "Main");
  AnsiWriteSetting(kSkippedAnswers, answers, "Main");
}

void ForgetSkippedQuestions() {
  Skipped& s = TheSkipped();
  std::lock_guard<std::mutex> guard(s.lock);
  // The next Prepare reads the settings again; the stored strings are not changed here.
  s.read = false;
  s.questions.clear();
  s.answers.clear();
}

bool AskYesNo(std::string_view question, bool def, bool allowCancel, int32_t timeout) {
  Checkpoint(u"GetDec, Timeout=" + IntToStr(timeout) + MainFlags());
  if (!IsMainThread()) return ChooseYesNoW(plat::AnsiToWide(question), def, allowCancel, true, timeout);
  std::string q(question);
  if (q.find('?') == std::string::npos) q += '?';
  if (timeout > 0) return GetDecision(q, def, allowCancel, stNone, 0, timeout) == 1;
  DecisionCanceled = false;
  if (!HasUserInteraction()) return def;
  const int answer = ShowMessageBox(plat::AnsiToWide(q), txtDecisionTitle(), TMessageIcon::Question,
                                    allowCancel ? TMessageButtons::YesNoCancel : TMessageButtons::YesNo, def);
  if (answer == kIdCancel) DecisionCanceled = true;
  return answer == kIdYes;
}

// Returns 1 for yes, 0 for no and -1 for cancel.
int32_t GetDecision(std::string_view question, bool def, bool allowCancel, tSkipTypes skip, int32_t questionNumber,
                    int32_t timeout, std::string_view extraText) {
  Checkpoint(u"AskQ, Timeout=" + IntToStr(timeout) + MainFlags());
  if (UnattendedMode) return def ? 1 : 0;
  if (IsMainThread() && (timeout > 0 || questionNumber > 0)) {
    TDecisionRequest request;
    request.Question = plat::AnsiToWide(question);
    request.ExtraText = plat::AnsiToWide(extraText);
    request.DefaultYes = def;
    request.AllowCancel = allowCancel;
    request.Timeout = timeout;
    request.QuestionNumber = questionNumber;
    request.Skip = skip;
    DecisionCanceled = false;
    const std::optional<int32_t> answer = ShowDecisionDialog(request);
    // No dialog (none installed, or it could not be created): the default.
    if (!answer) return def ? 1 : 0;
    DecisionCanceled = *answer == -1;
    return *answer;
  }
  // Timeout 0 keeps AskYesNo from calling back into this function, which would recurse.
  const bool yes = AskYesNo(question, def, allowCancel, 0);
  if (yes) return 1;
  return DecisionCanceled ? -1 : 0;
}

}  // namespace kw
