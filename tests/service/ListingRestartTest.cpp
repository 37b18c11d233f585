// Listings through the running service program, cut short by kill -9 or by a stop and then
// started again: the answer must be complete once the request is gone, and no request may go
// without its answer.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/ServiceManager.h"
#include "platform/system/Locations.h"
#include "tests/service/ServiceTestSupport.h"

using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

namespace fs = std::filesystem;

using kwsvc::kProgram;
using kwsvc::kSc;

// A tree of five folders of 25,000 files: with SPLITAFTER 100000 its listing has two parts,
// the first ending after \d4, the second holding \d5. Made once for the whole suite.
constexpr int kFolders = 5;
constexpr int kFilesPerFolder = 25000;
std::string g_tree;   // the big tree (drive T:)
std::string g_small;  // a folder of 200 files (drive S:)
// The parts of the first answer of each tree that the outside checker passed; an unchanged
// tree always gives the same bytes, so later answers are compared with them.
std::vector<std::string> g_checked[2];

// Empty files file0 ... made in the folder by name (no path walk, nothing opened for each).
void MakeFiles(const std::string& folder, int count) {
  fs::create_directories(folder);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << folder;
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "file%d", i);
    ASSERT_EQ(::mknodat(dir, name, S_IFREG | 0666, 0), 0) << folder << "/" << name << ": " << std::strerror(errno);
  }
  ::close(dir);
}

// Removes the folder and all it holds, each name within its folder: no walk of the whole path
// and no look at each entry first.
void RemoveTree(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(at, name, 0);
    return;
  }
  if (DIR* d = ::fdopendir(fd)) {
    while (const dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      if (e->d_type == DT_DIR || (::unlinkat(fd, n, 0) != 0 && errno == EISDIR)) RemoveTree(fd, n);
    }
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(at, name, AT_REMOVEDIR);
}

class ListingRestart : public kwsvc::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kwtree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_tree = std::string(tmpl) + "/big";
    g_small = std::string(tmpl) + "/small";
    for (int d = 1; d <= kFolders; ++d) MakeFiles(g_tree + "/d" + std::to_string(d), kFilesPerFolder);
    MakeFiles(g_small, 200);
  }
  static void TearDownTestSuite() {
    const std::string top = fs::path(g_tree).parent_path().string();
    RemoveTree(AT_FDCWD, top.c_str());
    std::error_code ec;
    fs::remove_all(top, ec);  // whatever the quick way left
  }

  void SetUp() override {
    kwsvc::ServiceTest::SetUp();
    root_.WriteConfig("[Drives]\nC=" + root_.DriveC() + "\nT=" + g_tree + "\nS=" + g_small + "\n");
    Registry(
        "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n"
        "\"RemoteServiceFlag\"=\"65537\"\n");
    watch_ = Folder("watch");
    const auto r = kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  void TearDown() override {
    Sc("stop");
    kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
    kwsvc::ServiceTest::TearDown();
  }

  void Start() {
    const auto r = Sc("start");
    ASSERT_EQ(r.exitCode, 0) << r.output << Log();
    Kick();
  }
  // A message on the status pipe: a scan cycle now (dropped while one runs).
  void Kick() const {
    const std::string path = kw::plat::RunFolder() + "/pipe/KestrowanRemoteServiceCommPipe";
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const char message[5] = {1, 0, 0, 0, 'x'};
      EXPECT_EQ(::send(s, message, sizeof message, MSG_NOSIGNAL), 5);
    }
    ::close(s);
  }
  // Waits until the condition holds, asking for a scan cycle now and then (every 200 ms). A
  // costly condition is looked at every `every` rounds of 5 ms only.
  bool WaitKicking(const std::function<bool()>& condition, int timeoutMs, int every = 1) const {
    int64_t round = 0;
    return WaitUntil(
        [&] {
          if (++round % 40 == 0) Kick();
          return round % every == 0 && condition();
        },
        timeoutMs);
  }
  void Stop() {
    const auto r = Sc("stop");
    ASSERT_EQ(r.exitCode, 0) << r.output << Log();
    ASSERT_NE(r.output.find("STATE: 1 STOPPED"), std::string::npos) << r.output;
  }
  int Pid() {
    const std::string out = Sc("query").output;
    const size_t at = out.find("PID: ");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 5));
  }
  // A listing request of the big tree (or of the small folder) in the watch folder.
  std::string Request(const std::string& tag, bool big = true) const {
    const std::string path = watch_ + "/Kestrowan.listrequest$$$" + tag;
    kwtest::WriteFile(path, std::string("SPLITAFTER:100000\r\nBASEPATH:") + (big ? "T:\\" : "S:\\") + "\r\n");
    return path;
  }
  std::string Answer(const std::string& tag) const { return watch_ + "/Kestrowan.list$$$" + tag; }
  std::string Part(const std::string& tag, size_t n) const {
    char suffix[24] = "";
    if (n) std::snprintf(suffix, sizeof suffix, ".%03zu", n);
    return Answer(tag) + suffix;
  }
  // The outside check of a whole answer; empty when it is right.
  std::string CheckAnswer(const std::string& tag, bool big = true) const {
    std::vector<std::string>& checked = g_checked[big ? 1 : 0];
    if (!checked.empty()) {
      for (size_t i = 0; i < checked.size(); ++i) {
        const std::string part = Part(tag, i);
        if (!Exists(part) || kwtest::ReadFile(part) != checked[i]) return part + " differs from a checked answer";
      }
      const std::string more = Part(tag, checked.size());
      return Exists(more) ? more + " is one part too many" : "";
    }
    const std::string cmd = std::string(kwtest::Python()) + " " +
                            kwtest::Quote(kwtest::TestSourceDir() + "/service/listing_checker.py") + " --base " +
                            kwtest::Quote(big ? g_tree : g_small) + " --answer " + kwtest::Quote(Answer(tag)) +
                            (big ? " --limit 100000 --parts 2" : " --parts 1");
    const kwtest::CommandResult r = kwtest::Run(cmd + " 2>&1");
    if (r.exitCode != 0 || r.output.rfind("OK", 0) != 0) return r.output.empty() ? "checker failed" : r.output;
    checked.push_back(kwtest::ReadFile(Answer(tag)));
    if (big) checked.push_back(kwtest::ReadFile(Answer(tag) + ".001"));
    return {};
  }
  // What lies in the watch folder, for the messages.
  std::string WatchContents() const {
    std::string s;
    for (const auto& e : fs::directory_iterator(watch_))
      s += e.path().filename().string() + " (" + std::to_string(fs::is_regular_file(e) ? fs::file_size(e) : 0) + ") ";
    return s;
  }

  std::string watch_;
};

// The process has ended: it is gone, or it waits for its parent (which is init for the service).
bool Ended(int pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return true;
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* close = std::strrchr(buf, ')');  // "pid (name) state ..."
  return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

// Waits for the file events of the watch folder until moment() says to act; false after 60 s.
// An event is (mask, name).
bool WaitForMoment(int fd, const std::function<bool(uint32_t, const std::string&)>& moment) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  alignas(inotify_event) char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (moment(ev->mask, ev->len ? std::string(ev->name) : std::string())) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

// kill -9 at several moments of a split listing, then a start: once the request is gone, the
// answer holds both parts and every folder, and no ".tmp" is left.
TEST_F(ListingRestart, KillDuringASplitListingThenStartAgain) {
  struct Moment {
    const char* what;
    // Acts on the first event for which it returns true; "created"/"moved" flags per event.
    std::function<bool(bool created, bool moved, const std::string& name, const std::string& tag)> act;
  };
  bool seenFirst = false;
  const Moment moments[] = {
      {"while part 0 is in its .tmp",
       [](bool created, bool, const std::string& name, const std::string& tag) {
         if (!created || name != "Kestrowan.list$$$" + tag + ".tmp") return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         return true;
       }},
      {"right after part 0 was delivered",
       [](bool, bool moved, const std::string& name, const std::string& tag) {
         return moved && name == "Kestrowan.list$$$" + tag;
       }},
      {"while part 1 is in its .tmp",
       [&seenFirst](bool created, bool moved, const std::string& name, const std::string& tag) {
         if (moved && name == "Kestrowan.list$$$" + tag) seenFirst = true;
         if (!seenFirst || !created || name != "Kestrowan.list$$$" + tag + ".tmp") return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return true;
       }},
      {"right after the last part was delivered",
       [](bool, bool moved, const std::string& name, const std::string& tag) {
         return moved && name == "Kestrowan.list$$$" + tag + ".001";
       }},
  };
  int index = 0;
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    seenFirst = false;
    const std::string tag = std::to_string(++index);
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, watch_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const std::string request = Request(tag);
    Start();
    const int pid = Pid();
    ASSERT_GT(pid, 0);
    const bool hit = WaitForMoment(fd, [&](uint32_t mask, const std::string& name) {
      return m.act((mask & IN_CREATE) != 0, (mask & IN_MOVED_TO) != 0, name, tag);
    });
    ::kill(pid, SIGKILL);
    ::close(fd);
    ASSERT_TRUE(hit) << WatchContents() << Log();
    // Each look at the state runs the control program: it is asked once the process has ended
    // (or after 2 s, should its number be taken again), then every 20 ms.
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil(
        [&, round = 0]() mutable {
          if (!Ended(pid) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2)) return false;
          return round++ % 4 == 0 && Sc("query").output.find("STATE: 1 STOPPED") != std::string::npos;
        },
        60000));
    const std::string atKill = WatchContents();

    Start();
    ASSERT_TRUE(WaitKicking([&] { return !Exists(request); }, 60000)) << atKill << Log();
    Stop();
    EXPECT_EQ(CheckAnswer(tag), "") << "at the kill: " << atKill;
    EXPECT_FALSE(Exists(Answer(tag) + ".tmp")) << WatchContents();
  }
}

// A stop during a large listing keeps the request; after the next start the answer is complete.
TEST_F(ListingRestart, StopDuringALargeListingThenStartAgain) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, watch_.c_str(), IN_MOVED_TO), 0);
  const std::string request = Request("1");
  Start();
  // The stop comes while part 1 is written.
  ASSERT_TRUE(WaitForMoment(fd, [&](uint32_t, const std::string& name) { return name == "Kestrowan.list$$$1"; }));
  ::close(fd);
  Stop();
  if (!Exists(request)) {
    // On a slow machine the last part can be done before the stop reaches it: a request that is
    // gone has its whole answer. (The stop's own path is also tested in the processor's tests.)
    EXPECT_EQ(CheckAnswer("1"), "");
    EXPECT_FALSE(Exists(Answer("1") + ".tmp"));
    return;
  }
  EXPECT_FALSE(Exists(Answer("1") + ".tmp"));
  EXPECT_FALSE(Exists(Answer("1") + ".001"));
  Start();
  ASSERT_TRUE(WaitKicking([&] { return !Exists(request); }, 60000)) << Log();
  Stop();
  EXPECT_EQ(CheckAnswer("1"), "");
  EXPECT_FALSE(Exists(Answer("1") + ".tmp"));
}

// 300 requests, a stop while they are answered: every request that is gone has its whole
// answer, and after the next start all are answered.
TEST_F(ListingRestart, ManyRequestsInFlightOverAStop) {
  constexpr int kRequests = 300;
  // Fifty at a time, so that the cycles of one second get through them soon.
  Registry(
      "[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n"
      "\"RemoteServiceFlag\"=\"65537\"\n\"MaxParallelListings\"=dword:00000032\n");
  std::vector<std::string> requests;
  // A few large listings among them, so that the stop finds work in hand.
  auto big = [](int i) { return i % 100 == 0; };
  for (int i = 0; i < kRequests; ++i) requests.push_back(Request(std::to_string(i), big(i)));
  // A request once gone stays gone: only the others are looked at again.
  std::vector<bool> wasGone(kRequests, false);
  int goneCount = 0;
  auto gone = [&] {
    for (size_t i = 0; i < requests.size(); ++i)
      if (!wasGone[i] && !Exists(requests[i])) {
        wasGone[i] = true;
        ++goneCount;
      }
    return goneCount;
  };
  Start();
  ASSERT_TRUE(WaitKicking([&] { return gone() >= 20; }, 60000, 4)) << Log();
  Stop();
  const int goneAtStop = gone();
  EXPECT_LT(goneAtStop, kRequests);
  // The answers of the small folder are all the same: one is checked from outside, the others
  // must equal it.
  std::string small;
  for (int i = 0; i < kRequests && small.empty(); ++i)
    if (!big(i) && !Exists(requests[static_cast<size_t>(i)])) {
      ASSERT_EQ(CheckAnswer(std::to_string(i), false), "");
      small = kwtest::ReadFile(Answer(std::to_string(i)));
    }
  auto verify = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < kRequests; ++i) {
      const std::string tag = std::to_string(i);
      EXPECT_FALSE(Exists(Answer(tag) + ".tmp")) << tag;
      if (Exists(requests[static_cast<size_t>(i)])) continue;
      if (big(i))
        EXPECT_EQ(CheckAnswer(tag), "") << tag;
      else
        EXPECT_TRUE(Exists(Answer(tag)) && kwtest::ReadFile(Answer(tag)) == small)
            << "request " << tag << " gone without its whole answer";
    }
  };
  verify("after the stop");
  Start();
  ASSERT_TRUE(WaitKicking([&] { return gone() == kRequests; }, 120000, 10)) << Log();
  Stop();
  verify("after the next start");
}

}  // namespace
