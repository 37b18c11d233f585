/*
 * Checks the per-thread log files: when OpenThreadLog gives the calling thread a file, what that
 * file and an optional log of the caller then hold, and how LowBytesToAnsi narrows UTF-16 text.
 * The log tests set a base name, call OpenThreadLog inside a std::thread that is joined at once,
 * and look at results and files on the main thread after the join. The switch and the base name
 * are globals that the fixture resets after each log test. ThreadLogCount is not reset, so tests
 * compare it with a value taken beforehand.
 */
#include "foundation/QvGlobal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "foundation/QvAnsiStringUtils.h"
#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "tests/foundation/DiagnosticsTestSupport.h"

namespace kw {
namespace {

class QvGlobalTest : public kwtest::DiagnosticsTest {
 protected:
  // The switch and the base name outlive the fixture object. Without this reset, a test that
  // enabled the logs would break the first expectation of the off-by-default test if that ran
  // later in the same process.
  void TearDown() override {
    ThreadLogsEnabled = false;
    SetThreadLogBaseName(u"");
    kwtest::DiagnosticsTest::TearDown();
  }
  bool FolderIsEmpty(const std::string& folder) {
    return std::filesystem::is_empty(folder);
  }
};

TEST_F(QvGlobalTest, OffByDefaultEveryCallIsFalseAndNoFileIsMade) {
  EXPECT_FALSE(ThreadLogsEnabled.load());
  std::filesystem::create_directories(root_.DriveC() + "/logs");
  SetThreadLogBaseName(u"C:\\logs\\run");
  const int before = ThreadLogCount();
  plat::File callerLog;
  ASSERT_EQ(callerLog.Open(u"C:\\logs\\caller.log", plat::GENERIC_WRITE, plat::FILE_SHARE_READ,
                           plat::Disposition::CreateAlways),
            0u);
  EXPECT_FALSE(OpenThreadLog(false));
  EXPECT_FALSE(OpenThreadLog(false, &callerLog));
  // Starts as true, so a false result can only come from the calls inside the thread.
  bool worker[3] = {true, true, true};
  std::thread([&] {
    worker[0] = OpenThreadLog(false);
    worker[1] = OpenThreadLog(false, &callerLog);
    worker[2] = ThreadLogFile() != nullptr;
  }).join();
  EXPECT_FALSE(worker[0] || worker[1] || worker[2]);
  // Failed attempts are counted too, as the failed-open test shows, so an unchanged count means
  // that no open was even tried.
  EXPECT_EQ(ThreadLogCount(), before);
  callerLog.Close();
  EXPECT_EQ(kwtest::ReadFile(root_.DriveC() + "/logs/caller.log"), "");
  // The test made caller.log itself, so it must go before the folder can be expected to be empty.
  std::filesystem::remove(root_.DriveC() + "/logs/caller.log");
  EXPECT_TRUE(FolderIsEmpty(root_.DriveC() + "/logs"));
}

TEST_F(QvGlobalTest, NeverOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  SetThreadLogBaseName(u"C:\\run");
  ThreadLogsEnabled = true;
  EXPECT_FALSE(OpenThreadLog(true));
  EXPECT_EQ(ThreadLogFile(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(root_.DriveC() + "/run.thread" + std::to_string(plat::CurrentThreadId()) + ".log"));
}

TEST_F(QvGlobalTest, AForcedLogStartsWithTheMarkAndTheHeaderAndIsOpenedOnce) {
  std::filesystem::create_directories(root_.DriveC() + "/logs");
  SetThreadLogBaseName(u"C:\\logs\\run");
  plat::File callerLog;
  ASSERT_EQ(callerLog.Open(u"C:\\logs\\caller.log", plat::GENERIC_WRITE, plat::FILE_SHARE_READ,
                           plat::Disposition::CreateAlways),
            0u);
  // The file name carries the id of the thread that opened it, so the id is noted inside the
  // thread for use after the join.
  uint32_t tid = 0;
  const int before = ThreadLogCount();
  std::thread([&] {
    tid = plat::CurrentThreadId();
    EXPECT_TRUE(OpenThreadLog(true, &callerLog));
    EXPECT_NE(ThreadLogFile(), nullptr);
    WriteThreadLogLine("a line of the thread");
    EXPECT_TRUE(OpenThreadLog(true));   // already open: not again
    EXPECT_TRUE(OpenThreadLog(false));
  }).join();
  EXPECT_EQ(ThreadLogCount(), before + 1);
  callerLog.Close();
  const std::string file = root_.DriveC() + "/logs/run.thread" + std::to_string(tid) + ".log";
  // Python prints the repr of the raw bytes, so the mark EF BB BF and each CR LF are compared as
  // they stand in the file, with no text decoding in between.
  const auto r = kwtest::RunPython("import sys\nsys.stdout.write(repr(open(sys.argv[1],'rb').read()))", {file});
  EXPECT_EQ(r.output, "b'\\xef\\xbb\\xbfFTP Log for separate thread\\r\\na line of the thread\\r\\n'");
  EXPECT_EQ(kwtest::ReadFile(root_.DriveC() + "/logs/caller.log"),
            "IndyLogging to C:\\logs\\run.thread" + std::to_string(tid) + ".log, IOresult=0\r\n");
}

TEST_F(QvGlobalTest, EnabledLogsOpenWithoutForce) {
  SetThreadLogBaseName(u"C:\\all");
  ThreadLogsEnabled = true;
  uint32_t tid = 0;
  bool opened = false;
  std::thread([&] {
    tid = plat::CurrentThreadId();
    opened = OpenThreadLog(false);
  }).join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(std::filesystem::exists(root_.DriveC() + "/all.thread" + std::to_string(tid) + ".log"));
}

TEST_F(QvGlobalTest, AFailedOpenIsTriedAgainOnlyWhenForced) {
  // The folder C:\missing is not created, so both real attempts fail, with 3 (path not found) as
  // the IOresult.
  SetThreadLogBaseName(u"C:\\missing\\run");
  ThreadLogsEnabled = true;
  plat::File callerLog;
  ASSERT_EQ(callerLog.Open(u"C:\\caller.log", plat::GENERIC_WRITE, plat::FILE_SHARE_READ,
                           plat::Disposition::CreateAlways),
            0u);
  const int before = ThreadLogCount();
  int counts[3] = {0, 0, 0};
  bool results[3] = {true, true, true};
  uint32_t tid = 0;
  std::thread([&] {
    tid = plat::CurrentThreadId();
    results[0] = OpenThreadLog(false, &callerLog);
    counts[0] = ThreadLogCount();
    results[1] = OpenThreadLog(false);  // tried before: no second attempt
    counts[1] = ThreadLogCount();
    results[2] = OpenThreadLog(true);  // forced: tries again
    counts[2] = ThreadLogCount();
  }).join();
  callerLog.Close();
  EXPECT_FALSE(results[0] || results[1] || results[2]);
  // The count rises with the first attempt, stays for the unforced repeat and rises again for the
  // forced one: before + 1, + 1, + 2.
  EXPECT_EQ(counts[0], before + 1);
  EXPECT_EQ(counts[1], before + 1);
  EXPECT_EQ(counts[2], before + 2);
  // Only the first call was given callerLog, so one line stands here although two attempts failed.
  EXPECT_EQ(kwtest::ReadFile(root_.DriveC() + "/caller.log"),
            "IndyLogging to C:\\missing\\run.thread" + std::to_string(tid) + ".log, IOresult=3\r\n");
}

// Each UTF-16 unit keeps its low 8 bits: U+20AC becomes AC, and U+0141 becomes 41, the same byte
// as a plain A, so the conversion cannot be undone. The last case gives explicit lengths because a
// bare literal would end at its embedded null.
TEST(QvGlobalLowBytesTest, LowBytesToAnsi) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e4\u00ff", "\xE4\xFF"},
      {u"\u20ac\u0141", std::string("\xAC\x41", 2)},  // only the low byte, no code page
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(LowBytesToAnsi(c.in), c.out);
}

}  // namespace
}  // namespace kw
