#include "service/MakeListing.h"
#include "service/ServiceJournal.h"
#include "service/RequestFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvUtils.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "platform/threads/WorkerPool.h"
#include "service/RemoteServiceComm.h"
#include "service/RemoteServiceConfig.h"
#include "service/RemoteServiceMain.h"
#include "service/SyncRemoteZIP.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRequestName = "Kestrowan.listrequest$$$1";
constexpr const char* kAnswerName = "Kestrowan.list$$$1";

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < bytes.size()) {
    const size_t e = bytes.find("\r\n", p);
    if (e == std::string::npos) {
      out.push_back(bytes.substr(p));
      break;
    }
    out.push_back(bytes.substr(p, e - p));
    p = e + 2;
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line ? 1 : 0;
  return n;
}

class MakeListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(C("req"));
    fs::create_directories(C("tree"));
    notifier_.SetBroadcast([this](const uint8_t* data, size_t size) {
      tStatusRecord r;
      if (tStatusRecord::Decode(data, size, r)) status_.push_back(r);
    });
    link_.OnStatus = [this](int32_t row, std::u16string_view text) { notifier_.NotifyPipe(row, text); };
    link_.OnLastSuccess = [this](std::u16string_view text) { notifier_.SetLastSuccess(text); };
    link_.StopQuery = [this] { return stopQuery_ && stopQuery_(); };
    SetListingRequestRetryWait(1);
    std::lock_guard<std::mutex> guard(RemoteServiceOptionsLock());
    RemoteServiceOptions.CPUUsage = 20;  // no pauses
  }
  void TearDown() override {
    stopQuery_ = {};
    link_.ThrottleQuery = {};
    plat::SetPoolThreads(0);
  }

  std::string C(const std::string& rel) const { return root_.DriveC() + "/" + rel; }
  // A request in C:\req by its (UTF-8) name.
  static std::u16string RequestPath(const std::string& name) { return u"C:\\req\\" + plat::W(name); }
  void Dir(const std::string& rel) const { fs::create_directories(C("tree/" + rel)); }
  void File(const std::string& rel, const std::string& bytes = "x") const {
    fs::create_directories(fs::path(C("tree/" + rel)).parent_path());
    kwtest::WriteFile(C("tree/" + rel), bytes);
  }

  // Writes the request into C:\req and answers it.
  bool Run(const std::string& request, const std::function<void(ListingJob&)>& adjust = {},
           const std::string& name = kRequestName) {
    kwtest::WriteFile(C("req/" + name), request);
    status_.clear();
    return ProcessListingRequestWith(link_, RequestPath(name), u"C:\\req\\", adjust);
  }
  bool RunTree(const std::string& extraLines = "", const std::function<void(ListingJob&)>& adjust = {}) {
    return Run("BASEPATH:C:\\tree\r\n" + extraLines, adjust);
  }
  std::string Answer(const std::string& suffix = "") const { return C("req/") + kAnswerName + suffix; }
  std::string AnswerText(const std::string& suffix = "") const { return kwtest::ReadFile(Answer(suffix)); }

  // The outside check of the delivered listing against the tree.
  void Check(const std::string& options, const std::string& base = "tree") const {
    const std::string cmd = std::string(kwtest::Python()) + " " +
                            kwtest::Quote(kwtest::TestSourceDir() + "/service/listing_checker.py") + " --base " +
                            kwtest::Quote(C(base)) + " --answer " + kwtest::Quote(Answer()) + " " + options;
    const kwtest::CommandResult r = kwtest::Run(cmd + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind("OK", 0), 0u) << r.output;
  }
  // The checker's exit code and output (for the tests of the checker itself).
  kwtest::CommandResult CheckResult(const std::string& options) const {
    const std::string cmd = std::string(kwtest::Python()) + " " +
                            kwtest::Quote(kwtest::TestSourceDir() + "/service/listing_checker.py") + " --base " +
                            kwtest::Quote(C("tree")) + " --answer " + kwtest::Quote(Answer()) + " " + options;
    return kwtest::Run(cmd + " 2>&1");
  }
  // The checker's option for an exact set of listed folders.
  std::string FoldersOption(const std::vector<std::string>& folders) const {
    std::string text;
    for (const auto& f : folders) text += (f.empty() ? std::string() : f) + "\n";
    if (folders.size() == 1 && folders[0].empty()) text = "\n";
    kwtest::WriteFile(root_.Path() + "/folders.txt", text);
    return "--folders " + kwtest::Quote(root_.Path() + "/folders.txt");
  }
  bool HasStatus(const std::string& text) const {
    for (const auto& r : status_)
      if (r.CurrentActionRow == 4 && r.CurrentAction == text) return true;
    return false;
  }

  kwtest::ScratchRoot root_;
  TStatusNotifier notifier_;
  TServiceLink link_;                  // the processor's service: the notifier and the stop query
  std::function<bool()> stopQuery_;
  std::vector<tStatusRecord> status_;
};

// ---- request reading -----------------------------------------------------------------------

TEST(MakeListingRequestTest, SplitAfterValues) {
  struct Case {
    const char* text;
    int32_t limit;
  } cases[] = {
      {"50", 100000},          {"0", 2000000},        {"abc", 2000000},     {"", 2000000},
      {"-5", 100000},          {"-2000000", 100000},  {"150000", 150000},   {"  150000", 150000},
      {"+200000", 200000},     {"150000x", 2000000},  {"150000 ", 2000000}, {"99999999999", 2000000},
      {"2147483647", 2147483647}, {"2147483648", 2000000}, {"100000", 100000}, {"99999", 100000},
      {"- 5", 2000000},        {"0x20000", 2000000},
  };
  for (const auto& c : cases) EXPECT_EQ(ListingSplitAfter(c.text), c.limit) << c.text;
}

struct RequestCase {
  std::vector<std::string> lines;
  int32_t splitAfter;
  const char16_t* basePath;
  bool zipOK;
  const char16_t* folderMasks;
  bool scanWholeTree;
  bool includeAll;
  bool subfolders;
  const char16_t* left;
  const char16_t* right;
};

TEST(MakeListingRequestTest, KeywordsInTheirOrder) {
  const std::u16string folder = u"C:\\req\\";
  const RequestCase cases[] = {
      // No recognised keyword: the request's own folder, default limit.
      {{"hello", "SPLITAFTER:150000"}, 2000000, u"C:\\req\\", false, u"", false, false, false, u"", u""},
      {{}, 2000000, u"C:\\req\\", false, u"", false, false, false, u"", u""},
      // ZIPOK before SPLITAFTER: that line and everything after it are not recognised.
      {{"ZIPOK", "SPLITAFTER:150000", "FOLDERMASKS:x"}, 2000000, u"C:\\req\\", true, u"", false, false, false, u"",
       u""},
      {{"ZIPOK "}, 2000000, u"C:\\req\\", false, u"", false, false, false, u"", u""},
      {{"zipok"}, 2000000, u"C:\\req\\", false, u"", false, false, false, u"", u""},
      {{"SPLITAFTER:120000", "BASEPATH:C:\\data", "ZIPOK"}, 120000, u"C:\\data", true, u"", false, false, false, u"",
       u""},
      // A line out of sequence stops the recognition.
      {{"BASEPATH:C:\\data", "JUNK", "ZIPOK"}, 2000000, u"C:\\data", false, u"", false, false, false, u"", u""},
      {{"FOLDERMASKS:a*", "ScanWholeTreeForFolderMasks"}, 2000000, u"C:\\req\\", false, u"a*", false, false, false,
       u"", u""},
      {{"FOLDERMASKS:a*", "SCANWHOLETREEFORFOLDERMASKS", "INCLUDEALLSUBFOLDERSOFMATCHINGFOLDERS"}, 2000000,
       u"C:\\req\\", false, u"a*", true, true, false, u"", u""},
      {{"FOLDERMASKS:a*", "INCLUDEALLSUBFOLDERSOFMATCHINGFOLDERS"}, 2000000, u"C:\\req\\", false, u"a*", false, true,
       false, u"", u""},
      // RIGHTPATHHERE missing: the left path is used, the right one is empty.
      {{"SUBFOLDERS:\\A*", "LEFTPATHHERE:C:\\left", "ONLYSELECTED", "FOLDERMASKS:m"}, 2000000, u"C:\\req\\", false,
       u"m", false, false, true, u"C:\\left", u""},
      {{"LEFTPATHHERE:C:\\l", "RIGHTPATHHERE:D:\\r"}, 2000000, u"C:\\req\\", false, u"", false, false, false,
       u"C:\\l", u"D:\\r"},
      // BASEPATH is in the 8-bit code page, the other values are UTF-8.
      {{"BASEPATH:C:\\caf\xE9", "FOLDERMASKS:caf\xC3\xA9*"}, 2000000, u"C:\\caf\u00e9", false, u"caf\u00e9*", false,
       false, false, u"", u""},
      {{"SPLITAFTER:" + std::string(100, '0') + "5"}, 2000000, u"C:\\req\\", false, u"", false, false, false, u"",
       u""},
  };
  for (const auto& c : cases) {
    ListingJob job;
    job.Selection = std::make_unique<tSyncSelection>();
    bool subfolders = false;
    ReadListingRequest(c.lines, false, folder, job, subfolders);
    const std::string what = c.lines.empty() ? "<empty>" : c.lines[0];
    EXPECT_EQ(job.SplitAfter, c.splitAfter) << what;
    EXPECT_EQ(job.BasePath, c.basePath) << what;
    EXPECT_EQ(job.ZipOK, c.zipOK) << what;
    EXPECT_EQ(job.FolderMasks, c.folderMasks) << what;
    EXPECT_EQ(job.Selection->TheFolderMasks, c.folderMasks) << what;
    EXPECT_EQ(job.ScanWholeTree, c.scanWholeTree) << what;
    EXPECT_EQ(job.IncludeAllSubfolders, c.includeAll) << what;
    EXPECT_EQ(subfolders, c.subfolders) << what;
    EXPECT_EQ(job.Selection->UseSubfolderSelection, c.subfolders) << what;
    EXPECT_EQ(job.Selection->TheLeftPath, c.left) << what;
    EXPECT_EQ(job.Selection->TheRightPath, c.right) << what;
  }
}

TEST(MakeListingRequestTest, ListsOnlyWhenTheirLineIsThere) {
  ListingJob job;
  job.Selection = std::make_unique<tSyncSelection>();
  bool subfolders = false;
  ReadListingRequest({"INCLUDE:\"a b\",*.c d", "EXCLUDE:Temp*,", "ADDITEMSUC:X\\Y", "EXCLUDEITEMS:caf\xC3\xA9"}, false,
                     u"C:\\req\\", job, subfolders);
  const tSyncSelection& sel = *job.Selection;
  ASSERT_NE(sel.UseFileMaskList, nullptr);
  ASSERT_EQ(sel.UseFileMaskList->size(), 3u);
  EXPECT_EQ((*sel.UseFileMaskList)[0].Text, u"a b");
  EXPECT_EQ((*sel.UseFileMaskList)[2].Text, u"d");
  EXPECT_NE((*sel.UseFileMaskList)[1].Mask, nullptr);  // compiled
  ASSERT_EQ(sel.UseExcludeFileMaskList->size(), 2u);
  EXPECT_EQ((*sel.UseExcludeFileMaskList)[1].Text, u"");
  EXPECT_EQ(sel.AdditionalItems, nullptr);  // ADDITEMS: missing
  ASSERT_NE(sel.AdditionalItemsUC, nullptr);
  EXPECT_EQ((*sel.AdditionalItemsUC)[0], u"X\\Y");
  ASSERT_NE(sel.ExcludedItems, nullptr);
  EXPECT_EQ((*sel.ExcludedItems)[0], u"caf\u00e9");
}

TEST(MakeListingRequestTest, ByteOrderMarksAndLineEnds) {
  std::vector<std::string> lines;
  EXPECT_FALSE(SplitListingRequest("a\rb\nc\r\nd", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(SplitListingRequest("\xEF\xBB\xBF" "BASEPATH:C:\\caf\xC3\xA9\r\n", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"BASEPATH:C:\\caf\xC3\xA9"}));
  // UTF-16 little and big endian.
  EXPECT_TRUE(SplitListingRequest(std::string("\xFF\xFEZ\0I\0P\0O\0K\0\r\0\n\0\xE9\0", 18), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"ZIPOK", "\xC3\xA9"}));
  EXPECT_TRUE(SplitListingRequest(std::string("\xFE\xFF\0Z\0I", 6), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"ZI"}));

  ListingJob job;
  job.Selection = std::make_unique<tSyncSelection>();
  bool subfolders = false;
  ReadListingRequest({"BASEPATH:C:\\caf\xC3\xA9"}, true, u"C:\\req\\", job, subfolders);
  EXPECT_EQ(job.BasePath, u"C:\\caf\u00e9");
}

// Names as the listing writes them come back as the same name: in the values of a UTF-8 request
// (BASEPATH behind the mark, the lists and masks always) and in a UTF-16 request.
TEST(MakeListingRequestTest, ListedNameBytesComeBack) {
  std::vector<std::string> lines;
  EXPECT_TRUE(SplitListingRequest(std::string("\xFF\xFE" "B\0:\0\xE9\xDC", 8), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"B:\xED\xB3\xA9"}));

  ListingJob job;
  job.Selection = std::make_unique<tSyncSelection>();
  bool subfolders = false;
  ReadListingRequest({"BASEPATH:C:\\dir-\xED\xB3\xA9", "INCLUDE:caf\xED\xB3\xA9*", "FOLDERMASKS:raw-\xED\xB3\xBF"}, true,
                     u"C:\\req\\", job, subfolders);
  EXPECT_EQ(job.BasePath, u"C:\\dir-\xDCE9");
  ASSERT_TRUE(job.Selection->UseFileMaskList);
  ASSERT_EQ(job.Selection->UseFileMaskList->size(), 1u);
  EXPECT_EQ((*job.Selection->UseFileMaskList)[0].Text, u"caf\xDCE9*");
  EXPECT_EQ(job.FolderMasks, u"raw-\xDCFF");
  // Without a mark BASEPATH is 8-bit text of the code page.
  ListingJob plain;
  plain.Selection = std::make_unique<tSyncSelection>();
  ReadListingRequest({"BASEPATH:C:\\dir-\xED\xB3\xA9"}, false, u"C:\\req\\", plain, subfolders);
  EXPECT_EQ(plain.BasePath, u"C:\\dir-\u00ED\u00B3\u00A9");
}

TEST(MakeListingRequestTest, AnswerNames) {
  struct Case {
    const char16_t* request;
    const char16_t* answer;
  } cases[] = {
      {u"Kestrowan.listrequest$$$7", u"Kestrowan.list$$$7"},
      {u"Kestrowan.REQUEST$$$", u"Kestrowan.$$$"},
      {u"Kestrowan.listRequest", u"Kestrowan.list"},
      {u"Kestrowan.requests$$$", u"Kestrowan.requests$$$"},
      {u"Kestrowan.a-request-request", u"Kestrowan.a--"},
      {u"Kestrowan.request request$$$", u"Kestrowan. $$$"},
      {u"Kestrowan.requestXrequest$$$", u"Kestrowan.requestXrequest$$$"},
      {u"Kestrowan.rerequest-quest$$$", u"Kestrowan.re-quest$$$"},
      // Names the 8-bit code page cannot hold; only A to Z fold.
      {u"Kestrowan.listrequest$$$\u4e2d", u"Kestrowan.list$$$\u4e2d"},
      {u"Kestrowan.\u0414request", u"Kestrowan.\u0414"},
      {u"Kestrowan.request\u00e9$$$", u"Kestrowan.request\u00e9$$$"},
      {u"Kestrowan.reque\u017Ft$$$", u"Kestrowan.reque\u017Ft$$$"},
      {u"Kestrowan.request\U0001F4C1", u"Kestrowan.request\U0001F4C1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListingAnswerName(c.request), c.answer) << plat::U8(c.request);
}

TEST(MakeListingRequestTest, PartSuffixes) {
  EXPECT_EQ(ListingPartSuffix(0), u"");
  EXPECT_EQ(ListingPartSuffix(1), u".001");
  EXPECT_EQ(ListingPartSuffix(42), u".042");
  EXPECT_EQ(ListingPartSuffix(999), u".999");
  try {
    ListingPartSuffix(1000);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Too many listing parts");
  }
}

TEST(MakeListingRequestTest, ThrottleLevels) {
  struct Case {
    int32_t level;
    int64_t counter;
    int32_t ms;
  } cases[] = {
      {20, 1, 0},  {25, 7, 0},  {0, 1, 10}, {9, 5, 1},   {5, 2, 5},   {12, 4, 1},
      {12, 3, 0},  {12, 8, 1},  {19, 11, 1}, {19, 10, 0}, {19, 22, 1}, {10, 2, 1}, {10, 1, 0},
      {-5, 1, 10}, {INT32_MIN, 3, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(ListingThrottleMs(c.level, c.counter), c.ms) << c.level << " " << c.counter;
}

TEST(MakeListingRequestTest, LineFormats) {
  plat::FindData d;
  d.attributes = 0x421;
  d.size = 0x140000000ull;
  d.lastWriteTime = 0x01D2345678ABCDEFull;
  d.reparseTag = 0xA000000C;
  std::string line;
  AppendListingAttributes(line, d);
  EXPECT_EQ(line, "A:00000421S:0000000140000000M:01D2345678ABCDEFR:A000000C");
  EXPECT_EQ(line.size(), 56u);

  const std::u16string names[] = {u"plain", u"a\x01\x1F", u"\u00ff\u00e9", u"new\nline\r", u"\xD800x",
                                  u"\U0001F600", u"\uF03Acolon", u"caf\xDCE9\xDC80\xDCFF", u"\xDC7F\xDD00"};
  for (const auto& n : names) {
    std::string escaped;
    AppendListingName(escaped, n);
    EXPECT_EQ(escaped, EscapeControlChars(n)) << plat::U8(n);
  }
  std::string escaped;
  AppendListingName(escaped, u"a\x01\x1F\u00ff");
  EXPECT_EQ(escaped, "a\xFF\x21\xFF\x3F\xC3\xBF");
  // A stand-in for a name byte that is no UTF-8 keeps its 3-byte form; other lone surrogates
  // are U+FFFD.
  escaped.clear();
  AppendListingName(escaped, u"caf\xDCE9\x01\xDC7F");
  EXPECT_EQ(escaped, "caf\xED\xB3\xA9\xFF\x21\xEF\xBF\xBD");
}

// ---- whole requests ------------------------------------------------------------------------

TEST_F(MakeListingTest, NoKeywordsListsTheRequestFolder) {
  kwtest::WriteFile(C("req/a.txt"), "abc");
  fs::create_directories(C("req/sub/deeper"));
  kwtest::WriteFile(C("req/sub/b.txt"), "b");
  kwtest::WriteFile(C("req/sub/deeper/c"), "");
  ASSERT_TRUE(Run("no keyword here\r\n"));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_FALSE(fs::exists(Answer(".001")));
  EXPECT_TRUE(fs::exists(C("req/") + kRequestName));  // the task thread decides about it
  Check(std::string("--check-order --parts 1 --exclude-name '") + kRequestName + "' --exclude-name '" + kAnswerName +
            "' --exclude-name '" + kAnswerName + ".tmp'",
        "req");
  EXPECT_TRUE(HasStatus("Done with listing request, allok=1"));
  const auto lines = Lines(AnswerText());
  EXPECT_EQ(lines.front(), "\"VER\":1.3");
  EXPECT_EQ(lines.back(), ":::END");
  EXPECT_FALSE(Contains(lines, kRequestName));
}

TEST_F(MakeListingTest, EmptyAndMissingBaseFolders) {
  fs::create_directories(C("empty"));
  ASSERT_TRUE(Run("BASEPATH:C:\\empty\r\n"));
  EXPECT_EQ(AnswerText(), "\"VER\":1.3\r\n\"DIR\":\r\n:::END\r\n");
  fs::remove(Answer());
  ASSERT_TRUE(Run("BASEPATH:C:\\not there\r\n"));
  EXPECT_EQ(AnswerText(), "\"VER\":1.3\r\n\"DIR\":\r\n\"ERR\":3\r\n:::END\r\n");
}

TEST_F(MakeListingTest, EntryLinesHoldAttributesSizeAndTime) {
  File("f.bin", "12345");
  File("ro.txt", "r");
  Dir("d");
  File("big");
  fs::resize_file(C("tree/big"), 0x140000000ull);  // 5 GiB, sparse
  const plat::FileTime t = 0x01D0000012345678ull;
  for (const char16_t* p : {u"C:\\tree\\f.bin", u"C:\\tree\\ro.txt", u"C:\\tree\\d", u"C:\\tree\\big"})
    ASSERT_TRUE(plat::SetFileTimes(p, nullptr, &t));
  ASSERT_TRUE(plat::SetFileAttributes(u"C:\\tree\\ro.txt", plat::FILE_ATTRIBUTE_READONLY | plat::FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(RunTree());
  const auto lines = Lines(AnswerText());
  struct Entry {
    const char* name;
    const char* attributes;
  } entries[] = {
      {"f.bin", "A:00000020S:0000000000000005M:01D0000012345678R:00000000"},
      {"ro.txt", "A:00000003S:0000000000000001M:01D0000012345678R:00000000"},
      {"d", "A:00000010S:0000000000000000M:01D0000012345678R:00000000"},
      {"big", "A:00000020S:0000000140000000M:01D0000012345678R:00000000"},
  };
  for (const auto& e : entries) {
    bool found = false;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] == e.name) {
        EXPECT_EQ(lines[i + 1], e.attributes) << e.name;
        found = true;
      }
    }
    EXPECT_TRUE(found) << e.name;
  }
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\d"));
  Check("--check-order --parts 1");
}

TEST_F(MakeListingTest, NamesAreUtf8WithControlBytesEscaped) {
  File("a\x01" "b");
  File("new\nline");
  File("colon:star*");
  File("caf\xC3\xA9");
  Dir("sub\x1F" "dir");
  File("sub\x1F" "dir/inner");
  ASSERT_TRUE(RunTree());
  const auto lines = Lines(AnswerText());
  EXPECT_TRUE(Contains(lines, "a\xFF\x21" "b"));
  EXPECT_TRUE(Contains(lines, "new\xFF\x2Aline"));
  EXPECT_TRUE(Contains(lines, "caf\xC3\xA9"));
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\sub\xFF\x3F" "dir"));
  Check("--parts 1");
}

// The answer's bytes do not hang on how the entries' metadata is fetched: four threads, one
// thread and a throttled listing (one entry at a time, no pool) write the same bytes, over hard
// names, stored attributes, links, a FIFO and a wide folder; the outside check agrees with
// them, search order included.
TEST_F(MakeListingTest, SameBytesWhateverFetchesTheMetadata) {
  File("a\x01" "b");
  File("new\nline");
  File("colon:star*");
  File("caf\xC3\xA9", "caf\xC3\xA9");
  File("bad\xFF" "byte");
  Dir("sub\x1F" "dir");
  File("sub\x1F" "dir/inner");
  File("hidden", "h");
  File("system", "s");
  Dir("stored dir");
  File("stored dir/ro", "ro");
  for (const auto& [name, value] : {std::pair{"hidden", "0x02"}, {"system", "0x24"}, {"stored dir", "0x06"}})
    ASSERT_EQ(kwtest::Run("setfattr -h -n user.kestrowan.attr -v " + std::string(value) + " " +
                          kwtest::Quote(C(std::string("tree/") + name)))
                  .exitCode,
              0);
  ::chmod(C("tree/stored dir/ro").c_str(), 0444);
  fs::create_symlink("hidden", C("tree/filelink"));
  fs::create_directory_symlink("sub\x1F" "dir", C("tree/dirlink"));
  fs::create_symlink("nowhere", C("tree/dangling"));
  ASSERT_EQ(::mkfifo(C("tree/fifo").c_str(), 0644), 0);
  fs::create_symlink("fifo", C("tree/fifolink"));
  for (int i = 0; i < 4000; ++i) File("wide/w" + std::to_string(i), std::string(static_cast<size_t>(i % 5), 'w'));
  struct Way {
    const char* name;
    int threads;
    int32_t cpuUsage;
  } ways[] = {{"four threads", 4, 20}, {"one thread", 1, 20}, {"throttled", 4, 19}};
  std::string first;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    plat::SetPoolThreads(way.threads);
    const int32_t level = way.cpuUsage;
    link_.ThrottleQuery = [level] { return level; };
    fs::remove(Answer());
    ASSERT_TRUE(RunTree());
    const std::string bytes = AnswerText();
    if (first.empty()) {
      first = bytes;
      Check("--check-order --parts 1");
    } else {
      EXPECT_TRUE(bytes == first) << "the answer differs from the first one";
    }
  }
  const auto lines = Lines(first);
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\wide"));
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\dirlink"));
  EXPECT_FALSE(Contains(lines, "."));
  EXPECT_FALSE(Contains(lines, ".."));
  const std::map<std::string, std::string> attributes = {{"hidden", "A:00000002"},     {"system", "A:00000024"},
                                                         {"stored dir", "A:00000016"}, {"ro", "A:00000021"},
                                                         {"fifo", "A:00000020"},       {"fifolink", "A:00000400"}};
  std::map<std::string, std::string> seen;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (attributes.count(lines[i])) seen[lines[i]] = lines[i + 1].substr(0, 10);
  EXPECT_EQ(seen, attributes);
}

// A stop in a wide folder whose entries are fetched ahead ends the listing there: the part
// fails, and nothing handed to the pool outlives it.
TEST_F(MakeListingTest, StopInAWideFolderFetchedAhead) {
  for (int i = 0; i < 3000; ++i) File("w" + std::to_string(i));
  plat::SetPoolThreads(4);
  int calls = 0;
  stopQuery_ = ([&] { return ++calls >= 3; });
  EXPECT_FALSE(RunTree());
  EXPECT_LT(calls, 10);  // the folder's search ended at the stop
  EXPECT_FALSE(fs::exists(Answer()));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_TRUE(fs::exists(C("req/") + kRequestName));
}

TEST_F(MakeListingTest, RequestAndTemporaryNamesLeftOutEverywhere) {
  // The request folder is the listed folder; its names turn up deeper in the tree as well.
  fs::create_directories(C("req/sub"));
  kwtest::WriteFile(C("req/sub/") + kRequestName, "old request");
  kwtest::WriteFile(C("req/sub/") + kAnswerName + ".tmp", "old part");
  kwtest::WriteFile(C("req/sub/") + kAnswerName + ".001", "finished part");
  kwtest::WriteFile(C("req/sub/other"), "o");
  ASSERT_TRUE(Run(""));
  const auto lines = Lines(AnswerText());
  EXPECT_FALSE(Contains(lines, kRequestName));
  EXPECT_FALSE(Contains(lines, std::string(kAnswerName) + ".tmp"));
  EXPECT_TRUE(Contains(lines, std::string(kAnswerName) + ".001"));
  EXPECT_TRUE(Contains(lines, "other"));
  Check(std::string("--exclude-name '") + kRequestName + "' --exclude-name '" + kAnswerName +
            ".tmp' --exclude-name '" + kAnswerName + "'",
        "req");
}

TEST_F(MakeListingTest, LinksToFoldersAreEnteredUnlessTheyLeadBackUp) {
  File("real/x", "x");
  File("sub/deep/y", "y");
  fs::create_directory_symlink(C("tree/real"), C("tree/link"));
  fs::create_directory_symlink(C("tree"), C("tree/loop"));
  fs::create_directory_symlink("..", C("tree/sub/deep/up"));
  fs::create_symlink(C("tree/real/x"), C("tree/filelink"));
  fs::create_symlink(C("tree/nothing"), C("tree/dangling"));
  ASSERT_TRUE(RunTree());
  const auto lines = Lines(AnswerText());
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\link"));
  EXPECT_FALSE(Contains(lines, "\"DIR\":\\loop"));
  EXPECT_FALSE(Contains(lines, "\"DIR\":\\sub\\deep\\up"));
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "link" || lines[i] == "loop") {
      EXPECT_EQ(lines[i + 1].substr(0, 10), "A:00000410");
    }
    if (lines[i] == "filelink" || lines[i] == "dangling") {
      EXPECT_EQ(lines[i + 1].substr(0, 10), "A:00000400");
    }
    if (lines[i] == "link") {
      EXPECT_EQ(lines[i + 1].substr(46), "R:A000000C");
    }
  }
  Check("--parts 1");
}

TEST_F(MakeListingTest, LinkToUnlistableFolderIsLeftOut) {
  // Root lists every folder: the listing runs as nobody, who owns the tree and the request.
  File("locked/x");
  fs::create_directory_symlink(C("tree/locked"), C("tree/junction"));
  kwtest::WriteFile(C("req/") + kRequestName, "BASEPATH:C:\\tree\r\n");
  ASSERT_EQ(kwtest::Run("chown -R 65534:65534 " + kwtest::Quote(C("tree")) + " " + kwtest::Quote(C("req"))).exitCode, 0);
  fs::permissions(C("tree/locked"), fs::perms::none);
  root_.LetOthersIn();
  ASSERT_TRUE(kwtest::AsNobody([this] { return ProcessListingRequestWith(link_, RequestPath(kRequestName), u"C:\\req\\", {}); }));
  const auto lines = Lines(AnswerText());
  fs::permissions(C("tree/locked"), fs::perms::owner_all);
  EXPECT_FALSE(Contains(lines, "junction"));
  EXPECT_TRUE(Contains(lines, "locked"));
}

TEST_F(MakeListingTest, SplitIntoThreeParts) {
  File("f0");
  for (int i = 0; i < 6; ++i) File("d1/a" + std::to_string(i));
  for (int i = 0; i < 6; ++i) File("d2/b" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("d3/c" + std::to_string(i));
  ASSERT_TRUE(RunTree("", [](ListingJob& job) { job.SplitAfter = 5; }));
  EXPECT_TRUE(fs::exists(Answer(".001")));
  EXPECT_TRUE(fs::exists(Answer(".002")));
  EXPECT_FALSE(fs::exists(Answer(".003")));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_EQ(Lines(AnswerText()).back(), ":::PARTEND");
  EXPECT_EQ(Lines(AnswerText(".001")).back(), ":::PARTEND");
  EXPECT_EQ(Lines(AnswerText(".002")).back(), ":::END");
  // The second part repeats the base's folder entries only, then goes on after \d1.
  const auto second = Lines(AnswerText(".001"));
  EXPECT_EQ(second[1], "\"DIR\":");
  EXPECT_FALSE(Contains(second, "f0"));
  EXPECT_TRUE(Contains(second, "d1"));
  EXPECT_FALSE(Contains(second, "\"DIR\":\\d1"));
  EXPECT_TRUE(Contains(second, "\"DIR\":\\d2"));
  Check("--limit 5 --parts 3 --check-order");
}

TEST_F(MakeListingTest, ResumeGoesDownThePathToTheResumeFolder) {
  for (int i = 0; i < 4; ++i) File("a/b/f" + std::to_string(i));
  for (int i = 0; i < 4; ++i) File("a/c/g" + std::to_string(i));
  File("a/c/x/h");
  File("e/k");
  ASSERT_TRUE(RunTree("", [](ListingJob& job) { job.SplitAfter = 3; }));
  const auto second = Lines(AnswerText(".001"));
  // Base and \a again, with their folder entries only; \a\b lies before the resume point.
  EXPECT_EQ(second[1], "\"DIR\":");
  EXPECT_TRUE(Contains(second, "\"DIR\":\\a"));
  EXPECT_FALSE(Contains(second, "\"DIR\":\\a\\b"));
  EXPECT_TRUE(Contains(second, "\"DIR\":\\a\\c"));
  Check("--limit 3 --check-order");
}

TEST_F(MakeListingTest, ABaseFolderBeyondTheLimitIsOnePart) {
  for (int i = 0; i < 250; ++i) File("f" + std::to_string(i));
  ASSERT_TRUE(RunTree("", [](ListingJob& job) { job.SplitAfter = 100; }));
  EXPECT_FALSE(fs::exists(Answer(".001")));
  Check("--parts 1");
}

TEST_F(MakeListingTest, ExactlyTheLimitDoesNotEndAPart) {
  for (int i = 0; i < 4; ++i) File("a/f" + std::to_string(i));
  File("b/g");
  // Base: a and b (2 entries), then \a: 4 more (6), then \b: 1 more (7).
  ASSERT_TRUE(RunTree("", [](ListingJob& job) { job.SplitAfter = 7; }));
  EXPECT_FALSE(fs::exists(Answer(".001")));
  fs::remove(Answer());
  // With 6, \a reaches the limit without passing it; \b passes it.
  ASSERT_TRUE(RunTree("", [](ListingJob& job) { job.SplitAfter = 6; }));
  EXPECT_TRUE(Contains(Lines(AnswerText()), "\"DIR\":\\b"));
  // The last part: the base with its two folder entries again, nothing after \b.
  const auto last = Lines(AnswerText(".001"));
  EXPECT_EQ(last.size(), 7u);
  EXPECT_TRUE(Contains(last, "a"));
  EXPECT_TRUE(Contains(last, "b"));
  EXPECT_EQ(last.back(), ":::END");
  Check("--limit 6 --parts 2");
}

// Each part of a ZIPOK answer is an archive under the part's name whose one entry, named as
// the part, holds exactly the bytes of the plain part.
TEST_F(MakeListingTest, ZipOkPartsAreArchivesOfThePlainParts) {
  for (int i = 0; i < 3; ++i) File("a/f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("b/f" + std::to_string(i));
  const auto split = [](ListingJob& job) { job.SplitAfter = 3; };
  ASSERT_TRUE(RunTree("", split));
  const std::vector<std::string> suffixes = {"", ".001"};
  std::vector<std::string> plain;
  for (const std::string& suffix : suffixes) plain.push_back(AnswerText(suffix));
  ASSERT_FALSE(fs::exists(Answer(".002")));
  for (const std::string& suffix : suffixes) fs::remove(Answer(suffix));

  ASSERT_TRUE(RunTree("ZIPOK\r\n", split));
  for (size_t i = 0; i < suffixes.size(); ++i) {
    SCOPED_TRACE(suffixes[i]);
    const std::string archive = Answer(suffixes[i]);
    EXPECT_EQ(kwtest::Run("unzip -tq " + kwtest::Quote(archive) + " >/dev/null").exitCode, 0);
    const auto r = kwtest::RunPython(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(' '.join(z.namelist()))\n"
        "sys.stdout.write(z.read(z.namelist()[0]).hex())\n",
        {archive});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const size_t nl = r.output.find('\n');
    EXPECT_EQ(r.output.substr(0, nl), std::string(kAnswerName) + suffixes[i]);
    EXPECT_EQ(r.output.substr(nl + 1), kwtest::Hex(std::span<const uint8_t>(
                                           reinterpret_cast<const uint8_t*>(plain[i].data()), plain[i].size())));
  }
  EXPECT_FALSE(fs::exists(Answer(".002")));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_FALSE(fs::exists(Answer(".zip$tmp")));
}

// Something planted at the archive's temporary name after what was there went and before the
// archive is made there (a symbolic link, a hard link to a read-only file, a FIFO, a folder):
// the archive is never written through it, the part is delivered plain, nothing outside
// changes, and the next run of the request is answered packed (a folder there still blocks
// the packing, never the answer).
TEST_F(MakeListingTest, NamePlantedWhileThePartIsPackedIsNeverWrittenThrough) {
  File("a");
  struct Reset {
    ~Reset() { remotezip_testing::Hooks() = {}; }
  } reset;
  const std::string outside = C("outside.txt");
  const std::string planted = Answer(".zip$tmp");
  enum class Kind { Link, HardLink, Fifo, Folder };
  for (const Kind kind : {Kind::Link, Kind::HardLink, Kind::Fifo, Kind::Folder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (const char* suffix : {"", ".tmp", ".zip$tmp"}) fs::remove_all(Answer(suffix));
    fs::remove(outside);
    kwtest::WriteFile(outside, "outside\n");
    ASSERT_EQ(::chmod(outside.c_str(), kind == Kind::HardLink ? 0444 : 0644), 0);
    struct stat was {};
    ASSERT_EQ(::stat(outside.c_str(), &was), 0);
    int calls = 0;
    remotezip_testing::Hooks().ListingArchiveNameCleared = [&](std::u16string_view name) {
      ++calls;
      EXPECT_EQ(plat::U8(name), "C:\\req\\" + std::string(kAnswerName) + ".zip$tmp");
      ASSERT_FALSE(fs::exists(fs::symlink_status(planted)));
      switch (kind) {
        case Kind::Link: fs::create_symlink(outside, planted); break;
        case Kind::HardLink: ASSERT_EQ(::link(outside.c_str(), planted.c_str()), 0); break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0); break;
        case Kind::Folder:
          fs::create_directory(planted);
          kwtest::WriteFile(planted + "/inside.txt", "inside");
          break;
      }
    };
    ASSERT_TRUE(RunTree("ZIPOK\r\n"));
    EXPECT_EQ(calls, 1);
    remotezip_testing::Hooks() = {};
    // Delivered plain, and whole.
    EXPECT_EQ(AnswerText().rfind("\"VER\":1.3\r\n", 0), 0u);
    Check("--parts 1");
    EXPECT_FALSE(fs::exists(Answer(".tmp")));
    EXPECT_TRUE(HasStatus("Done with listing request, allok=1"));
    // Nothing outside changed; what was planted stays as it was planted.
    struct stat now {};
    ASSERT_EQ(::stat(outside.c_str(), &now), 0);
    EXPECT_EQ(kwtest::ReadFile(outside), "outside\n");
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(now.st_size, was.st_size);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    struct stat at {};
    ASSERT_EQ(::lstat(planted.c_str(), &at), 0);
    switch (kind) {
      case Kind::Link:
        EXPECT_TRUE(S_ISLNK(at.st_mode));
        EXPECT_EQ(fs::read_symlink(planted), outside);
        break;
      case Kind::HardLink: EXPECT_EQ(at.st_ino, was.st_ino); break;
      case Kind::Fifo: EXPECT_TRUE(S_ISFIFO(at.st_mode)); break;
      case Kind::Folder: EXPECT_EQ(kwtest::ReadFile(planted + "/inside.txt"), "inside"); break;
    }

    // The next run: the planted name goes as itself first and the part is packed.
    ASSERT_TRUE(RunTree("ZIPOK\r\n"));
    if (kind == Kind::Folder) {
      EXPECT_EQ(AnswerText().rfind("\"VER\":1.3\r\n", 0), 0u);
      EXPECT_EQ(kwtest::ReadFile(planted + "/inside.txt"), "inside");
    } else {
      EXPECT_EQ(kwtest::Run("unzip -tq " + kwtest::Quote(Answer()) + " >/dev/null").exitCode, 0);
      EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    }
    EXPECT_EQ(kwtest::ReadFile(outside), "outside\n");
  }
}

// A private temp folder that someone else made before the service did is never used: a ZIPOK
// part, whose archive is committed through it, is delivered plain, and nothing is put there.
TEST_F(MakeListingTest, PlantedTempFolderLeavesThePartPlain) {
  File("a");
  const std::string temp = ::getuid() == 0 ? kw::plat::StateFolder() + "/tmp"
                                           : root_.Path() + "/tmp/kestrowan-" + std::to_string(::getuid());
  fs::remove_all(temp);
  fs::create_directories(temp);
  ASSERT_EQ(::chmod(temp.c_str(), 0700), 0);
  ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(RunTree("ZIPOK\r\n"));
  EXPECT_EQ(AnswerText().rfind("\"VER\":1.3\r\n", 0), 0u);
  Check("--parts 1");
  EXPECT_TRUE(fs::is_empty(temp));
  for (const char* suffix : {".tmp", ".zip$tmp"}) EXPECT_FALSE(fs::exists(fs::symlink_status(Answer(suffix)))) << suffix;
}

// A request is answered from its start: what an earlier run of it left under the answer's
// names (a crash, a stop) is removed first - links themselves, never what they lead to. Only
// those names go: names that merely look like parts, another request's parts and the answer's
// name in another case stay. The same in a folder of too many names to be read for them.
TEST_F(MakeListingTest, PartsOfAnEarlierRunAreReplaced) {
  for (int i = 0; i < 3; ++i) File("a/f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("b/f" + std::to_string(i));
  kwtest::WriteFile(C("victim"), "keep me");
  const std::string answer = kAnswerName;
  // The new run writes "" and ".001" again; the rest must be gone.
  const char* const stale[] = {"", ".001", ".002", ".005", ".010", ".100", ".tmp", ".999"};
  const std::string kept[] = {answer + ".000",          answer + ".1000",         answer + ".01",
                              answer + ".abc",          answer + ".00a",          "Kestrowan.list$$$2.001",
                              "Kestrowan.list$$$10.001", "kestrowan.list$$$1.001", "Kestrowan.LIST$$$1.999"};
  struct Case {
    const char* folder;
    int others;  // more names in the request's folder
  } cases[] = {{"read once", 0}, {"too many names to read", 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    for (int i = 0; i < c.others; ++i)
      ASSERT_EQ(::mknod(C("req/other" + std::to_string(i)).c_str(), S_IFREG | 0600, 0), 0) << errno;
    for (const char* suffix : stale) kwtest::WriteFile(Answer(suffix), "old");
    for (const std::string& name : kept) kwtest::WriteFile(C("req/") + name, "not ours");
    fs::remove(Answer(".003"));
    fs::create_symlink(C("victim"), Answer(".003"));
    ASSERT_TRUE(RunTree("", [](ListingJob& job) { job.SplitAfter = 3; }));
    Check("--limit 3 --parts 2 --check-order");
    for (const char* suffix : {".002", ".003", ".005", ".010", ".100", ".tmp", ".999"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(Answer(suffix)))) << suffix;
    for (const std::string& name : kept) EXPECT_EQ(kwtest::ReadFile(C("req/") + name), "not ours") << name;
    EXPECT_EQ(kwtest::ReadFile(C("victim")), "keep me");
  }
}

// An answer name that still reads as a request may be another request: nothing is cleared
// for it, and the part is not delivered over that request.
TEST_F(MakeListingTest, AnswerNamedLikeARequestClearsNothing) {
  File("a");
  const std::string name = "Kestrowan.request-requestX$$$1";
  const std::string answer = plat::U8(ListingAnswerName(plat::W(name)));
  ASSERT_EQ(answer, "Kestrowan.-requestX$$$1");
  kwtest::WriteFile(C("req/") + answer, "another request");
  EXPECT_FALSE(Run("BASEPATH:C:\\tree\r\n", {}, name));
  EXPECT_EQ(kwtest::ReadFile(C("req/") + answer), "another request");
}

// A final name that cannot be cleared (a folder holds it): that part is not delivered, its
// temporary file stays, no later part is written, and the request stays.
TEST_F(MakeListingTest, FinalNameHeldByAFolderIsNotReplaced) {
  for (int i = 0; i < 3; ++i) File("a/f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("b/f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("c/f" + std::to_string(i));
  struct Case {
    const char* blocked;
    int delivered;  // parts delivered before it
  } cases[] = {{"", 0}, {".001", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    for (const char* suffix : {"", ".001", ".002", ".tmp"}) fs::remove_all(Answer(suffix));
    fs::create_directories(Answer(c.blocked) + "/inside");
    EXPECT_FALSE(RunTree("", [](ListingJob& job) { job.SplitAfter = 3; }));
    EXPECT_TRUE(fs::exists(Answer(c.blocked) + "/inside"));
    if (c.delivered) {
      EXPECT_EQ(Lines(AnswerText()).back(), ":::PARTEND");
    }
    EXPECT_EQ(Lines(AnswerText(".tmp")).back(), ":::PARTEND");  // the part stays under its temporary name
    EXPECT_FALSE(fs::exists(Answer(".002")));
    EXPECT_TRUE(fs::exists(C("req/") + kRequestName));
    EXPECT_TRUE(HasStatus("Done with listing request, allok=0"));
  }
}

// The state a kill -9 leaves at several moments of a split listing, made from a real run; the
// next run of the request gives the whole answer and no ".tmp".
TEST_F(MakeListingTest, RunCutShortByAKillIsAnsweredFromItsStart) {
  for (int i = 0; i < 3; ++i) File("a/f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("b/f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("c/f" + std::to_string(i));
  auto limit = [](ListingJob& job) { job.SplitAfter = 3; };
  ASSERT_TRUE(RunTree("", limit));
  const std::string part0 = AnswerText(), part1 = AnswerText(".001"), part2 = AnswerText(".002");
  struct Case {
    const char* moment;
    std::vector<std::pair<std::string, std::string>> files;  // suffix, content
  } cases[] = {
      {"part 0 in its .tmp", {{".tmp", part0.substr(0, part0.size() / 2)}}},
      {"part 0 delivered", {{"", part0}}},
      {"part 1 in its .tmp", {{"", part0}, {".tmp", part1.substr(0, 20)}}},
      {"all but the last part delivered", {{"", part0}, {".001", part1}}},
      {"every part delivered", {{"", part0}, {".001", part1}, {".002", part2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    for (const char* suffix : {"", ".001", ".002", ".tmp"}) fs::remove(Answer(suffix));
    for (const auto& [suffix, content] : c.files) kwtest::WriteFile(Answer(suffix), content);
    ASSERT_TRUE(RunTree("", limit));
    Check("--limit 3 --parts 3 --check-order");
    EXPECT_FALSE(fs::exists(Answer(".tmp")));
  }
}

// A stop keeps the request: the part in hand is not delivered, the request stays for the next
// start, and that start answers it whole.
TEST_F(MakeListingTest, StopKeepsTheRequestAndTheNextRunAnswersIt) {
  File("f0");
  File("f1");
  for (int i = 0; i < 3; ++i) File("a/x" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("b/y" + std::to_string(i));
  struct Case {
    const char* when;
    int calls;  // stop queries that go through before the stop (one per entry and folder end)
    int32_t splitAfter;
    bool firstPartDelivered;
  } cases[] = {
      {"during the base folder's entries", 2, 0, false},
      {"during the subfolders", 7, 0, false},
      {"during the second part's subfolders", 15, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    for (const char* suffix : {"", ".001", ".tmp"}) fs::remove(Answer(suffix));
    int calls = 0;
    stopQuery_ = ([&] { return ++calls > c.calls; });
    const int32_t splitAfter = c.splitAfter;
    auto limit = [splitAfter](ListingJob& job) {
      if (splitAfter) job.SplitAfter = splitAfter;
    };
    EXPECT_FALSE(RunTree("", limit));
    EXPECT_TRUE(fs::exists(C("req/") + kRequestName)) << "a request cut short by a stop is kept for the next start";
    EXPECT_EQ(fs::exists(Answer()), c.firstPartDelivered);
    EXPECT_FALSE(fs::exists(Answer(".001")));
    EXPECT_FALSE(fs::exists(Answer(".tmp")));
    EXPECT_TRUE(HasStatus("Done with listing request, allok=0"));
    stopQuery_ = {};
    ASSERT_TRUE(RunTree("", limit));
    Check(c.splitAfter ? "--limit 4 --parts 2" : "--parts 1");
  }
}

// A part that meets a full disk says so with the error and the file, as an error line, not
// only allok=0; nothing is left under the answer's names.
TEST_F(MakeListingTest, AFullDiskIsNamedWithTheFileItHit) {
  for (int i = 0; i < 400; ++i) File("a-rather-long-file-name-that-fills-the-listing-" + std::to_string(i));
  kwsvc::SmallTmpfs disk(C("req"), "256k");
  ASSERT_TRUE(disk.Mounted());
  kwtest::WriteFile(C("req/") + kRequestName, "BASEPATH:C:\\tree\r\n");
  ASSERT_TRUE(disk.Fill(8192));
  status_.clear();
  EXPECT_FALSE(ProcessListingRequestWith(link_, RequestPath(kRequestName), u"C:\\req\\", {}));
  const std::string line = "C:\\req\\" + std::string(kAnswerName) + ".tmp: error writing: Not enough disk space.";
  EXPECT_TRUE(HasStatus(line));
  EXPECT_EQ(StatusLinePriority(plat::W(line)), plat::LogPriority::Error);
  EXPECT_TRUE(HasStatus("Done with listing request, allok=0"));
  EXPECT_FALSE(fs::exists(Answer()));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
}

TEST_F(MakeListingTest, StopDuringTheBaseEntriesFailsThePart) {
  for (int i = 0; i < 5; ++i) File("f" + std::to_string(i));
  int calls = 0;
  stopQuery_ = ([&] { return ++calls >= 3; });
  EXPECT_FALSE(RunTree());
  EXPECT_FALSE(fs::exists(Answer()));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_TRUE(fs::exists(C("req/") + kRequestName));  // kept for the next start
  EXPECT_TRUE(HasStatus("Done with listing request, allok=0"));
}

TEST_F(MakeListingTest, ServiceStopFlagEndsTheListing) {
  File("f0");
  File("a/f1");
  // Through the service object's own link: its stop query is the service's flag.
  TKestrowan_RemoteService service;
  kwtest::WriteFile(C("req/") + kRequestName, "BASEPATH:C:\\tree\r\n");
  StopRequested.store(true);
  const bool ok = ProcessListingRequest(service.ProcessorLink(), RequestPath(kRequestName), u"C:\\req\\");
  StopRequested.store(false);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fs::exists(Answer()));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_TRUE(fs::exists(C("req/") + kRequestName));
}

TEST_F(MakeListingTest, WriteFailureFailsThePartAndDeletesIt) {
  // About 300 KiB of lines: more than the output buffer holds.
  for (int i = 0; i < 2000; ++i) File("a/" + std::string(100, 'n') + std::to_string(i));
  kwtest::WriteFile(C("req/") + kRequestName, "BASEPATH:C:\\tree\r\n");
  // Files may not grow beyond 4 KiB for a while: the part's writes fail.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = ProcessListingRequest(link_, RequestPath(kRequestName), u"C:\\req\\");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fs::exists(Answer()));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_FALSE(fs::exists(C("req/") + kRequestName));
  EXPECT_TRUE(HasStatus("Done with listing request, allok=0"));
}

TEST_F(MakeListingTest, PartIsClosedAndReopenedOnAFreshThread) {
  // A fresh thread has never re-opened its part: the first folder end does.
  for (int i = 0; i < 20; ++i) File("a/f" + std::to_string(i));
  File("b/g");
  kwtest::WriteFile(C("req/") + kRequestName, "BASEPATH:C:\\tree\r\n");
  bool ok = false;
  std::thread worker([&] { ok = ProcessListingRequest(link_, RequestPath(kRequestName), u"C:\\req\\"); });
  worker.join();
  EXPECT_TRUE(ok);
  Check("--parts 1 --check-order");
}

// The part is re-opened on a fresh thread's first folder end: a FIFO or a hard link to another
// file put under the part's name before that is never opened or written.
TEST_F(MakeListingTest, PartSwappedMidListingIsNotOpenedAgain) {
  for (int i = 0; i < 20; ++i) File("a/f" + std::to_string(i));
  File("b/g");
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "hard link");
    kwtest::WriteFile(C("outside"), "keep");
    kwtest::WriteFile(C("req/") + kRequestName, "BASEPATH:C:\\tree\r\n");
    bool swapped = false;
    stopQuery_ = ([&] {
      if (!swapped && fs::exists(Answer(".tmp"))) {
        swapped = true;
        fs::rename(Answer(".tmp"), C("req/moved"));
        if (fifo) {
          ::mkfifo(Answer(".tmp").c_str(), 0600);
        } else {
          fs::create_hard_link(C("outside"), Answer(".tmp"));
        }
      }
      return false;
    });
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker([&] { done.set_value(ProcessListingRequest(link_, RequestPath(kRequestName), u"C:\\req\\")); });
    const bool finished = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!finished) {
      // Let a writer blocked in the FIFO's open go on, so the test can end.
      const int reader = ::open(Answer(".tmp").c_str(), O_RDONLY | O_NONBLOCK);
      worker.join();
      if (reader >= 0) ::close(reader);
    } else {
      worker.join();
    }
    stopQuery_ = {};
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(finished) << "the task blocked on the part's name";
    EXPECT_EQ(kwtest::ReadFile(C("outside")), "keep");
    for (const auto& entry : fs::directory_iterator(C("req"))) fs::remove(entry.path());
    fs::remove(C("outside"));
  }
}

TEST_F(MakeListingTest, UnreadableRequestGivesNothing) {
  EXPECT_FALSE(ProcessListingRequest(link_, u"C:\\req\\Kestrowan.listrequest$$$9", u"C:\\req\\"));
  EXPECT_TRUE(status_.empty());
  EXPECT_TRUE(fs::is_empty(C("req")));
}

// Requests that are no plain files, or far too long, never block the task or fill its memory:
// FIFOs and device links give nothing (the task's age rule deletes them), a long request is
// refused and deleted at once, a request with too many list items fails in stage A.
TEST_F(MakeListingTest, HostileRequestsNeitherBlockNorGrow) {
  ASSERT_EQ(::mkfifo(C("req/Kestrowan.listrequest$$$FIFO").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", C("req/Kestrowan.listrequest$$$ZERO"));
  fs::create_symlink("/dev/urandom", C("req/Kestrowan.listrequest$$$RANDOM"));
  for (const char* name : {"Kestrowan.listrequest$$$FIFO", "Kestrowan.listrequest$$$ZERO",
                           "Kestrowan.listrequest$$$RANDOM"}) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    status_.clear();
    EXPECT_FALSE(ProcessListingRequest(link_, RequestPath(name), u"C:\\req\\"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // never blocked
    EXPECT_TRUE(status_.empty());
  }
  EXPECT_FALSE(Run(std::string(MaxRequestFileBytes + 1, 'x'), {}, "Kestrowan.listrequest$$$LONG"));
  EXPECT_FALSE(fs::exists(C("req/Kestrowan.listrequest$$$LONG")));
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back().CurrentAction.rfind("Listing request refused, it is too long", 0), 0u);

  std::string many = "INCLUDE:";
  for (size_t i = 0; i <= MaxListingRequestItems; ++i) many += "a,";
  for (const std::string& lines : {many + "\r\n", "SUBFOLDERS:" + many.substr(8) + "\r\n"}) {
    EXPECT_FALSE(Run(lines, {}, "Kestrowan.listrequest$$$MANY"));
    ASSERT_FALSE(status_.empty());
    EXPECT_EQ(status_.back().CurrentAction, "Listing exception: A: Too many items in listing request");
  }
  EXPECT_FALSE(fs::exists(Answer()));
}

TEST_F(MakeListingTest, RequestWhoseAnswerHasItsOwnNameIsRefused) {
  EXPECT_FALSE(Run("BASEPATH:C:\\tree\r\n", {}, "Kestrowan.requestX$$$1"));
  EXPECT_TRUE(fs::is_empty(C("req")));
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back().CurrentAction.rfind("Listing request refused", 0), 0u);
}

// A request whose name the 8-bit code page cannot hold is read, answered under its answer's
// name, and left out of the listing of its own folder like any other request.
TEST_F(MakeListingTest, RequestNamedOutsideTheCodePage) {
  const std::string name = "Kestrowan.listrequest$$$\xE4\xB8\xAD";  // 中
  kwtest::WriteFile(C("req/data-\xF0\x9F\x93\x81"), "x");       // 📁
  kwtest::WriteFile(C("req/") + name, "");
  EXPECT_TRUE(ProcessListingRequest(link_, RequestPath(name), u"C:\\req\\"));
  const std::string answer = C("req/Kestrowan.list$$$\xE4\xB8\xAD");
  ASSERT_TRUE(fs::exists(answer));
  const auto lines = Lines(kwtest::ReadFile(answer));
  ASSERT_EQ(lines.size(), 5u) << kwtest::ReadFile(answer);
  EXPECT_EQ(lines[0], "\"VER\":1.3");
  EXPECT_EQ(lines[1], "\"DIR\":");
  EXPECT_EQ(lines[2], "data-\xF0\x9F\x93\x81");
  EXPECT_EQ(lines[4], ":::END");
}

TEST_F(MakeListingTest, InvalidMaskFailsInStageA) {
  EXPECT_FALSE(RunTree("EXCLUDE:\"[]\"\r\n"));
  const tStatusRecord r = notifier_.Snapshot();
  EXPECT_EQ(r.LastSuccess.rfind("Listing exception A: ", 0), 0u) << r.LastSuccess;
  EXPECT_EQ(r.CurrentAction.rfind("Listing exception: A: ", 0), 0u) << r.CurrentAction;
  EXPECT_FALSE(fs::exists(Answer()));
  EXPECT_TRUE(fs::exists(C("req/") + kRequestName));
}

TEST_F(MakeListingTest, TemporaryFileThatCannotBeMadeFailsInStageB) {
  fs::create_directories(Answer(".tmp"));  // a folder in its place
  EXPECT_FALSE(RunTree());
  const tStatusRecord r = notifier_.Snapshot();
  EXPECT_EQ(r.LastSuccess, "Listing exception B: IO error A 80");
  EXPECT_EQ(r.CurrentAction, "Listing exception: B: IO error A 80");
  EXPECT_FALSE(fs::exists(Answer()));
}

TEST_F(MakeListingTest, TemporaryLinkIsNotFollowed) {
  File("a");
  kwtest::WriteFile(C("victim"), "keep me");
  fs::create_symlink(C("victim"), Answer(".tmp"));
  ASSERT_TRUE(RunTree());
  EXPECT_EQ(kwtest::ReadFile(C("victim")), "keep me");
  Check("--parts 1");
}

TEST_F(MakeListingTest, AtMostOneThousandParts) {
  // One folder per part: 32 groups of 32 folders with one file each.
  for (int g = 0; g < 32; ++g)
    for (int s = 0; s < 32; ++s) File("g" + std::to_string(100 + g) + "/s" + std::to_string(100 + s) + "/f");
  EXPECT_FALSE(RunTree("", [](ListingJob& job) { job.SplitAfter = 0; }));
  EXPECT_TRUE(fs::exists(Answer(".999")));
  EXPECT_FALSE(fs::exists(Answer(".1000")));
  EXPECT_FALSE(fs::exists(Answer(".tmp")));
  EXPECT_EQ(Lines(AnswerText(".999")).back(), ":::PARTEND");
  EXPECT_EQ(notifier_.Snapshot().LastSuccess, "Listing exception B: Too many listing parts");
}

TEST_F(MakeListingTest, DeepTreeIsListed) {
  std::string rel;
  for (int i = 0; i < 150; ++i) rel += "d" + std::to_string(i % 10) + "/";
  File(rel + "leaf", "leaf");
  ASSERT_TRUE(RunTree());
  Check("--parts 1");
}

TEST_F(MakeListingTest, TheCheckerNoticesWrongListings) {
  File("a/b", "12345");
  File("c/d", "1");
  ASSERT_TRUE(RunTree("", [](ListingJob& job) { job.SplitAfter = 2; }));
  ASSERT_EQ(CheckResult("--limit 2").exitCode, 0);
  const std::string good = AnswerText();
  auto tampered = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    text.replace(p, from.size(), to);
    kwtest::WriteFile(Answer(), text);
    const kwtest::CommandResult r = CheckResult("--limit 2");
    kwtest::WriteFile(Answer(), good);
    return r.exitCode != 0 && r.output.find("FAULT") != std::string::npos;
  };
  EXPECT_TRUE(tampered("S:0000000000000005", "S:0000000000000006"));  // size
  EXPECT_TRUE(tampered("\r\nb\r\n", "\r\nB\r\n"));                   // name
  EXPECT_TRUE(tampered(":::PARTEND", ":::END"));                        // closing line
  EXPECT_TRUE(tampered("\"DIR\":\\a", "\"DIR\":\\x"));                  // folder
  EXPECT_TRUE(tampered("M:", "M:1"));                                    // attribute line format
}

// ---- selection at work -----------------------------------------------------------------------

struct SelectionCase {
  const char* request;
  std::vector<std::string> folders;  // the folders whose sections are written
};

TEST_F(MakeListingTest, SelectionDecidesWhichFoldersAreEntered) {
  Dir("Data/Temp/Keep");
  Dir("Data/Temp/Other");
  Dir("Data/Work");
  Dir("tempfiles/x");
  Dir("Other");
  File("Data/Temp/Keep/k");
  File("tempfiles/x/t");
  const std::vector<std::string> all = {"",          "\\Data",      "\\Data\\Temp", "\\Data\\Temp\\Keep",
                                        "\\Data\\Temp\\Other", "\\Data\\Work", "\\tempfiles", "\\tempfiles\\x",
                                        "\\Other"};
  const SelectionCase cases[] = {
      {"", all},
      {"INCLUDE:*.none\r\n", all},  // include masks play no part for folders
      {"EXCLUDE:Temp*\r\n", {"", "\\Data", "\\Data\\Work", "\\Other"}},
      {"EXCLUDE:Temp\r\n", {"", "\\Data", "\\Data\\Work", "\\tempfiles", "\\tempfiles\\x", "\\Other"}},
      {"EXCLUDE:Temp\r\nADDITEMSUC:DATA\\TEMP\r\n", all},
      {"ADDITEMS:Data\\Temp\\Keep\r\nEXCLUDEITEMS:Data\\Temp\r\n",
       {"", "\\Data", "\\Data\\Work", "\\tempfiles", "\\tempfiles\\x", "\\Other"}},
      {"SUBFOLDERS:\\DATA\\TEMP*\r\n", {"", "\\Data", "\\Data\\Temp", "\\Data\\Temp\\Keep", "\\Data\\Temp\\Other"}},
      {"SUBFOLDERS:\\DATA\\TEMP\r\n", {"", "\\Data", "\\Data\\Temp"}},
      {"SUBFOLDERS:DATA\\TEMP*\r\n", {""}},
      {"EXCLUDE:Work\r\nFOLDERMASKS:Data\r\n", {"", "\\Data", "\\Data\\Temp", "\\Data\\Work"}},
      {"FOLDERMASKS:(none)\r\n", {""}},
      {"FOLDERMASKS:(all)\r\n", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    fs::remove(Answer());
    ASSERT_TRUE(RunTree(c.request));
    Check("--parts 1 " + FoldersOption(c.folders));
  }
}

// Include and exclude masks choose the folders entered, not files (as the README says): a.txt is
// listed under INCLUDE:*.doc, x.tmp under EXCLUDE:*.tmp; Temp is listed but not entered.
TEST_F(MakeListingTest, IncludeAndExcludeMasksChooseFoldersNotFiles) {
  File("a.txt");
  File("b.doc");
  File("x.tmp");
  File("Temp/c.doc");
  File("Work/d.txt");
  ASSERT_TRUE(RunTree("INCLUDE:*.doc\r\nEXCLUDE:Temp*,*.tmp\r\n"));
  Check("--parts 1 " + FoldersOption({"", "\\Work"}));
  const std::string answer = AnswerText();
  std::set<std::string> lines;
  std::istringstream in(answer);
  for (std::string line; std::getline(in, line);) lines.insert(line.substr(0, line.find('\r')));
  for (const char* listed : {"a.txt", "b.doc", "x.tmp", "Temp", "d.txt", "\"DIR\":\\Work"})
    EXPECT_EQ(lines.count(listed), 1u) << listed << "\n" << answer;
  EXPECT_EQ(lines.count("\"DIR\":\\Temp"), 0u) << answer;
  EXPECT_EQ(answer.find("c.doc"), std::string::npos) << answer;
}

TEST_F(MakeListingTest, FolderMasksScanWholeTreeAndIncludeAll) {
  Dir("a/x");
  Dir("match1/sub/subsub");
  Dir("other/match2/inner");
  File("match1/sub/subsub/f");
  const std::vector<std::string> all = {"",         "\\a",           "\\a\\x",           "\\match1",
                                        "\\match1\\sub", "\\match1\\sub\\subsub", "\\other", "\\other\\match2",
                                        "\\other\\match2\\inner"};
  const SelectionCase cases[] = {
      {"FOLDERMASKS:match*\r\n", {"", "\\match1", "\\match1\\sub"}},
      {"FOLDERMASKS:match*\r\nSCANWHOLETREEFORFOLDERMASKS\r\n", all},
      {"FOLDERMASKS:match*\r\nINCLUDEALLSUBFOLDERSOFMATCHINGFOLDERS\r\n",
       {"", "\\match1", "\\match1\\sub", "\\match1\\sub\\subsub"}},
      // A path mask with "\*" does not match the folder itself, so nothing below it is reached.
      {"FOLDERMASKS:\\other\\*\r\n", {""}},
      {"FOLDERMASKS:\\other\r\n", {"", "\\other", "\\other\\match2", "\\other\\match2\\inner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    fs::remove(Answer());
    ASSERT_TRUE(RunTree(c.request));
    Check("--parts 1 " + FoldersOption(c.folders));
  }
}

// ---- the folder writer on its own ------------------------------------------------------------

class FolderWriterTest : public MakeListingTest {
 protected:
  std::vector<std::string> Walk(const std::u16string& resumeFrom) {
    ListingJob job;
    job.Link = link_;
    job.Selection = std::make_unique<tSyncSelection>();
    job.Selection->DoPrepareFolderAndFileSelection(u"", u"", u"", u"", false, true, false, false);
    job.BasePath = u"C:\\tree";
    job.ResumeFrom = resumeFrom;
    TListingOutput out;
    EXPECT_EQ(out.Create(u"C:\\req\\walk.txt"), 0u);
    job.Output = &out;
    EXPECT_TRUE(WriteFolderListing(job, u"", false, false));
    EXPECT_TRUE(out.Close());
    const std::string text = kwtest::ReadFile(C("req/walk.txt"));
    fs::remove(C("req/walk.txt"));
    return Lines(text);
  }
};

TEST_F(FolderWriterTest, ResumeFolderThatVanishedGoesOnWithWhatFollows) {
  File("a/f");
  File("b/c/f");
  File("b/e/f");
  File("d/f");
  // \b\d is gone: \b\e and \d follow it.
  auto lines = Walk(u"\\b\\d\\");
  EXPECT_FALSE(Contains(lines, "\"DIR\":\\a"));
  EXPECT_FALSE(Contains(lines, "\"DIR\":\\b\\c"));
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\b\\e"));
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\d"));
  EXPECT_EQ(Count(lines, "f"), 2);  // the files of \b\e and \d
  // \bb is gone (it sorted between \b and \d).
  lines = Walk(u"\\bb\\x\\");
  EXPECT_FALSE(Contains(lines, "\"DIR\":\\b"));
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\d"));
  EXPECT_EQ(Count(lines, "f"), 1);
  // An unchanged tree resumes right after the resume folder.
  lines = Walk(u"\\b\\c\\");
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\b\\e"));
  EXPECT_FALSE(Contains(lines, "\"DIR\":\\b\\c"));
  EXPECT_EQ(Count(lines, "f"), 2);
}

TEST_F(FolderWriterTest, StopDuringSubfoldersLeavesErrorLines) {
  File("f0");
  File("f1");
  for (int i = 0; i < 3; ++i) File("a/x" + std::to_string(i));
  for (int i = 0; i < 3; ++i) File("b/y" + std::to_string(i));
  // The base's own four entries (two files, two folders; "." and ".." are not searched for)
  // and the test at their end go through; then the stop.
  int calls = 0;
  stopQuery_ = ([&] { return ++calls > 5; });
  const auto lines = Walk(u"");
  EXPECT_EQ(Count(lines, "\"ERR\":Service stopped"), 2);
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\a"));
  EXPECT_TRUE(Contains(lines, "\"DIR\":\\b"));
  EXPECT_FALSE(Contains(lines, "x0"));
}

TEST(MakeListingOrderTest, SubfolderOrderIsTotal) {
  const std::vector<std::u16string> names = {u"b", u"B", u"a", u"A10", u"a9"};
  EXPECT_LT(CompareListingNames(names, 2, 0), 0);  // a < b
  EXPECT_NE(CompareListingNames(names, 0, 1), 0);  // b and B are ordered, not equal
  EXPECT_EQ(CompareListingNames(names, 0, 1), -CompareListingNames(names, 1, 0));
  EXPECT_EQ(CompareListingNames(names, 3, 3), 0);
}

}  // namespace
}  // namespace kw
