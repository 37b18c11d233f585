// The service program itself, driven from outside: installed, started, paused, continued and
// stopped through the service manager's tool, its status records read over the pipe by a
// Python client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "foundation/DBByteArray.h"
#include "foundation/QvUtils.h"
#include "platform/fs/PathMap.h"
#include "platform/services/ServiceManager.h"
#include "tests/service/ServiceTestSupport.h"

using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

using kwsvc::kProgram;
using kwsvc::kSc;
const std::string kNoDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";

class ServiceProgram : public kwsvc::ServiceTest {
 protected:
  // Records read by the Python client, which first asks for a scan cycle.
  std::string PipeRecords(int count) {
    const std::string socket = kw::plat::RunFolder() + "/pipe/KestrowanRemoteServiceCommPipe";
    const auto r = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                               "/service/status_record.py --pipe " + kwtest::Quote(socket) + " " +
                               std::to_string(count) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
};

TEST_F(ServiceProgram, InstallStartPauseContinueStopUninstall) {
  Registry(
      "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  Request("watch/a.txt", 0, "hello\n");
  auto r = kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "");
  const std::string record = kw::plat::ServiceRecordPath(u"Kestrowan_RemoteService");
  ASSERT_TRUE(Exists(record));
  EXPECT_NE(kwtest::ReadFile(record).find("DisplayName=Kestrowan Remote Service\n"), std::string::npos);

  r = Sc("start");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  EXPECT_NE(r.output.find("STATE: 4 RUNNING"), std::string::npos) << r.output;

  // A listing request, answered by the real listing processor; the pipe message runs the
  // cycle at once.
  const std::string request = Request("watch/Kestrowan.listrequest$$$", 0, "BASEPATH:C:\\watch\r\n");
  std::string records = PipeRecords(3);
  EXPECT_NE(records.find("\"CurrentAction\": \"Running.\", \"CurrentActionLength\": 8"), std::string::npos)
      << records;
  EXPECT_NE(records.find("\"CurrentActionRow\": 1"), std::string::npos) << records;
  const std::string answer = root_.DriveC() + "/watch/Kestrowan.list$$$";
  ASSERT_TRUE(WaitUntil([&] { return Exists(answer) && !Exists(request); }, 60000)) << Log();
  EXPECT_NE(kwtest::ReadFile(answer).find(":::END"), std::string::npos);

  r = Sc("pause");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  EXPECT_NE(r.output.find("STATE: 7 PAUSED"), std::string::npos) << r.output;
  // While paused, a pipe message still runs a cycle.
  records = PipeRecords(2);
  EXPECT_NE(records.find("\"CurrentAction\": \"Running.\""), std::string::npos) << records;
  EXPECT_NE(records.find("\"CurrentAction\": \"Checking:\\r\\nC:\\\\watch\\\\Kestrowan.*request*$$$*\""),
            std::string::npos)
      << records;

  r = Sc("continue");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  EXPECT_NE(r.output.find("STATE: 4 RUNNING"), std::string::npos) << r.output;
  r = kwtest::Run(kSc + " control 128 Kestrowan_RemoteService 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;

  r = Sc("stop");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  EXPECT_NE(r.output.find("STATE: 1 STOPPED"), std::string::npos) << r.output;
  EXPECT_NE(Sc("query").output.find("WIN32_EXIT_CODE: 0"), std::string::npos);

  r = kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(Exists(record));
  // What the service did is in its log, each line with its time and priority, and nothing else.
  const std::string log = Log();
  EXPECT_TRUE(std::regex_match(log, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <[346]>[^\n]*\n)+)"))) << log;
  for (const char* line : {" <6>ServiceCreate\n", " <6>Processing request: C:\\watch\\Kestrowan.listrequest$$$\n",
                           " <6>ServicePause\n", " <6>DoCustomControl(128)\n", " <6>ServiceStop\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A start that fails names the log, where the service says why.
TEST_F(ServiceProgram, FailedStartNamesTheLog) {
  std::filesystem::create_directories(kw::plat::StateFolder());
  kwtest::WriteFile(kw::plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg", "REGEDIT4\n\n[Software\\Kestrowan\n");
  auto r = kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Sc("start");
  EXPECT_NE(r.exitCode, 0) << r.output;
  const std::string path = kw::plat::ServiceLogPath(u"Kestrowan_RemoteService");
  EXPECT_NE(r.output.find("[SC] The service's log: " + path + "\n"), std::string::npos) << r.output;
  const std::string log = Log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d <3>Kestrowan_RemoteService: .*Unable to open config)"))) << log;
  kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
}

// A start that fails before the program runs (its program is gone) made no log: it is not
// named as the place to look; where the service would write it is, and why there is none.
TEST_F(ServiceProgram, StartThatNeverRanTheProgramNamesNoLog) {
  auto r = kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string record = kw::plat::ServiceRecordPath(u"Kestrowan_RemoteService");
  const std::string text = kwtest::ReadFile(record);
  const auto at = text.find("\nProgram=");
  ASSERT_NE(at, std::string::npos) << text;
  kwtest::WriteFile(record, text.substr(0, at) + "\nProgram=" + root_.Path() + "/gone/KestrowanRemoteService" +
                                text.substr(text.find('\n', at + 1)));
  r = Sc("start");
  EXPECT_NE(r.exitCode, 0) << r.output;
  const std::string path = kw::plat::ServiceLogPath(u"Kestrowan_RemoteService");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(r.output.find("[SC] The service's log:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[SC] No log was written: the service writes " + path +
                          " once its program runs, and the start failed before it ran (the error above)\n"),
            std::string::npos)
      << r.output;
  kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
}

// Under systemd: every line on standard error with its priority and no time of its own, idle
// cycles quiet, row 1 as STATUS=; bad watch folders as warnings; platform.conf read again on
// SIGHUP, its old maps kept when it cannot be read (said once).
TEST_F(ServiceProgram, UnderSystemdTheJournalSaysWhatHappens) {
  kwtest::WriteFile(root_.DriveC() + "/file.txt", "not a folder\n");
  Folder("watch");
  // A planted name with a line break of its own cannot make a log line.
  Request("watch/Kestrowan.listrequest$$$x\nplanted line", 0, "BASEPATH:C:\\watch\r\n");
  const std::string e = root_.Path() + "/e";
  std::filesystem::create_directories(e + "/watch");
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"E:\\\\watch,C:\\\\missing,C:\\\\file.txt,C:\\\\watch\"\n"
           "\"RemoteServiceFlag\"=\"65537\"\n");
  const std::string conf = root_.Path() + "/etc/kestrowan/platform.conf";
  const std::string tail = "Kestrowan\\.\\*request\\*\\$\\$\\$\\*$";
  const std::string command =
      std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() + "/service/systemd_run.py" +
      " --env KESTROWAN_ROOT=" + kwtest::Quote(root_.Path()) +
      " --step " + kwtest::Quote("wait:^<4>Lister/Checksummer Tasks Running: 0\\. .* E:\\\\watch\\\\" +
                                 tail.substr(0, tail.size() - 1) + " \\(drive E: is not mapped\\)$") +
      " --step " + kwtest::Quote("wait:^<4>Lister/Checksummer Tasks Running: 0\\. .* C:\\\\file\\.txt\\\\" + tail) +
      " --step " + kwtest::Quote("sh:printf '[Drives]\\nE=%s\\n' " + kwtest::Quote(e) + " >> " + kwtest::Quote(conf)) +
      " --step hup" +
      " --step " + kwtest::Quote("wait:^<6>Lister/Checksummer Tasks Running: 0\\. Watching E:\\\\watch\\\\" + tail) +
      " --step " + kwtest::Quote("sh:mv " + kwtest::Quote(conf) + " " + kwtest::Quote(conf + ".saved") + " && mkdir " +
                                 kwtest::Quote(conf)) +
      " --step hup --step " + kwtest::Quote("wait:^<4>platform\\.conf: cannot read") +
      " --step " + kwtest::Quote("wait:^<6>Got Prefs OK$") + " --step hup" +
      " --step " + kwtest::Quote("wait:^<6>Update needed$") + " --step " + kwtest::Quote("wait:^<6>Got Prefs OK$") +
      " -- " + kProgram + " --systemd 2>&1";
  const auto r = kwtest::Run(command);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  int running = 0, notes = 0, unmapped = 0, cycles = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("STDERR ", 0) != 0) continue;
    line = line.substr(7);
    // One line each, its priority first, no time stamp.
    EXPECT_TRUE(std::regex_match(line, std::regex("<[346]>[^<\\d].*"))) << line;
    running += line == "<6>Running.";
    notes += line.find("platform.conf: cannot read " + conf + ": Is a directory") != std::string::npos;
    unmapped += line.find(" E:\\watch\\Kestrowan") != std::string::npos && line.rfind("<4>", 0) == 0;
    cycles += line == "<6>Update needed";
    lines.push_back(line);
  }
  EXPECT_EQ(running, 1) << r.output;  // the idle cycles in between said nothing
  EXPECT_EQ(notes, 1) << r.output;
  EXPECT_EQ(cycles, 3) << r.output;
  // The unreadable file kept the map of E:.
  EXPECT_EQ(unmapped, 1) << r.output;
  for (const char* line : {"<6>ServiceCreate", "<6>ServiceStart done.", "<6>DoCustomControl(128)", "<6>ServiceStop"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("<4>Lister/Checksummer Tasks Running: 0\\. " +
                                                     kw::plat::WinErrorText(kw::plat::ERROR_PATH_NOT_FOUND) +
                                                     " C:\\\\missing\\\\Kestrowan")))
      << r.output;
  EXPECT_NE(r.output.find("NOTIFY STATUS=ServiceStart done."), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\nplanted line"), std::string::npos) << r.output;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<6>Processing request: C:\\watch\\Kestrowan.listrequest$$$x\\x0aplanted line"),
            lines.end())
      << r.output;
  EXPECT_NE(r.output.find("EXIT 0"), std::string::npos) << r.output;
}

// Listing and checksum requests below watch folders whatever their names hold (the 8-bit code
// page holds none of the last three), answered by the running program: each listing judged by
// the outside checker against its folder, each checksum file by hashlib.
TEST_F(ServiceProgram, RequestsBelowWatchFoldersOfAnyName) {
  const std::string names[] = {"ascii", "\xC3\xBC" "ber", "\xC3\xBC" "ber\xE4\xB8\xAD",
                               "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5", "emoji-\xF0\x9F\x93\x81"};
  struct Cell {
    std::string name;
    bool listing;
    std::string native;  // the watch folder
  };
  std::vector<Cell> cells;
  std::string folders;
  for (const std::string& name : names) {
    for (const bool listing : {true, false}) {
      const std::string relative = std::string(listing ? "listings/" : "checksums/") + name;
      cells.push_back({name, listing, Folder(relative)});
      folders += (folders.empty() ? "" : ",") + std::string("C:\\\\") +
                 (listing ? "listings\\\\" : "checksums\\\\") + name;
      const std::string& native = cells.back().native;
      kwtest::WriteFile(native + "/a.txt", "hello\n");
      kwtest::WriteFile(native + "/" + name + ".bin", std::string(5000, static_cast<char>(name.size())));
      if (listing) {
        Folder(relative + "/sub-" + name);
        kwtest::WriteFile(native + "/sub-" + name + "/b.txt", "b");
        kwtest::WriteFile(native + "/Kestrowan.listrequest$$$", "");  // no keyword: its own folder
      } else {
        kwtest::WriteFile(native + "/Kestrowan.checksumrequest$$$",
                          "\xEF\xBB\xBF" "a.txt\r\n" + name + ".bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
      }
    }
  }
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"" + folders +
           "\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  ASSERT_EQ(kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
  const auto r = Sc("start");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Cell& c : cells)
          if (Exists(c.native + (c.listing ? "/Kestrowan.listrequest$$$" : "/Kestrowan.checksumrequest$$$")))
            return false;
        return true;
      },
      60000))
      << Log();
  EXPECT_EQ(Sc("stop").exitCode, 0);
  kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");

  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name + (c.listing ? ": listing" : ": checksums"));
    if (c.listing) {
      const std::string answer = c.native + "/Kestrowan.list$$$";
      ASSERT_TRUE(Exists(answer));
      const auto check = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                                     "/service/listing_checker.py --base " + kwtest::Quote(c.native) +
                                     " --answer " + kwtest::Quote(answer) +
                                     " --exclude-name 'Kestrowan.list$$$' --parts 1 2>&1");
      EXPECT_EQ(check.exitCode, 0) << check.output;
      EXPECT_EQ(check.output.rfind("OK folders=2 entries=4 ", 0), 0u) << check.output;
    } else {
      for (const std::string& data : {c.native + "/a.txt", c.native + "/" + c.name + ".bin"}) {
        ASSERT_TRUE(Exists(data + ".KestrowanMD5")) << data;
        const std::string out = root_.Path() + "/oracle.out";
        const auto o = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                                   "/service/checksum_oracle.py " + kwtest::Quote(data) + " " + kwtest::Quote(out) +
                                   " v5");
        ASSERT_EQ(o.exitCode, 0) << o.output;
        EXPECT_TRUE(kwtest::ReadFile(out) == kwtest::ReadFile(data + ".KestrowanMD5")) << data;
      }
    }
  }
}

// Installing without the rights: the message on standard error and a failed exit.
TEST_F(ServiceProgram, InstallWithoutRights) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ::chmod(root_.Path().c_str(), 0755);
  std::filesystem::create_directories(kw::plat::ServiceRecordFolder());
  const auto r = kwtest::Run(kNoDisplay + "setpriv --reuid=65534 --regid=65534 --clear-groups " + kProgram +
                             " /INSTALL /SILENT 2>&1 >/dev/null");
  EXPECT_EQ(r.exitCode, 5);
  // The box's text, and the folder that refused the record.
  EXPECT_EQ(r.output,
            "Remote Service Install Error\n"
            "Installation was denied by Windows.\r\n\r\nPlease run the Kestrowan Service Control Panel as "
            "Administrator!\n"
            "Kestrowan Remote Service: " +
                kw::plat::ServiceRecordFolder() + ": " + kw::plat::WinErrorText(kw::plat::ERROR_ACCESS_DENIED) + "\n");
  EXPECT_FALSE(Exists(kw::plat::ServiceRecordPath(u"Kestrowan_RemoteService")));
}

// Both switches: the exit code, and the reason of a failure on standard error, with /SILENT too.
TEST_F(ServiceProgram, InstallAndUninstallSayWhyTheyFail) {
  const std::string err = root_.Path() + "/stderr";
  const struct {
    const char* arguments;
    int exitCode;
    const char* error;
  } steps[] = {
      {" /INSTALL /SILENT", 0, ""},
      {" /INSTALL /SILENT", 1, "Service installation failed: The service is already installed.\n"},
      {" /INSTALL", 1, "Service installation failed: The service is already installed.\n"},
      {" /UNINSTALL /SILENT", 0, ""},
      {" /UNINSTALL /SILENT", 1, "Service removal failed: No such service is installed.\n"},
      {" -uninstall", 1, "Service removal failed: No such service is installed.\n"},
  };
  for (const auto& s : steps) {
    const auto r = kwtest::Run(kNoDisplay + kProgram + s.arguments + " 2>" + kwtest::Quote(err));
    EXPECT_EQ(r.exitCode, s.exitCode) << s.arguments;
    EXPECT_EQ(r.output, "") << s.arguments;
    EXPECT_EQ(kwtest::ReadFile(err), s.error) << s.arguments;
  }
}

// Window mode without a display: the debug window's lines on standard output, its buttons as
// commands on standard input.
TEST_F(ServiceProgram, WindowModeOnTheConsole) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Folder("watch");
  struct Case {
    const char* input;
    std::vector<std::string> expected;
  } cases[] = {
      {"printf 'stop\\nstart\\nquit\\nstop\\nquit\\n'",
       {"Stop Action is disabled", "Started", "Quit is disabled while the work runs", "Stopped"}},
      // The end of the input stops the work and quits; the first cycle's line reached label 3.
      // The first cycle comes 1.5 s after the start: the input lasts long enough for a loaded
      // machine to get there.
      {"(printf 'start\\n'; sleep 6)",
       {"Started", "Label3: ", "Lister/Checksummer Tasks Running: 0.  Watching C:\\watch\\Kestrowan.*request*$$$*",
        "Stopped"}},
  };
  for (const Case& c : cases) {
    const auto r = kwtest::Run(std::string(c.input) + " | " + kNoDisplay + kProgram + " /WINDOW");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    size_t at = 0;
    for (const std::string& e : c.expected) {
      const size_t found = r.output.find(e, at);
      EXPECT_NE(found, std::string::npos) << e << "\n" << r.output;
      if (found != std::string::npos) at = found;
    }
  }
}

// The program's scan cycle hands its ZIP watch folders to the package unpacker.
TEST_F(ServiceProgram, WindowModeUnpacksIncomingPackages) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=\"C:\\\\zips\"\n");
  const std::string incoming = Folder("zips/Incoming Kestrowan Packages");
  Folder("data");
  const auto made = kwtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('C:\\\\C\\u00f7\\\\data\\\\a.txt', 'to C')\n"
      "    z.writestr('here/b.txt', 'below incoming')\n",
      {incoming + "/pkg.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const auto r = kwtest::Run("(printf 'start\\n'; sleep 6) | " + kNoDisplay + kProgram + " /WINDOW");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Done with ZIP file:C:\\zips\\Incoming Kestrowan Packages\\pkg.zip"), std::string::npos)
      << r.output;
  // The package rows' lines, as every other line of the debug window, put a blank between the
  // time stamp and the text.
  for (const std::string label : {"\nLabel6: ", "\nLabel7: "}) {
    const size_t at = r.output.find(label);
    ASSERT_NE(at, std::string::npos) << label << r.output;
    const size_t end = r.output.find('\n', at + 1);
    const std::string line = r.output.substr(at + label.size(), end - at - label.size());
    const size_t text = line.find(label == "\nLabel6: " ? "Extracting ZIP file:" : "Done with ZIP file:");
    ASSERT_NE(text, std::string::npos) << line;
    ASSERT_GE(text, 2u) << line;
    EXPECT_EQ(line[text - 1], ' ') << line;
    EXPECT_NE(line[text - 2], ' ') << line;
  }
  EXPECT_EQ(kwtest::ReadFile(root_.DriveC() + "/data/a.txt"), "to C");
  EXPECT_EQ(kwtest::ReadFile(incoming + "/here/b.txt"), "below incoming");
  EXPECT_FALSE(Exists(incoming + "/pkg.zip"));
}

// Packages copied in part (no central directory): the running service delivers nothing of
// them; one that has had no write for an hour ends as ".err" with its log, none is deleted.
TEST_F(ServiceProgram, WindowModeLeavesPackagesCutShortAndGivesUpOnAStaleOne) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=\"C:\\\\zips\"\n");
  const std::string incoming = Folder("zips/Incoming Kestrowan Packages");
  const auto made = kwsvc::WriteCutPackages(incoming + "/whole.zip", {incoming + "/fresh.zip", incoming + "/stale.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::filesystem::remove(incoming + "/whole.zip");
  const std::string cut = kwtest::ReadFile(incoming + "/fresh.zip");
  ASSERT_EQ(kwtest::Run("touch -d '2 hours ago' " + kwtest::Quote(incoming + "/stale.zip")).exitCode, 0);
  const auto r = kwtest::Run("(printf 'start\\n'; sleep 6) | " + kNoDisplay + kProgram + " /WINDOW");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Error extracting ZIP file. Renaming to .err:C:\\zips\\Incoming Kestrowan Packages\\stale.zip"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Done with ZIP file:"), std::string::npos) << r.output;
  EXPECT_EQ(kwtest::ReadFile(incoming + "/fresh.zip"), cut);
  EXPECT_FALSE(Exists(incoming + "/fresh.zip.err"));
  EXPECT_EQ(kwtest::ReadFile(incoming + "/stale.zip.err"), cut);
  EXPECT_NE(kwtest::ReadFile(incoming + "/stale.zip.err.log")
                .find("\r\nLastErrorMessage: The package ends before its central directory: it was copied only in "
                      "part and nothing has written to it for an hour\r\n"),
            std::string::npos);
  EXPECT_FALSE(Exists(incoming + "/one.txt"));
  EXPECT_FALSE(Exists(incoming + "/two.bin"));
}

// Started by hand, not by the service manager.
TEST_F(ServiceProgram, NotStartedByTheServiceManager) {
  const auto r = kwtest::Run(kNoDisplay + "env -u KESTROWAN_SERVICE_NAME -u NOTIFY_SOCKET -u INVOCATION_ID " +
                             kProgram + " 2>&1");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find("not started by the service manager"), std::string::npos) << r.output;
}

// Spill files that a killed run left in the temp folder go when the service starts; a spill
// file another process holds, another user's file, a link, a FIFO and other names stay.
TEST_F(ServiceProgram, StartRemovesLeftoverSpillFiles) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Folder("watch");
  const std::u16string tempW = kw::TempFolder(false);
  kw::ForceFolder(tempW);
  std::string temp;
  ASSERT_EQ(kw::plat::ToNativePath(tempW, temp), 0u);
  temp += "/";
  const std::string outside = Request("outside.bin", 0, "keep");
  for (const char* n : {"QvTEMP1-2-1.$$$", "QvTEMP7-8-9.$$$", "QvTEMP4-4-4.$$$", "QvTEMP5-5-5.tmp"})
    kwtest::WriteFile(temp + n, "spill");
  ASSERT_EQ(::chown((temp + "QvTEMP4-4-4.$$$").c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(outside, temp + "QvTEMP6-6-6.$$$");
  ASSERT_EQ(::mkfifo((temp + "QvTEMP8-8-8.$$$").c_str(), 0600), 0);
  // The spill file of a live array in another process (this one), as of a running checksum job.
  kw::TDBByteArray live(u"live");
  live.SetLength(3 << 20);
  live.AccessData(0, 1)[0] = 7;
  live.AccessData(2 << 20, 1);
  std::string held;
  ASSERT_EQ(kw::plat::ToNativePath(live.SpillFileName(), held), 0u);
  ASSERT_EQ(std::filesystem::path(held).parent_path(), std::filesystem::path(temp).parent_path());

  ASSERT_EQ(kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
  const auto r = Sc("start");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  EXPECT_NE(r.output.find("STATE: 4 RUNNING"), std::string::npos) << r.output;
  EXPECT_FALSE(Exists(temp + "QvTEMP1-2-1.$$$"));
  EXPECT_FALSE(Exists(temp + "QvTEMP7-8-9.$$$"));
  for (const char* n : {"QvTEMP4-4-4.$$$", "QvTEMP5-5-5.tmp", "QvTEMP6-6-6.$$$", "QvTEMP8-8-8.$$$"})
    EXPECT_TRUE(Exists(temp + n)) << n;
  EXPECT_TRUE(Exists(held));
  EXPECT_EQ(live.AccessData(0, 1)[0], 7);
  EXPECT_EQ(kwtest::ReadFile(outside), "keep");
  EXPECT_EQ(Sc("stop").exitCode, 0);
  kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
}

// Killed (kill -9) while it reads a large data file and started again: the request is still
// there after the kill, and it is deleted only once its checksum file is complete.
TEST_F(ServiceProgram, ChecksumRequestSurvivesAKill) {
  Registry(
      "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  // On a tmpfs where one can be mounted: there a hole is read without a page of the cache
  // filled with zeros for it (a second of processor time for this file on ext4).
  const kwsvc::SmallTmpfs disk(Folder("watch"), "2g");
  const std::string data = Request("watch/big.bin", 0, "");
  std::filesystem::resize_file(data, 1ull << 30);  // sparse: read fast, long enough to be killed in
  const std::string request =
      Request("watch/Kestrowan.checksumrequest$$$1", 0, "big.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  const std::string checksum = data + ".KestrowanMD5";
  ASSERT_EQ(kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
  auto pidOf = [&] {
    const std::string q = Sc("query").output;
    const size_t at = q.find("PID");
    const size_t colon = q.find(':', at);
    return at == std::string::npos || colon == std::string::npos ? 0 : std::atoi(q.c_str() + colon + 1);
  };
  auto reading = [](int pid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code ec2;
      if (std::filesystem::read_symlink(e.path(), ec2).string().ends_with("/big.bin")) return true;
    }
    return false;
  };
  auto r = Sc("start");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  const int pid = pidOf();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return reading(pid); }, 30000)) << Log();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, 60000));
  EXPECT_TRUE(Exists(request));
  EXPECT_FALSE(Exists(checksum));

  r = Sc("start");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  ASSERT_TRUE(WaitUntil([&] { return !Exists(request); }, 240000)) << Log();
  ASSERT_TRUE(Exists(checksum));
  EXPECT_GT(std::filesystem::file_size(checksum), 0u);
  const std::string out = root_.Path() + "/oracle.out";
  const auto o = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                             "/service/checksum_oracle.py " + kwtest::Quote(data) + " " + kwtest::Quote(out) + " v5");
  ASSERT_EQ(o.exitCode, 0) << o.output;
  EXPECT_TRUE(kwtest::ReadFile(out) == kwtest::ReadFile(checksum)) << "digests differ from hashlib";
  r = Sc("stop");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
}

}  // namespace
