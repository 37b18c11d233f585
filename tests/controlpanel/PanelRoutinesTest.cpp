// The panel's forms of the foundation routines side by side with the service's forms, each
// reached through the foundation's own entry points as the panel's code and the foundation's
// code call them: the environment, 8-bit upper-casing, the path routines, the case-keeping
// replace, the settings road, checkpoints, form creation, the thread class, notes and
// questions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>
#include <utility>

#include "controlpanel/PanelRoutines.h"
#include "controlpanel/qt/ControlPanelForm.h"
#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvForm.h"
#include "foundation/QvGlobal.h"
#include "foundation/QvThreads.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlRegistry.h"
#include "foundation/UserIO.h"
#include "foundation/qt/UserIO.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "platform/threads/Threads.h"
#include "tests/controlpanel/PanelTestSupport.h"
#include "tests/foundation/DiagnosticsTestSupport.h"

namespace kw {
namespace {

using kwtest::Count;

// Every test starts and ends with the service's forms; Both runs a call under each.
class PanelProfile : public kwtest::DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    panel::UseServiceForms();
  }
  void TearDown() override {
    panel::UseServiceForms();
    DiagnosticsTest::TearDown();
  }
  // {the service's result, the panel's result}
  template <class F>
  static auto Both(F f) {
    panel::UseServiceForms();
    auto service = f();
    panel::UsePanelForms();
    auto panel = f();
    panel::UseServiceForms();
    return std::make_pair(service, panel);
  }
};

TEST_F(PanelProfile, EnvironmentIsReadOnlyInThePanel) {
  setenv("KW_PANEL_PROBE", "probe value", 1);
  unsetenv("KW_PANEL_UNSET");
  EXPECT_EQ(ReadEnvironmentVar(u"KW_PANEL_PROBE"), u"");
  panel::UsePanelForms();
  EXPECT_EQ(ReadEnvironmentVar(u"KW_PANEL_PROBE"), u"probe value");
  EXPECT_EQ(ReadEnvironmentVar(u"KW_PANEL_UNSET"), u"");
  setenv("TEMP", "/tmp/kw-panel-temp", 1);
  EXPECT_EQ(ReadEnvironmentVar(u"TEMP"), u"/tmp/kw-panel-temp");
  unsetenv("TEMP");
}

TEST_F(PanelProfile, UpperCasingTakesDosUmlauts) {
  const struct {
    unsigned char in, panel, service;
  } cases[] = {
      {'a', 'A', 'A'},   {'z', 'Z', 'Z'},   {'A', 'A', 'A'},   {132, 142, 132}, {148, 153, 148},
      {129, 154, 129},   {228, 228, 196},   {246, 246, 214},   {252, 252, 220}, {'1', '1', '1'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(panel::UpCaseGermanDos(static_cast<char>(c.in))), c.panel) << int(c.in);
    const auto [service, panel] = Both([&] { return static_cast<unsigned char>(UpCaseGerman(static_cast<char>(c.in))); });
    EXPECT_EQ(service, c.service) << int(c.in);
    EXPECT_EQ(panel, c.panel) << int(c.in);
  }
  // The 8-bit case-insensitive routines of the foundation take the panel's upper-casing.
  const auto upper = Both([] { return UpperCaseGermanA("gr\x94\xe1" "e\xe4"); });
  EXPECT_EQ(upper.first, "GR\x94\xe1" "E\xc4");
  EXPECT_EQ(upper.second, "GR\x99\xe1" "E\xe4");
  const auto replaced = Both([] {
    std::string s = "Xy xy";
    AnsiReplaceIgnoreCase(s, "x", "\x84\xe4", false, false);
    return s;
  });
  EXPECT_EQ(replaced.first, "\x84\xe4y \x84\xe4y");   // 132 is no 1252 umlaut
  EXPECT_EQ(replaced.second, "\x8e\xe4y \x84\xe4y");  // the DOS umlaut takes the found X's case
}

TEST_F(PanelProfile, PathRoutinesKnowNoRsyncNoCredentialsAndResolveEveryDotDotInThePanel) {
  enum Routine { Internet, Clean, DotDot };
  const struct {
    Routine routine;
    const char16_t* path;
    const char* service;
    const char* panel;
    char16_t separator = u'/';  // of ResolveDotDot
  } cases[] = {
      {Internet, u"rsync://host/x", "1", "0"},
      {Internet, u"RSYNC://host/x", "1", "0"},
      {Internet, u"ftp://host/x", "1", "1"},
      {Internet, u"sftp://h", "1", "1"},
      {Internet, u"Http://h", "1", "1"},
      {Internet, u"gdocs://h", "1", "1"},
      {Internet, u"https://h", "1", "1"},
      {Internet, u"s3://b", "1", "1"},
      {Internet, u"az://c", "1", "1"},
      {Internet, u"C:\\data", "0", "0"},
      {Internet, u"", "0", "0"},
      {Internet, u"ftp:/x", "0", "0"},
      // The service protects the credentials part; the panel cleans it like the rest.
      {Clean, u"ftp://us//er{.:CRED:.}host//a\\b", "ftp://us//er{.:CRED:.}host/a/b", "ftp://us/er{.:CRED:.}host/a/b"},
      // Without the rsync scheme the host is an element like any other.
      {Clean, u"rsync://host/../x", "rsync://host/../x", "rsync://x"},
      {Clean, u"C:/a//b\\..\\c/", "C:\\a\\c\\", "C:\\a\\c\\"},
      {Clean, u"ftp://host//dir\\sub", "ftp://host/dir/sub", "ftp://host/dir/sub"},
      {DotDot, u"ftp://host/../x", "ftp://host/../x", "ftp://x"},
      {DotDot, u"ftp://host/a/../x", "ftp://host/x", "ftp://host/x"},
      // Neither form climbs above a drive.
      {DotDot, u"C:\\a\\..\\..\\x", "C:\\x", "C:\\x", u'\\'},
  };
  for (const auto& c : cases) {
    const auto [service, panel] = Both([&] {
      std::u16string r;
      switch (c.routine) {
        case Internet: return std::string(IsInternetPath(c.path) ? "1" : "0");
        case Clean: CleanPath(c.path, u' ', r); break;
        case DotDot: r = ResolveDotDot(c.path, c.separator); break;
      }
      return plat::U8(r);
    });
    EXPECT_EQ(service, c.service) << plat::U8(c.path);
    EXPECT_EQ(panel, c.panel) << plat::U8(c.path);
  }
}

TEST_F(PanelProfile, ReplaceKeepsTheCaseOfEachFirstLetter) {
  const struct {
    const char16_t *text, *find, *replacement;
    bool firstOnly, wholeWord;
    const char16_t* result;
    bool changed;
  } cases[] = {
      {u"NAME name", u"Name", u"title", false, false, u"Title title", true},
      {u"NAME name", u"Name", u"title", true, false, u"Title name", true},
      {u"x", u"", u"y", false, false, u"x", false},
      {u"abc", u"zz", u"y", false, false, u"abc", false},
      {u"1name", u"name", u"t", false, false, u"1t", true},
      // Whole words: a separator after the occurrence counts, a letter ends the replacement.
      {u"name.x name", u"name", u"t", false, true, u"t.x t", true},
      {u"names name", u"name", u"t", false, true, u"names name", false},
      {u"name names", u"name", u"t", false, true, u"t names", true},
      // One digit on either side of the end counts as a word end; two digits do not.
      {u"name1", u"name", u"t", false, true, u"t1", true},
      {u"file1 2", u"file1", u"t", false, true, u"t 2", true},
      {u"file12", u"file1", u"t", false, true, u"file12", false},
      // A replacement holding the search text is made once only.
      {u"a a", u"a", u"aa", false, false, u"aa a", true},
      // Text that replacements and their neighbours make together is not searched again.
      {u"aab", u"ab", u"bbba", false, false, u"abbba", true},
  };
  for (const auto& c : cases) {
    std::u16string s = c.text;
    EXPECT_EQ(panel::ReplaceIgnoreCase(s, c.find, c.replacement, c.firstOnly, c.wholeWord), c.changed)
        << plat::U8(c.text);
    EXPECT_EQ(plat::U8(s), plat::U8(c.result)) << plat::U8(c.text);
  }
}

TEST_F(PanelProfile, TheFoundationsReplaceTakesThePanelsForm) {
  // Whole words: the service skips a match followed by a letter and goes on; the panel ends
  // there. Digits: the service replaces before a digit, the panel not before two.
  const struct {
    const char16_t *text, *find;
    const char *service, *panel;
  } cases[] = {
      {u"names name", u"name", "names t", "names name"},
      {u"file12 file1", u"file1", "t2 t", "file12 file1"},
      {u"Name.x NAME", u"name", "T.x T", "T.x T"},
  };
  for (const auto& c : cases) {
    const auto [service, panel] = Both([&] {
      std::u16string s = c.text;
      ReplaceIgnoreCase(s, c.find, u"t", false, true);
      return plat::U8(s);
    });
    EXPECT_EQ(service, c.service) << plat::U8(c.text);
    EXPECT_EQ(panel, c.panel) << plat::U8(c.text);
  }
  // StringReplaceIgnoreCase is built on it: the panel's form goes on after each insertion.
  const auto copy = Both([] { return plat::U8(StringReplaceIgnoreCase(u"aab", u"ab", u"bbba")); });
  EXPECT_EQ(copy.second, "abbba");
}

TEST_F(PanelProfile, TheSettingsRoadNeverOpensAnIniFileOfItsOwnInThePanel) {
  SetRegistryRootKey(plat::HKEY_LOCAL_MACHINE);
  SetRegistryKey(u"Software\\Kestrowan");
  SetIniBaseName(u"Kestrowan");
  UseIniFile = true;
  const std::string ini = plat::UserConfigFolder() + "/Kestrowan.ini";
  {
    // The user's application-data folder: the user settings folder.
    TRegistry shell;
    shell.SetRootKey(plat::HKEY_CURRENT_USER);
    ASSERT_TRUE(shell.OpenKey(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", true));
    shell.WriteString(u"AppData", plat::NativePathToWindows(plat::UserConfigFolder()));
  }
  auto registryValue = [](std::u16string_view name) {
    TRegistry reg;
    reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(u"Software\\Kestrowan") || !reg.ValueExists(name)) return std::u16string(u"<missing>");
    return reg.ReadString(name);
  };
  // The service's road opens the program's ini file for the call.
  WriteSetting(u"Service", u"in the ini file", u"Main");
  ASSERT_TRUE(std::filesystem::exists(ini));
  EXPECT_NE(kwtest::ReadFile(ini).find("Service=in the ini file"), std::string::npos);
  EXPECT_EQ(registryValue(u"Service"), u"<missing>");
  // The panel's road has no ini object, so the value goes to the registry key.
  panel::UsePanelForms();
  WriteSetting(u"Panel", u"in the registry", u"Main");
  EXPECT_EQ(registryValue(u"Panel"), u"in the registry");
  EXPECT_EQ(kwtest::ReadFile(ini).find("Panel="), std::string::npos);
  EXPECT_EQ(ReadSetting(u"Panel", u"Main"), u"in the registry");
  EXPECT_EQ(ReadSetting(u"Service", u"Main"), u"") << "the panel never reads the ini file it did not open";
  UseIniFile = false;
  SetIniBaseName(u"Tamberlinq");
}

TEST_F(PanelProfile, CheckpointsAreNeverWrittenInThePanel) {
  CheckpointsEnabled = true;
  // A fresh thread each time, so that its checkpoint would be its first and make the file.
  auto traced = [] {
    std::u16string file;
    std::thread([&] {
      Checkpoint(u"traced");
      file = CheckpointFileNameForThisThread();
    }).join();
    std::string native;
    return plat::ToNativePath(file, native) == 0 && std::filesystem::exists(native);
  };
  const auto [service, panel] = Both(traced);
  CheckpointsEnabled = false;
  EXPECT_TRUE(service);
  EXPECT_FALSE(panel);
}

TEST_F(PanelProfile, FormsThatCannotBeCreatedGiveNoReportInThePanel) {
  // The report of a failed creation goes to the creating thread's log: one made on a worker
  // whose log is open shows it.
  SetThreadLogBaseName(plat::NativePathToWindows(Temp() + "/run"));
  auto create = [this](bool raiseInt) {
    std::string log;
    bool none = false, passedOn = false;
    std::thread([&] {
      ASSERT_TRUE(OpenThreadLog(true));
      try {
        none = CreateQvForm<QWidget>(
                   [&]() -> QWidget* {
                     if (raiseInt) throw 42;
                     throw Exception(u"no window");
                   },
                   u"TFTest") == nullptr;
      } catch (int) {
        passedOn = true;
      }
      log = kwtest::ReadFile(Temp() + "/run.thread" + std::to_string(plat::CurrentThreadId()) + ".log");
    }).join();
    return std::make_tuple(none, passedOn, Count(log, "Where: Trying to create new form TFTest"));
  };
  const auto [service, panel] = Both([&] { return create(false); });
  EXPECT_EQ(service, std::make_tuple(true, false, 1));
  EXPECT_EQ(panel, std::make_tuple(true, false, 0)) << "the panel's form swallows it without a report";
  // What is no exception of the family passes on in the panel; the service reports it too.
  const auto [serviceInt, panelInt] = Both([&] { return create(true); });
  EXPECT_EQ(serviceInt, std::make_tuple(true, false, 1));
  EXPECT_EQ(panelInt, std::make_tuple(false, true, 0));
  SetThreadLogBaseName(u"");
}

// A thread whose body is a function.
class BodyThread : public TQvThread {
 public:
  BodyThread(std::function<void()> body) : TQvThread(true, u"panel test thread"), body_(std::move(body)) {}

 protected:
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

TEST_F(PanelProfile, ThePanelsThreadsHaveNoNameAndKeepTheirFailuresWithoutReport) {
  for (const bool panelForms : {false, true}) {
    SCOPED_TRACE(panelForms ? "panel" : "service");
    if (panelForms) panel::UsePanelForms();
    const std::string before = ExceptionLog();
    auto* t = TQvThread::Create<BodyThread>([] { throw Exception(u"body failed"); });
    EXPECT_EQ(t->Name(), panelForms ? u"" : u"panel test thread");
    t->Resume();
    t->WaitFor();
    ASSERT_TRUE(t->FatalException());
    const int reports = Count(ExceptionLog(), "Where: QvThreads.ThreadProc") - Count(before, "Where: QvThreads.ThreadProc");
    EXPECT_EQ(reports, panelForms ? 0 : 1);
    t->Free();
  }
}

TEST_F(PanelProfile, ThePanelsWaitForGivesAThreadWithoutStopTimeoutOneStep) {
  panel::UsePanelForms();
  plat::Event release(true, false), destroyed(true, false);
  struct Thread : BodyThread {
    Thread(std::function<void()> body, plat::Event* destroyed) : BodyThread(std::move(body)), destroyed_(destroyed) {}
    ~Thread() override { destroyed_->Set(); }
    plat::Event* destroyed_;
  };
  auto* t = TQvThread::Create<Thread>([&] { release.Wait(-1); }, &destroyed);
  t->Resume();
  ASSERT_EQ(t->StopTimeout(), 0);
  EXPECT_EQ(t->WaitFor(), plat::STILL_ACTIVE);
  EXPECT_FALSE(t->InternalFinished());
  t->Free();  // one more step, then the thread is left to free itself
  EXPECT_FALSE(destroyed.Wait(0));
  release.Set();
  EXPECT_TRUE(destroyed.Wait(-1));
  EXPECT_EQ(ExceptionLog(), "") << "the panel's thread class writes no report";
}

TEST_F(PanelProfile, ThePanelsCheckSynchronizeHandsAQueuedFailureToItsCaller) {
  for (const bool panelForms : {false, true}) {
    SCOPED_TRACE(panelForms ? "panel" : "service");
    if (panelForms) panel::UsePanelForms();
    const std::string before = ExceptionLog();
    int after = 0;
    std::thread([&] {
      TQvThread::Queue(nullptr, [] { throw Exception(u"queued call failed"); });
      TQvThread::Queue(nullptr, [&] { ++after; });
    }).join();
    if (panelForms) {
      EXPECT_THROW(CheckSynchronize(0), Exception);
      EXPECT_EQ(after, 0);
      EXPECT_EQ(PendingSynchronizeCalls(), 1u) << "the call behind it waits for the next turn";
      EXPECT_TRUE(CheckSynchronize(0));
      EXPECT_EQ(ExceptionLog(), before);
    } else {
      EXPECT_TRUE(CheckSynchronize(0));
      EXPECT_EQ(Count(ExceptionLog(), "Where: QvThreads.CheckSynchronize (2)"),
                Count(before, "Where: QvThreads.CheckSynchronize (2)") + 1);
    }
    EXPECT_EQ(after, 1);
  }
}

// Notes and questions: the recorded message boxes of the panel's tests stand in for the real ones.
class PanelQuestions : public PanelProfile {
 protected:
  void SetUp() override {
    PanelProfile::SetUp();
    kwcpl::App();
    kwcpl::Boxes::Get().Clear();
  }
  void TearDown() override {
    kwcpl::Boxes::Get().Install();
    kwcpl::Boxes::Get().Clear();
    PanelProfile::TearDown();
  }
};

TEST_F(PanelQuestions, TheServiceAnswersWithTheDefaultThePanelAsks) {
  // The service's profile: no user interaction, notes suppressed.
  SetUserInteraction({});
  SuppressMessages = true;
  EXPECT_TRUE(ChooseYesNo("Go on?", true, false, 0));
  EXPECT_FALSE(ChooseYesNoW(u"Go on?", false, true, true, -1));
  ESCWarning("note");
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());

  // The panel's profile: the question goes to a message box, and the box's answer holds.
  kwcpl::Boxes::Get().Install();
  panel::UsePanelForms();
  ASSERT_TRUE(IsMainThread());
  EXPECT_FALSE(ChooseYesNo("Go on?", true, false, 0)) << "the recorded box answers OK, which is no Yes";
  EXPECT_FALSE(ChooseYesNoW(u"Go on?", true, true, true, -5));
  ESCWarning("note");
  const auto boxes = kwcpl::Boxes::Get().All();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].title, "Question");
  EXPECT_EQ(boxes[0].icon, TMessageIcon::Question);
  EXPECT_EQ(boxes[2].title, "NOTE");
  EXPECT_EQ(boxes[2].text, "note");
}

TEST_F(PanelQuestions, APlainThreadGetsTheDefault) {
  panel::UsePanelForms();
  bool yes = false, no = true;
  std::thread t([&] {
    yes = ChooseYesNoW(u"Go on?", true, true, true, 0);
    no = ChooseYesNoW(u"Go on?", false, true, true, 0);
  });
  t.join();
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());
}

TEST_F(PanelQuestions, ThePanelsNotesHaveNoSuppressTest) {
  kwcpl::Boxes::Get().Install();
  const auto shown = Both([] {
    SuppressMessages = true;
    kwcpl::Boxes::Get().Clear();
    ESCWarning("one");
    ESCWarningW(u"two");
    return kwcpl::Boxes::Get().All().size();
  });
  EXPECT_EQ(shown.first, 0u);
  EXPECT_EQ(shown.second, 2u);
}

TEST_F(PanelQuestions, AQueuedCallThatFailsIsShownByThePanelsMainLoop) {
  kwcpl::Boxes::Get().Install();
  panel::UsePanelForms();
  ShowMainLoopExceptions();
  bool after = false;
  std::thread([&] {
    TQvThread::Queue(nullptr, [] { throw Exception(u"queued call failed"); });
    TQvThread::Queue(nullptr, [&] { after = true; });
  }).join();
  // The main loop's turns: the first shows the failure, the next runs the call behind it.
  for (int turn = 0; turn < 100 && !after; ++turn) plat::MainLoop::Main().ProcessPending();
  ASSERT_TRUE(after);
  const auto boxes = kwcpl::Boxes::Get().All();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "queued call failed");
  EXPECT_EQ(boxes[0].title, "Kestrowan Remote Service Control Panel");
  EXPECT_EQ(ExceptionLog(), "");
  plat::MainLoop::Main().SetExceptionHandler({});
}

TEST_F(PanelQuestions, AnHourglassGivesWayWhileTheUserAnswers) {
  // A message box (time-out below 0) and the count-down dialog (above 0), as each profile asks
  // them: the cursor while the question is shown, and afterwards.
  enum Ask { Wide, Narrow };
  const struct {
    bool panel;
    Ask ask;
    int32_t timeout;
    Qt::CursorShape during, after;
  } cases[] = {
      {false, Wide, -1, Qt::ArrowCursor, Qt::WaitCursor},  {false, Wide, 5, Qt::ArrowCursor, Qt::WaitCursor},
      {false, Narrow, -1, Qt::ArrowCursor, Qt::WaitCursor}, {true, Wide, -1, Qt::ArrowCursor, Qt::WaitCursor},
      // The panel's form does not bring the hourglass back after the count-down dialog.
      {true, Wide, 5, Qt::ArrowCursor, Qt::ArrowCursor},
      // The panel's question of 8-bit text leaves the cursor alone.
      {true, Narrow, -1, Qt::WaitCursor, Qt::WaitCursor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.panel) + " " + std::to_string(c.ask) + " " + std::to_string(c.timeout));
    c.panel ? panel::UsePanelForms() : panel::UseServiceForms();
    std::vector<Qt::CursorShape> seen;
    auto shape = [] {
      const QCursor* cursor = QApplication::overrideCursor();
      return cursor ? cursor->shape() : Qt::BlankCursor;
    };
    TUserInteraction ui;
    ui.MessageBox = [&](std::u16string_view, std::u16string_view, TMessageIcon, TMessageButtons) {
      seen.push_back(shape());
      return kIdYes;
    };
    ui.DecisionDialog = [&](const TDecisionRequest&) -> std::optional<int32_t> {
      seen.push_back(shape());
      return 1;
    };
    ui.BusyCursorOff = &QtBusyCursorOff;
    ui.BusyCursorOn = &QtBusyCursorOn;
    SetUserInteraction(std::move(ui));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool yes = c.ask == Wide ? ChooseYesNoW(u"Go on?", false, false, true, c.timeout)
                                   : ChooseYesNo("Go on?", false, false, c.timeout);
    EXPECT_TRUE(yes);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.during);
    EXPECT_EQ(shape(), c.after);
    // One restore takes whatever the question left: nothing was pushed on top of the hourglass.
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  // Without an hourglass the cursor stays as it is.
  panel::UseServiceForms();
  EXPECT_FALSE(QtBusyCursorOff());
}

}  // namespace
}  // namespace kw
