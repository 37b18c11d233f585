/*
 * Runs checkpoint calls on short-lived threads and reads back the log that each thread leaves in
 * the private temp folder. Checkpoint obeys the global CheckpointsEnabled switch and
 * WriteCheckpoint does not, so the tests set the switch before the thread starts and TearDown
 * clears it. The thread id links writer and reader: FileOf rebuilds the file name from it and
 * CheckFile hands that file to a Python script. The last test is separate and pins how a day-count
 * date becomes text.
 */
#include "foundation/QvCheckpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GetInput.h"
#include "foundation/RtlBase.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Locations.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "tests/foundation/DiagnosticsTestSupport.h"

namespace kw {
namespace {

// Each test writes from threads of its own: the file name is remembered per thread.
class QvCheckpointsTest : public kwtest::DiagnosticsTest {
 protected:
  void TearDown() override {
    // The switch is global to the process, so a test that turned it on would otherwise change the
    // next one, such as the test that expects it off by default.
    CheckpointsEnabled = false;
    kwtest::DiagnosticsTest::TearDown();
  }
  // The id must come from the writing thread itself: id 1234 gives QvCP-1234.log.
  static std::string FileOf(uint32_t tid) {
    return plat::PrivateTempFolder() + "/QvCP-" + std::to_string(tid) + ".log";
  }
  // Returns names without their folder. The iterator throws if the temp folder does not exist.
  static std::vector<std::string> CheckpointFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(plat::PrivateTempFolder()))
      if (e.path().filename().string().rfind("QvCP-", 0) == 0) names.push_back(e.path().filename().string());
    return names;
  }
};

// The lines of a checkpoint file, judged by python: CR LF endings, the header, then
// "hh:nn:ss text" lines.
std::string CheckFile(const std::string& path, const std::vector<std::string>& texts) {
  // os.fsencode turns the arguments back into their raw bytes, so a text that is not valid UTF-8,
  // such as a lone E4 byte, can still be compared.
  std::string script =
      "import os,re,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert d.endswith(b'\\r\\n'), 'no final CR LF'\n"
      "l=d[:-2].split(b'\\r\\n')\n"
      "assert all(b'\\n' not in x for x in l), 'bare LF'\n"
      "h=[b'NEW QvCP FILE',b'-------------',b'exe: '+os.fsencode(sys.argv[2]),b'-------------']\n"
      "assert l[:4]==h, l[:4]\n"
      "t=[os.fsencode(x) for x in sys.argv[3:]]\n"
      "assert len(l)==4+len(t), l\n"
      "for x,e in zip(l[4:],t):\n"
      "  m=re.match(rb'^(\\d\\d):(\\d\\d):(\\d\\d) (.*)$',x,re.S)\n"
      "  assert m and int(m.group(1))<24 and int(m.group(2))<60 and int(m.group(3))<60 and m.group(4)==e, x\n"
      "print('OK')\n";
  // Argument order matters to the script: first the log, then the program path for the "exe:"
  // line, then the expected texts.
  std::string cmd = std::string(kwtest::Python()) + " -c " + kwtest::Quote(script) + " " + kwtest::Quote(path) + " " +
                    kwtest::Quote(plat::U8(plat::ProgramFilePath()));
  for (const auto& t : texts) cmd += " " + kwtest::Quote(t);
  // With stderr merged in, a failed assertion shows its message in the test's comparison with
  // "OK".
  return kwtest::Run(cmd + " 2>&1").output;
}

TEST_F(QvCheckpointsTest, OffByDefaultNothingIsWritten) {
  EXPECT_FALSE(CheckpointsEnabled.load());
  uint32_t tid = 0;
  std::thread([&] {
    tid = plat::CurrentThreadId();
    Checkpoint(u"QvThreads ini");
    Checkpoint(u"QvThreads ini done");
  }).join();
  EXPECT_FALSE(std::filesystem::exists(FileOf(tid)));
  EXPECT_TRUE(CheckpointFiles().empty());
}

TEST_F(QvCheckpointsTest, TheFirstCheckpointStartsTheFileAnewLaterOnesAppend) {
  CheckpointsEnabled = true;
  std::thread([&] {
    const uint32_t tid = plat::CurrentThreadId();
    // The system reuses thread ids, so an old file may already have this name. Were it appended
    // to, the header would not be on the first four lines and CheckFile would fail.
    kwtest::WriteFile(FileOf(tid), "an old file of the same thread id\r\n");
    EXPECT_EQ(CheckpointFileNameForThisThread(), plat::NativePathToWindows(FileOf(tid)));
    Checkpoint(u"first");
    Checkpoint(u"second \u00e4");  // 8-bit in the system code page
    WriteCheckpoint("third, written whatever the switch says");
    // The a-umlaut must arrive as the single byte E4, not as the UTF-8 pair C3 A4.
    EXPECT_EQ(CheckFile(FileOf(tid), {"first", "second \xE4", "third, written whatever the switch says"}), "OK\n");
  }).join();
}

TEST_F(QvCheckpointsTest, WriteCheckpointIgnoresTheSwitch) {
  std::thread([&] {
    WriteCheckpoint("forced");
    EXPECT_EQ(CheckFile(FileOf(plat::CurrentThreadId()), {"forced"}), "OK\n");
  }).join();
}

TEST_F(QvCheckpointsTest, TheInputModulesFinalizationWritesItsTwoLines) {
  CheckpointsEnabled = true;
  std::thread([&] {
    GetInputFinalization();
    EXPECT_EQ(CheckFile(FileOf(plat::CurrentThreadId()), {"GetInput.finalization begin", "GetInput.finalization end"}),
              "OK\n");
  }).join();
}

TEST_F(QvCheckpointsTest, TwoThreadsWriteTwoFiles) {
  CheckpointsEnabled = true;
  // Each thread fills its own element, and the main thread reads them after both joins, so no lock
  // is needed.
  uint32_t ids[2] = {0, 0};
  std::thread a([&] {
    ids[0] = plat::CurrentThreadId();
    Checkpoint(u"from a");
  });
  std::thread b([&] {
    ids[1] = plat::CurrentThreadId();
    Checkpoint(u"from b");
  });
  a.join();
  b.join();
  EXPECT_EQ(CheckFile(FileOf(ids[0]), {"from a"}), "OK\n");
  EXPECT_EQ(CheckFile(FileOf(ids[1]), {"from b"}), "OK\n");
  EXPECT_EQ(CheckpointFiles().size(), 2u);
}

TEST_F(QvCheckpointsTest, AFolderThatCannotBeWrittenIsNoFailure) {
  CheckpointsEnabled = true;
  // The temp folder cannot be made: a file stands where its parent should be.
  std::filesystem::remove_all(root_.Path() + "/tmp");
  kwtest::WriteFile(root_.Path() + "/tmp", "not a folder");
  std::thread([&] {
    Checkpoint(u"lost");
    // The second call shows that a thread whose first checkpoint failed can go on calling.
    Checkpoint(u"lost too");
  }).join();
  EXPECT_EQ(kwtest::ReadFile(root_.Path() + "/tmp"), "not a folder");
  std::filesystem::remove(root_.Path() + "/tmp");
}

// Day 0 is 1899-12-30 and the fraction is the part of the day. For 43200.7 seconds the text stays
// at 12:00:00, but 86399.9996 seconds round to 86400000 milliseconds, which moves both the time
// and the date to the next midnight.
TEST(QvCheckpointTimeTest, TimeTexts) {
  const struct {
    double dateTime;
    const char* time;
    const char* dateTimeText;
  } cases[] = {
      {0.0, "00:00:00", "1899-12-30 00:00:00"},
      {45000.5, "12:00:00", "2023-03-15 12:00:00"},
      {36526.0 + 0.999999, "23:59:59", "2000-01-01 23:59:59"},
      {25569.0 + 0.25, "06:00:00", "1970-01-01 06:00:00"},
      {45000.0 + 43200.7 / 86400, "12:00:00", "2023-03-15 12:00:00"},  // seconds cut, not rounded
      {45000.0 + 86399.9996 / 86400, "00:00:00", "2023-03-16 00:00:00"},  // the millisecond rounds up
      {-1.25, "18:00:00", "1899-12-28 18:00:00"},  // floor: -2 days and 0.75 of one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dateTimeText);
    EXPECT_EQ(TimeOfDayText(c.dateTime), c.time);
    EXPECT_EQ(DateTimeText(c.dateTime), c.dateTimeText);
    // The date is the first ten characters, so all three functions must agree on the day, also
    // when rounding carries over midnight.
    EXPECT_EQ(DateText(c.dateTime), std::string(c.dateTimeText).substr(0, 10));
  }
}

}  // namespace
}  // namespace kw
