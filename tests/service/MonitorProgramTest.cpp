// The running service program with CheckSubfolders on: requests found through the folder
// change monitor anywhere below a watch folder (only its top is checked otherwise).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/services/ServiceManager.h"
#include "tests/service/ServiceTestSupport.h"

namespace fs = std::filesystem;
using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

using kwsvc::kProgram;
using kwsvc::kSc;

class MonitorProgram : public kwsvc::ServiceTest {
 protected:
  void TearDown() override {
    kwtest::Run(kSc + " stop Kestrowan_RemoteService 2>&1");
    kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
    kwsvc::ServiceTest::TearDown();
  }
  // Starts the program with monitors on C:\watch, polling every second.
  void StartService() {
    Registry(
        "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65540\"\n");
    ASSERT_EQ(kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
    const auto r = kwtest::Run(kSc + " start Kestrowan_RemoteService 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  }
  // The listing of the request's folder is written and the request is gone.
  bool Answered(const std::string& folderRel) {
    const std::string folder = root_.DriveC() + "/" + folderRel;
    return WaitUntil(
        [&] { return Exists(folder + "/Kestrowan.list$$$") && !Exists(folder + "/Kestrowan.listrequest$$$"); },
        20000);
  }
};

// Three levels down; moved into the tree; a new folder and at once a request in it. Links to
// folders outside the tree are not descended: a request planted behind one stays unanswered.
TEST_F(MonitorProgram, RequestsFoundThroughTheMonitor) {
  Folder("watch/a/b/c");
  const std::string outside = Folder("outside/deep");
  fs::create_directory_symlink(root_.DriveC() + "/outside", root_.DriveC() + "/watch/a/link");
  StartService();

  Request("watch/a/b/c/Kestrowan.listrequest$$$", 0, "");
  ASSERT_TRUE(Answered("watch/a/b/c")) << Log();
  EXPECT_NE(kwtest::ReadFile(root_.DriveC() + "/watch/a/b/c/Kestrowan.list$$$").find(":::END"), std::string::npos);

  kwtest::WriteFile(root_.DriveC() + "/Kestrowan.listrequest$$$", "");
  ASSERT_EQ(kwtest::Run("mv " + kwtest::Quote(root_.DriveC() + "/Kestrowan.listrequest$$$") + " " +
                        kwtest::Quote(root_.DriveC() + "/watch/a/b/"))
                .exitCode,
            0);
  ASSERT_TRUE(Answered("watch/a/b")) << Log();

  Request("watch/new/x/y/Kestrowan.listrequest$$$", 0, "");
  ASSERT_TRUE(Answered("watch/new/x/y")) << Log();

  kwtest::WriteFile(outside + "/Kestrowan.listrequest$$$", "");
  kwtest::WriteFile(root_.DriveC() + "/outside/Kestrowan.listrequest$$$", "");
  // A request written after the planted ones is answered; the planted ones are still there.
  Request("watch/a/Kestrowan.listrequest$$$", 0, "");
  ASSERT_TRUE(Answered("watch/a")) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(Exists(outside + "/Kestrowan.listrequest$$$"));
  EXPECT_FALSE(Exists(outside + "/Kestrowan.list$$$"));
  EXPECT_FALSE(Exists(root_.DriveC() + "/outside/Kestrowan.list$$$"));
  EXPECT_EQ(kwtest::Run(kSc + " stop Kestrowan_RemoteService 2>&1").exitCode, 0);
  // Nothing went wrong: the log holds the service's own lines, none of them a warning or error.
  const std::string log = Log();
  EXPECT_TRUE(std::regex_match(log, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <6>[^\n]*\n)*)"))) << log;
  EXPECT_NE(log.find(" <6>ServiceStop\n"), std::string::npos) << log;
}

}  // namespace
