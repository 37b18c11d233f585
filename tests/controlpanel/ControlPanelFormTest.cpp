// The main form driven as an administrator would, against the real service program in a
// scratch root: install, start, status records, Apply with changed options (pause, continue,
// the new options in effect), stop, uninstall; the labels and buttons of each step, and the
// message boxes asked for.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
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

}  // namespace
}  // namespace kw
