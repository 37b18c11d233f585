// The request road of the running service under change and load: checksums of data that was
// replaced, a request renamed over the one in hand, a flood of changes in a watched tree, and
// a stop or continue that comes while a pause waits for a running request. Driven from outside
// through the service manager's tool and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/services/ServiceManager.h"
#include "tests/service/ServiceTestSupport.h"

using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

using kwsvc::kProgram;
using kwsvc::kSc;

class RequestRoad : public kwsvc::ServiceTest {
 protected:
  void TearDown() override {
    if (flood_ > 0) {
      ::kill(flood_, SIGKILL);
      ::waitpid(flood_, nullptr, 0);
    }
    Sc("stop");
    kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
    kwsvc::ServiceTest::TearDown();
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  void Start() {
    ASSERT_EQ(kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
    const auto r = Sc("start");
    ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  }
  int Pid() {
    const std::string q = Sc("query").output;
    const size_t at = q.find("PID");
    const size_t colon = q.find(':', at);
    return at == std::string::npos || colon == std::string::npos ? 0 : std::atoi(q.c_str() + colon + 1);
  }
  std::string State() {
    const std::string q = Sc("query").output;
    const size_t at = q.find("STATE: ");
    return at == std::string::npos ? q : q.substr(at + 7, q.find('\n', at) - at - 7);
  }
  // The checksum file of a data file equals what hashlib computes for it now.
  void ExpectChecksumsOf(const std::string& data) {
    const std::string out = root_.Path() + "/oracle.out";
    const auto o = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                               "/service/checksum_oracle.py " + kwtest::Quote(data) + " " + kwtest::Quote(out) + " v5");
    ASSERT_EQ(o.exitCode, 0) << o.output;
    EXPECT_TRUE(kwtest::ReadFile(out) == kwtest::ReadFile(data + ".KestrowanMD5")) << data << ": digests differ";
  }
  // Runs python code in the background until the test ends. The interpreter itself, not
  // kwtest-python: the kill in TearDown must end the code, which in the tests' Python server
  // would go on writing (and hold the server) after the test.
  void Flood(const std::string& code, const std::string& argument, const std::string& argument2) {
    flood_ = ::fork();
    ASSERT_GE(flood_, 0);
    if (flood_ == 0) {
      ::execl(kwtest::RealPython(), kwtest::RealPython(), "-c", code.c_str(), argument.c_str(), argument2.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  pid_t flood_ = -1;
};

// A checksummed data file replaced by an unpacked package's entry of the same size that carries
// an older time (as cp -p and rsync -t do too): the next request describes the new data.
TEST_F(RequestRoad, AFileReplacedByAnOlderOneOfTheSameSizeIsHashedAgain) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=\"C:\\\\zips\"\n"
           "\"WatchFoldersForChecksumming\"=\"C:\\\\data\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  const std::string incoming = Folder("zips/Incoming Kestrowan Packages");
  const std::string data = Folder("data") + "/a.bin";
  kwtest::WriteFile(data, std::string(5000, 'a'));
  Start();
  const std::string first = Request("data/Kestrowan.checksumrequest$$$1", 0, "a.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(first); })) << Log();
  ExpectChecksumsOf(data);

  const auto made = kwtest::RunPython(
      "import sys, time, zipfile\n"
      "i = zipfile.ZipInfo('C:\\\\C\\u00f7\\\\data\\\\a.bin', time.localtime(time.time() - 3600)[:6])\n"
      "with zipfile.ZipFile(sys.argv[1] + '.part', 'w') as z:\n"
      "    z.writestr(i, 'b' * 5000)\n",
      {incoming + "/pkg.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::filesystem::rename(incoming + "/pkg.zip.part", incoming + "/pkg.zip");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(incoming + "/pkg.zip") && kwtest::ReadFile(data) == std::string(5000, 'b'); }))
      << Log();
  ASSERT_LT(std::filesystem::last_write_time(data), std::filesystem::last_write_time(data + ".KestrowanMD5"));

  const std::string second = Request("data/Kestrowan.checksumrequest$$$2", 0, "a.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(second); })) << Log();
  ExpectChecksumsOf(data);
}

// A peer renames its next request over the one the service is answering: that next request
// is not deleted with the first one, but answered by a later cycle.
TEST_F(RequestRoad, ARequestRenamedOverTheOneInHandIsAnsweredToo) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  const std::string small = Request("watch/small.bin", 0, std::string(5000, 's'));
  // A missing file keeps the first request in hand for ten attempts, two seconds apart.
  const std::string request = Request("watch/Kestrowan.checksumrequest$$$", 0, "missing.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Attempt 2 for chkreq"); })) << Log();
  const std::string next = Request("watch/next.tmp", 0, "small.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  std::filesystem::rename(next, request);
  ASSERT_FALSE(LogHas("Done with checksums")) << "the first request ended before the next one came";
  ASSERT_TRUE(WaitUntil([&] { return Exists(small + ".KestrowanMD5") && !Exists(request); })) << Log();
  ExpectChecksumsOf(small);
  // The first request was answered too: no checksums could be made for its missing file.
  EXPECT_TRUE(Exists(root_.DriveC() + "/watch/missing.bin.KestrowanMD5"));
}

// With subfolders watched, a writer that keeps rewriting names the scan ignores in a folder of
// 20,000 files holds up neither a real request elsewhere in the tree nor a stop.
TEST_F(RequestRoad, AFloodOfChangesHoldsUpNeitherARequestNorAStop) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65541\"\n");
  const std::string busy = Folder("watch/busy");
  for (int i = 0; i < 20000; ++i) {  // empty files, made without a stream (and its buffer) each
    const int fd = ::open((busy + "/file" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  const std::string data = Request("watch/real/a.bin", 0, std::string(5000, 'r'));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Creating monitor for C:\\watch"); })) << Log();
  const std::string progress = root_.Path() + "/flood.count";
  Flood("import os, sys\n"
        "names = [os.path.join(sys.argv[1], n) for n in\n"
        "         ('Kestrowan.one.request$$$.$KESTROWAN', 'Kestrowan.two.request$$$.$kestrowan')]\n"
        "i = 0\n"
        "while True:\n"
        "    for n in names:\n"
        "        fd = os.open(n, os.O_WRONLY | os.O_CREAT)\n"
        "        os.write(fd, b'x')\n"
        "        os.close(fd)\n"
        "    i += 1\n"
        "    if i % 5000 == 0:\n"
        "        with open(sys.argv[2] + '.tmp', 'w') as f: f.write(str(i))\n"
        "        os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n",
        busy, progress);
  // The request comes behind 100,000 writes of the flood (rewritten in place: ext4 flushes a
  // file truncated and written again, which would slow the writer down a hundredfold).
  ASSERT_TRUE(WaitUntil([&] { return Exists(progress) && std::stoi(kwtest::ReadFile(progress)) >= 50000; })) << Log();
  const std::string request = Request("watch/real/Kestrowan.checksumrequest$$$", 0, "a.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(request); })) << Log();
  ExpectChecksumsOf(data);
  const auto r = Sc("stop");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("STATE: 1 STOPPED"), std::string::npos) << r.output;
}

// A pause waits for the running request (ten missing files: ten attempts each). A stop that
// comes meanwhile, by the tool or by SIGTERM, is taken at once: the request ends early, stays
// for the next start, and the service stops.
TEST_F(RequestRoad, AStopWhileAPauseWaitsIsTakenAtOnce) {
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "kestrowan-sc stop");
    Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65537\"\n");
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += "missing" + std::to_string(i) + ".bin\r\n";
    const std::string request = Request("watch/Kestrowan.checksumrequest$$$", 0, lines + "\\\\\\ CHECKSUMREQ V5\r\n");
    Start();
    const int pid = Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return LogHas("Attempt 2 for chkreq"); })) << Log();
    auto r = Sc("control 2");  // pause, without waiting for it
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("PAUSE_PENDING"), std::string::npos) << r.output;
    if (signal) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      ASSERT_TRUE(WaitUntil([&] { return State() == "1 STOPPED"; })) << Log();
    } else {
      r = Sc("stop");
      EXPECT_EQ(r.exitCode, 0) << r.output << Log();
      EXPECT_NE(r.output.find("STATE: 1 STOPPED"), std::string::npos) << r.output;
    }
    EXPECT_NE(Log().find("ServiceStop"), std::string::npos) << Log();
    EXPECT_TRUE(Exists(request));
    EXPECT_FALSE(Exists(root_.DriveC() + "/watch/missing9.bin.KestrowanMD5"));
    ASSERT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }));
    kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
    std::filesystem::remove(request);
    std::filesystem::remove(kw::plat::ServiceLogPath(u"Kestrowan_RemoteService"));
  }
}

// A continue that comes while a pause waits for the running request is carried out once the
// pause is complete; meanwhile no new request is taken up.
TEST_F(RequestRoad, AContinueWhileAPauseWaitsFollowsItAndNoRequestIsTakenUpMeanwhile) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  Request("watch/Kestrowan.checksumrequest$$$", 0, "missing.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Attempt 2 for chkreq"); })) << Log();
  auto r = Sc("control 2");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("PAUSE_PENDING"), std::string::npos) << r.output;
  const std::string listing = Request("watch/Kestrowan.listrequest$$$", 0, "BASEPATH:C:\\watch\r\n");
  r = Sc("continue");
  EXPECT_EQ(r.exitCode, 0) << r.output << Log();
  ASSERT_TRUE(WaitUntil([&] { return State() == "4 RUNNING"; })) << Log();
  ASSERT_TRUE(WaitUntil([&] { return !Exists(listing); })) << Log();
  const std::string log = Log();
  const size_t paused = log.find("ServicePause");
  const size_t taken = log.find("Processing request: C:\\watch\\Kestrowan.listrequest$$$");
  ASSERT_NE(paused, std::string::npos) << log;
  ASSERT_NE(taken, std::string::npos) << log;
  EXPECT_LT(paused, taken) << log;
  EXPECT_NE(log.find("Done with checksums, allok=1"), std::string::npos) << log;
}

}  // namespace
