// The one request reader of both processors: encodings by byte-order mark, line splitting,
// retries while a request cannot be read yet, and deleting a request by its name only.
#include "service/RequestFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

// Each row's bytes go through detection and both decoders, so the three must agree on where the
// mark ends and how the rest is read.
TEST(RequestFilesTest, EncodingsByByteOrderMark) {
  struct Case {
    const char* what;
    // A std::string, because UTF-16 bytes hold NULs: those rows pass an explicit length, as a
    // plain literal would stop at the first NUL.
    std::string bytes;
    TRequestEncoding encoding;
    // An odd last byte is dropped: FF FE 5A 00 49 gives only "Z", since 49 has no partner.
    std::u16string text;     // DecodeRequestText
    // UTF-8 for a marked request, the unchanged bytes for an unmarked one. The lone unit DCE9
    // becomes the three bytes ED B3 A9 instead of being replaced or refused, and the marked UTF-8
    // row turns those bytes back into DCE9.
    std::string eightBit;    // DecodeRequestBytes
  } cases[] = {
      {"no mark", "ab\r\n", TRequestEncoding::CodePage, u"ab\r\n", "ab\r\n"},
      {"no mark, code page", "caf\xE9", TRequestEncoding::CodePage, u"caf\u00e9", "caf\xE9"},
      {"UTF-8", "\xEF\xBB\xBF" "caf\xC3\xA9", TRequestEncoding::Utf8, u"caf\u00e9", "caf\xC3\xA9"},
      {"UTF-8, listed name byte", "\xEF\xBB\xBF" "x\xED\xB3\xA9", TRequestEncoding::Utf8, u"x\xDCE9", "x\xED\xB3\xA9"},
      {"UTF-8, outside the BMP", "\xEF\xBB\xBF\xF0\x9F\x93\x81", TRequestEncoding::Utf8, u"\U0001F4C1",
       "\xF0\x9F\x93\x81"},
      {"UTF-8, only the mark", "\xEF\xBB\xBF", TRequestEncoding::Utf8, u"", ""},
      {"UTF-16 LE", std::string("\xFF\xFEZ\0\xE9\0\r\0\n\0", 10), TRequestEncoding::Utf16LE, u"Z\u00e9\r\n",
       "Z\xC3\xA9\r\n"},
      {"UTF-16 BE", std::string("\xFE\xFF\0Z\0I", 6), TRequestEncoding::Utf16BE, u"ZI", "ZI"},
      {"UTF-16 LE, odd last byte", std::string("\xFF\xFEZ\0I", 5), TRequestEncoding::Utf16LE, u"Z", "Z"},
      {"UTF-16 LE, lone name byte stand-in", std::string("\xFF\xFE\xE9\xDC", 4), TRequestEncoding::Utf16LE, u"\xDCE9",
       "\xED\xB3\xA9"},
      {"UTF-16 LE, surrogate pair", std::string("\xFF\xFE\x3D\xD8\xC1\xDC", 6), TRequestEncoding::Utf16LE,
       u"\U0001F4C1", "\xF0\x9F\x93\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string_view body;
    EXPECT_EQ(RequestEncoding(c.bytes, body), c.encoding);
    EXPECT_EQ(DecodeRequestText(c.bytes), c.text);
    std::string eightBit;
    // The result tells the caller which kind of bytes it got: true for UTF-8, false when they are
    // still in the code page.
    EXPECT_EQ(DecodeRequestBytes(c.bytes, eightBit), c.encoding != TRequestEncoding::CodePage);
    EXPECT_EQ(eightBit, c.eightBit);
  }
}

TEST(RequestFilesTest, LinesEndAtCrLfCrOrLf) {
  struct Case {
    std::string text;
    size_t maxLines;
    // False when text is left over after maxLines lines. With a limit of 2, "a\nb\n" is whole
    // because the last break only ends "b", while "a\nb\n\n" holds a third, empty line.
    bool whole;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\rb\nc\r\nd", 100, true, {"a", "b", "c", "d"}},
      {"a\r\n", 100, true, {"a"}},
      {"\r\n", 100, true, {""}},
      {"", 100, true, {}},
      {"a\r\r\nb", 100, true, {"a", "", "b"}},
      {"\n\n", 100, true, {"", ""}},
      {"a\n\rb", 100, true, {"a", "", "b"}},
      {std::string("a\0b\nc", 5), 100, true, {std::string("a\0b", 3), "c"}},
      {"a\nb\nc", 2, false, {"a", "b"}},
      {"a\nb\n", 2, true, {"a", "b"}},
      {"a\nb\n\n", 2, false, {"a", "b"}},
  };
  for (const Case& c : cases) {
    // Hex, since the texts differ mainly in control characters that a trace would not show.
    SCOPED_TRACE(kwtest::Hex(c.text));
    std::vector<std::string> lines;
    EXPECT_EQ(SplitRequestLines(c.text, c.maxLines, lines), c.whole);
    EXPECT_EQ(lines, c.lines);
    // The UTF-16 form splits the same way.
    std::u16string wide(c.text.begin(), c.text.end());
    std::vector<std::u16string> wideLines;
    EXPECT_EQ(SplitRequestLines(wide, c.maxLines, wideLines), c.whole);
    // Must stop the test on a mismatch, because the loop below indexes c.lines by the position in
    // wideLines.
    ASSERT_EQ(wideLines.size(), c.lines.size());
    for (size_t i = 0; i < wideLines.size(); ++i)
      EXPECT_EQ(wideLines[i], std::u16string(c.lines[i].begin(), c.lines[i].end()));
  }
}

class RequestFileReading : public ::testing::Test {
 protected:
  std::string Native(const std::string& name) const { return root_.DriveC() + "/req/" + name; }
  static std::u16string Path(const std::string& name) { return u"C:\\req\\" + plat::W(name); }
  void SetUp() override { fs::create_directories(root_.DriveC() + "/req"); }

  kwtest::ScratchRoot root_;
};

TEST_F(RequestFileReading, RetriesWhileTheRequestCannotBeRead) {
  kwtest::WriteFile(Native("plain"), "a.bin\r\n");
  // One byte over the limit, the smallest size that must be refused.
  kwtest::WriteFile(Native("long"), std::string(MaxRequestFileBytes + 1, 'x'));
  // A FIFO exists but is no regular file. Without a writer, a plain blocking open for reading
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo(Native("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    // Three attempts have two waits between them; with this set, a third wait follows the last
    // failure.
    bool waitAfterLast;
    uint32_t error;
    std::vector<int> sleeps;
  } cases[] = {
      {"plain", false, 0, {}},
      {"missing", false, 2, {7, 7}},
      {"missing", true, 2, {7, 7, 7}},
      {"fifo", false, 5, {7, 7}},
      {"long", true, 223, {}},  // no retry makes it shorter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> sleeps;
    TRequestRetries retries;
    retries.Attempts = 3;
    retries.WaitMs = 7;
    retries.WaitAfterLast = c.waitAfterLast;
    // Records the wait instead of sleeping, so the test takes no real time and can compare number
    // and length.
    retries.Sleep = [&](int ms) { sleeps.push_back(ms); };
    std::string bytes;
    EXPECT_EQ(LoadRequestFile(Path(c.name), retries, bytes), c.error);
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.error == 0) {
      EXPECT_EQ(bytes, "a.bin\r\n");
    }
  }
  // A request that its writer finishes during a wait is read at the next attempt.
  std::vector<int> sleeps;
  TRequestRetries retries;
  retries.Attempts = 5;
  retries.WaitMs = 3;
  // The file does not exist until this first wait creates it: attempt one fails, attempt two reads
  // it, and three attempts remain unused.
  retries.Sleep = [&](int ms) {
    sleeps.push_back(ms);
    kwtest::WriteFile(Native("late"), "late\n");
  };
  std::string bytes;
  EXPECT_EQ(LoadRequestFile(Path("late"), retries, bytes), 0u);
  EXPECT_EQ(bytes, "late\n");
  EXPECT_EQ(sleeps, std::vector<int>{3});
}

// Only the request's own name goes: what a planted link names stays, and a hard link's mode
// is not touched.
TEST_F(RequestFileReading, DeleteRemovesTheNameOnly) {
  const std::string outside = root_.DriveC() + "/outside";
  fs::create_directories(outside + "/folder");
  kwtest::WriteFile(outside + "/file", "keep");
  kwtest::WriteFile(outside + "/folder/inner", "keep");
  fs::create_symlink(outside + "/file", Native("Kestrowan.listrequest$$$1"));
  // A delete that followed this link or cleared the folder behind it would take folder/inner
  // along.
  fs::create_symlink(outside + "/folder", Native("Kestrowan.listrequest$$$2"));
  kwtest::WriteFile(outside + "/shared", "shared");
  ::chmod((outside + "/shared").c_str(), 0444);
  // Both names share one inode, so a chmod through the request's name to get past the read-only
  // mode would show on "shared" too.
  fs::create_hard_link(outside + "/shared", Native("Kestrowan.listrequest$$$3"));
  kwtest::WriteFile(Native("Kestrowan.listrequest$$$\xE4\xB8\xAD"), "x");  // 中
  for (const char* name : {"Kestrowan.listrequest$$$1", "Kestrowan.listrequest$$$2", "Kestrowan.listrequest$$$3",
                           "Kestrowan.listrequest$$$\xE4\xB8\xAD"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(DeleteRequestFile(Path(name)));
    // symlink_status looks at the link itself. Plain exists would follow it, and a link left
    // behind with its target deleted would pass as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Native(name))));
  }
  EXPECT_EQ(kwtest::ReadFile(outside + "/file"), "keep");
  EXPECT_EQ(kwtest::ReadFile(outside + "/folder/inner"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((outside + "/shared").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // Back from two links to one: the request's name is gone and the data remains under its other
  // name.
  EXPECT_EQ(st.st_nlink, 1u);
  // A name that was never there is reported as a failure, not as already deleted.
  EXPECT_FALSE(DeleteRequestFile(Path("Kestrowan.listrequest$$$gone")));
}

}  // namespace
}  // namespace kw
