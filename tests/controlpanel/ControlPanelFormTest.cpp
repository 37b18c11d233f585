// The main form driven as an administrator would, against the real service program in a
// scratch root: install, start, status records, Apply with changed options (pause, continue,
// the new options in effect), stop, uninstall; the labels and buttons of each step, and the
// message boxes asked for.
#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QTabBar>
#include <cstdlib>
#include <filesystem>

#include "controlpanel/RemoteServiceConfig.h"
#include "controlpanel/qt/ControlPanelForm.h"
#include "platform/fs/PathMap.h"
#include "platform/services/ServiceManager.h"
#include "platform/system/Locations.h"
#include "tests/controlpanel/PanelTestSupport.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
const std::string kBuild = KESTROWAN_BUILD_DIR;

struct Buttons {
  bool start, stop, install, uninstall, kick;
  friend bool operator==(const Buttons&, const Buttons&) = default;
};
std::ostream& operator<<(std::ostream& o, const Buttons& b) {
  return o << "start=" << b.start << " stop=" << b.stop << " install=" << b.install << " uninstall=" << b.uninstall
           << " kick=" << b.kick;
}

class PanelForm : public ::testing::Test {
 protected:
  void SetUp() override {
    kwcpl::Boxes::Get().Clear();
    fs::create_directories(root_.DriveC() + "/watch");
    fs::create_directories(root_.DriveC() + "/newwatch");
    fs::create_directories(plat::StateFolder());
    kwtest::WriteFile(plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg",
                      "REGEDIT4\n\n[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n"
                      "\"RemoteServiceFlag\"=\"65537\"\n");
    LoadRemoteServiceOptions(u"");
  }
  void TearDown() override {
    form_.reset();
    // Nothing of the service may outlive the test.
    kwtest::Run(kBuild + "/kestrowan-sc stop Kestrowan_RemoteService >/dev/null 2>&1");
    kwtest::Run(kBuild + "/KestrowanRemoteService /UNINSTALL /SILENT >/dev/null 2>&1");
  }
  std::unique_ptr<TFRemoteServiceCPL> Form(std::u16string program = {}, std::vector<std::string> args = {}) {
    if (program.empty()) program = plat::NativePathToWindows(kBuild + "/KestrowanRemoteServiceCPL");
    auto f = std::make_unique<TFRemoteServiceCPL>(program, std::move(args));
    f->show();
    return f;
  }
  Buttons State() const {
    return {form_->btStart->isEnabled(), form_->btStop->isEnabled(), form_->btInstall->isEnabled(),
            form_->btUnInstall->isEnabled(), form_->btKick->isEnabled()};
  }
  // Ticks until the condition holds.
  bool Tick(const std::function<bool()>& condition, int timeoutMs = 30000) {
    return kwcpl::Pump(
        [&] {
          form_->Timer1Timer();
          return condition();
        },
        timeoutMs);
  }
  std::string Text(QLabel* l) const { return l->text().toStdString(); }

  kwcpl::AppFirst app_;
  kwtest::ScratchRoot root_;
  std::unique_ptr<TFRemoteServiceCPL> form_;
};

TEST_F(PanelForm, InstallStartStatusApplyStopUninstall) {
  form_ = Form();
  form_->Timer1Timer();
  EXPECT_EQ(Text(form_->lbServiceStatus), "No such service is installed.");
  EXPECT_EQ(State(), (Buttons{false, false, true, false, false}));
  EXPECT_EQ(form_->height(), 265 * form_->logicalDpiY() / 96);

  // Install: the service program beside the panel's file, with its switches.
  form_->btInstall->click();
  ASSERT_NE(form_->LastChildPid(), 0);
  ASSERT_TRUE(Tick([&] { return form_->btStart->isEnabled(); })) << Text(form_->lbServiceStatus);
  EXPECT_EQ(Text(form_->lbServiceStatus), "The Service is stopped.");
  EXPECT_EQ(Text(form_->lbPipeStatus), "Named Pipe is closed.");
  EXPECT_EQ(State(), (Buttons{true, false, false, true, false}));

  // Start: running, the pipe connected, records arriving.
  form_->btStart->click();
  ASSERT_TRUE(Tick([&] { return Text(form_->lbServiceStatus) == "The Service is running."; }));
  EXPECT_EQ(Text(form_->lbPipeStatus),
            "Communicating via Named Pipe: \\\\.\\pipe\\KestrowanRemoteServiceCommPipe");
  EXPECT_EQ(State(), (Buttons{false, true, false, false, true}));
  form_->btKick->click();  // a scan cycle now
  ASSERT_TRUE(Tick([&] { return Text(form_->lbAction1) == "Running."; }));
  ASSERT_TRUE(Tick([&] { return Text(form_->lbAction3).find("C:\\watch\\") != std::string::npos; }));
  EXPECT_TRUE(form_->GroupBox1->title().startsWith(QStringLiteral("Remote Status received at ")));
  EXPECT_EQ(Text(form_->lbLocalTime).rfind("Local Time: ", 0), 0u);
  EXPECT_EQ(form_->height(), 569 * form_->logicalDpiY() / 96);

  // The screenshot of the form with a live status, kept in the build folder.
  const std::string shots = kBuild + "/artifacts";
  fs::create_directories(shots);
  const QImage shot = form_->grab().toImage();
  EXPECT_TRUE(shot.save(QString::fromStdString(shots + "/control-panel-" +
                                               (std::getenv("KESTROWAN_REAL_DISPLAY") ? "x11" : "offscreen") + ".png")));

  // Apply from the third page: a new watch folder, "ten" as the interval, 3 listings, Idle.
  form_->edChecksumFolders->setPlainText(QStringLiteral("C:\\newwatch"));
  form_->edPollingInterval2->setText(QStringLiteral("ten"));
  form_->edMaxParallelListings->setText(QStringLiteral("3"));
  form_->cbThreadPriority->setCurrentIndex(3);
  form_->SetUpdateStepInterval(50);
  form_->btApply2->click();
  EXPECT_TRUE(form_->UpdateBusy());
  EXPECT_FALSE(form_->btApply->isEnabled());
  EXPECT_FALSE(form_->btApply2->isEnabled());
  // The window stays served while the service pauses: the tick goes on.
  ASSERT_TRUE(kwcpl::Pump([&] { return !form_->UpdateBusy(); }, 40000));
  EXPECT_EQ(form_->UpdateState(), TServiceUpdate::State::Continued);
  EXPECT_TRUE(form_->btApply->isEnabled());
  EXPECT_EQ(form_->edPollingInterval->text(), QStringLiteral("ten"));
  {
    std::lock_guard<std::mutex> g(RemoteServiceOptionsLock());
    RemoteServiceOptions = TRemoteServiceOptions{};
  }
  LoadRemoteServiceOptions(u"");
  const TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  EXPECT_EQ(o.WatchChecksumFolders, u"C:\\newwatch");
  EXPECT_EQ(o.PollingInterval, 1);
  EXPECT_EQ(o.MaxParallelListings, 3);
  EXPECT_EQ(o.ThreadPriority, 0);
  // In effect in the service: it checks the new folder and answers a request there.
  kwtest::WriteFile(root_.DriveC() + "/newwatch/Kestrowan.listrequest$$$", "BASEPATH:C:\\newwatch\r\n");
  ASSERT_TRUE(Tick([&] { return Text(form_->lbAction3).find("C:\\newwatch\\") != std::string::npos; }))
      << Text(form_->lbAction3);
  ASSERT_TRUE(Tick([&] { return fs::exists(root_.DriveC() + "/newwatch/Kestrowan.list$$$"); }));
  EXPECT_EQ(Text(form_->lbServiceStatus), "The Service is running.");

  // Stop: the pipe closes.
  form_->btStop->click();
  EXPECT_TRUE(form_->Timer1.isActive());
  ASSERT_TRUE(Tick([&] { return Text(form_->lbServiceStatus) == "The Service is stopped."; }));
  EXPECT_EQ(Text(form_->lbPipeStatus), "Named Pipe is closed.");
  EXPECT_EQ(State(), (Buttons{true, false, false, true, false}));
  EXPECT_FALSE(form_->PipeClient1->Connected());

  // Apply while stopped: written, and no control code goes to the service.
  form_->edMaxParallelListings->setText(QStringLiteral("4"));
  form_->btApply2->click();
  EXPECT_EQ(form_->UpdateState(), TServiceUpdate::State::NotRunning);
  EXPECT_FALSE(form_->UpdateBusy());

  // Uninstall.
  form_->btUnInstall->click();
  ASSERT_TRUE(Tick([&] { return form_->btInstall->isEnabled(); }));
  EXPECT_EQ(State(), (Buttons{false, false, true, false, false}));
  EXPECT_FALSE(fs::exists(plat::ServiceRecordPath(u"Kestrowan_RemoteService")));
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());
}

TEST_F(PanelForm, InstallOnActivationRunsOncePerProcessAndOnlyForTheExactSwitch) {
  // No service program beside this panel file: every install attempt says so.
  const std::u16string missing = plat::NativePathToWindows(root_.Path() + "/empty/KestrowanRemoteServiceCPL");
  form_ = Form(missing, {"/install"});
  form_->FormActivate();
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());
  form_ = Form(missing, {"/INSTALL"});
  ASSERT_TRUE(form_->btInstall->isEnabled() || (form_->Timer1Timer(), form_->btInstall->isEnabled()));
  form_->FormActivate();
  form_->FormActivate();  // the error box took the focus and gave it back
  auto boxes = kwcpl::Boxes::Get().All();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not find KestrowanRemoteService.exe");
  EXPECT_EQ(boxes[0].title, "NOTE");
  form_ = Form(missing, {"/INSTALL"});
  form_->FormActivate();
  EXPECT_EQ(kwcpl::Boxes::Get().All().size(), 1u);
  // The button itself still reports.
  form_->btInstall->click();
  EXPECT_EQ(kwcpl::Boxes::Get().All().size(), 2u);
}

TEST_F(PanelForm, ApplyCollectsTheControlsAndConnectingElsewhereReadsFirst) {
  form_ = Form();
  form_->edWatchFolders->setPlainText(QStringLiteral("C:\\zips\nC:\\more zips"));
  form_->edPollingInterval->setText(QStringLiteral("60"));
  form_->edMaxParallelMD5s->setText(QStringLiteral("x"));
  form_->cbSubfolders->setChecked(true);
  form_->btApply->click();
  EXPECT_EQ(form_->edPollingInterval2->text(), QStringLiteral("60"));
  EXPECT_EQ(form_->UpdateState(), TServiceUpdate::State::NotRunning);
  const std::string hive = kwtest::ReadFile(plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg");
  EXPECT_NE(hive.find("\"RemoteServiceFlag\"=\"" + std::to_string(60 * 65536 + 1 + 4) + "\""), std::string::npos)
      << hive;
  EXPECT_NE(hive.find("\"MaxParallelMD5s\"=dword:00000005"), std::string::npos) << hive;
  EXPECT_EQ(CurrentRemoteServiceOptions().WatchFolders, u"C:\\zips,\"C:\\more zips\"");

  // An unknown computer: the error is shown and nothing switches over.
  form_->edComputerName->setText(QStringLiteral("NOWHERE"));
  form_->edPollingInterval->setText(QStringLiteral("7"));
  form_->btConnect->click();
  auto boxes = kwcpl::Boxes::Get().All();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to connect to computer NOWHERE");
  EXPECT_TRUE(form_->ComputerName.empty());
  EXPECT_EQ(form_->edPollingInterval->text(), QStringLiteral("7"));
  EXPECT_EQ(CurrentRemoteServiceOptions().PollingInterval, 60);
  form_->Timer1Timer();
  EXPECT_TRUE(form_->btInstall->isEnabled());

  // A computer with a store: its options fill the form; install and uninstall stay off.
  const std::string store = plat::ComputersFolder() + "/FARHOST";
  fs::create_directories(store);
  kwtest::WriteFile(store + "/HKEY_LOCAL_MACHINE.reg",
                    "REGEDIT4\n\n[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"" + std::to_string(9 * 65536) +
                        "\"\n");
  form_->edComputerName->setText(QStringLiteral("FARHOST"));
  form_->btConnect->click();
  EXPECT_EQ(form_->ComputerName, u"FARHOST");
  EXPECT_EQ(form_->edPollingInterval->text(), QStringLiteral("9"));
  form_->Timer1Timer();
  EXPECT_FALSE(form_->btInstall->isEnabled());
  EXPECT_FALSE(form_->btUnInstall->isEnabled());
  EXPECT_FALSE(form_->btStart->isEnabled());
  // Only this computer has a service manager.
  EXPECT_FALSE(Text(form_->lbServiceStatus).empty());
}

// Under the fonts in use (DejaVu Sans where Tahoma is asked for), every caption and label of the
// form shows whole: no text wider than its box, no box beyond its parent, the tabs side by side
// without scroll arrows. Each page is kept as a screenshot.
TEST_F(PanelForm, EveryCaptionAndLabelShowsWhole) {
  form_ = Form();
  kwcpl::PumpFor(50);
  const std::string display = std::getenv("KESTROWAN_REAL_DISPLAY") ? "x11" : "offscreen";
  const std::string shots = kBuild + "/artifacts";
  fs::create_directories(shots);
  QTabBar* tabs = form_->PageControl1->tabBar();
  EXPECT_LE(tabs->sizeHint().width(), form_->PageControl1->width());
  for (int i = 0; i < tabs->count(); ++i)
    EXPECT_LE(tabs->tabRect(i).right(), tabs->width()) << tabs->tabText(i).toStdString();
  EXPECT_LE(form_->PageControl1->x() + form_->PageControl1->width(), form_->width());
  EXPECT_LE(form_->GroupBox1->x() + form_->GroupBox1->width(), form_->width());
  for (int page = 0; page < form_->PageControl1->count(); ++page) {
    form_->PageControl1->setCurrentIndex(page);
    kwcpl::PumpFor(20);
    int checked = 0;
    for (QWidget* w : form_->PageControl1->widget(page)->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(form_.get())) continue;
      QString text;
      int wanted = 0;
      if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->wordWrap()) continue;
        text = label->text();
        wanted = label->sizeHint().width();
      } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
        text = check->text();
        wanted = check->sizeHint().width();
      } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        text = button->text();
        wanted = button->fontMetrics().horizontalAdvance(text) + 12;
      } else {
        continue;
      }
      ++checked;
      const std::string what = text.toStdString();
      EXPECT_LE(wanted, w->width()) << what;
      EXPECT_GE(w->x(), 0) << what;
      EXPECT_LE(w->x() + w->width(), w->parentWidget()->width()) << what;
    }
    EXPECT_GE(checked, 4) << "page " << page;
    EXPECT_TRUE(form_->grab().toImage().save(
        QString::fromStdString(shots + "/control-panel-page" + std::to_string(page + 1) + "-" + display + ".png")));
  }
  EXPECT_TRUE(form_->Label5->text().endsWith(QLatin1Char(':')));
  EXPECT_LE(QFontMetrics(form_->Label5->font()).horizontalAdvance(form_->Label5->text()), form_->Label5->width());
  // The caption alone, once.
  EXPECT_EQ(form_->windowTitle().toStdString(), "Kestrowan Remote Service Control Panel 6.00");
}

// Restoring the window from minimised sends a show event of the window system: the edits the
// user has not applied stay, and so does the page. A show by the program refills the controls.
TEST_F(PanelForm, RestoringFromMinimisedKeepsUnsavedEdits) {
  form_ = Form();
  kwcpl::PumpFor(50);
  form_->PageControl1->setCurrentIndex(2);
  form_->edChecksumFolders->setPlainText(QStringLiteral("C:\\edited"));
  form_->edPollingInterval2->setText(QStringLiteral("7"));
  form_->cbSubfolders->setChecked(true);
  for (int round = 0; round < 2; ++round) {
    form_->setWindowState(Qt::WindowMinimized);
    kwcpl::PumpFor(50);
    form_->setWindowState(Qt::WindowNoState);
    form_->showNormal();
    kwcpl::PumpFor(50);
    EXPECT_EQ(form_->edChecksumFolders->toPlainText().toStdString(), "C:\\edited") << round;
    EXPECT_EQ(form_->edPollingInterval2->text().toStdString(), "7") << round;
    EXPECT_TRUE(form_->cbSubfolders->isChecked()) << round;
    EXPECT_EQ(form_->PageControl1->currentIndex(), 2) << round;
  }
  form_->hide();
  form_->show();
  EXPECT_EQ(form_->edChecksumFolders->toPlainText().toStdString(), "C:\\watch");
  EXPECT_EQ(form_->edPollingInterval2->text().toStdString(), "1");
  EXPECT_EQ(form_->PageControl1->currentIndex(), 0);
}

// The program under a real X server: the title bar holds the form's caption alone (no
// application name after it). The window's name is read back with xwininfo.
TEST(PanelProgram, TitleBarShowsTheCaptionOnce) {
  if (!std::getenv("KESTROWAN_REAL_DISPLAY")) GTEST_SKIP() << "runs under xvfb-run (controlpanel.FormsUnderXvfb)";
  kwcpl::App();
  kwtest::ScratchRoot root;
  fs::create_directories(plat::StateFolder());
  kwtest::WriteFile(plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg", "REGEDIT4\n\n[Software\\Kestrowan]\n");
  const std::string log = root.Path() + "/cpl.log";
  const auto started = kwtest::Run("(" + kwtest::Quote(kBuild + "/KestrowanRemoteServiceCPL") + " >" +
                                   kwtest::Quote(log) + " 2>&1 & echo $!)");
  ASSERT_EQ(started.exitCode, 0);
  const std::string pid = started.output.substr(0, started.output.find('\n'));
  std::string windows;
  const bool found = kwcpl::Pump(
      [&] {
        windows = kwtest::Run("xwininfo -root -tree 2>&1").output;
        return windows.find("\"Kestrowan Remote Service Control Panel 6.00\"") != std::string::npos;
      },
      60000);
  kwtest::Run("kill " + pid);
  EXPECT_TRUE(found) << windows << kwtest::ReadFile(log);
  EXPECT_EQ(windows.find("Control Panel 6.00 \xe2\x80\x94"), std::string::npos) << windows;
}

}  // namespace
}  // namespace kw
