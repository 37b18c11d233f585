// Notes, questions, generic texts and remembered dialog positions without a GUI: the service's
// profile (no dialog, default answers) against a panel-like profile whose interaction records
// what it is asked to show.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/Decision.h"
#include "foundation/QvForm.h"
#include "foundation/QvGenericTextConsts.h"
#include "foundation/QvLocalizations.h"
#include "foundation/QvThreads.h"
#include "foundation/QvUtils.h"
#include "foundation/UserIO.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// Holds its own copies of text and title, because the handler receives them as string views that
// need not outlive the call.
struct Shown {
  std::u16string text, title;
  TMessageIcon icon;
  TMessageButtons buttons;
};

// A test starts in the service profile and calls Panel() to switch. The settings touched here are
// global, so TearDown has to put them back for the next test.
struct Profiles : ::testing::Test {
  kwtest::ScratchRoot root;
  std::vector<Shown> shown;
  std::vector<TDecisionRequest> dialogs;
  // Read when a box is shown, not when Panel() runs, so a test can change it between two
  // questions.
  int answer = kIdYes;
  // 1 is Yes, 0 is No and -1 is Cancel; nullopt stands for a dialog that could not be created.
  std::optional<int32_t> dialogAnswer = 1;

  // The answers held in memory are dropped last, so that a test reads them from its own scratch
  // registry and not from what an earlier test left behind.
  void SetUp() override {
    SetRegistryRootKey(plat::HKEY_LOCAL_MACHINE);
    SetRegistryKey(u"Software\\Kestrowan");
    ForgetSkippedQuestions();
  }
  // The handlers from Panel() capture the fixture, so they must be removed before it is destroyed.
  void TearDown() override {
    SetUserInteraction({});
    SuppressMessages = true;
    UnattendedMode = false;
    DefaultDecisionTimeout = 0;
    SetBeforeMessageHook(nullptr);
  }
  // Installs recording handlers and then lifts the suppression of messages. Both answers are
  // looked up through the captured fixture at call time.
  void Panel() {
    TUserInteraction ui;
    ui.MessageBox = [this](std::u16string_view text, std::u16string_view title, TMessageIcon icon, TMessageButtons b) {
      shown.push_back({std::u16string(text), std::u16string(title), icon, b});
      return answer;
    };
    ui.DecisionDialog = [this](const TDecisionRequest& r) {
      dialogs.push_back(r);
      return dialogAnswer;
    };
    SetUserInteraction(ui);
    SuppressMessages = false;
  }
};

TEST_F(Profiles, TheServiceShowsNothingAndAnswersWithTheDefault) {
  ASSERT_TRUE(SuppressMessages);
  ASSERT_FALSE(HasUserInteraction());
  EXPECT_TRUE(ESCWarning("note", true));
  EXPECT_TRUE(ESCWarningW(u"note"));
  for (bool def : {true, false}) {
    // Set beforehand so that the check below proves that the call itself clears the flag.
    DecisionCanceled = true;
    EXPECT_EQ(ChooseYesNoW(u"Go on?", def, true, true, 10), def);
    EXPECT_FALSE(DecisionCanceled);
    EXPECT_EQ(ChooseYesNo("Go on?", def, true, 0), def);
    EXPECT_EQ(AskYesNo("Go on", def, true, 0), def);
    // GetDecision answers with a number, so the default true comes back as 1 and false as 0.
    EXPECT_EQ(GetDecision("Go on", def, true, stStoreReply, 5, 10), def ? 1 : 0);
    EXPECT_EQ(GetDecisionProc()("Go on", def, false, 3), def);
  }
  EXPECT_TRUE(shown.empty());
}

TEST_F(Profiles, ThePanelShowsNotesAndAsks) {
  Panel();
  // The hook counts through a reference to this local, so it must not fire once the test body has
  // ended. Three notes must give three calls.
  int hooked = 0;
  SetBeforeMessageHook([&] { ++hooked; });
  ESCWarning("info", true);
  ESCWarning("warn", false);
  ESCWarningW(u"wide");
  ASSERT_EQ(shown.size(), 3u);
  // The flag of ESCWarning picks the icon: true gives Information, false gives Warning.
  EXPECT_EQ(shown[0].title, u"NOTE");
  EXPECT_EQ(shown[0].icon, TMessageIcon::Information);
  EXPECT_EQ(shown[1].icon, TMessageIcon::Warning);
  EXPECT_EQ(shown[2].text, u"wide");
  EXPECT_EQ(hooked, 3);
  shown.clear();

  // Without a time-out a message box asks; its answers, Cancel included.
  const struct {
    int box;
    bool allowCancel;
    bool result;
    bool canceled;
  } boxes[] = {{kIdYes, true, true, false}, {kIdNo, true, false, false}, {kIdCancel, true, false, true},
               {kIdYes, false, true, false}};
  for (const auto& c : boxes) {
    answer = c.box;
    // The default passed is false, so the Yes rows prove that the answer came from the box. In the
    // Cancel row the result equals that of No, and DecisionCanceled alone tells them apart.
    EXPECT_EQ(ChooseYesNoW(u"Sure?", false, c.allowCancel, true, 0), c.result);
    EXPECT_EQ(DecisionCanceled, c.canceled);
    EXPECT_EQ(shown.back().title, u"Question");
    EXPECT_EQ(shown.back().buttons, c.allowCancel ? TMessageButtons::YesNoCancel : TMessageButtons::YesNo);
  }
  EXPECT_TRUE(dialogs.empty());

  // With a time-out the question dialog counts down; a question gets its "?".
  dialogAnswer = 0;
  // The default is true while the dialog says 0, so false can come only from the dialog.
  EXPECT_FALSE(ChooseYesNoW(u"Continue", true, false, true, 10));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].Question, u"Continue?");
  EXPECT_EQ(dialogs[0].Timeout, 10);
  EXPECT_TRUE(dialogs[0].DefaultYes);
  // Time-out 0 takes the default time-out.
  DefaultDecisionTimeout = 7;
  // A zero time-out led to a message box above; with DefaultDecisionTimeout at 7 the same zero
  // leads to the dialog.
  EXPECT_FALSE(ChooseYesNo("Again?", true, false, 0));
  EXPECT_EQ(dialogs.back().Timeout, 7);
  // Cancel in the dialog.
  dialogAnswer = -1;
  // GetDecision passes Cancel on as -1, which the yes/no functions cannot express in their bool.
  EXPECT_EQ(GetDecision("Stop?", true, true, stNone, 0, 5), -1);
  EXPECT_TRUE(DecisionCanceled);
  // Unattended: the default without asking.
  UnattendedMode = true;
  // Earlier requests are still in the list, so the count is compared instead of testing for empty.
  // The dialog would still answer -1, so the 0 below is the default.
  const size_t asked = dialogs.size();
  EXPECT_EQ(GetDecision("Stop?", false, true, stNone, 3, 5), 0);
  EXPECT_EQ(dialogs.size(), asked);
}

// A dialog that cannot be created leaves its caller with the default, never with a form.
TEST_F(Profiles, NoDialogMeansTheDefault) {
  Panel();
  dialogAnswer = std::nullopt;
  DecisionCanceled = true;
  EXPECT_EQ(GetDecision("Go?", true, true, stNone, 0, 10), 1);
  EXPECT_FALSE(DecisionCanceled);
  // A message box would have answered kIdYes, that is 1; the expected 0 shows that the default was
  // taken here too.
  EXPECT_EQ(GetDecision("Go?", false, true, stNone, 4, 0), 0);
  EXPECT_TRUE(ChooseYesNoW(u"Go?", true, true, true, 10));
}

TEST_F(Profiles, QuestionsFromThreads) {
  Panel();
  dialogAnswer = 1;
  // A TQvThread asks through the main thread; a plain thread gets the default.
  struct Asker : TQvThread {
    Asker() : TQvThread(true, u"asker") {}
    // Starts at a value that neither answer can produce, so a question that never ran would show.
    std::atomic<int> result{-5};
    // The default is false and the dialog answers 1, so a result of 1 proves that the dialog was
    // reached.
    void Execute() override { result = ChooseYesNoW(u"From a thread?", false, false, true, 10) ? 1 : 0; }
  };
  Asker* asker = TQvThread::Create<Asker>();
  // The main thread has to keep calling CheckSynchronize while it waits, because the question is
  // run there. A plain wait for the thread would leave both sides waiting for each other.
  asker->Resume();
  while (!asker->InternalFinished()) CheckSynchronize(10);
  EXPECT_EQ(asker->result, 1);
  // Freed after the result has been read, since the result lives inside the thread object.
  asker->Free();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].Question, u"From a thread?");

  std::atomic<int> plain{-5};
  // Default and dialog would both give 1 here, so the unchanged dialog count below is what proves
  // that nothing was asked.
  std::thread([&] { plain = ChooseYesNoW(u"Plain?", true, false, true, 10) ? 1 : 0; }).join();
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(dialogs.size(), 1u);
}

TEST_F(Profiles, RememberedAnswers) {
  // Question 5, nothing stored, answered No with "Don't ask this again" in mode stStoreReply.
  int32_t result = -9;
  EXPECT_FALSE(SkippedAnswer(5, stStoreReply, true, result));
  RememberSkippedQuestion(5, stStoreReply, 0);
  // The character position is the question number, counted from 1. Remembering question 5
  // therefore fills places 1 to 4 with N, and with * in the list of answers.
  EXPECT_EQ(AnsiReadSetting("SkippedQuestions", "Main"), "NNNNY");
  EXPECT_EQ(AnsiReadSetting("SkippedQuestionsAnswers", "Main"), "****N");
  // In the registry key of the store.
  const std::string hive = kwtest::ReadFile(root.Path() + "/var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg");
  EXPECT_NE(hive.find("[Software\\Kestrowan]\n\"SkippedQuestions\"=\"NNNNY\"\n\"SkippedQuestionsAnswers\"=\"****N\"\n"),
            std::string::npos)
      << hive;
  // Read again by a fresh process.
  ForgetSkippedQuestions();
  // The stored answer is No. Row one returns it against a true default, stReturnTrue overrides it
  // with 1, and stReturnDefault returns the default 1 in its place.
  const struct {
    tSkipTypes skip;
    bool def;
    int32_t expected;
  } cases[] = {{stStoreReply, true, 0},  {stReturnTrue, false, 1}, {stReturnFalse, true, 0},
               {stReturnDefault, true, 1}, {stNone, false, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SkippedAnswer(5, c.skip, c.def, result));
    EXPECT_EQ(result, c.expected) << c.skip;
  }
  // Question 4 has a place in the stored text, but its N means that it must still be asked.
  EXPECT_FALSE(SkippedAnswer(4, stStoreReply, true, result));
  // Only stStoreReply wrote an answer: in mode stReturnTrue place 2 turns to Y, while the list of
  // answers stays as it was.
  RememberSkippedQuestion(2, stReturnTrue, 1);
  EXPECT_EQ(AnsiReadSetting("SkippedQuestions", "Main"), "NYNNY");
  EXPECT_EQ(AnsiReadSetting("SkippedQuestionsAnswers", "Main"), "****N");
}

TEST(GenericTexts, TranslationLookup) {
  EXPECT_EQ(txtButtonYes(), u"&Yes");
  EXPECT_EQ(txtYesNo(false), u"No");
  EXPECT_EQ(CountDownText(10, false), u"NOTE: in 10 seconds, No will be assumed.");
  // The returned number is the text's index, which keys refer to, so the text has to be added
  // before its key.
  const int32_t ja = AddTranslationText(u"&Ja");
  // Keys are trimmed and compared without regard to case, which makes the next call a duplicate
  // that is refused.
  EXPECT_TRUE(AddTranslationKey(u" txtButtonYes ", ja));
  EXPECT_FALSE(AddTranslationKey(u"TXTBUTTONYES", ja));
  EXPECT_TRUE(AddTranslationKey(u"txtNo", 99));  // beyond the text list
  EXPECT_EQ(txtButtonYes(), u"&Ja");
  EXPECT_EQ(LocalizedText(u"  txtbuttonyes ", u"x"), u"&Ja");
  // The key exists but its index 99 has no text, so the built-in text is used.
  EXPECT_EQ(txtNo(), u"No");
  EXPECT_EQ(LocalizedText(u"unknown", u"Default"), u"Default");
  // Translations are shared by the whole process and would otherwise reach later tests.
  ClearTranslations();
  EXPECT_EQ(txtButtonYes(), u"&Yes");
}

TEST(FormPosition, TextAndPlacementRules) {
  // Four numbers, right-aligned to five characters, then the state digit and a blank: 4 * 5 + 2 =
  // 22.
  EXPECT_EQ(PositionText({100, 50, 640, 480, wsNormal}), u"  100   50  640  4800 ");
  EXPECT_EQ(PositionText({100, 50, 640, 480, wsNormal}).size(), 22u);
  const TDesktopArea desk{0, 0, 1920, 1080};
  const struct {
    const char16_t* text;
    // When false, the stored size is ignored and the form keeps its 300 by 200.
    bool varySize;
    TFormPlacement expected;
  } cases[] = {
      {u"  200  100  640  4800 ", true, {200, 100, 640, 480, wsNormal}},
      {u"  200  100  640  4800 ", false, {200, 100, 300, 200, wsNormal}},
      // A Left beyond the desktop keeps the designed place.
      {u" 5000  100  640  4800 ", true, {10, 20, 640, 480, wsNormal}},
      {u"  -30  100  640  4800 ", true, {10, 20, 640, 480, wsNormal}},
      {u"  -15  -10  640  4800 ", true, {-15, -10, 640, 480, wsNormal}},
      // Too low: up to the top; too high for the desktop: as high as it.
      {u"  200  300  640 10000 ", true, {200, 0, 640, 1000, wsNormal}},
      {u"  200  300  640 10700 ", true, {200, 0, 640, 1080, wsNormal}},
      // Unreadable numbers keep the current values; maximized keeps the place.
      {u"  abc  100   xx  4800 ", true, {10, 100, 300, 480, wsNormal}},
      {u"  200  100  640  4802 ", true, {10, 20, 640, 480, wsMaximized}},
  };
  for (const auto& c : cases) {
    // A fresh designed placement for each row, since ApplyPositionText changes it in place. An
    // unusable Left also discards the stored Top: 5000/100 leaves 10/20. A height of 1070 already
    // counts as too high for 1080, while 1000 is kept.
    TFormPlacement p{10, 20, 300, 200, wsNormal};
    ApplyPositionText(c.text, desk, c.varySize, p);
    EXPECT_EQ(p.Left, c.expected.Left) << plat::U8(c.text);
    EXPECT_EQ(p.Top, c.expected.Top) << plat::U8(c.text);
    EXPECT_EQ(p.Width, c.expected.Width) << plat::U8(c.text);
    EXPECT_EQ(p.Height, c.expected.Height) << plat::U8(c.text);
    EXPECT_EQ(p.State, c.expected.State) << plat::U8(c.text);
  }
  // 75 * 144 / 96 is 112.5, and the half is not rounded up.
  EXPECT_EQ(ScaleByPPI(75, 144), 112);
  // Leaving without having entered must not take the level below zero, or the next EnterModal
  // would give 0 instead of 1.
  LeaveModal();
  EXPECT_EQ(ModalLevel(), 0);
  EnterModal();
  EXPECT_EQ(ModalLevel(), 1);
  LeaveModal();
}

TEST(FormPosition, CreationFailureGivesNoForm) {
  struct Form {};
  int made = 0;
  // The exception from the factory must not reach the caller, who gets a null pointer instead.
  EXPECT_EQ(CreateQvForm<Form>([]() -> Form* { throw Exception(u"no window"); }, u"TForm"), nullptr);
  // On success the factory runs once and the caller owns the form.
  Form* form = CreateQvForm<Form>([&] { ++made; return new Form; }, u"TForm");
  EXPECT_NE(form, nullptr);
  delete form;
  EXPECT_EQ(made, 1);
}

}  // namespace
