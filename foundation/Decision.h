// The question routine with a count-down to a default answer, and the memory of questions
// the user asked not to be asked again ("SkippedQuestions" and "SkippedQuestionsAnswers" in
// section "Main" of the settings store, one letter per question number). The dialog itself is
// a form of the GUI side (foundation/qt/Decision.h), reached through the user interaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw {

// What a question marked "Don't ask this again" returns.
enum tSkipTypes { stNone, stReturnDefault, stStoreReply, stReturnTrue, stReturnFalse };

// Questions without "?" get one; with a time-out the question dialog counts down to the
// default, without one a message box asks. Off the main thread: ChooseYesNoW.
bool AskYesNo(std::string_view question, bool def, bool allowCancel, int32_t timeout);
// 1 Yes, 0 No, -1 Cancel. With a time-out or a question number the question dialog asks;
// a dialog that cannot be created gives the default.
int32_t GetDecision(std::string_view question, bool def, bool allowCancel, tSkipTypes skip, int32_t questionNumber,
                    int32_t timeout, std::string_view extraText = {});

// The remembered-answer steps of the dialog. SkippedAnswer: true when question n is not to
// be asked again, with the answer its skip mode gives in result (1 or 0).
bool SkippedAnswer(int32_t questionNumber, tSkipTypes skip, bool def, int32_t& result);
// The user checked "Don't ask this again" for question n and answered yes (result 1) or not.
void RememberSkippedQuestion(int32_t questionNumber, tSkipTypes skip, int32_t result);
// The stored strings are read once per process; this forgets them (tests).
void ForgetSkippedQuestions();

// The count-down note: "NOTE: in " + seconds + " seconds, " + "Yes"/"No" + " will be assumed."
std::u16string CountDownText(int32_t seconds, bool defYes);

}  // namespace kw
