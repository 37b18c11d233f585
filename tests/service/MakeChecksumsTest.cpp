// Checksum requests and checksum files, judged slice by slice by Python's hashlib.
#include "service/MakeChecksums.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/RtlBase.h"
#include "platform/system/Errors.h"
#include "platform/system/Md5.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "service/ChecksumSlices.h"
#include "service/QvMD5Utils.h"
#include "service/RemoteServiceComm.h"
#include "service/RemoteServiceMain.h"
#include "service/RequestFiles.h"
#include "service/ServiceJournal.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/tools/TestSupport.h"

namespace fs = std::filesystem;

namespace kw {
namespace {

using kwsvc::Exists;

constexpr int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
// In the file the marker reads as three backslashes, a space and the text, since each backslash is
// doubled in C++. The requests built here put it after the names of the data files; a request with
// no marker is answered in the old way.
const std::string kV5 = "\\\\\\ CHECKSUMREQ V5";
const std::string kV5Whole = "\\\\\\ CHECKSUMREQ V5 WHOLE FILE";

// V5 and Old both write to the .KestrowanMD5 name and differ in slice size: V5 starts at 2048
// bytes and doubles for big files, Old keeps 200000. Whole makes a single 16-byte digest of the
// entire file under .KestrowanMD5w.
enum class Mode { V5, Whole, Old };

// The words are the mode argument of checksum_oracle.py, so they have to agree with what that
// script accepts.
const char* OracleMode(Mode m) { return m == Mode::V5 ? "v5" : m == Mode::Whole ? "whole" : "old"; }

// The bytes travel as hex on the command line, so NULs and quotes in them survive the shell. That
// doubles their length, 2048 bytes becoming 4096 characters, so this suits small buffers only;
// whole files go through Oracle. The cut to 32 characters drops the newline that print adds.
std::string HashlibMd5Hex(const std::string& bytes) {
  const auto r = kwtest::Run(std::string(kwtest::Python()) +
                             " -c 'import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())' " +
                             kwtest::Quote(kwtest::Hex(bytes)));
  EXPECT_EQ(r.exitCode, 0);
  return r.output.substr(0, 32);
}

// Gives the same bytes for the same size and seed, so a test can write known content and later
// replace it with different content of equal length by changing only the seed.
std::string Pattern(int64_t size, int seed) {
  std::string s(static_cast<size_t>(size), '\0');
  // The +1 keeps seed 0 from starting the generator at zero.
  uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(seed + 1);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of a generator modulo 2^32 repeat after very few
    // steps: the lowest bit merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A sparse file of the size with a few bytes at each mark.
void MakeSparse(const std::string& path, int64_t size, const std::vector<int64_t>& marks) {
  kwtest::WriteFile(path, "");
  // Growing an empty file leaves a hole that reads as zeros and takes almost no disk space, which
  // is what makes test files of 300 MiB and 20 GiB affordable.
  fs::resize_file(path, static_cast<uintmax_t>(size));
  // Opening for both reading and writing keeps the content; output mode alone would truncate the
  // file and lose the size just set.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  int n = 0;
  for (int64_t mark : marks) {
    const std::string bytes = "kestrowan-" + std::to_string(n++);
    // Pulls a mark near the end back so that the text fits and the file keeps its size. With size
    // 2097152 and mark 2097151, the 11 bytes of "kestrowan-1" start at 2097141. A mark equal to
    // the size therefore means the last bytes of the file. The file has to be at least as long as
    // the text, or the position turns negative.
    const int64_t at = std::min<int64_t>(mark, size - static_cast<int64_t>(bytes.size()));
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// Returns the first attribute byte as getfattr prints it, such as 0x02, or an empty string when
// the file has no such attribute. The offset 20 is the length of "user.kestrowan.attr=", and 4
// covers "0x" and two hex digits.
std::string StoredAttributes(const std::string& path) {
  const auto r = kwtest::Run("getfattr --absolute-names -e hex -n user.kestrowan.attr " + kwtest::Quote(path) +
                             " 2>/dev/null");
  const size_t p = r.output.find("user.kestrowan.attr=");
  if (r.exitCode != 0 || p == std::string::npos) return "";
  return r.output.substr(p + 20, 4);
}

class MakeChecksumsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.DriveC() + "/req";
    fs::create_directories(folder_);
    service_ = std::make_unique<TKestrowan_RemoteService>();
    TPipeServerLink link;
    link.SetActive = [](bool) {};
    link.Broadcast = [this](const uint8_t* data, size_t size) { OnRecord(data, size); };
    service_->ConnectPipeServer(std::move(link));
    service_->ServiceCreate();
    // Progress and "Finished with" lines are sent only while this flag is set, and many tests
    // count them.
    RunningAsService = true;
    StopRequested = false;
    // The hooks, like the two flags above, are shared by the whole process, so each test starts by
    // putting them back to their defaults.
    checksum_testing::Hooks() = {};
    // Nothing really sleeps: a request that needs ten attempts with 2000 ms between them finishes
    // at once and leaves nine entries of 2000 to be checked. Tests that need a real pause or a
    // side effect during the wait replace this hook.
    checksum_testing::Hooks().Sleep = [this](int ms) {
      std::lock_guard<std::mutex> guard(lock_);
      sleeps_.push_back(ms);
    };
  }

  void TearDown() override {
    // The hooks hold references to this fixture and to local variables of the test body that has
    // just ended, so they have to go before anything can call them again.
    checksum_testing::Hooks() = {};
    RunningAsService = false;
    StopRequested = false;
    // Destroyed here by hand because members die in reverse order of declaration: left alone, the
    // service would outlive the lock and the vectors that OnRecord uses, and a late broadcast
    // would touch dead objects.
    service_.reset();
  }

  // Receives each broadcast on whatever thread sent it. A record that cannot be decoded fails the
  // test and is dropped, as ASSERT_TRUE leaves only this function.
  void OnRecord(const uint8_t* data, size_t size) {
    tStatusRecord record;
    ASSERT_TRUE(tStatusRecord::Decode(data, size, record));
    // The watcher is copied under the lock and called after its release. The mutex is not
    // recursive, so a watcher that asked for StatusLines or called Watch would otherwise deadlock.
    std::function<void(const std::string&)> watcher;
    {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(record.CurrentAction);
      rows_.push_back(record.CurrentActionRow);
      watcher = watcher_;
    }
    if (watcher) watcher(record.CurrentAction);
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }

  // Writes a request file; the result is its path as the task thread passes it.
  std::string WriteRequest(const std::string& name, const std::string& bytes) {
    kwtest::WriteFile(Native(name), bytes);
    return "C:\\req\\" + name;
  }

  static std::string Lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s;
  }

  // Through the service object's own link, as the program binds it.
  bool Process(const std::string& requestPath) {
    // True means that every line got an answer, and the empty checksum file of a missing data file
    // counts as one. Refused lines, a stop and an unreadable request give false; errors in reading
    // the request do not reach the caller as exceptions but show up as status lines.
    return ProcessChecksumRequest(service_->ProcessorLink(), plat::W(requestPath), u"C:\\req\\");
  }

  bool ProcessLines(const std::string& name, const std::vector<std::string>& lines) {
    return Process(WriteRequest(name, Lines(lines)));
  }

  // Lets a Python script compute the expected checksum file independently of the C++ code. The
  // script prints the slice size it chose, which the caller can take through sliceSize, and writes
  // the digests to a file outside the request folder, where it cannot disturb checks of that
  // folder. A limit of 0 is not passed on, leaving the script its own default.
  std::string Oracle(const std::string& dataPath, Mode mode, int64_t limit, int64_t* sliceSize = nullptr) {
    const std::string out = root_.Path() + "/oracle.out";
    const auto r = kwtest::Run(std::string(kwtest::Python()) + " " +
                               kwtest::Quote(kwtest::TestSourceDir() + "/service/checksum_oracle.py") + " " +
                               kwtest::Quote(dataPath) + " " + kwtest::Quote(out) + " " + OracleMode(mode) +
                               (limit > 0 ? " " + std::to_string(limit) : std::string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    if (sliceSize) *sliceSize = std::stoll(r.output);
    return kwtest::ReadFile(out);
  }

  std::vector<std::string> StatusLines() {
    // Hands out a copy made under the lock, so callers can go through the lines while other
    // threads may still add to them.
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  int CountLines(const std::string& text) {
    int n = 0;
    for (const auto& l : StatusLines()) n += l == text;
    return n;
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    // A line shorter than the prefix compares as different, so it is not counted.
    for (const auto& l : StatusLines()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::vector<int> Sleeps() {
    std::lock_guard<std::mutex> guard(lock_);
    return sleeps_;
  }
  // Holds the text of the latest outcome, and despite the name that can be an error: tests of
  // refused lines and read errors find their message here.
  std::string LastSuccess() const { return service_->StatusSnapshot().LastSuccess; }
  // Forgets what was recorded so that counts apply to the next request alone. The watcher stays,
  // because Watch alone sets and clears it.
  void ClearLines() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
    rows_.clear();
    sleeps_.clear();
  }
  void Watch(std::function<void(const std::string&)> watcher) {
    std::lock_guard<std::mutex> guard(lock_);
    watcher_ = std::move(watcher);
  }
  // No temporary "$" file is left in the request folder.
  void ExpectNoTemporaryFiles() {
    // Looks for the two temporary names and not for any "$", since the request files themselves
    // end in "$$$" and stay in the folder. Both names are needed: the one with "w" does not
    // contain the other.
    for (const auto& e : fs::directory_iterator(folder_)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find("KestrowanMD5$"), std::string::npos) << name;
      EXPECT_EQ(name.find("KestrowanMD5w$"), std::string::npos) << name;
    }
  }

  // Declared first and so destroyed last, which keeps the scratch folder in place until everything
  // using it is gone.
  kwtest::ScratchRoot root_;
  std::string folder_;
  std::unique_ptr<TKestrowan_RemoteService> service_;
  // Guards the four members below, which are reached from the test's thread and from hashing or
  // request threads.
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<int32_t> rows_;
  std::vector<int> sleeps_;
  std::function<void(const std::string&)> watcher_;
};

// ---- digests and slice sizes ------------------------------------------------------------

TEST(QvMD5UtilsTest, CalcMD5MatchesHashlib) {
  // The sizes sit around MD5's 64-byte block. With 63 bytes there is no room left for the padding
  // and length, so a second block is needed; with 64 the padding is a block of its own. The empty
  // buffer checks a digest with no data at all.
  const std::string buffers[] = {"", "abc", Pattern(63, 1), Pattern(64, 2), Pattern(1000, 3), Pattern(2048, 4)};
  for (const auto& b : buffers) {
    uint8_t digest[16];
    CalcMD5(b.data(), static_cast<int64_t>(b.size()), digest);
    EXPECT_EQ(kwtest::Hex(std::string(reinterpret_cast<char*>(digest), 16)), HashlibMd5Hex(b)) << b.size();
    // Fed in uneven pieces, the running form gives the same digest.
    plat::Md5 md5;
    // Pieces of 7 do not divide 64, so in the longer buffers a piece crosses a block boundary: the
    // tenth covers bytes 63 to 69. For the empty buffer the loop does not run, and Final is called
    // on a fresh object.
    for (size_t at = 0; at < b.size(); at += 7) md5.Update(b.data() + at, std::min<size_t>(7, b.size() - at));
    uint8_t running[16];
    md5.Final(running);
    EXPECT_EQ(0, memcmp(digest, running, 16));
  }
}

TEST(QvMD5UtilsTest, CalcMD5WithoutAreaRaises) {
  try {
    CalcMD5("abc", 3, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"CalcMD5: PMD5 is nil");
  }
}

TEST(QvMD5UtilsTest, SliceCounts) {
  // Counts round up, so a partial last slice gets its own digest: 5000 / 2048 is 2.44 and gives 3.
  // The INT64_MAX row guards the way of rounding: adding slice - 1 before dividing would overflow,
  // while the right answer is 2^54.
  struct Case {
    int64_t size, slice, count;
  } cases[] = {{0, 2048, 0},        {1, 2048, 1},          {2048, 2048, 1},
               {2049, 2048, 2},     {5000, 2048, 3},       {450000, 200000, 3},
               {200000, 200000, 1}, {20 * GiB, 4096, 5242880}, {INT64_MAX, 512, INT64_MAX / 512 + 1}};
  for (const auto& c : cases) EXPECT_EQ(CalcMD5SliceCount(c.size, c.slice), c.count) << c.size << "/" << c.slice;
  // The smallest slice allowed is 512: 511 is still refused, and 512 is accepted after the loop,
  // giving 10 slices for 5000 bytes.
  for (int64_t slice : {int64_t{0}, int64_t{-1}, int64_t{511}}) {
    try {
      CalcMD5SliceCount(5000, slice);
      FAIL() << slice;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Error: CalcMD5SliceCount called with no slice size");
    }
  }
  EXPECT_EQ(CalcMD5SliceCount(5000, 512), 10);
}

TEST(ChooseSliceSizeTest, DigestsStayWithin128MiB) {
  // The limit of 128 MiB holds 8388608 digests of 16 bytes. With slices of 2048 they cover exactly
  // 16 GiB, so one byte more forces the size up to 4096, and the same step repeats at 32 GiB and
  // at 1024 GiB. Each pair of rows stands on both sides of such a step.
  struct Case {
    int64_t size, slice;
  } cases[] = {{0, 2048},
               {5000, 2048},
               {16 * GiB, 2048},
               {16 * GiB + 1, 4096},
               {20 * GiB, 4096},
               {32 * GiB, 4096},
               {32 * GiB + 1, 8192},
               {1024 * GiB, 131072},
               {1024 * GiB + 1, 262144}};
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSliceSize(c.size), c.slice) << c.size;
    EXPECT_LE(CalcMD5SliceCount(c.size, c.slice) * 16, MaxDigestBytes);
  }
}

// ---- checksum files of the three kinds ----------------------------------------------------

TEST_F(MakeChecksumsTest, ChecksumFilesMatchHashlibSliceBySlice) {
  // The length column follows from the size. For the spilled case, 160 MiB / 2048 is 81920 slices,
  // and the 3 extra bytes make 81921. With a limit of 16384 bytes, 1024 digests fit: 2 MiB just
  // fits at 2048, one byte more needs 4096 and gives 513. At 4 MiB + 1, slices of 4096 would still
  // give 1025 digests, so the size doubles again to 8192 and the count is 513.
  struct Case {
    const char* name;
    int64_t size;
    std::vector<int64_t> marks;  // sparse file with bytes there; none: pattern-filled
    Mode mode;
    int64_t limit;  // digest limit of the slice rule; 0: 128 MiB
    int64_t slice;  // expected slice size
    int64_t length; // expected checksum file length
  } cases[] = {
      {"five-thousand", 5000, {}, Mode::V5, 0, 2048, 48},
      {"one-byte", 1, {}, Mode::V5, 0, 2048, 16},
      {"one-slice", 2048, {}, Mode::V5, 0, 2048, 16},
      {"slice-and-a-byte", 2049, {}, Mode::V5, 0, 2048, 32},
      {"whole-250000", 250000, {}, Mode::Whole, 0, 250000, 16},
      {"whole-sparse", 5 * MiB / 2 + 7, {1, 102401, 2 * MiB + 3}, Mode::Whole, 0, 5 * MiB / 2 + 7, 16},
      {"old-450000", 450000, {}, Mode::Old, 0, 200000, 48},
      {"old-one-slice", 200000, {}, Mode::Old, 0, 200000, 16},
      {"old-slice-and-a-byte", 200001, {}, Mode::Old, 0, 200000, 32},
      // Digests over 1 MiB: the spill array and the 16-piece write.
      {"spilled-digests", 160 * MiB + 3, {1, 4097, 100 * MiB + 3, 160 * MiB}, Mode::V5, 0, 2048, 16 * 81921},
      // The doubling branch with a lowered digest limit (the real one needs more than 16 GiB).
      {"limit-reached", 2 * MiB, {5, 2 * MiB - 1}, Mode::V5, 16384, 2048, 16384},
      {"doubled-once", 2 * MiB + 1, {3, 1 * MiB + 11, 2 * MiB}, Mode::V5, 16384, 4096, 16 * 513},
      {"doubled-twice", 4 * MiB + 1, {7, 3 * MiB + 5, 4 * MiB}, Mode::V5, 16384, 8192, 16 * 513},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    // Set for each case, also to the normal value, or a lowered limit would carry over into the
    // next case. The oracle gets the same limit below, so both sides choose the slice size from
    // equal input.
    checksum_testing::Hooks().MaxDigestBytes = c.limit > 0 ? c.limit : MaxDigestBytes;
    const std::string data = std::string(c.name) + ".bin";
    if (c.marks.empty())
      kwtest::WriteFile(Native(data), Pattern(c.size, static_cast<int>(c.size)));
    else
      MakeSparse(Native(data), c.size, c.marks);
    std::vector<std::string> request = {data};
    if (c.mode == Mode::V5) request.push_back(kV5);
    if (c.mode == Mode::Whole) request.push_back(kV5Whole);
    ASSERT_TRUE(ProcessLines(std::string("Kestrowan.checksumrequest-") + c.name + "$$$", request));

    const std::string checksum = Native(data) + (c.mode == Mode::Whole ? ".KestrowanMD5w" : ".KestrowanMD5");
    ASSERT_TRUE(Exists(checksum));
    int64_t slice = 0;
    const std::string expected = Oracle(Native(data), c.mode, c.limit, &slice);
    // The oracle's slice size is compared with the table first: if script and service shared a
    // wrong rule, their digests would agree and only the table would show it.
    EXPECT_EQ(slice, c.slice);
    const std::string actual = kwtest::ReadFile(checksum);
    EXPECT_EQ(static_cast<int64_t>(actual.size()), c.length);
    // Compares inside EXPECT_TRUE so that a mismatch does not print over a megabyte of binary
    // digests.
    EXPECT_TRUE(actual == expected) << "digests differ from hashlib";
    EXPECT_EQ(StoredAttributes(checksum), "0x02");  // hidden only
    const std::string display = "1/1 " + data;
    EXPECT_EQ(LastSuccess(), "Made checksum for " + display);
    EXPECT_EQ(CountLines("Creating checksums for " + display), 1);
    EXPECT_EQ(CountLines("Finished with " + display), 1);
    EXPECT_EQ(CountLines("Done with checksums, allok=1"), 1);
    ExpectNoTemporaryFiles();
    fs::remove(Native(data));
  }
}

TEST_F(MakeChecksumsTest, StatusLinesOfOneRequestInOrder) {
  kwtest::WriteFile(Native("a.bin"), Pattern(5000, 1));
  // Written before the lines are cleared and processed afterwards, so that the list holds the
  // lines of this request only and can be compared as a whole, order included.
  const std::string request = WriteRequest("Kestrowan.checksumrequest$$$", Lines({"a.bin", kV5}));
  ClearLines();
  ASSERT_TRUE(Process(request));
  const std::vector<std::string> expected = {
      "Processing chkreq " + request, "Loaded chkreq " + request, "Creating checksums for 1/1 a.bin",
      "Finished with 1/1 a.bin", "Done with checksums, allok=1"};
  EXPECT_EQ(StatusLines(), expected);
  for (int32_t row : rows_) EXPECT_EQ(row, 4);
  EXPECT_EQ(ChecksumStep(), "E");
}

// A checksum file that meets a full disk is named in the log with its error, as an error line;
// the data file is read once, not once for every attempt, and the line gets the empty
// checksum file of a line that none could be made for.
TEST_F(MakeChecksumsTest, AFullDiskIsNamedAndNotRetried) {
  // A small file system mounted over the request folder makes the disk really run full. It comes
  // before any file is written, as the mount hides what was in the folder.
  kwsvc::SmallTmpfs disk(folder_, "256k");
  ASSERT_TRUE(disk.Mounted());
  kwtest::WriteFile(Native("a.bin"), Pattern(40000, 3));
  // Leaves one free page, which the request file then uses up. Nothing remains for the 20 digests
  // of the 40000-byte data file, while the empty checksum file written in their place needs no
  // data page.
  ASSERT_TRUE(disk.Fill(4096));  // the request's page
  const auto opened = checksum_testing::DataFilesOpened().load();
  const bool allok = ProcessLines("Kestrowan.checksumrequest$$$", {"a.bin", kV5});
  EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened + 1);
  EXPECT_EQ(CountLines("C:\\req\\a.bin.KestrowanMD5: error writing: Not enough disk space."), 1);
  EXPECT_EQ(StatusLinePriority(u"C:\\req\\a.bin.KestrowanMD5: error writing: Not enough disk space."),
            plat::LogPriority::Error);
  // The data was hashed to its end before the write failed, so the line is there even though no
  // digests were stored.
  EXPECT_EQ(CountPrefix("Finished with"), 1);
  EXPECT_EQ(CountPrefix("Attempt "), 0);
  EXPECT_EQ(Sleeps(), std::vector<int>{});
  EXPECT_TRUE(allok);
  EXPECT_EQ(fs::file_size(Native("a.bin.KestrowanMD5")), 0u);
}

// ---- the up-to-date test ------------------------------------------------------------------

TEST_F(MakeChecksumsTest, UnchangedFileIsNotReadAgain) {
  kwtest::WriteFile(Native("same.bin"), Pattern(5000, 2));
  // The counter of opened data files runs on through the whole process, so tests compare it with a
  // value taken just before. It is the direct proof of whether a file was read.
  const auto opened = checksum_testing::DataFilesOpened().load();
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest1$$$", {"same.bin", kV5}));
  EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened + 1);
  const std::string first = kwtest::ReadFile(Native("same.bin.KestrowanMD5"));

  ClearLines();
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest2$$$", {"same.bin", kV5}));
  EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened + 1);  // not opened again
  // The "Creating" line comes even when nothing has to be done; only the "Finished with" line and
  // the counter tell a real hashing run from an up-to-date file.
  EXPECT_EQ(CountLines("Creating checksums for 1/1 same.bin"), 1);
  EXPECT_EQ(CountPrefix("Finished with"), 0);
  EXPECT_EQ(kwtest::ReadFile(Native("same.bin.KestrowanMD5")), first);
}

TEST_F(MakeChecksumsTest, LargeSparseFileUpToDateUsesItsSliceSize) {
  // 20 GiB: slices of 4096, so an up-to-date checksum file holds 5242880 digests. Nothing is read.
  MakeSparse(Native("huge.bin"), 20 * GiB, {12345, 17 * GiB + 1});
  const std::string checksum = Native("huge.bin.KestrowanMD5");
  // The zeros in it match no digest of the data, and they are left alone: the up-to-date test goes
  // by length and times and does not look at the content. 20 GiB / 4096 is 5242880 slices, so the
  // file has to be 16 times that long, 80 MiB.
  MakeSparse(checksum, 16 * 5242880, {});
  const auto opened = checksum_testing::DataFilesOpened().load();
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest$$$", {"huge.bin", kV5}));
  EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened);
  EXPECT_EQ(CountPrefix("Finished with"), 0);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(checksum)), 16 * 5242880);
}

TEST_F(MakeChecksumsTest, FileTimesCompareAtFullResolution) {
  // The offset is added to the checksum file's own time to date the rewritten data file. By last
  // write alone, the rows with a zero or negative offset would pass as up to date. They have to be
  // hashed again all the same, which works because the system stamps the change time itself
  // whenever content or times are altered.
  struct Case {
    const char* name;
    std::chrono::nanoseconds dataMinusChecksum;
    bool remade;
  } cases[] = {
      {"later-by-100ns", std::chrono::nanoseconds(100), true},
      {"later-by-a-second", std::chrono::seconds(1), true},
      // Rewritten with its last write set back (an unpacked package, cp -p): hashed again too.
      {"same-time", std::chrono::nanoseconds(0), true},
      {"earlier", -std::chrono::seconds(1), true},
      {"an-hour-earlier", -std::chrono::hours(1), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string(c.name) + ".bin";
    kwtest::WriteFile(Native(data), Pattern(6000, n));
    ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest" + std::to_string(n) + "a$$$", {data, kV5}));
    const std::string checksum = Native(data) + ".KestrowanMD5";
    // Taken before the data file is rewritten, as the base for its new date. The rewrite has to
    // come before the date is set, since writing would move the last write to now.
    const auto checksumTime = fs::last_write_time(checksum);
    // Same size, new content, its time within two seconds of the checksum file's.
    kwtest::WriteFile(Native(data), Pattern(6000, n + 100));
    fs::last_write_time(Native(data), checksumTime + c.dataMinusChecksum);
    const auto opened = checksum_testing::DataFilesOpened().load();
    ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest" + std::to_string(n) + "b$$$", {data, kV5}));
    EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened + (c.remade ? 1 : 0));
    if (c.remade) {
      EXPECT_TRUE(kwtest::ReadFile(checksum) == Oracle(Native(data), Mode::V5, 0));
    }
    ++n;
  }
}

TEST_F(MakeChecksumsTest, UpToDateTestUsesTheRequestsOwnVersion) {
  kwtest::WriteFile(Native("v.bin"), Pattern(450000, 3));
  const std::string checksum = Native("v.bin.KestrowanMD5");
  // Both versions share one checksum file name, so length has to tell them apart: 450000 bytes
  // make 220 digests (3520 bytes) in V5 and 3 digests (48 bytes) in the old version. Each switch
  // of version therefore reads the file again, and only the repeated old request in the third step
  // finds it up to date.
  struct Step {
    bool version5;
    bool read;
    Mode mode;
  } steps[] = {{true, true, Mode::V5}, {false, true, Mode::Old}, {false, false, Mode::Old}, {true, true, Mode::V5}};
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n);
    const auto opened = checksum_testing::DataFilesOpened().load();
    std::vector<std::string> request = {"v.bin"};
    if (s.version5) request.push_back(kV5);
    ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest" + std::to_string(n++) + "$$$", request));
    EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened + (s.read ? 1 : 0));
    EXPECT_TRUE(kwtest::ReadFile(checksum) == Oracle(Native("v.bin"), s.mode, 0));
  }
}

// A checksum file dated ahead of the clock (written while it was ahead) proves nothing about
// data written now; one a moment ahead (a coarse clock) still does.
TEST_F(MakeChecksumsTest, ChecksumFileDatedInTheFutureIsNotUpToDate) {
  struct Case {
    const char* name;
    std::chrono::seconds ahead;
    bool rewritten;
    bool remade;
  } cases[] = {
      {"an-hour-ahead-data-rewritten", std::chrono::hours(1), true, true},
      {"an-hour-ahead-data-unchanged", std::chrono::hours(1), false, true},
      {"a-second-ahead-data-unchanged", std::chrono::seconds(1), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string(c.name) + ".bin";
    kwtest::WriteFile(Native(data), Pattern(7000, 60 + n));
    ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest" + std::to_string(n) + "a$$$", {data, kV5}));
    const std::string checksum = Native(data) + ".KestrowanMD5";
    // Moves only the checksum file's date. In the first case the data written next is then older
    // than its checksum file, which would look up to date if a date ahead of the clock were
    // accepted.
    fs::last_write_time(checksum, fs::file_time_type::clock::now() + c.ahead);
    // Same size, new content, written now: before the checksum file's time.
    if (c.rewritten) kwtest::WriteFile(Native(data), Pattern(7000, 160 + n));
    const auto opened = checksum_testing::DataFilesOpened().load();
    ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest" + std::to_string(n) + "b$$$", {data, kV5}));
    EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened + (c.remade ? 1 : 0));
    EXPECT_TRUE(kwtest::ReadFile(checksum) == Oracle(Native(data), Mode::V5, 0)) << "digests differ from hashlib";
    ++n;
  }
}

// ---- failures and the retry rule -----------------------------------------------------------

TEST_F(MakeChecksumsTest, MissingAndEmptyDataFilesGetEmptyChecksumFilesAfterTenAttempts) {
  // Both problems are treated as passing ones, since the file may still be arriving: each is
  // retried, then answered with an empty checksum file. That counts as an answer, hence allok=1 at
  // the end.
  struct Case {
    const char* name;
    bool create;
    std::string problem;
  } cases[] = {
      {"missing.bin", false, ": error opening: " + plat::WinErrorText(2)},
      {"empty.bin", true, ": empty file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    if (c.create) kwtest::WriteFile(Native(c.name), "");
    const std::string request =
        WriteRequest(std::string("Kestrowan.checksumrequest-") + c.name + "$$$", Lines({c.name, kV5}));
    // Ten attempts have nine waits between them, and the "Attempt" lines begin with number 2
    // because the first try is not announced.
    ASSERT_TRUE(Process(request));
    // Ten attempts, 2000 ms apart: about 18 seconds in all.
    EXPECT_EQ(Sleeps(), std::vector<int>(9, 2000));
    for (int attempt = 2; attempt <= 10; ++attempt)
      EXPECT_EQ(CountLines("Attempt " + std::to_string(attempt) + " for chkreq " + request), 1);
    EXPECT_EQ(CountLines("1/1 " + std::string(c.name) + c.problem), 10);
    const std::string checksum = Native(c.name) + ".KestrowanMD5";
    ASSERT_TRUE(Exists(checksum));
    EXPECT_EQ(fs::file_size(checksum), 0u);
    EXPECT_EQ(StoredAttributes(checksum), "");  // normal attributes
    EXPECT_EQ(CountLines("Done with checksums, allok=1"), 1);
    ExpectNoTemporaryFiles();
  }
}

TEST_F(MakeChecksumsTest, EmptyChecksumFileIsRemadeOnceTheDataFileIsThere) {
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest1$$$", {"late.bin", kV5}));
  // Zero bytes can never be right for a data file with content: 3000 bytes need two digests, 32
  // bytes. So the placeholder gives way as soon as a request finds the file.
  ASSERT_EQ(fs::file_size(Native("late.bin.KestrowanMD5")), 0u);
  kwtest::WriteFile(Native("late.bin"), Pattern(3000, 9));
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest2$$$", {"late.bin", kV5}));
  EXPECT_TRUE(kwtest::ReadFile(Native("late.bin.KestrowanMD5")) == Oracle(Native("late.bin"), Mode::V5, 0));
  EXPECT_EQ(StoredAttributes(Native("late.bin.KestrowanMD5")), "0x02");
}

TEST_F(MakeChecksumsTest, FifoAndDeviceAreRefusedWithoutBlocking) {
  // Opening a FIFO for reading blocks until a writer comes, and /dev/zero never ends, so both have
  // to be turned down by their file type. The unchanged counter shows that neither was opened as
  // data. They are still retried like a missing file, because the name may hold a plain file
  // later.
  ASSERT_EQ(::mkfifo(Native("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Native("zero"));
  const auto opened = checksum_testing::DataFilesOpened().load();
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest$$$", {"pipe", "zero", kV5}));
  EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened);
  EXPECT_EQ(CountLines("1/2 pipe: error opening: " + plat::WinErrorText(5)), 10);
  EXPECT_EQ(CountLines("2/2 zero: error opening: " + plat::WinErrorText(5)), 10);
  for (const char* name : {"pipe", "zero"}) EXPECT_EQ(fs::file_size(Native(std::string(name) + ".KestrowanMD5")), 0u);
  EXPECT_EQ(CountLines("Done with checksums, allok=1"), 1);
}

TEST_F(MakeChecksumsTest, LinesThatLeaveTheFolderAreRefused) {
  kwtest::WriteFile(root_.DriveC() + "/outside.bin", Pattern(100, 1));
  kwtest::WriteFile(root_.Share() + "/outside.bin", Pattern(100, 2));
  fs::create_directories(Native("sub"));
  // Covers climbing out with either slash, climbing out through an existing subfolder, absolute,
  // drive-relative and rooted paths, a share, and two spellings of the folder itself. Unlike a
  // missing file, such a line can never become valid, so it is refused on the first attempt with
  // no wait, gets no checksum file and makes the request fail.
  const char* lines[] = {
      "..\\outside.bin", "../outside.bin", "sub\\..\\..\\outside.bin", "C:\\outside.bin", "C:outside.bin",
      "\\outside.bin",   "/outside.bin",   "\\\\server\\share\\outside.bin", "sub\\..", ".",
      // One line alone is no marker; as a path it is absolute.
      "\\\\\\ CHECKSUMREQ V5",
  };
  int n = 0;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    ClearLines();
    const auto opened = checksum_testing::DataFilesOpened().load();
    EXPECT_FALSE(ProcessLines("Kestrowan.checksumrequest" + std::to_string(n++) + "$$$", {line}));
    EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened);
    EXPECT_EQ(CountLines(std::string("1/1 ") + line + ": error opening: " + plat::WinErrorText(5)), 1);
    EXPECT_EQ(LastSuccess(), std::string("1/1 ") + line + ": error opening: " + plat::WinErrorText(5));
    EXPECT_EQ(CountLines("Done with checksums, allok=0"), 1);
    EXPECT_TRUE(Sleeps().empty());
  }
  EXPECT_FALSE(Exists(root_.DriveC() + "/outside.bin.KestrowanMD5"));
  EXPECT_FALSE(Exists(root_.Share() + "/outside.bin.KestrowanMD5"));
  EXPECT_FALSE(Exists("/outside.bin.KestrowanMD5"));
  // Searches the entire scratch tree, so a checksum file written to any unexpected place below it
  // is found too.
  for (const auto& e : fs::recursive_directory_iterator(root_.Path()))
    EXPECT_EQ(e.path().string().find("KestrowanMD5"), std::string::npos) << e.path();

  // A ".." that stays inside is fine.
  kwtest::WriteFile(Native("inside.bin"), Pattern(3000, 4));
  EXPECT_TRUE(ProcessLines("Kestrowan.checksumrequest-inside$$$", {"sub\\..\\inside.bin", "./sub/../inside.bin", kV5}));
  EXPECT_TRUE(kwtest::ReadFile(Native("inside.bin.KestrowanMD5")) == Oracle(Native("inside.bin"), Mode::V5, 0));
}

TEST_F(MakeChecksumsTest, RequestsAreReadWithByteOrderMarkDetection) {
  kwtest::WriteFile(Native("\xC3\xBC.bin"), Pattern(3000, 5));      // ü
  kwtest::WriteFile(Native("\xCE\xA9.bin"), Pattern(2100, 6));      // Ω, outside code page 1252
  kwtest::WriteFile(Native("plain.bin"), Pattern(2500, 7));
  // Writes the byte order mark followed by each 16-bit unit in the chosen byte order, independent
  // of the machine the test runs on.
  auto utf16 = [](const std::u16string& s, bool bigEndian) {
    std::string b = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : s) {
      const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
      b += bigEndian ? hi : lo;
      b += bigEndian ? lo : hi;
    }
    return b;
  };
  // Uses all three line endings, CR LF, LF alone and CR alone, so splitting is checked together
  // with decoding.
  const std::u16string text = u"\u00FC.bin\r\n\u03A9.bin\nplain.bin\r" + plat::W(kV5) + u"\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> files;
  } cases[] = {
      {"utf8-bom", "\xEF\xBB\xBF" + plat::U8(text), {"\xC3\xBC.bin", "\xCE\xA9.bin", "plain.bin"}},
      {"utf16le-bom", utf16(text, false), {"\xC3\xBC.bin", "\xCE\xA9.bin", "plain.bin"}},
      {"utf16be-bom", utf16(text, true), {"\xC3\xBC.bin", "\xCE\xA9.bin", "plain.bin"}},
      {"code-page", "\xFC.bin\nplain.bin\r\n" + kV5, {"\xC3\xBC.bin", "plain.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    // Removes the checksum files of the case before. They would be up to date and let a request
    // pass that had decoded its names wrongly.
    for (const auto& e : fs::directory_iterator(folder_))
      if (e.path().extension() == ".KestrowanMD5") fs::remove(e.path());
    ASSERT_TRUE(Process(WriteRequest(std::string("Kestrowan.checksumrequest-") + c.name + "$$$", c.bytes)));
    for (const auto& f : c.files) {
      ASSERT_TRUE(Exists(Native(f) + ".KestrowanMD5")) << f;
      EXPECT_TRUE(kwtest::ReadFile(Native(f) + ".KestrowanMD5") == Oracle(Native(f), Mode::V5, 0)) << f;
    }
    const std::string count = std::to_string(c.files.size());
    EXPECT_EQ(CountPrefix("Creating checksums for " + count + "/" + count + " "), 1) << ::testing::PrintToString(StatusLines());
    // The 8-bit display of a name that the code page cannot hold.
    if (c.files.size() == 3) {
      // Only the displayed text loses the letter; the loop above has already shown that the file
      // with the full name got its digests.
      EXPECT_EQ(CountLines("Creating checksums for 2/3 ?.bin"), 1);
    }
  }
}

TEST_F(MakeChecksumsTest, ConcurrentRequestsForOneFileNeverMixTheirBytes) {
  kwtest::WriteFile(Native("shared.bin"), Pattern(40000, 8));
  std::mutex m;
  std::condition_variable cv;
  bool waiterSaw = false;
  std::atomic<int> held{0};
  auto& hooks = checksum_testing::Hooks();
  // Tells the two kinds of wait apart by length: anything under 2000 ms is a writer waiting for
  // the busy temporary file, 2000 is the pause between attempts. The first kind also signals the
  // writer that holds the file.
  hooks.Sleep = [&](int ms) {
    if (ms < 2000) {
      {
        std::lock_guard<std::mutex> guard(m);
        waiterSaw = true;
        cv.notify_all();
      }
      // The wait for a busy temporary file keeps its real length: the second writer's rounds
      // must outlast the first writer's wake-up on a loaded machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  hooks.TempFileHeld = [&](std::u16string_view) {
    // Only the first caller is held back; the second has to pass freely once the file is released.
    if (held++ != 0) return;
    // The first writer keeps its temporary file until the second one has found it busy.
    std::unique_lock<std::mutex> lock(m);
    // The bound turns a second writer that never waits into a failed expectation on waiterSaw
    // instead of a hanging test.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiterSaw; });
  };
  const std::u16string path = u"C:\\req\\shared.bin";
  const TServiceLink link = service_->ProcessorLink();
  bool ok[2] = {false, false};
  std::thread a([&] { ok[0] = MakeFileChecksums(link, path, "a", false, false, true); });
  std::thread b([&] { ok[1] = MakeFileChecksums(link, path, "b", false, false, true); });
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  EXPECT_TRUE(waiterSaw);
  EXPECT_TRUE(kwtest::ReadFile(Native("shared.bin.KestrowanMD5")) == Oracle(Native("shared.bin"), Mode::V5, 0));
  ExpectNoTemporaryFiles();
}

TEST_F(MakeChecksumsTest, LeftoverTemporaryFilesAreReplaced) {
  kwtest::WriteFile(Native("a.bin"), Pattern(5000, 10));
  // Far longer than the 48 bytes that belong there, so overwriting it in place without truncating
  // would leave a tail of x. Being read-only, it cannot simply be opened for writing either; it
  // has to be removed, which depends on the rights to the folder.
  kwtest::WriteFile(Native("a.bin.KestrowanMD5$"), std::string(1000, 'x'));
  ASSERT_EQ(::chmod(Native("a.bin.KestrowanMD5$").c_str(), 0444), 0);
  kwtest::WriteFile(Native("b.bin"), Pattern(5000, 11));
  kwtest::WriteFile(root_.DriveC() + "/victim", "keep me");
  // Opening this name for writing would follow the link and overwrite the victim file. The
  // victim's unchanged text shows that the link itself was removed.
  fs::create_symlink(root_.DriveC() + "/victim", Native("b.bin.KestrowanMD5$"));
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest$$$", {"a.bin", "b.bin", kV5}));
  EXPECT_TRUE(kwtest::ReadFile(Native("a.bin.KestrowanMD5")) == Oracle(Native("a.bin"), Mode::V5, 0));
  EXPECT_TRUE(kwtest::ReadFile(Native("b.bin.KestrowanMD5")) == Oracle(Native("b.bin"), Mode::V5, 0));
  EXPECT_EQ(kwtest::ReadFile(root_.DriveC() + "/victim"), "keep me");
  ExpectNoTemporaryFiles();
}

TEST_F(MakeChecksumsTest, UnwritableChecksumFileFailsNamingTheTemporaryFile) {
  kwtest::WriteFile(Native("w.bin"), Pattern(5000, 12));
  // A folder under the temporary name cannot be replaced by a file, so every attempt fails at the
  // write. The data file is hashed each time, giving ten "Finished with" lines, and the request
  // ends as failed with no checksum file.
  fs::create_directories(Native("w.bin.KestrowanMD5$"));
  ClearLines();
  EXPECT_FALSE(ProcessLines("Kestrowan.checksumrequest$$$", {"w.bin", kV5}));
  EXPECT_EQ(LastSuccess(), "Error " + plat::WinErrorText(5) + ": C:\\req\\w.bin.KestrowanMD5$");
  EXPECT_EQ(CountLines("Finished with 1/1 w.bin"), 10);
  EXPECT_EQ(CountLines("Done with checksums, allok=0"), 1);
  EXPECT_FALSE(Exists(Native("w.bin.KestrowanMD5")));
}

TEST_F(MakeChecksumsTest, DataFileChangedWhileReadIsReadAgain) {
  // 6000 slices: a progress line after 3000 of them, while the file is being read.
  const int64_t size = 6000 * 2048;
  kwtest::WriteFile(Native("busy.bin"), Pattern(size, 13));
  std::atomic<int> changes{0};
  Watch([&](const std::string& line) {
    // The count goes up only when the 50% line matches. It ends at 2 because the second attempt
    // reports 50% again, but only the first time is the file altered, so that attempt succeeds
    // after one wait.
    if (line == "50% creating checksums for 1/1 busy.bin" && changes++ == 0) {
      std::fstream f(Native("busy.bin"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f.write("changed", 7);
      f.close();
      // A time of its own, whatever the clock's granularity.
      fs::last_write_time(Native("busy.bin"), fs::last_write_time(Native("busy.bin")) + std::chrono::seconds(5));
    }
  });
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest$$$", {"busy.bin", kV5}));
  // The watcher refers to the local counter, so it is taken out before that goes out of scope.
  Watch(nullptr);
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(Sleeps(), std::vector<int>(1, 2000));
  EXPECT_TRUE(kwtest::ReadFile(Native("busy.bin.KestrowanMD5")) == Oracle(Native("busy.bin"), Mode::V5, 0));
}

TEST_F(MakeChecksumsTest, ProgressAndFinishedLinesOnlyAsAService) {
  const int64_t size = 6000 * 2048 + 5;
  kwtest::WriteFile(Native("p.bin"), Pattern(size, 14));
  for (bool asService : {true, false}) {
    SCOPED_TRACE(asService);
    // Does nothing in the first round. In the second it removes the checksum file just made, which
    // would otherwise be up to date and leave no hashing to report on.
    fs::remove(Native("p.bin.KestrowanMD5"));
    ClearLines();
    RunningAsService = asService;
    ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest$$$", {"p.bin", kV5}));
    // 6001 slices: progress after 3000 and 6000 of them.
    EXPECT_EQ(CountLines("49% creating checksums for 1/1 p.bin"), asService ? 1 : 0);
    EXPECT_EQ(CountLines("99% creating checksums for 1/1 p.bin"), asService ? 1 : 0);
    EXPECT_EQ(CountLines("Finished with 1/1 p.bin"), asService ? 1 : 0);
    EXPECT_EQ(CountLines("Creating checksums for 1/1 p.bin"), 1);
  }
}

// ---- stop and unreadable requests ----------------------------------------------------------

TEST_F(MakeChecksumsTest, StopLeavesTheRestUnansweredAndTheRequestFailed) {
  kwtest::WriteFile(Native("s1.bin"), Pattern(3000, 15));
  kwtest::WriteFile(Native("s2.bin"), Pattern(3000, 16));
  StopRequested = true;
  EXPECT_FALSE(ProcessLines("Kestrowan.checksumrequest1$$$", {"s1.bin", "s2.bin", kV5}));
  EXPECT_FALSE(Exists(Native("s1.bin.KestrowanMD5")));
  EXPECT_EQ(CountLines("Done with checksums, allok=0"), 1);

  // A stop during the wait for the next round: the line that failed gets no further attempt
  // and no checksum file; the line answered in the first round keeps its own.
  StopRequested = false;
  ClearLines();
  // The hook is called in the first wait between rounds, when none.bin has failed once and s2.bin,
  // though it comes later in the request, is already answered.
  checksum_testing::Hooks().Sleep = [](int) { StopRequested = true; };
  EXPECT_FALSE(ProcessLines("Kestrowan.checksumrequest2$$$", {"none.bin", "s2.bin", kV5}));
  EXPECT_EQ(CountLines("1/2 none.bin: error opening: " + plat::WinErrorText(2)), 1);
  EXPECT_EQ(CountPrefix("Attempt "), 0);
  EXPECT_FALSE(Exists(Native("none.bin.KestrowanMD5")));
  EXPECT_TRUE(kwtest::ReadFile(Native("s2.bin.KestrowanMD5")) == Oracle(Native("s2.bin"), Mode::V5, 0));
  EXPECT_EQ(CountLines("Done with checksums, allok=0"), 1);
}

// The failing lines of one request wait together: one wait a round, ten rounds at most, and
// each failing line still gets its ten attempts with their "Attempt N" lines.
TEST_F(MakeChecksumsTest, FailingLinesWaitTogetherOneWaitARound) {
  kwtest::WriteFile(Native("here.bin"), Pattern(3000, 17));
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back("gone" + std::to_string(i) + ".bin");
  lines.push_back("here.bin");
  lines.push_back(kV5);
  // A file that appears during the third wait is answered in the fourth round.
  checksum_testing::Hooks().Sleep = [this](int ms) {
    std::lock_guard<std::mutex> guard(lock_);
    sleeps_.push_back(ms);
    // The third wait follows the third round, so gone7.bin fails three times and succeeds in the
    // fourth. Its "Attempt" lines are numbers 2 to 4, which is why the count below drops from 50
    // to 49 from attempt 5 on.
    if (sleeps_.size() == 3) kwtest::WriteFile(Native("gone7.bin"), Pattern(5000, 18));
  };
  const std::string request = WriteRequest("Kestrowan.checksumrequest-rounds$$$", Lines(lines));
  ASSERT_TRUE(Process(request));
  // Nine waits for the whole request, although 50 lines fail; waiting separately for each line
  // would take 50 times as long.
  EXPECT_EQ(Sleeps(), std::vector<int>(9, 2000));
  for (int attempt = 2; attempt <= 10; ++attempt)
    EXPECT_EQ(CountLines("Attempt " + std::to_string(attempt) + " for chkreq " + request), attempt <= 4 ? 50 : 49)
        << attempt;
  EXPECT_EQ(CountLines("1/51 gone0.bin: error opening: " + plat::WinErrorText(2)), 10);
  EXPECT_EQ(CountLines("8/51 gone7.bin: error opening: " + plat::WinErrorText(2)), 3);
  EXPECT_EQ(CountLines("Creating checksums for 51/51 here.bin"), 1);
  EXPECT_TRUE(kwtest::ReadFile(Native("gone7.bin.KestrowanMD5")) == Oracle(Native("gone7.bin"), Mode::V5, 0));
  EXPECT_EQ(fs::file_size(Native("gone0.bin.KestrowanMD5")), 0u);
  EXPECT_EQ(fs::file_size(Native("gone49.bin.KestrowanMD5")), 0u);
  // In each round the lines come in request order: the first line's attempt before the last's.
  const auto status = StatusLines();
  const auto first = std::find(status.begin(), status.end(), "Creating checksums for 1/51 gone0.bin");
  const auto last = std::find(status.begin(), status.end(), "Creating checksums for 50/51 gone49.bin");
  ASSERT_NE(first, status.end());
  ASSERT_NE(last, status.end());
  EXPECT_LT(first - status.begin(), last - status.begin());
  EXPECT_EQ(CountLines("Done with checksums, allok=1"), 1);
}

TEST_F(MakeChecksumsTest, UnreadableRequestRaisesAfterFortyTries) {
  enum Kind { kMissing, kStillWritten, kFifo };
  // The codes are Windows error numbers: 2 for a file not found, 32 for one in use by another, 5
  // for access denied.
  struct Case {
    const char* name;
    Kind kind;
    int code;
  } cases[] = {{"missing", kMissing, 2}, {"still-written", kStillWritten, 32}, {"fifo", kFifo, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    const std::string request = "C:\\req\\Kestrowan.checksumrequest-" + std::string(c.name) + "$$$";
    const std::string native = Native("Kestrowan.checksumrequest-" + std::string(c.name) + "$$$");
    std::unique_ptr<std::ofstream> writer;
    if (c.kind == kStillWritten) {
      kwtest::WriteFile(native, "a.bin\r\n");
      // Keeps the request open for writing during all tries, as a program still saving it would.
      // The pointer closes it at the end of the round.
      writer = std::make_unique<std::ofstream>(native, std::ios::app);
    }
    if (c.kind == kFifo) {
      ASSERT_EQ(::mkfifo(native.c_str(), 0600), 0);
    }
    EXPECT_FALSE(Process(request));
    // Forty tries have 39 waits of 250 ms between them, close to ten seconds in real use, to let a
    // slow writer finish.
    EXPECT_EQ(Sleeps(), std::vector<int>(39, 250));
    const std::string message =
        "System Error.  Code: " + std::to_string(c.code) + ".\r\n" + plat::WinErrorText(static_cast<uint32_t>(c.code));
    // The broadcast line and the stored text differ by the colon after "exception", so both are
    // compared in full.
    EXPECT_EQ(CountLines("Checksumming exception: A: " + message), 1);
    EXPECT_EQ(LastSuccess(), "Checksumming exception A: " + message);
    EXPECT_EQ(CountPrefix("Loaded chkreq"), 0);
  }
}

TEST_F(MakeChecksumsTest, DataFileBehindALinkIsJudgedByTheLinkedFile) {
  kwtest::WriteFile(Native("target.bin"), Pattern(250000, 20));
  fs::create_symlink(Native("target.bin"), Native("link.bin"));
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest1$$$", {"link.bin", kV5Whole}));
  const std::string checksum = Native("link.bin.KestrowanMD5w");
  EXPECT_TRUE(kwtest::ReadFile(checksum) == Oracle(Native("target.bin"), Mode::Whole, 0));
  // The linked file changes (same size, later time); the link itself stays as it was.
  kwtest::WriteFile(Native("target.bin"), Pattern(250000, 21));
  // A whole-file digest is 16 bytes for any size, so length says nothing here and only the times
  // can show the change. They have to be those of the target, because the link's own times did not
  // move.
  fs::last_write_time(Native("target.bin"), fs::last_write_time(checksum) + std::chrono::seconds(1));
  const auto opened = checksum_testing::DataFilesOpened().load();
  ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest2$$$", {"link.bin", kV5Whole}));
  EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened + 1);
  EXPECT_TRUE(kwtest::ReadFile(checksum) == Oracle(Native("target.bin"), Mode::Whole, 0));
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

using kwtest::Snapshot;

// A watched folder with links/outdir -> a folder outside it: nothing there is read, created or
// changed, whatever the request's lines and leftovers.
TEST_F(MakeChecksumsTest, LinksLeadingOutFailTheLineAndChangeNothingOutside) {
  const std::string outside = root_.Path() + "/outside";
  fs::create_directories(outside);
  kwtest::WriteFile(outside + "/secret.txt", Pattern(5000, 30));
  kwtest::WriteFile(outside + "/ro_target", "read-only");
  ASSERT_EQ(::chmod((outside + "/ro_target").c_str(), 0444), 0);
  fs::create_directories(Native("links"));
  // The relative target climbs from links over the request folder and the C: folder to the scratch
  // root, so the way out lies in the middle of the line's path, while abs_secret is itself the
  // link that leads out.
  fs::create_symlink("../../../outside", Native("links/outdir"));
  fs::create_symlink(outside + "/secret.txt", Native("abs_secret"));
  // Leftover temporary files planted as links and hard links to the outside files.
  kwtest::WriteFile(Native("in.bin"), Pattern(3000, 31));
  fs::create_symlink(outside + "/ro_target", Native("in.bin.KestrowanMD5$"));
  // A hard link is the same file as the outside one under another name. Truncating it, writing to
  // it or changing its rights would alter the outside file; removing the name does not touch its
  // content.
  ASSERT_EQ(::link((outside + "/ro_target").c_str(), Native("in.bin.KestrowanMD5w$").c_str()), 0);
  const auto before = Snapshot(outside);

  const auto opened = checksum_testing::DataFilesOpened().load();
  for (const std::string& marker : {kV5, kV5Whole}) {
    SCOPED_TRACE(marker);
    ClearLines();
    EXPECT_FALSE(ProcessLines("Kestrowan.checksumrequest$$$",
                              {"links\\outdir\\secret.txt", "links\\outdir\\made_by_service", "abs_secret", marker}));
    EXPECT_EQ(CountLines("1/3 links\\outdir\\secret.txt: error opening: " + plat::WinErrorText(5)), 10);
    EXPECT_EQ(CountLines("3/3 abs_secret: error opening: " + plat::WinErrorText(5)), 10);
    EXPECT_EQ(CountLines("Done with checksums, allok=0"), 1);
  }
  EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened);
  // A link inside the folder is no way out either, and a leftover is removed as itself.
  EXPECT_TRUE(ProcessLines("Kestrowan.checksumrequest1$$$", {"in.bin", kV5}));
  EXPECT_TRUE(ProcessLines("Kestrowan.checksumrequest2$$$", {"in.bin", kV5Whole}));
  EXPECT_TRUE(kwtest::ReadFile(Native("in.bin.KestrowanMD5")) == Oracle(Native("in.bin"), Mode::V5, 0));
  EXPECT_TRUE(kwtest::ReadFile(Native("in.bin.KestrowanMD5w")) == Oracle(Native("in.bin"), Mode::Whole, 0));
  EXPECT_EQ(Snapshot(outside), before);
  EXPECT_EQ(kwtest::ReadFile(outside + "/ro_target"), "read-only");
  EXPECT_EQ(fs::status(outside + "/ro_target").permissions() & fs::perms::all, fs::perms(0444));
  // Like an unreadable file: an empty checksum file beside the link, inside the folder.
  EXPECT_EQ(fs::file_size(Native("abs_secret.KestrowanMD5")), 0u);
}

// A data file swapped between a plain file and a FIFO while named: no attempt blocks.
TEST_F(MakeChecksumsTest, DataFileSwappedWithAFifoNeverBlocks) {
  const std::string data = Native("swap.bin");
  const std::string plain = Native("plain.keep"), fifo = Native("fifo.keep");
  kwtest::WriteFile(plain, Pattern(64 * 1024, 32));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  // Every 200 microseconds the name changes between a FIFO, a plain file and, for a moment,
  // nothing. The type can thus change between a check of the name and the opening, and an open
  // that trusted the earlier check would block on the FIFO for good.
  std::thread swapper([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string& from = i % 2 ? plain : fifo;
      ::unlink(data.c_str());
      ::link(from.c_str(), data.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  checksum_testing::Hooks().Sleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    // Without this, a round that succeeded could leave an up-to-date file and later rounds would
    // no longer open the data.
    fs::remove(Native("swap.bin.KestrowanMD5"));
    // The result is ignored on purpose: each line may meet any of the states, so only the time
    // taken is judged.
    ProcessLines("Kestrowan.checksumrequest" + std::to_string(round) + "$$$", {"swap.bin", "swap.bin", kV5});
  }
  done = true;
  swapper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Requests that cannot be requests are refused at once and deleted: too long, too many lines.
TEST_F(MakeChecksumsTest, OversizedRequestsAreRefusedAndDeleted) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"long", std::string(MaxRequestFileBytes + 1, 'a'),
       "System Error.  Code: 223.\r\n" + plat::WinErrorText(223)},
      {"lines", std::string(MaxChecksumRequestLines + 1, '\n'), "Too many lines in checksum request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    const std::string request = WriteRequest(std::string("Kestrowan.checksumrequest-") + c.name + "$$$", c.bytes);
    EXPECT_FALSE(Process(request));
    EXPECT_FALSE(Exists(Native(std::string("Kestrowan.checksumrequest-") + c.name + "$$$")));
    EXPECT_EQ(CountLines("Checksumming exception: A: " + c.message), 1);
    EXPECT_TRUE(Sleeps().empty());
  }
  // Just within both bounds: read.
  const std::string request =
      WriteRequest("Kestrowan.checksumrequest-max$$$", std::string(MaxChecksumRequestLines - 1, '\n') + "x");
  Watch([](const std::string& line) {
    // Once the request is known to have been accepted, the stop ends the run. That makes Process
    // return false, and unlike the refused requests this one stays in the folder.
    if (line.rfind("Loaded chkreq", 0) == 0) StopRequested = true;  // no need to try its lines
  });
  EXPECT_FALSE(Process(request));
  Watch(nullptr);
  EXPECT_EQ(CountPrefix("Loaded chkreq"), 1);
  EXPECT_TRUE(Exists(Native("Kestrowan.checksumrequest-max$$$")));
}

}  // namespace
}  // namespace kw

// ---- hashing threads ----------------------------------------------------------------------

namespace kw {
namespace {

// Adds control over the number of hashing threads and a record of which threads read the data. The
// aim throughout is that one and four threads give the same files, status lines and failures.
class ChecksumThreadsTest : public MakeChecksumsTest {
 protected:
  static std::string ChecksumName(Mode mode) { return mode == Mode::Whole ? ".KestrowanMD5w" : ".KestrowanMD5"; }
  static std::vector<std::string> Request(const std::string& data, Mode mode) {
    std::vector<std::string> lines = {data};
    if (mode == Mode::V5) lines.push_back(kV5);
    if (mode == Mode::Whole) lines.push_back(kV5Whole);
    return lines;
  }
  // The checksum file of one data file made on the given number of hashing threads: its
  // bytes, or "<none>". request: the request file's name.
  std::string Checksums(const std::string& request, const std::string& data, Mode mode, int threads,
                        bool expectAnswered = true) {
    const std::string checksum = Native(data) + ChecksumName(mode);
    // Makes sure that the file is hashed in this call, and that what is returned was made by it.
    fs::remove(checksum);
    checksum_testing::Hooks().Threads = threads;
    EXPECT_EQ(ProcessLines(request, Request(data, mode)), expectAnswered);
    return Exists(checksum) ? kwtest::ReadFile(checksum) : "<none>";
  }
  // The threads that read blocks of data files, from now on.
  void RecordReaders() {
    // The hook is asked before each block is read and can return an error code to simulate a bad
    // disk. Returning 0 lets the read go on, which turns it into a plain observer.
    checksum_testing::Hooks().ReadFault = [this](int64_t) {
      std::lock_guard<std::mutex> guard(readersLock_);
      readers_.insert(plat::CurrentThreadId());
      return 0u;
    };
  }
  std::set<uint32_t> Readers() {
    std::lock_guard<std::mutex> guard(readersLock_);
    std::set<uint32_t> r;
    // The swap empties the record in the same step, so each call returns only the readers since
    // the previous one.
    std::swap(r, readers_);
    return r;
  }
  static int Nproc() {
    // Asks for the number of processors open to this process, which can be lower than the number
    // in the machine.
    const auto r = kwtest::Run("nproc");
    EXPECT_EQ(r.exitCode, 0);
    return std::stoi(r.output);
  }

  std::mutex readersLock_;
  std::set<uint32_t> readers_;
};

TEST_F(ChecksumThreadsTest, OneAndFourThreadsWriteWhatHashlibComputes) {
  const int64_t block = ChecksumBlockBytes;
  // The cases are built from the block size alone, so if the two constants ever differ, they would
  // silently miss the chunk boundary.
  ASSERT_EQ(ChecksumChunkBytes, block);  // the sizes below sit on both boundaries
  struct Case {
    const char* name;
    Mode mode;
    int64_t size;
    bool sparse;    // a sparse file with a few bytes here and there, else pattern-filled
    int64_t limit;  // digest limit of the slice rule; 0: 128 MiB
  } cases[] = {
      {"v5-empty", Mode::V5, 0, false, 0},
      {"v5-one-byte", Mode::V5, 1, false, 0},
      {"v5-slice-less-one", Mode::V5, 2047, false, 0},
      {"v5-slice", Mode::V5, 2048, false, 0},
      {"v5-slice-and-one", Mode::V5, 2049, false, 0},
      {"v5-several-slices", Mode::V5, 5 * 2048 + 3, false, 0},
      {"v5-block-less-one", Mode::V5, block - 1, false, 0},
      {"v5-block", Mode::V5, block, false, 0},
      {"v5-block-and-one", Mode::V5, block + 1, false, 0},
      // More chunks than the threads have slots for their digests.
      {"v5-blocks-and-a-slice", Mode::V5, 40 * block + 2048 + 7, false, 0},
      {"v5-sparse-300MiB", Mode::V5, 300 * MiB + 5, true, 0},
      // Slices of 4 MiB: each is read in several blocks.
      {"v5-slices-over-a-block", Mode::V5, 12 * MiB + 5, false, 64},
      {"old-empty", Mode::Old, 0, false, 0},
      {"old-slice-less-one", Mode::Old, 199999, false, 0},
      {"old-slice", Mode::Old, 200000, false, 0},
      {"old-slice-and-one", Mode::Old, 200001, false, 0},
      {"old-five-slices", Mode::Old, 1000000, false, 0},
      {"old-five-slices-and-one", Mode::Old, 1000001, false, 0},
      {"old-many-slices", Mode::Old, 25 * block + 7, false, 0},
      {"whole-empty", Mode::Whole, 0, false, 0},
      {"whole-one-byte", Mode::Whole, 1, false, 0},
      {"whole-block-less-one", Mode::Whole, block - 1, false, 0},
      {"whole-block", Mode::Whole, block, false, 0},
      {"whole-block-and-one", Mode::Whole, block + 1, false, 0},
      {"whole-sparse-300MiB", Mode::Whole, 300 * MiB + 5, true, 0},
  };
  const uint32_t self = plat::CurrentThreadId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checksum_testing::Hooks().MaxDigestBytes = c.limit > 0 ? c.limit : MaxDigestBytes;
    const std::string data = std::string(c.name) + ".bin";
    if (c.sparse)
      MakeSparse(Native(data), c.size, {1, block - 1, block, 100 * MiB + 3, c.size});
    else
      kwtest::WriteFile(Native(data), Pattern(c.size, static_cast<int>(c.size % 1000)));
    // An empty file has no digests: an empty checksum file after the last attempt.
    const std::string expected = c.size == 0 ? std::string() : Oracle(Native(data), c.mode, c.limit);
    const std::string request = std::string("Kestrowan.checksumrequest-") + c.name + "$$$";
    std::map<int, std::vector<std::string>> lines;
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      ClearLines();
      RecordReaders();
      EXPECT_TRUE(Checksums(request, data, c.mode, threads) == expected) << "digests differ from hashlib";
      lines[threads] = StatusLines();
      const std::set<uint32_t> readers = Readers();
      // A thread's work is as many whole slices as fit in a chunk, at least one.
      const int64_t slice = c.mode == Mode::Old ? OldVersionSliceSize : ChooseSliceSize(c.size);
      const int64_t chunk = std::max<int64_t>(1, ChecksumChunkBytes / slice) * slice;
      const bool parallel = threads > 1 && c.mode != Mode::Whole && c.size > chunk;
      if (c.size == 0) {
        EXPECT_TRUE(readers.empty());
      } else if (parallel) {
        // Helpers read; the calling thread only collects.
        EXPECT_EQ(readers.count(self), 0u);
        // Fewer than four is fine, since a quick helper may take the chunks before another has
        // started.
        EXPECT_LE(readers.size(), 4u);
      } else {
        EXPECT_EQ(readers, std::set<uint32_t>{self});
      }
      ExpectNoTemporaryFiles();
    }
    // Progress lines and all: the same story whatever the number of threads.
    EXPECT_EQ(lines[1], lines[4]);
    fs::remove(Native(data));
  }
}

TEST_F(ChecksumThreadsTest, FourThreadsReallyHashAtOnce) {
  MakeSparse(Native("wide.bin"), 16 * MiB + 9, {3, 5 * MiB, 16 * MiB});
  std::mutex m;
  std::condition_variable cv;
  std::set<uint32_t> inside;
  checksum_testing::Hooks().ReadFault = [&](int64_t) {
    std::unique_lock<std::mutex> lock(m);
    inside.insert(plat::CurrentThreadId());
    cv.notify_all();
    // Each thread's first block waits until four threads have come: a serial hasher never
    // gets there (and gives up after the bound).
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside.size() >= 4; });
    return 0u;
  };
  const std::string expected = Oracle(Native("wide.bin"), Mode::V5, 0);
  EXPECT_TRUE(Checksums("Kestrowan.checksumrequest$$$", "wide.bin", Mode::V5, 4) == expected);
  EXPECT_EQ(inside.size(), 4u);
}

TEST_F(ChecksumThreadsTest, ThreadCountFromProcessorsAndPriority) {
  // The count is the number of processors, at most 4 and at least 1, even for a reported 0. Idle
  // priority always gets a single thread, and a priority that could not be read is treated like a
  // normal one.
  struct Case {
    int processors, priority, threads;
  } cases[] = {
      {1, plat::THREAD_PRIORITY_NORMAL, 1},        {2, plat::THREAD_PRIORITY_NORMAL, 2},
      {3, plat::THREAD_PRIORITY_BELOW_NORMAL, 3},  {4, plat::THREAD_PRIORITY_LOWEST, 4},
      {8, plat::THREAD_PRIORITY_NORMAL, 4},        {64, plat::THREAD_PRIORITY_BELOW_NORMAL, 4},
      {8, plat::THREAD_PRIORITY_IDLE, 1},          {1, plat::THREAD_PRIORITY_IDLE, 1},
      {0, plat::THREAD_PRIORITY_NORMAL, 1},        {8, plat::THREAD_PRIORITY_ERROR_RETURN, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseChecksumThreads(c.processors, c.priority), c.threads) << c.processors << "/" << c.priority;
}

// A task thread's priority, as the ThreadPriority option sets it, chooses the number of
// threads, and the helpers hash at that priority too.
struct TTaskRun {
  ChecksumThreadsTest* test = nullptr;
  TServiceLink link;
  bool ok = false;
};

// Entry point of the task thread. The parameter is a TTaskRun on the test's stack, which stays
// valid because the test waits for the thread before leaving the round.
uint32_t RunChecksumTask(void* parameter) {
  auto& run = *static_cast<TTaskRun*>(parameter);
  run.ok = MakeFileChecksums(run.link, u"C:\\req\\task.bin", "task", false, false, true);
  return 0;
}

TEST_F(ChecksumThreadsTest, TheTaskThreadsPriorityChoosesTheThreadsAndIsKept) {
  MakeSparse(Native("task.bin"), 8 * MiB + 1, {7, 3 * MiB, 8 * MiB});
  const std::string expected = Oracle(Native("task.bin"), Mode::V5, 0);
  const int processors = Nproc();
  for (const int priority : {plat::THREAD_PRIORITY_IDLE, plat::THREAD_PRIORITY_LOWEST,
                             plat::THREAD_PRIORITY_BELOW_NORMAL, plat::THREAD_PRIORITY_NORMAL}) {
    SCOPED_TRACE(priority);
    fs::remove(Native("task.bin.KestrowanMD5"));
    std::vector<int> chosen;
    std::mutex m;
    std::vector<int> readPriorities;
    auto& hooks = checksum_testing::Hooks();
    hooks.ThreadsChosen = [&](int threads) { chosen.push_back(threads); };
    hooks.ReadFault = [&](int64_t) {
      std::lock_guard<std::mutex> guard(m);
      readPriorities.push_back(plat::GetPriorityOfThread(plat::CurrentThreadId()));
      return 0u;
    };
    TTaskRun run;
    run.link = service_->ProcessorLink();
    plat::Thread task;
    ASSERT_EQ(task.Create(RunChecksumTask, &run), 0u);
    // The priority is set before Resume lets the thread run, because the number of threads is
    // chosen from it when hashing begins.
    ASSERT_TRUE(task.SetPriority(priority));
    task.Resume();
    ASSERT_TRUE(task.Wait(-1));
    EXPECT_TRUE(run.ok);
    EXPECT_TRUE(kwtest::ReadFile(Native("task.bin.KestrowanMD5")) == expected);
    // Exactly one choice is expected for the file: 1 at idle priority, otherwise the processors up
    // to 4.
    EXPECT_EQ(chosen, std::vector<int>{priority == plat::THREAD_PRIORITY_IDLE ? 1 : std::min(processors, 4)});
    ASSERT_FALSE(readPriorities.empty());
    for (int p : readPriorities) EXPECT_EQ(p, priority);
  }
}

TEST_F(ChecksumThreadsTest, StopEndsTheHashingAtTheNextBlockAndWritesNothing) {
  const std::string stale(16, 'x');
  for (const Mode mode : {Mode::V5, Mode::Old, Mode::Whole}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(OracleMode(mode)) + "/" + std::to_string(threads));
      ClearLines();
      StopRequested = false;
      const std::string data = "stop.bin", checksum = Native(data) + ChecksumName(mode);
      MakeSparse(Native(data), 64 * MiB + 3, {1, 20 * MiB, 64 * MiB});
      // An older checksum file: not up to date, and to be left as it is.
      kwtest::WriteFile(checksum, stale);
      // Dates the old file ten seconds before the data so that it has to be remade. For the
      // whole-file mode this is the only sign, since its 16 bytes are the right length there.
      fs::last_write_time(checksum, fs::last_write_time(Native(data)) - std::chrono::seconds(10));
      std::atomic<int> reads{0}, late{0};
      std::atomic<bool> raised{false};
      checksum_testing::Hooks().Threads = threads;
      checksum_testing::Hooks().ReadFault = [&](int64_t) {
        // A read that began after the thread saw the stop would be one block too many.
        if (raised.load()) ++late;
        if (++reads == 5) {
          // The stop is raised before the flag. In the other order, a thread could see the flag,
          // pass a stop test that was still negative and be counted as late although it did
          // nothing wrong.
          StopRequested = true;
          raised = true;
        }
        return 0u;
      };
      EXPECT_FALSE(ProcessLines("Kestrowan.checksumrequest$$$", Request(data, mode)));
      // Each other thread may have been between its stop test and its read.
      EXPECT_LE(late.load(), (mode == Mode::Whole ? 1 : threads) - 1);
      EXPECT_LT(reads.load(), 64);
      EXPECT_TRUE(kwtest::ReadFile(checksum) == stale) << "the old checksum file was replaced";
      ExpectNoTemporaryFiles();
      EXPECT_EQ(CountPrefix("Finished with"), 0);
      EXPECT_EQ(CountLines("Done with checksums, allok=0"), 1);
      fs::remove(checksum);
    }
  }
  StopRequested = false;
}

TEST_F(ChecksumThreadsTest, AReadErrorFailsTheFileWithTheFirstErrorInFileOrder) {
  constexpr uint32_t kEarly = plat::ERROR_IO_DEVICE, kLate = 23;
  MakeSparse(Native("bad.bin"), 9 * MiB + 5, {2, 4 * MiB, 9 * MiB});
  for (const Mode mode : {Mode::V5, Mode::Old, Mode::Whole}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(OracleMode(mode)) + "/" + std::to_string(threads));
      ClearLines();
      // Blocks from 7 MiB on fail, and one at 3 MiB (or the first old-version block after it).
      checksum_testing::Hooks().ReadFault = [](int64_t offset) -> uint32_t {
        // Later blocks fail as well, and with four threads such an error may well happen first in
        // time. The early code still has to be reported, as one thread reading from the front
        // would do.
        if (offset >= 7 * MiB) return kLate;
        if (offset >= 3 * MiB && offset < 4 * MiB) return kEarly;
        return 0;
      };
      // An empty string means that the empty checksum file is there, which is also why the request
      // counts as answered.
      EXPECT_EQ(Checksums("Kestrowan.checksumrequest$$$", "bad.bin", mode, threads), "");
      // Ten attempts, then the empty checksum file; the reason is the first bad block's.
      EXPECT_EQ(Sleeps(), std::vector<int>(9, 2000));
      EXPECT_EQ(LastSuccess(), "Error " + plat::WinErrorText(kEarly) + ": C:\\req\\bad.bin");
      EXPECT_EQ(CountLines("Done with checksums, allok=1"), 1);
      ExpectNoTemporaryFiles();
    }
  }
}

TEST_F(ChecksumThreadsTest, AFileChangedWhileHashedIsHashedAgain) {
  enum Change { kShrinks, kIsRewritten, kGrows, kIsRewrittenKeepingItsTime };
  struct Case {
    const char* name;
    Change change;
  } cases[] = {{"shrinks", kShrinks},
               {"is-rewritten", kIsRewritten},
               {"grows", kGrows},
               {"is-rewritten-keeping-its-time", kIsRewrittenKeepingItsTime}};
  for (const auto& c : cases) {
    for (const Mode mode : {Mode::V5, Mode::Whole}) {
      for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::string(c.name) + "/" + OracleMode(mode) + "/" + std::to_string(threads));
        ClearLines();
        const std::string native = Native("moving.bin");
        kwtest::WriteFile(native, Pattern(6 * MiB + 3, 40));
        std::atomic<bool> fired{false};
        checksum_testing::Hooks().ReadFault = [&](int64_t offset) {
          // The offset is tested first, so the flag is used up only by a block from 2 MiB on.
          // After that the exchange keeps every other thread and the second attempt from changing
          // the file again.
          if (offset < 2 * MiB || fired.exchange(true)) return 0u;
          if (c.change == kShrinks) {
            fs::resize_file(native, 3 * MiB + 1);
          } else if (c.change == kGrows) {
            std::ofstream(native, std::ios::app | std::ios::binary) << std::string(1000, 'g');
          } else {
            const auto time = fs::last_write_time(native);
            std::fstream f(native, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            f.write("changed", 7);
            // Closed before the time is set, as writing out the buffer afterwards would move the
            // last write again.
            f.close();
            // In place, same size; rsync --inplace -t puts the last write back as it was.
            fs::last_write_time(native, c.change == kIsRewritten ? time + std::chrono::seconds(5) : time);
          }
          return 0u;
        };
        const std::string bytes = Checksums("Kestrowan.checksumrequest$$$", "moving.bin", mode, threads);
        EXPECT_TRUE(fired.load());
        // The first attempt fails; the second one describes the file as it is now.
        EXPECT_EQ(Sleeps(), std::vector<int>(1, 2000));
        // The oracle reads the file after the change. Digests mixed from old and new content
        // cannot match, and the change at byte 100 lies in a part that one thread had already
        // hashed.
        EXPECT_TRUE(bytes == Oracle(native, mode, 0)) << "digests differ from hashlib";
        ExpectNoTemporaryFiles();
      }
    }
  }
}

// A writer renames a new file over the name (write-then-rename, as rsync does) while the old
// one is hashed, or after its last block was read: the old data's digests never take the
// checksum name, and the attempt that follows describes the new file.
TEST_F(ChecksumThreadsTest, AFileRenamedOverWhileHashedIsHashedAgain) {
  enum When { kWhileRead, kBeforeTheChecksumFileIsNamed };
  struct Case {
    const char* name;
    When when;
  } cases[] = {{"while-read", kWhileRead}, {"before-the-checksum-file-is-named", kBeforeTheChecksumFileIsNamed}};
  for (const auto& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(threads));
      ClearLines();
      const std::string native = Native("renamed.bin"), next = Native("renamed.bin.new");
      kwtest::WriteFile(native, Pattern(6 * MiB + 3, 42));
      std::atomic<bool> fired{false};
      auto renameOver = [&] {
        if (fired.exchange(true)) return;
        // Smaller, and dated an hour back: only the name says it is another file.
        kwtest::WriteFile(next, Pattern(5000, 43));
        fs::last_write_time(next, fs::last_write_time(native) - std::chrono::hours(1));
        // A rename replaces the name in one step, so there is no moment without a file, while a
        // handle already open keeps reading the old data.
        EXPECT_EQ(::rename(next.c_str(), native.c_str()), 0);
      };
      if (c.when == kWhileRead) {
        checksum_testing::Hooks().ReadFault = [&](int64_t offset) {
          if (offset >= 2 * MiB) renameOver();
          return 0u;
        };
      } else {
        // At this point the data has been hashed and the temporary file is held, but the checksum
        // name is not yet given. A check made only at the end of reading would miss this change.
        checksum_testing::Hooks().TempFileHeld = [&](std::u16string_view) { renameOver(); };
      }
      const std::string bytes = Checksums("Kestrowan.checksumrequest$$$", "renamed.bin", Mode::V5, threads);
      EXPECT_TRUE(fired.load());
      EXPECT_EQ(Sleeps(), std::vector<int>(1, 2000));
      // The new file has 5000 bytes, so 3 slices and 48 bytes; digests of the old 6 MiB file would
      // be far longer.
      EXPECT_EQ(bytes.size(), 48u);
      EXPECT_TRUE(bytes == Oracle(native, Mode::V5, 0)) << "digests differ from hashlib";
      ExpectNoTemporaryFiles();
      // The next request finds them up to date, and they still describe the file.
      checksum_testing::Hooks().ReadFault = nullptr;
      checksum_testing::Hooks().TempFileHeld = nullptr;
      const auto opened = checksum_testing::DataFilesOpened().load();
      ASSERT_TRUE(ProcessLines("Kestrowan.checksumrequest2$$$", Request("renamed.bin", Mode::V5)));
      EXPECT_EQ(checksum_testing::DataFilesOpened().load(), opened);
      EXPECT_TRUE(kwtest::ReadFile(native + ".KestrowanMD5") == Oracle(native, Mode::V5, 0));
    }
  }
}

TEST_F(ChecksumThreadsTest, AFifoPutInTheFilesPlaceWhileHashedIsNeverRead) {
  const std::string native = Native("swapped.bin"), fifo = Native("swapped.fifo");
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    kwtest::WriteFile(native, Pattern(5 * MiB + 7, 41));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> fired{false};
    checksum_testing::Hooks().ReadFault = [&](int64_t offset) {
      if (offset >= MiB && !fired.exchange(true)) {
        // The rename also frees the FIFO's first name, so that mkfifo succeeds again in the next
        // round.
        EXPECT_EQ(::rename(fifo.c_str(), native.c_str()), 0);
      }
      return 0u;
    };
    // The file that was opened is hashed to its end, as one thread always did; nothing waits
    // for a writer of the FIFO. Its digests are not given to the name the FIFO holds now: each
    // later attempt refuses the FIFO, and the last one says that no checksums could be made.
    EXPECT_EQ(Checksums("Kestrowan.checksumrequest$$$", "swapped.bin", Mode::V5, threads), "");
    EXPECT_TRUE(fired.load());
    struct stat st {};
    // Looks at the name without opening it, which on a FIFO could block.
    ASSERT_EQ(::lstat(native.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The next round writes a plain file under this name, and opening a FIFO left there for
    // writing would wait for a reader.
    fs::remove(native);
  }
}

}  // namespace
}  // namespace kw
