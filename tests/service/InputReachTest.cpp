// What the running service program lets a request reach: the folders platform.conf maps and
// the watch folders of its settings. A rooted base path or a link that leads elsewhere is
// answered as an unmapped drive is, a linked folder that leads elsewhere is left out of a
// listing, and a data file behind such a link cannot be opened. And one checksum request of
// thousands of missing files is answered in about ten rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/ServiceManager.h"
#include "platform/system/Locations.h"
#include "tests/service/ServiceTestSupport.h"

namespace fs = std::filesystem;
using kwsvc::Exists;

namespace {

// Waits until the condition holds, looking every 50 ms (the service is another process, and
// what is waited for takes seconds); false after timeoutMs.
bool WaitLooking(const std::function<bool()>& condition, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class InputReach : public kwsvc::ServiceTest {
 protected:
  // A native absolute path as a rooted Windows path: /a/b is \a\b.
  static std::string Rooted(const std::string& native) {
    std::string p = native;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  // The same with each backslash doubled, for a string of the registry hive.
  static std::string InHive(const std::string& windows) {
    std::string out;
    for (const char c : windows) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  }
  static std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find("\r\n", i);
      if (j == std::string::npos) j = text.size();
      lines.push_back(text.substr(i, j - i));
      i = j + 2;
    }
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(InputReach, RequestsReachOnlyTheMappedAndWatchedFolders) {
  // Outside every map: a folder the requests must not see into.
  const std::string outside = root_.Path() + "/outside";
  fs::create_directories(outside + "/sub");
  kwtest::WriteFile(outside + "/secret.txt", "secret\n");
  kwtest::WriteFile(outside + "/sub/deep.txt", "deep\n");

  // A listed folder with a link out of reach, a link that stays in reach, and a plain folder.
  const std::string data = Folder("w/data");
  Folder("w/data/plain");
  kwtest::WriteFile(data + "/plain/inner.txt", "inner");
  Folder("other");
  kwtest::WriteFile(root_.DriveC() + "/other/o.txt", "o");
  fs::create_directory_symlink(outside, data + "/etc");
  fs::create_directory_symlink(root_.DriveC() + "/other", data + "/inlink");
  kwtest::WriteFile(data + "/Kestrowan.listrequest$$$", "");
  // Base paths that lead out: rooted, and through the link.
  const std::string rooted = Folder("w/rooted");
  kwtest::WriteFile(rooted + "/Kestrowan.listrequest$$$", "BASEPATH:" + Rooted(outside) + "\r\n");
  const std::string vialink = Folder("w/vialink");
  kwtest::WriteFile(vialink + "/Kestrowan.listrequest$$$", "BASEPATH:C:\\w\\data\\etc\r\n");
  // A data file behind a link out of reach.
  const std::string sums = Folder("w/sums");
  fs::create_directory_symlink(outside, sums + "/etc");
  kwtest::WriteFile(sums + "/Kestrowan.checksumrequest$$$", "etc\\secret.txt\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  // A watch folder that no drive maps is in reach all the same.
  const std::string watched = root_.Path() + "/watched";
  fs::create_directories(watched);
  kwtest::WriteFile(watched + "/w.txt", "watched");
  kwtest::WriteFile(watched + "/Kestrowan.listrequest$$$", "");

  const auto before = kwtest::Snapshot(outside);
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\w\\\\data,C:\\\\w\\\\rooted,"
           "C:\\\\w\\\\vialink,C:\\\\w\\\\sums," +
           InHive(Rooted(watched)) + "\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  ASSERT_EQ(kwtest::Run(kwsvc::kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
  const auto started = Sc("start");
  ASSERT_EQ(started.exitCode, 0) << started.output << Log();

  const std::string checksumFailed = "1/1 etc\\secret.txt: error opening: " + kw::plat::WinErrorText(5);
  const bool answered = WaitLooking(
      [&] {
        return !Exists(data + "/Kestrowan.listrequest$$$") && !Exists(rooted + "/Kestrowan.listrequest$$$") &&
               !Exists(vialink + "/Kestrowan.listrequest$$$") && !Exists(watched + "/Kestrowan.listrequest$$$") &&
               Log().find("Done with checksums, allok=0") != std::string::npos;
      },
      120000);
  const std::string log = Log();
  const auto stopped = Sc("stop");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  kwtest::Run(kwsvc::kProgram + " /UNINSTALL /SILENT 2>&1");
  ASSERT_TRUE(answered) << log;

  // Out of reach is answered as an unmapped drive: the folder cannot be found.
  const std::vector<std::string> unmapped = {"\"VER\":1.3", "\"DIR\":", "\"ERR\":3", ":::END"};
  EXPECT_EQ(LinesOf(kwtest::ReadFile(rooted + "/Kestrowan.list$$$")), unmapped);
  EXPECT_EQ(LinesOf(kwtest::ReadFile(vialink + "/Kestrowan.list$$$")), unmapped);

  // The link out is left out with all it leads to; the link in reach is listed and entered.
  const auto listed = LinesOf(kwtest::ReadFile(data + "/Kestrowan.list$$$"));
  EXPECT_FALSE(Has(listed, "etc"));
  EXPECT_FALSE(Has(listed, "secret.txt"));
  EXPECT_FALSE(Has(listed, "deep.txt"));
  EXPECT_FALSE(Has(listed, "\"DIR\":\\etc"));
  for (const char* line : {"plain", "inlink", "\"DIR\":\\inlink", "o.txt", "\"DIR\":\\plain", "inner.txt"})
    EXPECT_TRUE(Has(listed, line)) << line;
  EXPECT_EQ(listed.back(), ":::END");

  EXPECT_TRUE(Has(LinesOf(kwtest::ReadFile(watched + "/Kestrowan.list$$$")), "w.txt"));

  // The data file cannot be opened, in each of its ten attempts; nothing is written outside.
  // (A failed request stays for a later cycle: only its first run is counted.) An attempt may
  // say a line twice, as the requests' status and as its own line, when another task's status
  // came between the two: a failure counts when an attempt began since the one before.
  const std::string attempt = "Creating checksums for 1/1 etc\\secret.txt";
  const size_t done = log.find("Done with checksums, allok=0");
  size_t failures = 0, previous = 0;
  for (size_t at = log.find(checksumFailed); at < done; at = log.find(checksumFailed, at + 1)) {
    if (log.find(attempt, previous) < at) ++failures;
    previous = at + 1;
  }
  EXPECT_EQ(failures, 10u) << log;
  EXPECT_EQ(kwtest::Snapshot(outside), before);
}

// A request of a few thousand missing files is answered once its rounds are through (one wait
// a round for all of them): with a wait of its own for each file, it would take many hours.
TEST_F(InputReach, ThousandsOfMissingFilesAreAnsweredInTenRounds) {
  const std::string many = Folder("many");
  constexpr int kMissing = 3000;
  std::string request;
  for (int i = 0; i < kMissing; ++i) request += "missing-" + std::to_string(i) + ".bin\r\n";
  kwtest::WriteFile(many + "/present.bin", std::string(5000, 'p'));
  request += "present.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n";
  kwtest::WriteFile(many + "/Kestrowan.checksumrequest$$$", request);

  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\many\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  ASSERT_EQ(kwtest::Run(kwsvc::kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
  const auto started = Sc("start");
  ASSERT_EQ(started.exitCode, 0) << started.output << Log();
  const bool answered = WaitLooking([&] { return !Exists(many + "/Kestrowan.checksumrequest$$$"); }, 300000);
  const auto stopped = Sc("stop");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  kwtest::Run(kwsvc::kProgram + " /UNINSTALL /SILENT 2>&1");
  ASSERT_TRUE(answered);

  // Each missing file got its empty checksum file after its last attempt; the present one its digests.
  for (int i = 0; i < kMissing; ++i) {
    const std::string checksum = many + "/missing-" + std::to_string(i) + ".bin.KestrowanMD5";
    ASSERT_TRUE(Exists(checksum)) << checksum;
    ASSERT_EQ(fs::file_size(checksum), 0u) << checksum;
  }
  EXPECT_EQ(fs::file_size(many + "/present.bin.KestrowanMD5"), 48u);
}

}  // namespace
