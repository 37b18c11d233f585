// Finding the service program beside the panel's file, and starting it with its switches.
#include <gtest/gtest.h>

#include <filesystem>

#include "controlpanel/ServiceControl.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Spawn.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

// Checks how the panel finds and drives its service: deriving the program's path from the panel's
// own, starting it with install or uninstall switches, and following a running service until it
// stops. The path test is pure text. The start test uses a shell script in place of the service,
// while the last one installs, starts and stops the built service, so its steps depend on their
// order.
TEST(ServiceProgramPath, ReplacesInTheFileNameOnlyIgnoringCase) {
  struct Case {
    std::u16string panel, service;
  };
  // The folder row repeats the panel's name in the directory, which must stay as it is. The last
  // row has nothing to replace and comes back unchanged.
  const Case cases[] = {
      {u"\\opt\\kw\\KestrowanRemoteServiceCPL", u"\\opt\\kw\\KestrowanRemoteService"},
      {u"\\opt\\kw\\kestrowanremoteservicecpl", u"\\opt\\kw\\kestrowanRemoteService"},
      {u"\\opt\\kw\\KESTROWANREMOTESERVICECPL.exe", u"\\opt\\kw\\KestrowanRemoteService.exe"},
      {u"\\opt\\KestrowanRemoteServiceCPL\\KestrowanRemoteServiceCPL",
       u"\\opt\\KestrowanRemoteServiceCPL\\KestrowanRemoteService"},
      {u"\\my programs\\KestrowanRemoteServiceCPL", u"\\my programs\\KestrowanRemoteService"},
      {u"\\opt\\kw\\panel", u"\\opt\\kw\\panel"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceProgramPath(c.panel), c.service) << plat::U8(c.panel);
}

TEST(RunServiceProgram, StartsTheProgramBesideThePanelWithTheSwitchesAsArguments) {
  kwtest::ScratchRoot root;
  // A stand-in service program in a folder with a space, writing its arguments one a line.
  const std::string folder = root.Path() + "/my programs";
  std::filesystem::create_directories(folder);
  const std::string out = root.Path() + "/args.txt";
  // Quoting "$@" keeps each argument whole on its own line, so switches joined into one argument
  // would be noticed. The redirection empties the file on each run, so the uninstall pass does not
  // see the install pass's lines.
  kwtest::WriteFile(folder + "/KestrowanRemoteService",
                    "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + out + "'\n");
  std::filesystem::permissions(folder + "/KestrowanRemoteService", std::filesystem::perms::owner_all);
  // The panel file itself is never created; only its path is used to locate the program.
  const std::u16string panel = plat::NativePathToWindows(folder + "/KestrowanRemoteServiceCPL");
  for (const bool install : {true, false}) {
    int pid = 0;
    ASSERT_EQ(RunServiceProgram(panel, install, pid), 0u);
    int code = -1;
    // The program runs on its own after the start, so it must have ended before its output is
    // read.
    ASSERT_TRUE(plat::ReapChild(pid, code, 10000));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(kwtest::ReadFile(out), install ? "/INSTALL\n/SILENT\n" : "/UNINSTALL\n/SILENT\n");
  }
  int pid = 0;
  EXPECT_EQ(RunServiceProgram(plat::NativePathToWindows(root.Path() + "/none/KestrowanRemoteServiceCPL"), true, pid),
            plat::ERROR_FILE_NOT_FOUND)
      << "a missing program is an error";
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

// The settings-change signal's wait ends at once when the service stops instead of pausing.
TEST(ServiceUpdate, AServiceThatStopsWhileAwaitedEndsTheWait) {
  kwtest::ScratchRoot root;
  const std::string build = KESTROWAN_BUILD_DIR;
  ASSERT_EQ(kwtest::Run(build + "/KestrowanRemoteService /INSTALL /SILENT").exitCode, 0);
  plat::SC_HANDLE manager = 0;
  ASSERT_EQ(plat::OpenSCManager(u"", plat::SC_MANAGER_ALL_ACCESS, manager), 0u);
  TServiceUpdate update;
  // With the service stopped there is nothing to wait for, so the same object can begin again once
  // it runs.
  EXPECT_EQ(update.Begin(manager, 0), TServiceUpdate::State::NotRunning);  // installed, stopped
  ASSERT_EQ(kwtest::Run(build + "/kestrowan-sc start Kestrowan_RemoteService >/dev/null").exitCode, 0);
  EXPECT_EQ(update.Begin(manager, 0), TServiceUpdate::State::Waiting);
  EXPECT_TRUE(update.Busy());
  ASSERT_EQ(kwtest::Run(build + "/kestrowan-sc stop Kestrowan_RemoteService >/dev/null").exitCode, 0);
  // The stop command has already returned, so this step must find the service gone and report
  // Ended, not Waiting.
  EXPECT_EQ(update.Step(1000), TServiceUpdate::State::Ended);
  EXPECT_FALSE(update.Busy());
  plat::CloseServiceHandle(manager);
  kwtest::Run(build + "/KestrowanRemoteService /UNINSTALL /SILENT");
}

}  // namespace
}  // namespace kw
