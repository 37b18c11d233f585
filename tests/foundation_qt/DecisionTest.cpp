// The question dialog and the Qt user interaction, driven offscreen with the dialog's timer
// called directly; the panel's profile (dialogs shown) against the service's (none, defaults).
#include "foundation/qt/Decision.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPixmap>
#include <atomic>
#include <thread>

#include "foundation/QvThreads.h"
#include "foundation/QvUtils.h"
#include "foundation/qt/UserIO.h"
#include "platform/text/Strings.h"
#include "tests/foundation_qt/QtTestSupport.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// Drives the question dialog through the calls that block on it. A test arms a WhenModal before
// asking, because the call returns only once the dialog has closed; the armed timer then acts on
// the dialog from inside its modal loop, and the test checks the returned answer and
// DecisionCanceled afterwards. The fixture gives each test its own scratch root and registry key,
// installs the Qt interaction and forgets skipped questions, so that no stored reply answers for a
// later test. TearDown undoes the installation and resets the global timeout.
struct Panel : ::testing::Test {
  kwtest::ScratchRoot root;
  void SetUp() override {
    kwqt::App();
    SetRegistryRootKey(plat::HKEY_LOCAL_MACHINE);
    SetRegistryKey(u"Software\\Kestrowan");
    ForgetSkippedQuestions();
    InstallQtUserInteraction();
  }
  void TearDown() override {
    RemoveQtUserInteraction();
    DefaultDecisionTimeout = 0;
  }
};

std::u16string Text(const QLabel* label) { return FromQString(label->text()); }

TEST_F(Panel, TheCountDownClosesAfterTheFullTimeItAnnounces) {
  int ticks = 0;
  bool sawNote = false, cancelHidden = false, rendered = false;
  std::u16string question, afterFirst, last;
  kwqt::WhenModal<TFDecision> drive([&](TFDecision* d) {
    // Everything is copied out while the dialog is up and compared after the call, when the dialog
    // may be gone.
    question = Text(d->Label1);
    sawNote = Text(d->CountDownLabel) == u"NOTE: in 10 seconds, No will be assumed.";
    cancelHidden = !d->btCancel->isVisible() && !d->cbSkip->isVisible();
    rendered = !d->grab().isNull() && d->btNein->isDefault();
    // The first, short tick only brings the dialog forward.
    d->Timer1Timer();
    ++ticks;
    afterFirst = Text(d->CountDownLabel);
    // The limit of 30 ends the loop if the dialog never closes; 11 ticks are expected.
    while (d->isVisible() && ticks < 30) {
      // Read before the tick, so it ends up holding the note shown just before the closing tick:
      // 10 seconds at tick 2, 1 second at tick 11.
      last = Text(d->CountDownLabel);
      d->Timer1Timer();
      ++ticks;
    }
  });
  EXPECT_FALSE(ChooseYesNoW(u"Continue", false, false, true, 10));
  ASSERT_TRUE(drive.Ran());
  EXPECT_EQ(question, u"Continue?");
  EXPECT_TRUE(sawNote);
  EXPECT_TRUE(cancelHidden);
  EXPECT_TRUE(rendered);
  EXPECT_EQ(afterFirst, u"NOTE: in 10 seconds, No will be assumed.");
  EXPECT_EQ(last, u"NOTE: in 1 seconds, No will be assumed.");
  // One short tick and ten of a second each.
  EXPECT_EQ(ticks, 11);
  EXPECT_FALSE(DecisionCanceled);
  EXPECT_EQ(ModalLevel(), 0);
}

TEST_F(Panel, ADefaultOfYesIsTakenAtTheEnd) {
  kwqt::WhenModal<TFDecision> drive([](TFDecision* d) {
    // Three seconds take one short tick and three full ones, so four ticks are just enough.
    for (int i = 0; i < 4 && d->isVisible(); ++i) d->Timer1Timer();
  });
  EXPECT_TRUE(ChooseYesNo("Go on?", true, false, 3));
  EXPECT_TRUE(drive.Ran());
}

TEST_F(Panel, ButtonsAndCancel) {
  // The default is yes throughout, so a 0 or -1 can only come from the button. Escape gives -1
  // where Cancel is offered; otherwise the dialog stays open and the No click gives 0.
  const struct {
    bool allowCancel;
    int button;  // 0 yes, 1 no, 2 cancel, 3 escape then no
    int32_t expected;
    bool canceled;
  } cases[] = {{true, 0, 1, false}, {true, 1, 0, false}, {true, 2, -1, true}, {false, 3, 0, false}, {true, 3, -1, true}};
  for (const auto& c : cases) {
    bool cancelShown = false;
    kwqt::WhenModal<TFDecision> drive([&](TFDecision* d) {
      cancelShown = d->btCancel->isVisible();
      switch (c.button) {
        case 0: d->btJa->click(); break;
        case 1: d->btNein->click(); break;
        case 2: d->btCancel->click(); break;
        default:
          d->reject();  // Escape: only Cancel when it is offered
          if (d->isVisible()) d->btNein->click();
      }
    });
    EXPECT_EQ(GetDecision("Really", true, c.allowCancel, stNone, 0, 30), c.expected) << c.button;
    EXPECT_EQ(DecisionCanceled, c.canceled) << c.button;
    EXPECT_EQ(cancelShown, c.allowCancel);
  }
}

TEST_F(Panel, DontAskAgainIsRemembered) {
  bool skipShown = false;
  kwqt::WhenModal<TFDecision> drive([&](TFDecision* d) {
    skipShown = d->cbSkip->isVisible() && d->CountDownLabel->isHidden();
    d->cbSkip->setChecked(true);
    d->btNein->click();
  });
  EXPECT_EQ(GetDecision("Delete the file?", true, false, stStoreReply, 5, 0), 0);
  EXPECT_TRUE(skipShown);
  // One character per question number: question 5 fills the fifth place, and the four before it
  // are padded with N here and with * in the answers.
  EXPECT_EQ(AnsiReadSetting("SkippedQuestions", "Main"), "NNNNY");
  EXPECT_EQ(AnsiReadSetting("SkippedQuestionsAnswers", "Main"), "****N");
  // Asked again: answered at once, nothing shown.
  kwqt::WhenModal<TFDecision> again([](TFDecision* d) { d->btJa->click(); });
  // The armed click would answer yes, so 0 can only be the stored reply.
  EXPECT_EQ(GetDecision("Delete the file?", true, false, stStoreReply, 5, 0), 0);
  QApplication::processEvents();
  EXPECT_FALSE(again.Ran());
}

TEST_F(Panel, WithoutATimeOutAMessageBoxAsks) {
  QString title, text;
  kwqt::WhenModal<QMessageBox> drive([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Yes)->click();
  });
  // The default is no, so true proves that the click on Yes was what counted.
  EXPECT_TRUE(ChooseYesNoW(u"Overwrite?", false, true, true, 0));
  EXPECT_EQ(title, QStringLiteral("Question"));
  EXPECT_EQ(text, QStringLiteral("Overwrite?"));
  // A note.
  kwqt::WhenModal<QMessageBox> note([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_TRUE(ESCWarning("Disk full", true));
  EXPECT_EQ(title, QStringLiteral("NOTE"));
  EXPECT_EQ(text, QStringLiteral("Disk full"));
}

TEST_F(Panel, AQuestionFromAWorkerThreadIsAskedOnTheMainThread) {
  struct Asker : TQvThread {
    Asker() : TQvThread(true, u"asker") {}
    // Neither answer gives -5, so a worker that never got its reply is told apart from a No.
    std::atomic<int> result{-5};
    void Execute() override { result = ChooseYesNoW(u"From the worker?", true, false, true, 5) ? 1 : 0; }
  };
  kwqt::WhenModal<TFDecision> drive([](TFDecision* d) { d->btNein->click(); });
  Asker* asker = TQvThread::Create<Asker>();
  asker->Resume();
  // The worker waits for its answer while the main thread serves it, so this loop must keep
  // running synchronized calls and Qt events. The round limit ends the wait if the worker never
  // finishes.
  for (int i = 0; i < 4000 && !asker->InternalFinished(); ++i) {
    CheckSynchronize(5);
    QApplication::processEvents();
  }
  EXPECT_TRUE(drive.Ran());
  // Read before Free, which ends the thread object. The default was yes, so 0 shows that the click
  // reached the worker.
  EXPECT_EQ(asker->result, 0);
  asker->Free();
  // A plain thread is no TQvThread: the default, nothing shown.
  std::atomic<int> plain{-5};
  // The main thread is blocked in join and serves no calls, so a question handed over to it from
  // here would never return.
  std::thread([&] { plain = ChooseYesNoW(u"Plain?", true, false, true, 5) ? 1 : 0; }).join();
  EXPECT_EQ(plain, 1);
}

// A question dialog that cannot be created: the default answer, no form used.
TEST_F(Panel, AFormThatCannotBeCreatedGivesTheDefault) {
  // Replaces the interaction installed by SetUp with one whose form factory throws.
  InstallQtUserInteraction([]() -> TFDecision* { throw Exception(u"no window"); });
  QTimer::singleShot(0, [] {
    if (QApplication::activeModalWidget()) ADD_FAILURE() << "a dialog came up";
  });
  EXPECT_TRUE(ChooseYesNoW(u"Go?", true, true, true, 10));
  EXPECT_FALSE(DecisionCanceled);
  // With Cancel allowed the result is still the default 0 and not -1: a form that fails does not
  // count as canceled.
  EXPECT_EQ(GetDecision("Go?", false, true, stStoreReply, 3, 0), 0);
  // With no modal loop to run it, the check queued above gets its turn only here.
  QApplication::processEvents();
}

// The service's profile in the same program: nothing shown, every question its default.
TEST_F(Panel, TheServiceProfileShowsNoDialog) {
  // TearDown calls this again, so removing twice has to be harmless.
  RemoveQtUserInteraction();
  QTimer::singleShot(0, [] {
    if (QApplication::activeModalWidget()) ADD_FAILURE() << "a dialog came up";
  });
  EXPECT_TRUE(ESCWarning("not shown", false));
  EXPECT_TRUE(ChooseYesNoW(u"Go?", true, true, true, 10));
  EXPECT_FALSE(ChooseYesNoW(u"Go?", false, true, true, 0));
  EXPECT_EQ(GetDecision("Go?", true, false, stStoreReply, 2, 5), 1);
  EXPECT_FALSE(DecisionCanceled);
  QApplication::processEvents();
  // Also catches windows that are not modal, which the queued check would miss.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible());
}

}  // namespace
