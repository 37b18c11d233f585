/*
 * Checks the status record and the notifier that sends it to clients. Texts and rows go in through
 * NotifyPipe, a Captured object stands in for the pipe server and keeps the raw bytes, and the
 * tests decode those with tStatusRecord::Decode and with a Python script. A notifier needs a
 * broadcast function before anything is sent, but its own record changes without one. The last
 * test calls one notifier from four threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Time.h"
#include "service/RemoteServiceComm.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// Collects what a notifier broadcasts. The function set by Attach keeps a pointer to this object,
// so the object must live as long as the notifier may still send.
struct Captured {
  std::mutex lock;
  std::vector<TStatusRecordBytes> records;
  void Attach(TStatusNotifier& n) {
    n.SetBroadcast([this](const uint8_t* p, size_t count) {
      // Broadcasts can come from several threads, and push_back may move the whole vector.
      std::lock_guard<std::mutex> g(lock);
      // The size is checked before the copy, which trusts count and would overrun the fixed array.
      ASSERT_EQ(count, StatusRecordSize);
      TStatusRecordBytes b;
      std::copy(p, p + count, b.begin());
      records.push_back(b);
    });
  }
};

// Python's struct module decodes the records: the layout is judged by an outside reader.
std::vector<std::string> DecodeWithPython(const std::vector<TStatusRecordBytes>& records) {
  kwtest::ScratchRoot root;
  // The records are written one after another with nothing between them; the script prints one
  // line for each.
  std::string bytes;
  for (const auto& r : records) bytes.append(reinterpret_cast<const char*>(r.data()), r.size());
  const std::string file = root.Path() + "/records.bin";
  kwtest::WriteFile(file, bytes);
  const auto result = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() +
                                  "/service/status_record.py " + kwtest::Quote(file));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < result.output.size()) {
    const size_t end = result.output.find('\n', start);
    // When no newline is left, end is npos and substr takes the rest; the break then keeps start
    // from wrapping around to 0.
    lines.push_back(result.output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(StatusRecord, LayoutAsAnOutsideReaderSeesIt) {
  tStatusRecord r;
  r.LocalTime = 45000.25;
  r.RunningSince = 44999.5;
  r.CurrentActionRow = 3;
  r.LastSuccess = "Made checksum for a.dat";
  r.CurrentAction = "Checking:\r\nC:\\watch\\Kestrowan.*request*$$$*";
  const auto bytes = r.Encode();
  ASSERT_EQ(bytes.size(), 796u);
  const auto lines = DecodeWithPython({bytes});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& j = lines[0];
  EXPECT_NE(j.find("\"LocalTime\": 45000.25"), std::string::npos) << j;
  EXPECT_NE(j.find("\"RunningSince\": 44999.5"), std::string::npos) << j;
  EXPECT_NE(j.find("\"ExitCode\": 0"), std::string::npos) << j;
  EXPECT_NE(j.find("\"ErrorAddr\": 0"), std::string::npos) << j;
  EXPECT_NE(j.find("\"CurrentActionRow\": 3"), std::string::npos) << j;
  EXPECT_NE(j.find("\"LastSuccess\": \"Made checksum for a.dat\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"LastErrorLength\": 0"), std::string::npos) << j;
  EXPECT_NE(j.find("\"CurrentAction\": \"Checking:\\r\\nC:\\\\watch\\\\Kestrowan.*request*$$$*\""),
            std::string::npos)
      << j;

  // Our own decoder reads back what it wrote.
  tStatusRecord back;
  ASSERT_TRUE(tStatusRecord::Decode(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.LocalTime, r.LocalTime);
  EXPECT_EQ(back.CurrentAction, r.CurrentAction);
  // One byte less than the full 796 must be refused.
  EXPECT_FALSE(tStatusRecord::Decode(bytes.data(), 795, back));
}

TEST(StatusRecord, NotifyPipeStampsAndCutsTheText) {
  TStatusNotifier n;
  Captured c;
  c.Attach(n);
  n.SetRunningSince(44000.0);
  const double before = kw::plat::NowLocalDateTime();
  n.NotifyPipe(1, u"ServiceCreate");
  n.NotifyPipe(4, std::u16string(300, u'x'));  // longer than 255 bytes
  n.NotifyPipe(2, u"");                         // only re-stamped and sent again
  n.NotifyPipe(3, u"C:\\\u0416\u00e9.txt");      // a character that 1252 lacks, one it has
  n.SetLastSuccess(u"Extract:pkg.zip");
  n.NotifyPipe(3, u"after");

  // Five NotifyPipe calls give five records. SetLastSuccess sends nothing by itself; its text
  // travels with the next call, so it is missing in r[3] and present in r[4].
  ASSERT_EQ(c.records.size(), 5u);
  std::vector<tStatusRecord> r(5);
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(tStatusRecord::Decode(c.records[i].data(), 796, r[i]));
  EXPECT_EQ(r[0].CurrentAction, "ServiceCreate");
  EXPECT_EQ(r[0].CurrentActionRow, 1);
  EXPECT_EQ(r[0].RunningSince, 44000.0);
  // The unit is days, so the tolerance of 1e-6 is about 0.09 seconds.
  EXPECT_GE(r[0].LocalTime, before - 1e-6);
  EXPECT_EQ(r[1].CurrentAction, std::string(255, 'x'));
  EXPECT_EQ(r[1].CurrentActionRow, 4);
  // The empty text: the same record but for LocalTime.
  EXPECT_TRUE(std::equal(c.records[2].begin() + 8, c.records[2].end(), c.records[1].begin() + 8));
  // LocalTime fills the first 8 bytes, which is why the comparison above starts at byte 8. The
  // clock may not have moved between the two calls, so equal is allowed.
  EXPECT_GE(r[2].LocalTime, r[1].LocalTime);
  // The Cyrillic letter becomes a question mark and the accented one the single byte E9, which
  // leaves 9 bytes in all.
  EXPECT_EQ(r[3].CurrentAction, "C:\\?\xe9.txt");
  EXPECT_EQ(r[3].LastSuccess, "");
  EXPECT_EQ(r[4].LastSuccess, "Extract:pkg.zip");

  const auto lines = DecodeWithPython(c.records);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("\"CurrentActionLength\": 255"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("\"CurrentActionLength\": 9"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("\"LastSuccess\": \"Extract:pkg.zip\""), std::string::npos) << lines[4];
}

TEST(StatusRecord, WithoutBroadcastNothingIsSent) {
  TStatusNotifier n;
  n.NotifyPipe(1, u"ServiceCreate");  // no pipe server: only the record changes
  EXPECT_EQ(n.Snapshot().CurrentAction, "ServiceCreate");
  Captured c;
  c.Attach(n);
  n.NotifyPipe(1, u"Running.");
  // An empty function takes the broadcast away again, so of the three lines only "Running." was
  // received.
  n.SetBroadcast({});
  n.NotifyPipe(1, u"ServiceStop");
  EXPECT_EQ(c.records.size(), 1u);
  // A broadcast that fails changes nothing.
  n.SetBroadcast([](const uint8_t*, size_t) { throw std::runtime_error("client went away"); });
  // The exception must not leave NotifyPipe, or this test would end here.
  n.NotifyPipe(3, u"still here");
  EXPECT_EQ(n.Snapshot().CurrentAction, "still here");
}

// Lines from many threads: every record that a client receives carries the text and the row of
// one and the same line.
TEST(StatusRecord, ConcurrentLinesNeverMixTextAndRow) {
  TStatusNotifier n;
  Captured c;
  c.Attach(n);
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([&n, t] {
      for (int i = 0; i < 200; ++i) {
        // The row number is written into the text as a digit, so each record can be checked by
        // itself. This works because t stays below 10.
        n.NotifyPipe(t, u"row " + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u" line");
        if (i % 10 == 0) n.SetLastSuccess(u"success " + std::u16string(1, static_cast<char16_t>(u'0' + t)));
      }
    });
  }
  // After the joins no thread sends any more, so the records can be read without the lock.
  for (auto& th : threads) th.join();
  // Four threads with 200 lines each; the SetLastSuccess calls in between add no records.
  ASSERT_EQ(c.records.size(), 800u);
  for (const auto& b : c.records) {
    tStatusRecord r;
    ASSERT_TRUE(tStatusRecord::Decode(b.data(), b.size(), r));
    EXPECT_EQ(r.CurrentAction, "row " + std::to_string(r.CurrentActionRow) + " line");
  }
}

}  // namespace
