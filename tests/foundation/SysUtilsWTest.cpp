/*
 * Checks the wide-character file, path and text routines against real files below a scratch root
 * and against tables of inputs and expected results. The file tests plant entries by native path
 * and then call the routines with the Windows path of the same entry. Failures are followed
 * through two channels, the thread's last error and LastFileError(), which the routines do not
 * treat alike, so several tests preset one of them before a call. The path and text tests need no
 * files and mostly pin down edge cases such as empty input, Internet paths and surrogate pairs.
 */
#include "foundation/SysUtilsW.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/fs/File.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder with two names: N("f") is the native path for planting and
// inspecting, P("f") is C:\d\f for the routine under test. Names of nested entries therefore take
// "/" in N and "\" in P.
class SysUtilsWTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.DriveC() + "/d";
    fs::create_directories(dir_);
  }
  std::string N(const std::string& name) const { return dir_ + "/" + name; }
  static std::u16string P(const std::string& name) { return u"C:\\d\\" + plat::W(name); }
  // The ASSERT inside leaves only this helper when touch fails; the calling test goes on with the
  // failure recorded.
  static void Touch(const std::string& native, const std::string& when) {
    ASSERT_EQ(kwtest::Run("touch -d " + kwtest::Quote(when) + " " + kwtest::Quote(native)).exitCode, 0);
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

// The expected age of a file, worked out apart from FileAgeW. A time that has no DOS form gives
// -1, the same value FileAgeW returns on failure.
int32_t LocalDos(const std::string& native) {
  struct stat st {};
  ::lstat(native.c_str(), &st);
  uint32_t dos = 0;
  if (!plat::FileTimeToLocalDosDateTime(plat::UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), dos)) return -1;
  return static_cast<int32_t>(dos);
}

struct TextCase {
  std::u16string in;
  std::u16string out;
};

TEST(LongPath, Forms) {
  const std::u16string longUnc = u"\\\\server\\share\\" + std::u16string(10050, u'x');
  const TextCase cases[] = {
      {u"C:", u"C:"},
      {u"\\x", u"\\x"},
      {u"a/", u"a/"},  // two characters stay as they are
      {u"C:\\", u"\\\\?\\C:\\"},
      {u"C:\\a\\b", u"\\\\?\\C:\\a\\b"},
      {u"C:/a/b", u"\\\\?\\C:\\a\\b"},
      {u"C:file", u"\\\\?\\C:file"},
      {u"\\\\server\\share\\a", u"\\\\?\\UNC\\server\\share\\a"},
      {u"\\\\?\\C:\\a", u"\\\\?\\C:\\a"},
      {u"\\\\?\\UNC\\s\\h", u"\\\\?\\UNC\\s\\h"},
      {u"a/b", u"a\\b"},
      {u"//server/share", u"\\\\server\\share"},
      {u"\\srv\\data", u"\\srv\\data"},
      {u"relative\\name", u"relative\\name"},
      // A UNC path longer than the long form holds is kept whole (the file calls refuse it).
      {longUnc, u"\\\\?\\UNC\\" + longUnc.substr(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(LongPathName(c.in), c.out) << plat::U8(c.in.substr(0, 40));
}

// "\\server\share\.\.\ ... \f": the file f below as many "." elements as fit in length.
std::u16string PaddedSharePath(size_t length) {
  // "." elements lengthen the path without changing the file it names. The start has 15
  // characters, so for 400 the first loop adds 192 elements to reach 399 and "f" makes 400. For an
  // odd length one character is left over, which the second loop fills with an extra backslash.
  std::u16string path = u"\\\\server\\share\\";
  while (path.size() + 2 + 1 <= length) path += u".\\";
  while (path.size() + 1 < length) path += u"\\";
  return path + u"f";
}

TEST_F(SysUtilsWTest, TooLongUncPathFailsInsteadOfBeingCut) {
  kwtest::WriteFile(root_.Share() + "/f", "kept");
  const struct {
    size_t length;  // of the path, with its two leading backslashes
    bool exists;
  } cases[] = {
      {400, true},
      {6000, false},  // too long a native path
      {plat::MaxUncLength + 2, false},
      {plat::MaxUncLength + 3, false},  // beyond the long form
      {30000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::u16string path = PaddedSharePath(c.length);
    ASSERT_EQ(path.size(), c.length);
    // The long form keeps the whole path; the file calls refuse it.
    EXPECT_EQ(LongPathName(path).size(), path.size() + 6);
    EXPECT_EQ(FileExistsW(path), c.exists);
    // The path of 400 characters reaches the real file, so it must skip the checks below:
    // DeleteFileLong would remove it.
    if (c.exists) continue;
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(FileGetAttrW(path), plat::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILENAME_EXCED_RANGE);
    TSearchRecW rec;
    // FindFirstW hands back the error code itself, where the calls above return a plain result and
    // leave the code in the thread's last error.
    EXPECT_EQ(FindFirstW(path, 0, rec), static_cast<int>(plat::ERROR_FILENAME_EXCED_RANGE));
    EXPECT_FALSE(DeleteFileLong(path));
    EXPECT_EQ(LastFileError(), plat::ERROR_FILENAME_EXCED_RANGE);
  }
  // A routine that cut the path could have ended up at another entry, so the file must still be
  // there with its text.
  EXPECT_EQ(kwtest::ReadFile(root_.Share() + "/f"), "kept");
}

// Gathers names in a set, so the order of the search does not matter. The loop stops at any
// nonzero result, which makes a failed search look like an empty one.
std::set<std::u16string> Names(std::u16string_view path, uint32_t attr) {
  std::set<std::u16string> out;
  TSearchRecW rec;
  for (int r = FindFirstW(path, attr, rec); r == 0; r = FindNextW(rec)) out.insert(rec.Name);
  FindCloseW(rec);
  return out;
}

TEST_F(SysUtilsWTest, SearchSkipsAttributesNotAskedFor) {
  kwtest::WriteFile(N("f"), "12345");
  kwtest::WriteFile(N("h"), "");
  kwtest::WriteFile(N("s"), "");
  fs::create_directories(N("sub"));
  ASSERT_TRUE(plat::SetFileAttributes(P("h"), plat::FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(plat::SetFileAttributes(P("s"), plat::FILE_ATTRIBUTE_SYSTEM | plat::FILE_ATTRIBUTE_ARCHIVE));
  // The mask adds kinds of entries to the plain files, which are found in each case: 16 adds
  // folders with "." and "..", 2 hidden and 4 system files. The archive bit does not count: "s"
  // carries it too and is found with 4 alone.
  const struct {
    uint32_t attr;
    std::set<std::u16string> names;
  } cases[] = {
      {0, {u"f"}},
      {16, {u".", u"..", u"f", u"sub"}},
      {2, {u"f", u"h"}},
      {4, {u"f", u"s"}},
      {0x3F, {u".", u"..", u"f", u"h", u"s", u"sub"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(u"C:\\d\\*", c.attr), c.names) << c.attr;

  TSearchRecW rec;
  ASSERT_EQ(FindFirstW(u"C:/d/f*", 0, rec), 0);
  EXPECT_EQ(rec.Name, u"f");
  EXPECT_EQ(rec.Size, 5);
  EXPECT_EQ(rec.Attr, plat::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(rec.Time, LocalDos(N("f")));
  EXPECT_EQ(rec.FindData.name, u"f");
  // With a mask of 0 the excluded bits are 2 + 4 + 8 + 16 = 30. A mask that asked for one of them
  // would take it out of the sum.
  EXPECT_EQ(rec.ExcludeAttr, 30u);
  // The end leaves the record open; closing twice is harmless.
  EXPECT_EQ(FindNextW(rec), static_cast<int>(plat::ERROR_NO_MORE_FILES));
  EXPECT_NE(rec.FindHandle, plat::INVALID_FIND_HANDLE);
  FindCloseW(rec);
  EXPECT_EQ(rec.FindHandle, plat::INVALID_FIND_HANDLE);
  EXPECT_TRUE(rec.Name.empty());
  FindCloseW(rec);
}

TEST_F(SysUtilsWTest, FailedSearchClosesTheRecord) {
  kwtest::WriteFile(N("only-hidden"), "");
  ASSERT_TRUE(plat::SetFileAttributes(P("only-hidden"), plat::FILE_ATTRIBUTE_HIDDEN));
  // The code tells why nothing was found: 2 when no name matches, 18 when names match but the mask
  // excludes them all, 3 when the folder or drive is not there.
  const struct {
    const char* what;
    std::u16string path;
    int error;
  } cases[] = {
      {"nothing matches", P("*.none"), 2},
      {"only excluded entries", P("only*"), 18},
      {"missing folder", P("missing\\*"), 3},
      {"unmapped drive", u"Z:\\*", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSearchRecW rec;
    // Planted so that the check for an empty name proves the failing call cleared it.
    rec.Name = u"stale";
    EXPECT_EQ(FindFirstW(c.path, 0, rec), c.error);
    EXPECT_EQ(rec.FindHandle, plat::INVALID_FIND_HANDLE);
    EXPECT_TRUE(rec.Name.empty());
  }
}

TEST_F(SysUtilsWTest, AgeAndExistence) {
  kwtest::WriteFile(N("file"), "x");
  Touch(N("file"), "2020-05-06 07:08:10");
  kwtest::WriteFile(N("old"), "x");
  Touch(N("old"), "1975-01-01 12:00:00");
  kwtest::WriteFile(N("future"), "x");
  Touch(N("future"), "2110-01-01 12:00:00");
  fs::create_directories(N("folder"));
  // A folder next to the only file in z, so the wildcard case has something to skip.
  fs::create_directories(N("z/first"));
  kwtest::WriteFile(N("z/second"), "x");
  Touch(N("z/second"), "2001-02-03 04:05:06");
  const struct {
    const char* what;
    std::u16string path;
    int32_t age;  // 0: the file's own
    bool exists;
  } cases[] = {
      {"file", P("file"), 0, true},
      {"folder", P("folder"), -1, false},
      {"missing", P("missing"), -1, false},
      {"missing folder", P("nofolder\\x"), -1, false},
      // Outside the DOS range: no age, but there all the same.
      {"before 1980", P("old"), -1, true},
      {"after 2107", P("future"), -1, true},
      {"wildcard skips folders", P("z\\*"), 0, true},
      {"wildcard matching only folders", P("fold*"), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An age of 0 in the table stands for the planted file's own time, computed here so that the
    // test holds in any time zone. Only two rows use it, and the wildcard row resolves to
    // z/second.
    const int32_t expected = c.age == 0 ? LocalDos(c.path == P("file") ? N("file") : N("z/second")) : c.age;
    EXPECT_EQ(FileAgeW(c.path), expected);
    EXPECT_EQ(FileExistsW(c.path), c.exists);
  }
  // Without this a failed conversion would give -1 on both sides and the comparison for "file"
  // would pass for the wrong reason.
  EXPECT_NE(LocalDos(N("file")), -1);
}

TEST_F(SysUtilsWTest, ExistenceInFolderThatDeniesListing) {
  fs::create_directories(N("nolist"));
  kwtest::WriteFile(N("nolist/f"), "x");
  ::chmod(N("nolist").c_str(), 0711);  // others may pass, not list
  root_.LetOthersIn();
  // Root is not bound by the folder's mode, so the checks run in a child process. Its return value
  // names the first check that failed.
  const int rc = kwtest::RunInChild(true, [] {
    if (!FileExistsW(u"C:\\d\\nolist\\f")) return 1;
    // Looking up a known name needs only the right to pass through the folder, but a wildcard has
    // to list it, which is denied here.
    if (FileExistsW(u"C:\\d\\nolist\\*")) return 2;
    if (plat::GetLastError() != plat::ERROR_ACCESS_DENIED) return 3;
    if (FileExistsW(u"C:\\d\\nolist\\?")) return 4;
    if (FileExistsW(u"C:\\d\\nolist\\g")) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(SysUtilsWTest, DeleteRetriesOnlySharingViolations) {
  LastFileError() = 0;
  EXPECT_FALSE(DeleteFileLong(P("missing")));
  EXPECT_EQ(LastFileError(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileLong(P("nofolder\\x")));
  EXPECT_EQ(LastFileError(), plat::ERROR_PATH_NOT_FOUND);
  fs::create_directories(N("folder"));
  EXPECT_FALSE(DeleteFileLong(P("folder")));
  EXPECT_EQ(LastFileError(), plat::ERROR_ACCESS_DENIED);

  kwtest::WriteFile(N("held"), "x");
  plat::File f;
  // The handle shares reading and writing but not deletion, which is what makes the delete below a
  // sharing violation.
  ASSERT_EQ(f.Open(P("held"), plat::GENERIC_READ, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
                   plat::Disposition::OpenExisting),
            0u);
  EXPECT_FALSE(DeleteFileLong(P("held")));  // five tries, four waits
  EXPECT_EQ(LastFileError(), plat::ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fs::exists(N("held")));
  f.Close();
  // An arbitrary value that must survive the successful delete, so callers may read
  // LastFileError() only after a failure.
  LastFileError() = 77;
  EXPECT_TRUE(DeleteFileLong(P("held")));
  EXPECT_EQ(LastFileError(), 77u);  // never cleared on success
  EXPECT_FALSE(fs::exists(N("held")));
}

TEST_F(SysUtilsWTest, FoldersRenamesAndAttributes) {
  kwtest::WriteFile(N("a"), "1");
  kwtest::WriteFile(N("b"), "2");
  fs::create_directories(N("folder"));
  EXPECT_TRUE(DirectoryExistsW(P("folder")));
  EXPECT_TRUE(DirectoryExistsW(u"C:/d/folder/"));
  // The path exists, so looking it up sets no new error, and the 0 planted here replaces the 99. A
  // false result with error 0 thus means something is there but it is no folder.
  plat::SetLastError(0);
  LastFileError() = 99;
  EXPECT_FALSE(DirectoryExistsW(P("a")));
  EXPECT_EQ(LastFileError(), 0u);  // the thread's last error, whatever it was
  EXPECT_FALSE(DirectoryExistsW(P("missing")));
  EXPECT_EQ(LastFileError(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DirectoryExistsW(P("nofolder\\x")));
  EXPECT_EQ(LastFileError(), plat::ERROR_PATH_NOT_FOUND);

  // Renaming does not replace an existing target; both files keep their place and "b" its text.
  EXPECT_FALSE(RenameFileW(P("a"), P("b")));
  EXPECT_EQ(LastFileError(), plat::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(kwtest::ReadFile(N("b")), "2");
  EXPECT_FALSE(RenameFileW(P("missing"), P("c")));
  EXPECT_EQ(LastFileError(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(RenameFileW(P("a"), P("folder\\a")));
  EXPECT_EQ(kwtest::ReadFile(N("folder/a")), "1");

  EXPECT_EQ(FileGetAttrW(P("b")), plat::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(FileGetAttrW(P("folder")), plat::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(FileGetAttrW(P("missing")), 0xFFFFFFFFu);
  // Only the settable bits pass (reparse point and unknown bits are dropped).
  EXPECT_EQ(FileSetAttrW(P("b"), plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_REPARSE_POINT | 0x40000), 0);
  // Setting replaces the attributes instead of adding to them: the archive bit seen above is gone
  // too.
  EXPECT_EQ(FileGetAttrW(P("b")), plat::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(FileSetAttrW(P("missing"), 0), static_cast<int>(plat::ERROR_FILE_NOT_FOUND));

  EXPECT_EQ(GetLongPathNameStr(P("b")), P("b"));
  // A path that cannot be looked up comes back unchanged, not empty.
  EXPECT_EQ(GetLongPathNameStr(P("missing")), P("missing"));
}

TEST(PathParts, FolderAndName) {
  // In Internet paths, recognized by their scheme in any case, only "/" separates and the search
  // for it ends at "?", so "b.txt?x=1/2" stays one name. Elsewhere "/" is an ordinary character.
  // Folder and name do not always join to the input: "C:file" gives the folder "C:\".
  const struct {
    std::u16string path, folder, name;
  } cases[] = {
      {u"C:\\a\\b.txt", u"C:\\a\\", u"b.txt"},
      {u"C:file", u"C:\\", u"file"},
      {u"C:", u"C:\\", u""},
      {u"name", u"", u"name"},
      {u"", u"", u""},
      {u"\\\\server\\share\\x", u"\\\\server\\share\\", u"x"},
      {u"a/b", u"", u"a/b"},
      {u"ftp://host/a/b.txt?x=1/2", u"ftp://host/a/", u"b.txt?x=1/2"},
      {u"FTP://host/a/b.txt", u"FTP://host/a/", u"b.txt"},
      {u"https://host", u"https://", u"host"},
      {u"s3://bucket/key\\x", u"s3://bucket/", u"key\\x"},
      {u"Az://c/d/", u"Az://c/d/", u""},
      {u"gdocs://x?q", u"gdocs://", u"x?q"},
      {u"rsync://h/p/\U0001F600.txt", u"rsync://h/p/", u"\U0001F600.txt"},
      {u"S3:/bucket/k", u"", u"/bucket/k"},  // not an Internet path
      {u"sftp://h/dir/", u"sftp://h/dir/", u""},
      {u"http://h/a?b/c", u"http://h/", u"a?b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::U8(c.path));
    EXPECT_EQ(ExtractFilePathW(c.path), c.folder);
    EXPECT_EQ(ExtractFileNameW(c.path), c.name);
  }
}

TEST(PathParts, RemoveLastElement) {
  const struct {
    std::u16string in;
    char16_t sep;
    std::u16string out;
    bool result;
  } cases[] = {
      {u"C:\\a\\b", u'\\', u"C:\\a", true},
      {u"C:\\a\\", u'\\', u"C:", true},
      {u"C:\\", u'\\', u"", false},
      {u"C:", u'\\', u"", false},
      {u"", u'\\', u"", false},
      {u"name", u'\\', u"", false},
      {u"ftp://host/dir", u'/', u"ftp://host", true},
      {u"ftp://host/dir/sub", u'/', u"ftp://host/dir", true},
      {u"ftp://host", u'/', u"ftp://host", false},
      {u"GDOCS://doc", u'/', u"GDOCS://", true},
      {u"gdocs://doc", u'/', u"gdocs://doc", false},
      {u"\\\\server", u'\\', u"\\\\server", false},
      {u"\\\\server\\share", u'\\', u"\\\\server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::U8(c.in));
    std::u16string p = c.in;
    EXPECT_EQ(RemoveLastPathElement(p, c.sep), c.result);
    EXPECT_EQ(p, c.out);
  }
}

TEST(TextRoutines, DelimitersScanAndLength) {
  // Positions count from 1, so 0 is free to mean "none". In C:\a\b the last backslash is the fifth
  // character.
  EXPECT_EQ(LastDelimiterW(u"\\:", u"C:\\a\\b"), 5);
  EXPECT_EQ(LastDelimiterW(u"\\:", u"C:file"), 2);
  EXPECT_EQ(LastDelimiterW(u"\\:", u"file"), 0);
  EXPECT_EQ(LastDelimiterW(u"", u"file"), 0);
  // Halves of a surrogate pair never count, a lone one does.
  const std::u16string pair = u"a\U0001F600b";
  // Uses the two halves of the emoji as separate delimiters.
  const std::u16string halves = {pair[1], pair[2]};
  EXPECT_EQ(LastDelimiterW(halves, pair), 0);
  EXPECT_EQ(LastDelimiterW(halves, std::u16string(u"x") + pair[1] + u"y"), 2);
  EXPECT_EQ(LastDelimiterW(halves, std::u16string(u"x") + pair[2]), 2);

  const char16_t text[] = u"hello";
  EXPECT_EQ(StrScanW(text, u'l'), text + 2);
  // The terminator can be searched for like any character and gives the end of the text.
  EXPECT_EQ(StrScanW(text, 0), text + 5);
  EXPECT_EQ(StrScanW(text, u'z'), nullptr);
  EXPECT_EQ(StrScanW(nullptr, u'a'), nullptr);
  EXPECT_EQ(StrLenW(text), 5u);
  EXPECT_EQ(StrLenW(u""), 0u);
  EXPECT_EQ(StrLenW(nullptr), 0u);

  EXPECT_EQ(WideToString(u"x\u00E9"), u"x\u00E9");
  // One to four bytes per character; the surrogate pair becomes a single sequence of four, not two
  // of three.
  EXPECT_EQ(StrToUTF8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(TextRoutines, LocaleComparisonFromManyThreads) {
  EXPECT_EQ(LocaleCompareTextW(u"abc", u"ABC"), 0);
  EXPECT_EQ(LocaleCompareTextW(u"a", u"B"), -1);
  EXPECT_EQ(LocaleCompareTextW(u"b", u"A"), 1);
  EXPECT_EQ(LocaleCompareA("abc", "ABC", NORM_IGNORECASE), 0);
  EXPECT_NE(LocaleCompareA("abc", "ABC", 0), 0);
  // By byte value "a" (97) would follow "B" (66); the locale's order puts it first.
  EXPECT_EQ(LocaleCompareA("a", "B", 0), -1);
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the total is checked once all of them are joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (LocaleCompareTextW(u"\u00E4pfel", u"Birne") >= 0 || LocaleCompareTextW(u"x", u"X") != 0) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SysUtilsWTest, RedirectionSwitchesAreNoOps) {
  void* state = reinterpret_cast<void*>(1);
  EXPECT_TRUE(DisableWow64Redirection(state));
  EXPECT_TRUE(RevertWow64Redirection(state));
  EXPECT_FALSE(ThreadNoRedirection());
  EXPECT_FALSE(CallNoRedirection());
  kwtest::WriteFile(N("f"), "");
  ThreadNoRedirection() = true;
  EXPECT_TRUE(FileExistsW(P("f")));
  EXPECT_FALSE(CallNoRedirection());  // on only during the call
  // Starts as true so that the new thread has to overwrite it with its own value, false, which
  // shows the switch is kept per thread.
  bool otherThread = true;
  std::thread([&] { otherThread = ThreadNoRedirection(); }).join();
  EXPECT_FALSE(otherThread);
  // Put back because later tests on this thread would otherwise start with the switch on.
  ThreadNoRedirection() = false;
}

}  // namespace
