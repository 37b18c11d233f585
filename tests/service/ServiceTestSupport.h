// Shared pieces of the service object's tests: a scratch machine with its registry, a
// captured status-line stream, gates that hold fake processors, and waits that keep the main
// thread's call queue served.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvThreads.h"
#include "platform/services/ServiceManager.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "service/RemoteServiceMain.h"
#include "tests/tools/TestSupport.h"

namespace kwsvc {

struct Line {
  int32_t row;
  std::string text;
};

// Every record the service broadcasts, decoded.
class LineLog {
 public:
  kw::TStatusBroadcast Sink() {
    return [this](const uint8_t* p, size_t n) {
      kw::tStatusRecord r;
      if (!kw::tStatusRecord::Decode(p, n, r)) return;
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back({r.CurrentActionRow, r.CurrentAction});
    };
  }
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  std::vector<std::string> Texts(int32_t row = 0) const {
    std::vector<std::string> t;
    for (const Line& l : Lines())
      if (row == 0 || l.row == row) t.push_back(l.text);
    return t;
  }
  // Index of the first line with this text at or after from; -1 if none.
  int Find(const std::string& text, int from = 0) const {
    const auto lines = Lines();
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
      if (lines[i].text == text) return static_cast<int>(i);
    return -1;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const Line& l : Lines()) n += l.text == text;
    return n;
  }
  bool Contains(const std::string& part) const {
    for (const Line& l : Lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  size_t Size() const { return Lines().size(); }
  std::string Dump() const {
    std::string s;
    for (const Line& l : Lines()) s += std::to_string(l.row) + " " + l.text + "\n";
    return s;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Line> lines_;
};

// Waits (serving the main thread's queue every 5 ms) until the condition holds; false after
// 60 s. A cheap condition is asked every 5 ms; one that takes a while (a process run, many
// files looked at) is asked again after four times what it took, at most half a second later,
// so that asking costs about a fifth of a core, not all of one.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::duration kStep = std::chrono::milliseconds(5), kLongest = std::chrono::milliseconds(500);
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto asked = Clock::now();
    if (condition()) return true;
    const auto now = Clock::now();
    if (now > end) return false;
    const auto next = std::min(now + std::clamp<Clock::duration>(4 * (now - asked), kStep, kLongest), end);
    do {
      kw::CheckSynchronize(0);
      std::this_thread::sleep_for(kStep);
    } while (Clock::now() < next);
  }
}

// Holds fake processors until opened (or, with stopAware, until a stop is requested).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> g(lock_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait(bool stopAware = false) {
    std::unique_lock<std::mutex> l(lock_);
    while (!open_ && !(stopAware && kw::StopRequested.load())) cv_.wait_for(l, std::chrono::milliseconds(5));
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Whether something is there under the name (a link is not followed). Asked at every turn of the
// waits: the common answers come from lstat alone, without a path object made each time.
inline bool Exists(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::filesystem::exists(std::filesystem::symlink_status(p));
}

// The programs the end-to-end tests run.
inline const std::string kProgram = std::string(KESTROWAN_BUILD_DIR) + "/KestrowanRemoteService";
inline const std::string kSc = std::string(KESTROWAN_BUILD_DIR) + "/kestrowan-sc";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kw::RequestProcessors() = kw::TRequestProcessors{};
    kw::StopRequested.store(false);
    kw::TKestrowan_RemoteService::SetActionThreadStartDelay(20);
  }
  void TearDown() override {
    service_.reset();
    kw::WaitForAllTasks();
    kw::RequestProcessors() = kw::TRequestProcessors{};
    kw::TKestrowan_RemoteService::SetActionThreadStartDelay(1500);
  }

  // The machine's HKEY_LOCAL_MACHINE hive, REGEDIT4 text after its first line.
  void Registry(const std::string& body) const { PutHive("REGEDIT4\n\n" + body); }
  // The hive's whole text, put in place at once (written aside, then renamed over it), as the
  // settings writers do: a running service's cycle never reads it half written.
  void PutHive(const std::string& text) const {
    std::filesystem::create_directories(kw::plat::StateFolder());
    const std::string hive = kw::plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg";
    kwtest::WriteFile(hive + ".test", text);
    std::filesystem::rename(hive + ".test", hive);
  }
  // A native folder below drive C: (created).
  std::string Folder(const std::string& relative) const {
    const std::string p = root_.DriveC() + "/" + relative;
    std::filesystem::create_directories(p);
    return p;
  }
  // A file below drive C:, its last write the given seconds ago (outside tool: touch).
  std::string Request(const std::string& relative, int secondsAgo = 0, const std::string& content = "x\r\n") const {
    const std::string p = root_.DriveC() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    kwtest::WriteFile(p, content);
    if (secondsAgo) {
      const auto r = kwtest::Run("touch -d '" + std::to_string(secondsAgo) + " seconds ago' " + kwtest::Quote(p));
      EXPECT_EQ(r.exitCode, 0);
    }
    return p;
  }
  // kestrowan-sc's COMMAND for the installed service, with what it printed.
  static kwtest::CommandResult Sc(const std::string& command) {
    return kwtest::Run(kSc + " " + command + " Kestrowan_RemoteService 2>&1");
  }
  // The installed service's log so far; empty before the service made it.
  static std::string Log() {
    const std::string log = kw::plat::ServiceLogPath(u"Kestrowan_RemoteService");
    return Exists(log) ? kwtest::ReadFile(log) : std::string();
  }
  kw::TKestrowan_RemoteService& Create() {
    service_ = std::make_unique<kw::TKestrowan_RemoteService>();
    service_->ConnectPipeServer({nullptr, log_.Sink()});
    service_->ServiceCreate();
    return *service_;
  }

  kwtest::ScratchRoot root_;
  LineLog log_;
  std::unique_ptr<kw::TKestrowan_RemoteService> service_;
};

// A package of two entries ("one.txt" and 200,000 random bytes as "two.bin") written whole to
// `whole`, and to each of `cuts` cut 5000 bytes into the second entry's data: a package copied
// only in part, without its central directory.
inline kwtest::CommandResult WriteCutPackages(const std::string& whole, const std::vector<std::string>& cuts) {
  std::vector<std::string> arguments{whole};
  arguments.insert(arguments.end(), cuts.begin(), cuts.end());
  return kwtest::RunPython(
      "import sys, os, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('one.txt', 'first')\n"
      "    z.writestr('two.bin', os.urandom(200000))\n"
      "i = zipfile.ZipFile(sys.argv[1]).infolist()[1]\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "for name in sys.argv[2:]:\n"
      "    open(name, 'wb').write(d[:i.header_offset + 30 + len(i.filename) + 5000])\n",
      arguments);
}

// A small tmpfs mounted on a folder (which must exist and be empty) for the life of the
// object, to be filled up: Fill() takes every free byte but `leave` (rounded to pages).
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& at, const std::string& size) : at_(at) {
    mounted_ = kwtest::Run("mount -t tmpfs -o size=" + size + " kwtest " + kwtest::Quote(at)).exitCode == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) kwtest::Run("umount -l " + kwtest::Quote(at_));
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool Mounted() const { return mounted_; }
  bool Fill(int64_t leave) const {
    const std::string filler = kwtest::Quote(at_ + "/.filler");
    kwtest::Run("dd if=/dev/zero of=" + filler + " bs=4096 2>/dev/null");
    return kwtest::Run("truncate -s -" + std::to_string((leave + 4095) / 4096 * 4096) + " " + filler).exitCode == 0;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

}  // namespace kwsvc
