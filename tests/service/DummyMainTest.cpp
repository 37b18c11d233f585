/*
 * Drives one form through its three faces, console commands, hidden and Qt widget, and checks that
 * its buttons and labels follow the service's work. Where a test needs the service, it sets up the
 * settings first, then builds the form, calls Create() and shows the form. Starting gives the
 * service an action thread whose text reaches the form's labels later, so the tests poll for it
 * with WaitUntil, while button states are checked straight after each command.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "platform/threads/MainLoop.h"
#include "service/DummyMain.h"
#include "service/qt/DummyMainForm.h"
#include "tests/service/ServiceTestSupport.h"

using namespace kw;
using kwsvc::WaitUntil;

namespace {

class DummyMain : public kwsvc::ServiceTest {
 protected:
  // Reads the stream from its start, so each call returns the whole output so far. The read runs
  // to end of file, which is what lets the form go on writing to the same stream afterwards.
  std::string Output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  // The stream is closed last, so it is still open during the base teardown.
  void TearDown() override {
    kwsvc::ServiceTest::TearDown();
    std::fclose(out_);
  }
  // Each test gets its own empty file, which disappears when it is closed.
  std::FILE* out_ = std::tmpfile();
};

// Window mode's two states: "Stop Action" only after a start, "Quit" not while the work runs.
TEST_F(DummyMain, ConsoleButtonsFollowTheWork) {
  // Backslashes are escaped twice: four here are two in the hive text and one in the value,
  // C:\watch.
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Folder("watch");
  TFDummyMain form(TFDummyMain::TDisplay::Console, out_);
  EXPECT_EQ(FDummyMain.load(), &form);
  Create();
  EXPECT_EQ(form.Caption(), u"Remote Service 6.00");
  form.FormShow();
  EXPECT_TRUE(form.Button1Enabled());
  EXPECT_FALSE(form.QuitEnabled());
  EXPECT_TRUE(form.Button2Enabled());

  // The result only tells that the command is known; whether it did anything shows in the checks
  // that follow.
  EXPECT_TRUE(form.ExecuteCommand("stop"));  // disabled: nothing happens
  EXPECT_FALSE(service_->HasActionThread());
  EXPECT_TRUE(form.ExecuteCommand("start"));
  EXPECT_TRUE(service_->HasActionThread());
  EXPECT_FALSE(form.Button1Enabled());
  EXPECT_TRUE(form.QuitEnabled());
  EXPECT_FALSE(form.Button2Enabled());
  EXPECT_TRUE(form.ExecuteCommand("quit"));  // disabled while running
  EXPECT_FALSE(form.Closed());

  // The folder check's line reaches the third label through the action thread.
  const std::string line = "Lister/Checksummer Tasks Running: 0.  Watching C:\\watch\\Kestrowan.*request*$$$*";
  ASSERT_TRUE(WaitUntil([&] { return plat::U8(form.LabelCaption(dlLabel3)).find(line) != std::string::npos; }))
      << plat::U8(form.LabelCaption(dlLabel3));
  const std::string caption = plat::U8(form.LabelCaption(dlLabel3));
  // Ends the test before the indexing below could run past a short caption.
  ASSERT_GE(caption.size(), 20u);
  // A stamp shaped like yyyy-mm-dd hh:mm:ss fills indexes 0 to 18, which puts its first dash at 4
  // and the blank at 19.
  EXPECT_EQ(caption[4], '-');
  EXPECT_EQ(caption[19], ' ');  // the time, a blank, then the text

  EXPECT_TRUE(form.ExecuteCommand("stop"));
  EXPECT_FALSE(service_->HasActionThread());
  EXPECT_TRUE(form.Button1Enabled());
  EXPECT_FALSE(form.QuitEnabled());
  EXPECT_TRUE(form.Button2Enabled());
  EXPECT_TRUE(form.ExecuteCommand("allocate"));
  EXPECT_FALSE(form.ExecuteCommand("dance"));
  EXPECT_TRUE(form.ExecuteCommand("quit"));
  EXPECT_TRUE(form.Closed());
  // In window mode "Quit" ends the main loop.
  ASSERT_TRUE(WaitUntil([] {
    // No main loop runs in this test, so pending work is processed by hand until the quit request
    // shows.
    plat::MainLoop::Main().ProcessPending();
    return plat::MainLoop::Main().QuitRequested();
  }));
  // The main loop outlives this test, and a quit request left set would still be there for the
  // next one.
  plat::MainLoop::Main().ClearQuit();

  const std::string out = Output();
  for (const char* expected : {"Stop Action is disabled", "Started", "Quit is disabled while the work runs",
                               "Label3: ", "Stopped", "Allocated 1000000 bytes", "Unknown command: dance"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

// A start that fails leaves the window idle.
TEST_F(DummyMain, FailedStartKeepsTheWindowIdle) {
  std::filesystem::create_directories(plat::StateFolder());
  // Written before Create() and FormShow(), so the settings are already unreadable when they are
  // first needed.
  kwtest::WriteFile(plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg", "not a hive\n");
  TFDummyMain form(TFDummyMain::TDisplay::Console, out_);
  Create();
  form.FormShow();  // the options cannot be read: shown, and the window goes on
  form.Button1Click();
  EXPECT_TRUE(form.Button1Enabled());
  EXPECT_FALSE(form.QuitEnabled());
  EXPECT_TRUE(form.Button2Enabled());
  EXPECT_NE(Output().find("Not started"), std::string::npos);
}

// In service mode the window exists but shows nothing and prints nothing.
TEST_F(DummyMain, HiddenWindowOnlyKeepsItsLines) {
  TFDummyMain form(TFDummyMain::TDisplay::Hidden, out_);
  form.SetLabelCaption(dlLabel6, u"Extracting ZIP file:C:\\in\\a.zip");
  EXPECT_EQ(form.LabelCaption(dlLabel6), u"Extracting ZIP file:C:\\in\\a.zip");
  EXPECT_EQ(form.View(), nullptr);
  EXPECT_EQ(Output(), "");
}

// The Qt form under the offscreen platform.
TEST_F(DummyMain, QtForm) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  // Qt picks its platform during this construction, so the variable is set before it. QApplication
  // keeps referring to argc and argv, which therefore must outlive it.
  QApplication app(argc, argv);
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Folder("watch");
  {
    // The inner block destroys the form and its widgets while the QApplication still exists.
    TFDummyMain form(MakeDummyMainForm);
    Create();
    form.FormShow();
    QWidget* w = DummyMainWidget(form);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle().toStdString(), "Remote Service 6.00");
    EXPECT_EQ(w->width(), 872);
    EXPECT_EQ(w->height(), 377);
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* quit = nullptr;
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
      if (b->text() == "Start Action") start = b;
      if (b->text() == "Stop Action") stop = b;
      if (b->text() == "Quit") quit = b;
    }
    // A button whose text has changed stays null and stops the test here, before it is
    // dereferenced.
    ASSERT_TRUE(start && stop && quit);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    // click() does nothing on a disabled button, so this also depends on the enabled state.
    start->click();
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_FALSE(quit->isEnabled());
    ASSERT_TRUE(WaitUntil([&] {
      // Lets Qt handle waiting events between looks at the label, as exec() is never called.
      QCoreApplication::processEvents();
      return plat::U8(form.LabelCaption(dlLabel3)).find("Watching C:\\watch\\") != std::string::npos;
    }));
    const QImage image = w->grab().toImage();
    EXPECT_EQ(image.width(), 872);
    EXPECT_FALSE(image.isNull());
    stop->click();
    EXPECT_TRUE(start->isEnabled());
    EXPECT_TRUE(quit->isEnabled());
    quit->click();
    EXPECT_TRUE(form.Closed());
    EXPECT_FALSE(w->isVisible());
    // Ends the service while the form is still there, instead of leaving it to outlive the block.
    service_.reset();
  }
  ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
