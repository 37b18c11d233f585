// The service log: journal lines with their priority on standard error and STATUS= on the
// notify socket; the log file with time stamps, rotated once past its bound, standard error
// following it.
#include "platform/services/ServiceLog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/services/ServiceManager.h"
#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "tests/tools/TestSupport.h"

namespace {

using kw::plat::LogPriority;
using kw::plat::ServiceLog;

std::vector<std::string> ServiceLogLines(const std::string& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream in(kwtest::ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ServiceLogTest, OneLineWhateverTheTextHolds) {
  const struct {
    std::string text, line;
  } cases[] = {
      {"ServiceCreate", "ServiceCreate"},
      {"Checking: D:\\new\\x", "Checking: D:\\new\\x"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {std::string("fake\n<3>line\x7f\t\0", 15), "fake\\x0a<3>line\\x7f\\x09\\x00"},
      {"\xC3\xBC" "ber", "\xC3\xBC" "ber"},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::plat::OneLogLine(c.text), c.line) << c.text;
}

// A file at the bound becomes <log>.1 and a new one begins; no line is cut or lost between
// the two, each has its time stamp and priority.
TEST(ServiceLogTest, FileKeepsItsBoundRotatedOnce) {
  kwtest::ScratchRoot root;
  const std::string path = root.Path() + "/Kestrowan_RemoteService.log";
  ASSERT_EQ(ServiceLog::OpenFile(path, 1000), 0u);
  EXPECT_TRUE(ServiceLog::IsOpen());
  EXPECT_FALSE(ServiceLog::ToJournal());
  for (int i = 0; i < 200; ++i) ServiceLog::Write(i % 2 ? LogPriority::Warning : LogPriority::Info, "line " + std::to_string(i));
  ServiceLog::SetStatus("not under systemd: nothing");
  ServiceLog::Close();
  EXPECT_FALSE(ServiceLog::IsOpen());

  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  EXPECT_LE(std::filesystem::file_size(path), 1000u);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), 1000u);
  std::vector<std::string> lines = ServiceLogLines(path + ".1");
  const std::vector<std::string> newer = ServiceLogLines(path);
  lines.insert(lines.end(), newer.begin(), newer.end());
  ASSERT_GT(lines.size(), 20u);
  const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <([46])>line (\d+)$)");
  const int first = 200 - static_cast<int>(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    const int n = std::stoi(m[2]);
    EXPECT_EQ(n, first + static_cast<int>(i)) << lines[i];
    EXPECT_EQ(m[1], n % 2 ? "4" : "6") << lines[i];
  }
}

// Two processes writing one log, their lines taking turns: the one that finds the file full
// rotates it; the other, whose file is now <log>.1, writes on in the new one instead of
// rotating again (which put the fresh file over the full one and kept a handful of lines).
TEST(ServiceLogTest, TwoWritersRotateTheLogOnce) {
  kwtest::ScratchRoot root;
  const std::string path = root.Path() + "/service.log";
  constexpr uint64_t kBound = 4096;
  constexpr int kLines = 400;
  struct TWriter {
    pid_t pid = -1;
    int go = -1, done = -1;
  } writers[2];
  for (int w = 0; w < 2; ++w) {
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[0]);
      for (int k = 0; k < w; ++k) {
        ::close(writers[k].go);
        ::close(writers[k].done);
      }
      if (ServiceLog::OpenFile(path, kBound) != 0) ::_exit(10);
      char token = 0;
      for (int i = 0; ::read(go[0], &token, 1) == 1 && token == 'w'; ++i) {
        ServiceLog::Write(LogPriority::Info, std::string(1, static_cast<char>('A' + w)) + " " + std::to_string(i));
        if (::write(done[1], &token, 1) != 1) ::_exit(11);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    writers[w] = {pid, go[1], done[0]};
  }
  std::vector<std::string> sent;
  for (int i = 0; i < kLines; ++i)
    for (int w = 0; w < 2; ++w) {
      char token = 'w';
      ASSERT_EQ(::write(writers[w].go, &token, 1), 1);
      ASSERT_EQ(::read(writers[w].done, &token, 1), 1);  // its line is written
      sent.push_back(std::string(1, static_cast<char>('A' + w)) + " " + std::to_string(i));
    }
  for (auto& w : writers) {
    const char quit = 'q';
    EXPECT_EQ(::write(w.go, &quit, 1), 1);
    ::close(w.go);
    ::close(w.done);
    int status = 0;
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The two files hold the newest lines in order, at least a full file's worth of them.
  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_LE(std::filesystem::file_size(path), kBound);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), kBound);
  EXPECT_GT(std::filesystem::file_size(path + ".1"), kBound - 100);
  std::vector<std::string> kept = ServiceLogLines(path + ".1");
  const std::vector<std::string> newer = ServiceLogLines(path);
  kept.insert(kept.end(), newer.begin(), newer.end());
  ASSERT_GT(kept.size(), kBound / 50);
  const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <6>(.*)$)");
  const size_t first = sent.size() - kept.size();
  for (size_t i = 0; i < kept.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(kept[i], m, form)) << kept[i];
    EXPECT_EQ(m[1], sent[first + i]);
  }
}

// Standard error that was the log file (the service manager made it so) goes on into the new
// file after a rotation, so the framework's own messages stay beside the lines.
TEST(ServiceLogTest, StandardErrorFollowsTheRotation) {
  kwtest::ScratchRoot root;
  const std::string path = root.Path() + "/service.log";
  const int rc = kwtest::RunInChild(false, [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 10;
    ::close(fd);
    if (ServiceLog::OpenFile(path, 300) != 0) return 11;
    for (int i = 0; i < 40; ++i) ServiceLog::Write(LogPriority::Info, "line " + std::to_string(i));
    std::fprintf(stderr, "stray message\n");
    std::fflush(stderr);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  const std::string current = kwtest::ReadFile(path);
  EXPECT_NE(current.find("stray message\n"), std::string::npos) << current;
  EXPECT_NE(current.find("<6>line 39\n"), std::string::npos) << current;
}

// platform.conf's malformed lines reach the log as warnings like every other line: with their
// time stamp in the log file, with "<4>" in the journal; not as bare lines on standard error.
TEST(ServiceLogTest, MalformedPlatformConfLinesAreWarningsOfTheLog) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "log file");
    kwtest::ScratchRoot root;
    const std::string log = root.Path() + "/service.log", err = root.Path() + "/stderr";
    const std::string conf = root.Path() + "/etc/kestrowan/platform.conf";
    const int rc = kwtest::RunInChild(false, [&] {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
      if (fd < 0 || ::dup2(fd, 2) < 0) return 10;
      if (journal)
        ServiceLog::OpenJournal();
      else if (ServiceLog::OpenFile(log) != 0)
        return 11;
      std::filesystem::create_directories(root.Path() + "/etc/kestrowan");
      kwtest::WriteFile(conf, "[Drives]\njunk\nD=/srv\n");
      kw::plat::ReloadSettings();
      if (kw::plat::Settings().drives.count(u'D') != 1) return 12;
      return 0;
    });
    ASSERT_EQ(rc, 0);
    const std::string report = conf + ":2: expected name=value, line ignored: junk";
    if (journal) {
      EXPECT_EQ(kwtest::ReadFile(err), "<4>" + report + "\n");
    } else {
      EXPECT_EQ(kwtest::ReadFile(err), "");
      EXPECT_TRUE(std::regex_match(kwtest::ReadFile(log), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <4>)" + report + "\n")))
          << kwtest::ReadFile(log);
    }
  }
}

// Under systemd: "<N>" and the text on standard error, no time stamp; STATUS= as a datagram.
TEST(ServiceLogTest, JournalLinesAndStatus) {
  kwtest::ScratchRoot root;
  const std::string out = root.Path() + "/stderr";
  const std::string socketPath = root.Path() + "/notify";
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int rc = kwtest::RunInChild(false, [&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 10;
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    ServiceLog::Open({"--systemd"}, u"Kestrowan_RemoteService");
    if (!ServiceLog::ToJournal()) return 11;
    ServiceLog::Write(LogPriority::Error, "Exception: broken");
    ServiceLog::Write(LogPriority::Warning, "two\nlines");
    ServiceLog::Write(LogPriority::Info, "ServiceCreate");
    ServiceLog::SetStatus("Running.");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(kwtest::ReadFile(out), "<3>Exception: broken\n<4>two\\x0alines\n<6>ServiceCreate\n");
  char buffer[256];
  const ssize_t n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
  ::close(sock);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "STATUS=Running.");
}

// Started by the service manager: the log file of the name it was started under; neither
// systemd nor the manager: no log at all.
TEST(ServiceLogTest, OpenChoosesByHowTheServiceWasStarted) {
  kwtest::ScratchRoot root;
  const int rc = kwtest::RunInChild(false, [&] {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("KESTROWAN_SERVICE_NAME");
    ServiceLog::Open({}, u"Kestrowan_RemoteService");
    if (ServiceLog::IsOpen()) return 10;
    ::setenv("KESTROWAN_SERVICE_NAME", "kestrowan_remoteservice", 1);
    ServiceLog::Open({}, u"Kestrowan_RemoteService");
    if (!ServiceLog::IsOpen() || ServiceLog::ToJournal()) return 11;
    ServiceLog::Write(LogPriority::Info, "ServiceCreate");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string log = kw::plat::ServiceLogPath(u"kestrowan_remoteservice");
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_TRUE(std::regex_match(kwtest::ReadFile(log), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <6>ServiceCreate\n)")));
}

// A service run as another user cannot open the manager's log file, which is its standard
// error: it writes its lines there.
TEST(ServiceLogTest, AnotherUserWritesThroughStandardError) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  kwtest::ScratchRoot root;
  root.LetOthersIn();
  ASSERT_EQ(kw::plat::MakeFolderPath(kw::plat::ServiceRecordFolder()), 0u);
  const std::string log = kw::plat::ServiceLogPath(u"Kestrowan_RemoteService");
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  const int rc = kwtest::RunInChild(true, [&] {
    if (::dup2(fd, 2) < 0) return 10;
    if (::open(log.c_str(), O_WRONLY | O_APPEND) >= 0) return 11;  // the case at hand
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    ::setenv("KESTROWAN_SERVICE_NAME", "Kestrowan_RemoteService", 1);
    ServiceLog::Open({}, u"Kestrowan_RemoteService");
    if (!ServiceLog::IsOpen()) return 12;
    ServiceLog::Write(LogPriority::Warning, "Lister/Checksummer Tasks Running: 0. Access denied. C:\\x\\");
    return 0;
  });
  ::close(fd);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(std::regex_match(kwtest::ReadFile(log),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <4>Lister/Checksummer Tasks Running: 0\. Access denied\. C:\\x\\\n)")))
      << kwtest::ReadFile(log);
}

}  // namespace
