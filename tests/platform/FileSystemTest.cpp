/*
 * Runs the Windows-style file calls against a scratch folder and compares them with what the
 * kernel and tools such as find, stat and getfattr report. Tests set up entries through native
 * paths, act through Windows paths on drive C, and then look at the native side again. Failures
 * are read from the last error, so it is checked before another call can change it. Cases that
 * depend on permissions or process limits run in a child, whose exit code tells which step failed.
 */
#include "platform/fs/FileSystem.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "platform/fs/File.h"
#include "platform/fs/FileKind.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;
namespace fs = std::filesystem;

namespace {

// Each test gets its own object and so an empty folder d, seen natively as dir_ and through the
// calls as C:\d.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.DriveC() + "/d";
    fs::create_directories(dir_);
  }
  // Native path of a name below the test folder, and its Windows form.
  std::string N(const std::string& name) const { return dir_ + "/" + name; }
  // Names with several parts need backslashes here but slashes in N.
  static std::u16string P(const std::string& name) { return u"C:\\d\\" + W(name); }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

// Collects a whole search, keyed by name, and checks that it ends with "no more files" and closes.
// If the search cannot start, the map is empty and the last error is left for the caller to check.
std::map<std::u16string, FindData> ListAll(std::u16string_view pattern) {
  std::map<std::u16string, FindData> out;
  FindData d;
  const FindHandle h = FindFirstFile(pattern, d);
  if (h == INVALID_FIND_HANDLE) return out;
  // FindFirstFile has already filled d with the first entry, so it is stored before the next one
  // is asked for.
  do out[d.name] = d;
  while (FindNextFile(h, d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  return out;
}

// Uses lstat, so a link gives its own time and not its target's.
FileTime MtimeOf(const std::string& native) {
  struct stat st {};
  ::lstat(native.c_str(), &st);
  return UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// find's %T@ ("1700000000.1234567890") as a FILETIME.
FileTime ParseFindTime(const std::string& t) {
  const auto dot = t.find('.');
  const int64_t s = std::stoll(t.substr(0, dot));
  std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
  // Brings the fraction to nine digits of nanoseconds: "1234567890" is cut to 123456789, and "5"
  // is padded to 500000000.
  frac.resize(9, '0');
  return UnixToFileTime(s, std::stoll(frac));
}

// find is the independent witness: each line it prints must have an entry in the search with the
// same time, and with the type and size that Windows would show.
TEST_F(FileSystemTest, SearchAgreesWithFind) {
  kwtest::WriteFile(N("empty"), "");
  kwtest::WriteFile(N("small.txt"), "hello");
  kwtest::WriteFile(N("big.bin"), std::string(100000, 'x'));
  fs::create_directories(N("sub"));
  fs::create_symlink("small.txt", N("link"));
  fs::create_directory_symlink("sub", N("dirlink"));
  fs::create_symlink("nowhere", N("dangling"));
  // Times with nanoseconds, and one before 1970.
  ASSERT_EQ(kwtest::Run("touch -h -d '2021-03-04 05:06:07.123456789' " + kwtest::Quote(N("small.txt"))).exitCode, 0);
  ASSERT_EQ(kwtest::Run("touch -d '1965-01-01 00:00:01.5' " + kwtest::Quote(N("empty"))).exitCode, 0);

  // The depth limits leave out the folder itself and anything deeper. Splitting the lines at
  // blanks works because none of the names contains one.
  const auto r = kwtest::Run("find " + kwtest::Quote(dir_) + " -mindepth 1 -maxdepth 1 -printf '%y %s %T@ %f\\n'");
  ASSERT_EQ(r.exitCode, 0);
  const auto ours = ListAll(u"C:\\d\\*");
  std::istringstream lines(r.output);
  std::string type, size, time, name;
  size_t count = 0;
  while (lines >> type >> size >> time >> name) {
    ++count;
    SCOPED_TRACE(name);
    const auto it = ours.find(W(name));
    ASSERT_NE(it, ours.end());
    const FindData& d = it->second;
    EXPECT_EQ(d.lastWriteTime, ParseFindTime(time));
    if (type == "f") {
      EXPECT_EQ(d.attributes, FILE_ATTRIBUTE_ARCHIVE);
      EXPECT_EQ(d.size, std::stoull(size));
      EXPECT_EQ(d.reparseTag, 0u);
    } else if (type == "d") {
      EXPECT_EQ(d.attributes, FILE_ATTRIBUTE_DIRECTORY);
      EXPECT_EQ(d.size, 0u);
    } else {
      ASSERT_EQ(type, "l");
      EXPECT_TRUE(d.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      EXPECT_EQ(d.reparseTag, IO_REPARSE_TAG_SYMLINK);
      EXPECT_EQ(d.size, 0u);  // not the target's size
      // The folder bit of a link comes from its target, so dirlink has it, while link and dangling
      // do not.
      EXPECT_EQ((d.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, name == "dirlink");
    }
  }
  // Guards against a loop that passes because find printed too little.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(ours.size(), count + 2);  // and "." and ".."
  // 123456789 ns are 1234567 whole ticks of 100 ns; the remainder drops the full seconds.
  EXPECT_EQ(ours.at(u"small.txt").lastWriteTime % 10000000, 1234567u);  // 100 ns kept
  EXPECT_EQ(ours.at(u"small.txt").lastWriteTime, MtimeOf(N("small.txt")));
}

// Callers may rely on "." and ".." being the first two results, so this walks the search by hand;
// the map in ListAll would lose the order.
TEST_F(FileSystemTest, DotEntriesComeFirstForStar) {
  kwtest::WriteFile(N("a"), "");
  for (const char16_t* pattern : {u"C:\\d\\*", u"C:\\d\\*.*"}) {
    FindData d;
    const FindHandle h = FindFirstFile(pattern, d);
    ASSERT_NE(h, INVALID_FIND_HANDLE);
    EXPECT_EQ(d.name, u".");
    EXPECT_EQ(d.attributes, FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_TRUE(FindNextFile(h, d));
    EXPECT_EQ(d.name, u"..");
    ASSERT_TRUE(FindNextFile(h, d));
    EXPECT_EQ(d.name, u"a");
    EXPECT_FALSE(FindNextFile(h, d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // The end is lasting: asking again neither restarts the search nor changes the error, and the
    // handle still has to be closed.
    EXPECT_FALSE(FindNextFile(h, d));  // and again
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
  }
  FindData d;
  // A number that no search returned must be refused and not used.
  EXPECT_FALSE(FindClose(12345678));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextFile(12345678, d));
}

struct PatternCase {
  const char16_t* pattern;
  std::set<std::u16string> expected;
};

// The names differ in case, number of dots and length, so that each pattern separates matches from
// near misses. Results are compared as sets because the order does not matter here.
TEST_F(FileSystemTest, WildcardsMatchAsWindowsDoes) {
  for (const char* n : {"a.txt", "b.TXT", "abc", "a.b.txt", "readme", "x.tar.gz", "file1", "file", "ab", "ab.txt", "q"})
    kwtest::WriteFile(N(n), "");
  const PatternCase cases[] = {
      {u"*.txt", {u"a.txt", u"b.TXT", u"a.b.txt", u"ab.txt"}},
      {u"*.TXT", {u"a.txt", u"b.TXT", u"a.b.txt", u"ab.txt"}},
      {u"*.", {u".", u"..", u"abc", u"readme", u"file1", u"file", u"ab", u"q"}},
      {u"?", {u"q"}},
      {u"??", {u"q", u"ab"}},
      {u"FILE?", {u"file", u"file1"}},
      {u"a?.txt", {u"a.txt", u"ab.txt"}},
      {u"*.tar.*", {u"x.tar.gz"}},
      {u"a*", {u"a.txt", u"a.b.txt", u"abc", u"ab", u"ab.txt"}},
      {u"*b*", {u"b.TXT", u"a.b.txt", u"abc", u"ab", u"ab.txt"}},
      {u"*.?z", {u"x.tar.gz"}},
      {u"r*e", {u"readme"}},
      {u"*x*.gz", {u"x.tar.gz"}},
      {u"zz*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.pattern));
    std::set<std::u16string> got;
    for (const auto& [name, d] : ListAll(u"C:\\d\\" + std::u16string(c.pattern))) got.insert(name);
    EXPECT_EQ(got, c.expected);
    // A search with no match fails at its start with "file not found"; "no more files" is kept for
    // a search that had results.
    if (c.expected.empty()) {
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
  }
  // Everything for "*" and "*.*", dot entries included.
  EXPECT_EQ(ListAll(u"C:\\d\\*").size(), 13u);
  // The 11 files and the two dot entries make 13; "*.*" also finds names without a dot, such as
  // readme.
  EXPECT_EQ(ListAll(u"C:\\d\\*.*").size(), 13u);
}

struct SearchErrorCase {
  const char* what;
  std::u16string path;
  uint32_t error;
};

// The error depends on where the path breaks. No match in an existing folder is "file not found",
// and a missing folder is "path not found". A file directly before the pattern is "invalid folder
// name", but a file further up is again "path not found".
TEST_F(FileSystemTest, SearchErrors) {
  kwtest::WriteFile(N("file"), "x");
  fs::create_directories(N("empty"));
  const SearchErrorCase cases[] = {
      {"no match", P("empty\\*.txt"), ERROR_FILE_NOT_FOUND},
      {"missing name", P("nothing"), ERROR_FILE_NOT_FOUND},
      {"missing folder", P("nofolder\\*"), ERROR_PATH_NOT_FOUND},
      {"name in missing folder", P("nofolder\\x"), ERROR_PATH_NOT_FOUND},
      {"file as folder", P("file\\*"), ERROR_DIRECTORY},
      {"below a file", P("file\\x\\*"), ERROR_PATH_NOT_FOUND},
      {"folder with separator", P("empty\\"), ERROR_FILE_NOT_FOUND},
      {"unmapped drive", u"Q:\\*", ERROR_PATH_NOT_FOUND},
      {"unknown share", u"\\\\nobody\\share\\*", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FindData d;
    // Cleared so that a code left by the row before cannot pass for this one.
    SetLastError(0);
    EXPECT_EQ(FindFirstFile(c.path, d), INVALID_FIND_HANDLE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A name without wildcards is that one entry.
  FindData d;
  // Such a search holds one result, so the first FindNextFile already reports the end.
  const FindHandle h = FindFirstFile(P("file"), d);
  ASSERT_NE(h, INVALID_FIND_HANDLE);
  EXPECT_EQ(d.name, u"file");
  EXPECT_EQ(d.size, 1u);
  EXPECT_FALSE(FindNextFile(h, d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(h);
}

// Attributes have three sources: the entry's type, its write permission and a byte in the extended
// attribute user.kestrowan.attr. The byte is written here by setfattr, so reading is tested
// without relying on SetFileAttributes.
TEST_F(FileSystemTest, AttributesFromModeLinksAndStoredByte) {
  kwtest::WriteFile(N("plain"), "x");
  kwtest::WriteFile(N("ro"), "x");
  ::chmod(N("ro").c_str(), 0444);
  kwtest::WriteFile(N("hidden"), "x");
  fs::create_directories(N("folder"));
  fs::create_directories(N("rofolder"));
  ::chmod(N("rofolder").c_str(), 0555);
  fs::create_symlink("plain", N("link"));
  fs::create_directory_symlink("folder", N("dirlink"));
  kwtest::WriteFile(N("normal"), "x");
  // A stored byte replaces the default, so this file shows HIDDEN without ARCHIVE.
  ASSERT_EQ(kwtest::Run("setfattr -n user.kestrowan.attr -v 0x02 " + kwtest::Quote(N("hidden"))).exitCode, 0);
  // A stored 0 is not the same as no byte: it gives NORMAL, while a file without one gives
  // ARCHIVE.
  ASSERT_EQ(kwtest::Run("setfattr -n user.kestrowan.attr -v 0x00 " + kwtest::Quote(N("normal"))).exitCode, 0);
  const struct {
    const char* name;
    uint32_t attributes;
  } cases[] = {
      {"plain", FILE_ATTRIBUTE_ARCHIVE},
      {"ro", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {"hidden", FILE_ATTRIBUTE_HIDDEN},
      {"normal", FILE_ATTRIBUTE_NORMAL},
      {"folder", FILE_ATTRIBUTE_DIRECTORY},
      {"rofolder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
      {"link", FILE_ATTRIBUTE_REPARSE_POINT},
      {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
  };
  // The listing, GetFileAttributes and GetFileInfo must give the same attributes for an entry, so
  // each row is checked against all three.
  const auto listed = ListAll(u"C:\\d\\*");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileAttributes(P(c.name)), c.attributes);
    EXPECT_EQ(listed.at(W(c.name)).attributes, c.attributes);
    FindData d;
    ASSERT_TRUE(GetFileInfo(P(c.name), d));
    EXPECT_EQ(d.attributes, c.attributes);
    EXPECT_EQ(d.name, W(c.name));
  }
  SetLastError(0);
  EXPECT_EQ(GetFileAttributes(P("missing")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributes(P("nofolder\\x")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The stored attribute byte as getfattr shows it ("0x22"), or "none".
std::string StoredByte(const std::string& native) {
  // The output has a line such as user.kestrowan.attr=0x22, and the part between "=" and the line
  // end is returned. A failing getfattr counts as "none", which is how an absent attribute shows.
  const auto r = kwtest::Run("getfattr --absolute-names -e hex -n user.kestrowan.attr " + kwtest::Quote(native) +
                             " 2>/dev/null");
  const auto eq = r.output.find("=");
  if (r.exitCode != 0 || eq == std::string::npos) return "none";
  return r.output.substr(eq + 1, r.output.find('\n', eq) - eq - 1);
}

TEST_F(FileSystemTest, SetAttributesStoresBitsAndMode) {
  kwtest::WriteFile(N("f"), "x");
  fs::create_directories(N("folder"));
  // HIDDEN 0x02 and ARCHIVE 0x20 together are stored as 0x22.
  ASSERT_TRUE(SetFileAttributes(P("f"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(StoredByte(N("f")), "0x22");
  EXPECT_EQ(GetFileAttributes(P("f")), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

  // READONLY is kept in the file mode and not in the byte: only SYSTEM, 0x04, is stored, and the
  // write bits go away.
  ASSERT_TRUE(SetFileAttributes(P("f"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(StoredByte(N("f")), "0x04");
  EXPECT_EQ(fs::status(N("f")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read |
                                                                     fs::perms::others_read);
  EXPECT_EQ(GetFileAttributes(P("f")), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);

  // Back to the default: the stored byte goes away, the owner may write again.
  ASSERT_TRUE(SetFileAttributes(P("f"), FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(StoredByte(N("f")), "none");
  EXPECT_TRUE((fs::status(N("f")).permissions() & fs::perms::owner_write) != fs::perms::none);
  EXPECT_EQ(GetFileAttributes(P("f")), FILE_ATTRIBUTE_ARCHIVE);

  // NORMAL needs a stored 0, since without a byte the file would read back as ARCHIVE.
  ASSERT_TRUE(SetFileAttributes(P("f"), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(StoredByte(N("f")), "0x00");
  EXPECT_EQ(GetFileAttributes(P("f")), FILE_ATTRIBUTE_NORMAL);

  // Folders: hidden is kept, read-only does not take the right to add files away.
  ASSERT_TRUE(SetFileAttributes(P("folder"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  // Only HIDDEN is stored. READONLY is dropped for a folder, so it does not read back either.
  EXPECT_EQ(StoredByte(N("folder")), "0x02");
  EXPECT_EQ(GetFileAttributes(P("folder")), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  // For a folder 0 is the default, so the byte is removed and not stored as 0x00.
  ASSERT_TRUE(SetFileAttributes(P("folder"), 0));
  EXPECT_EQ(StoredByte(N("folder")), "none");

  EXPECT_FALSE(SetFileAttributes(P("missing"), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Linux wants write permission on a file to set a user attribute, even from its owner, so storing
// the byte on a 0444 file takes more than one plain call. Root skips that check, hence the child.
// Afterwards the byte must be there and the mode must be 0444 again.
TEST_F(FileSystemTest, SetAttributesOfReadOnlyFileAsItsOwner) {
  kwtest::WriteFile(N("f"), "x");
  ::chmod(N("f").c_str(), 0444);
  ::chown(N("f").c_str(), 65534, 65534);
  root_.LetOthersIn();
  const int rc = kwtest::RunInChild(true, [] {
    if (!SetFileAttributes(u"C:\\d\\f", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) return 1;
    if (GetFileAttributes(u"C:\\d\\f") != (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(StoredByte(N("f")), "0x02");
  EXPECT_EQ(fs::status(N("f")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read |
                                                                     fs::perms::others_read);
}

// call returns true on success, so rows whose function returns a string or a code turn it into a
// bool first.
struct ErrorCase {
  const char* what;
  std::function<bool()> call;
  uint32_t error;
};

TEST_F(FileSystemTest, CallsReportWindowsErrors) {
  kwtest::WriteFile(N("file"), "x");
  kwtest::WriteFile(N("other"), "y");
  fs::create_directories(N("full/inner"));
  fs::create_directories(N("folder"));
  // 300 characters, more than the 255 bytes that Linux file systems usually allow for one name.
  const std::string longName(300, 'n');
  // The calls run later, in table order, on the same tree. They are all meant to fail, so no row
  // changes what the next one finds. The replace flag lets a move overwrite a file but not a
  // folder, which gives "access denied" where a move without it says "already exists".
  const ErrorCase cases[] = {
      {"create existing folder", [&] { return CreateDirectory(P("folder")); }, ERROR_ALREADY_EXISTS},
      {"create in missing folder", [&] { return CreateDirectory(P("no\\new")); }, ERROR_PATH_NOT_FOUND},
      {"create too long a name", [&] { return CreateDirectory(P(longName)); }, ERROR_FILENAME_EXCED_RANGE},
      {"remove non-empty folder", [&] { return RemoveDirectory(P("full")); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file as folder", [&] { return RemoveDirectory(P("file")); }, ERROR_DIRECTORY},
      {"remove missing folder", [&] { return RemoveDirectory(P("nothing")); }, ERROR_FILE_NOT_FOUND},
      {"move onto existing", [&] { return MoveFile(P("file"), P("other")); }, ERROR_ALREADY_EXISTS},
      {"move onto existing folder", [&] { return MoveFile(P("file"), P("folder")); }, ERROR_ALREADY_EXISTS},
      {"move replacing a folder", [&] { return MoveFile(P("file"), P("folder"), true); }, ERROR_ACCESS_DENIED},
      {"move missing", [&] { return MoveFile(P("nothing"), P("x")); }, ERROR_FILE_NOT_FOUND},
      {"move into missing folder", [&] { return MoveFile(P("file"), P("no\\x")); }, ERROR_PATH_NOT_FOUND},
      {"delete a folder", [&] { return DeleteFile(P("folder")); }, ERROR_ACCESS_DENIED},
      {"delete missing", [&] { return DeleteFile(P("nothing")); }, ERROR_FILE_NOT_FOUND},
      {"delete in missing folder", [&] { return DeleteFile(P("no\\x")); }, ERROR_PATH_NOT_FOUND},
      {"long path of missing", [&] { return !GetLongPathName(P("nothing")).empty(); }, ERROR_FILE_NOT_FOUND},
      {"read missing", [&] { std::string b; return ReadWholeFile(P("nothing"), b); }, ERROR_FILE_NOT_FOUND},
      {"read a folder", [&] { std::string b; return ReadWholeFile(P("folder"), b); }, ERROR_ACCESS_DENIED},
      {"write over a folder", [&] { return WriteWholeFile(P("folder"), "x"); }, ERROR_ACCESS_DENIED},
      {"write in missing folder", [&] { return WriteWholeFile(P("no\\x"), "x"); }, ERROR_PATH_NOT_FOUND},
      {"probe a folder", [&] { return ProbeOpenForReading(P("folder")) == 0; }, ERROR_ACCESS_DENIED},
      {"times of missing", [&] { FileTime t = 1; return SetFileTimes(P("nothing"), &t, &t); }, ERROR_FILE_NOT_FOUND},
      {"unknown share", [&] { return DeleteFile(u"\\\\elsewhere\\x\\y"); }, ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each call, so the code below must come from this row.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(WinErrorText(GetLastError()).empty());
  }
  // Nothing was lost on the way.
  EXPECT_EQ(kwtest::ReadFile(N("file")), "x");
  EXPECT_EQ(kwtest::ReadFile(N("other")), "y");
  EXPECT_TRUE(fs::is_directory(N("folder")));
}

// One chain of steps in which each call works on the result of an earlier one, so their order
// matters.
TEST_F(FileSystemTest, MoveDeleteAndFolders) {
  kwtest::WriteFile(N("a"), "1");
  kwtest::WriteFile(N("b"), "2");
  EXPECT_TRUE(MoveFile(P("a"), P("c")));
  EXPECT_FALSE(fs::exists(N("a")));
  EXPECT_EQ(kwtest::ReadFile(N("c")), "1");
  // The flag allows overwriting: b now holds the "1" that began in a.
  EXPECT_TRUE(MoveFile(P("c"), P("b"), true));
  EXPECT_EQ(kwtest::ReadFile(N("b")), "1");
  EXPECT_TRUE(CreateDirectory(P("new")));
  EXPECT_TRUE(fs::is_directory(N("new")));
  EXPECT_TRUE(MoveFile(P("new"), P("renamed")));
  EXPECT_TRUE(fs::is_directory(N("renamed")));
  EXPECT_TRUE(RemoveDirectory(P("renamed")));
  EXPECT_FALSE(fs::exists(N("renamed")));
  EXPECT_TRUE(DeleteFile(P("b")));
  EXPECT_FALSE(fs::exists(N("b")));
  kwtest::WriteFile(N("e"), "");
  // For an existing entry the same path comes back; the error table covers a missing one.
  EXPECT_EQ(GetLongPathName(P("e")), P("e"));
  EXPECT_EQ(ProbeOpenForReading(P("e")), 0u);
}

// Linux itself would let an open file be deleted or renamed, so the refusal has to come from the
// share flags recorded by Open.
TEST_F(FileSystemTest, OpenWithoutDeleteSharingBlocksDeleteAndMove) {
  kwtest::WriteFile(N("held"), "x");
  File f;
  ASSERT_EQ(f.Open(P("held"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, Disposition::OpenExisting), 0u);
  EXPECT_FALSE(DeleteFile(P("held")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFile(P("held"), P("moved")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fs::exists(N("held")));
  // The block lasts only as long as the file is open; the same delete then succeeds.
  f.Close();
  EXPECT_TRUE(DeleteFile(P("held")));
}

TEST_F(FileSystemTest, ReplaceFileSwapsInTheNewFileAndRemovesTheOld) {
  kwtest::WriteFile(N("old"), "old");
  kwtest::WriteFile(N("new"), "new");
  struct stat was {};
  // The inode number is taken before the swap, to be compared with that of the file found under
  // the old name.
  ASSERT_EQ(::stat(N("new").c_str(), &was), 0);
  EXPECT_TRUE(ReplaceFile(P("old"), P("new")));
  EXPECT_EQ(kwtest::ReadFile(N("old")), "new");
  EXPECT_FALSE(fs::exists(N("new")));
  struct stat now {};
  ASSERT_EQ(::stat(N("old").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);  // the file itself, not a copy
  // Nothing to replace: a rename.
  kwtest::WriteFile(N("newer"), "newer");
  EXPECT_TRUE(ReplaceFile(P("fresh"), P("newer")));
  EXPECT_EQ(kwtest::ReadFile(N("fresh")), "newer");
  // A file held without delete sharing is not replaced, as on Windows.
  kwtest::WriteFile(N("other"), "other");
  File held;
  // The share flags lack FILE_SHARE_DELETE, and replacing a file counts as deleting it. The
  // attempt must leave the contents as they were.
  ASSERT_EQ(held.Open(P("old"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, Disposition::OpenExisting), 0u);
  EXPECT_FALSE(ReplaceFile(P("old"), P("other")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(kwtest::ReadFile(N("old")), "new");
}

// Follows a chain of two links, link2 to link to real/file. The relative targets are resolved from
// the folder that holds the link.
TEST_F(FileSystemTest, FinalPathNameFollowsLinks) {
  fs::create_directories(N("real"));
  kwtest::WriteFile(N("real/file"), "x");
  ASSERT_EQ(::symlink("real/file", N("link").c_str()), 0);
  ASSERT_EQ(::symlink("link", N("link2").c_str()), 0);
  // Where it leads, in the native form when the path changed.
  std::string native;
  // The result may be spelled differently from a C: path, so it is mapped back and compared as a
  // native path.
  ASSERT_EQ(ToNativePath(FinalPathName(P("link2")), native), 0u);
  EXPECT_EQ(native, N("real/file"));
  // With no link on the way the caller's own spelling comes back, and so it does for a link that
  // leads nowhere.
  EXPECT_EQ(FinalPathName(P("real\\file")), P("real\\file"));
  ASSERT_EQ(::symlink("missing", N("dangling").c_str()), 0);
  EXPECT_EQ(FinalPathName(P("dangling")), P("dangling"));
}

// Copies from the middle of one file to behind a header in another, so a copy that ignored either
// file position would give wrong bytes.
TEST_F(FileSystemTest, KernelCopiesARangeAndOwnerAndModeGoAcross) {
  std::string bytes(3 << 20, '\0');
  // The values repeat only after 256 bytes, so a small shift is seen: byte 100 is 700 % 256 = 188.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  kwtest::WriteFile(N("from"), bytes);
  ASSERT_EQ(::chmod(N("from").c_str(), 0640), 0);
  // Only root may give a file away. For another user both files have the same owner anyway, and
  // the comparison below still holds.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(N("from").c_str(), 65534, 65534), 0);
  }
  File from, to;
  ASSERT_EQ(from.Open(P("from"), GENERIC_READ, FILE_SHARE_READ, Disposition::OpenExisting), 0u);
  ASSERT_EQ(to.Open(P("to"), GENERIC_READ | GENERIC_WRITE, 0, Disposition::CreateNew), 0u);
  ASSERT_EQ(from.Seek(100, 0), 100);
  ASSERT_EQ(to.Write("head", 4), 4);
  // 2 MiB of the 3 MiB are copied, so the count is bounded by the request and not by the end of
  // the source. The source then stands at 2097252 and the target at 2097156.
  EXPECT_EQ(to.CopyRangeFrom(from, 2 << 20), 2 << 20);
  EXPECT_EQ(from.Seek(0, 1), 100 + (2 << 20));  // both positions moved on
  EXPECT_EQ(to.Seek(0, 1), 4 + (2 << 20));
  EXPECT_TRUE(to.TakeOwnerAndModeOf(from));
  to.Close();
  EXPECT_EQ(kwtest::ReadFile(N("to")), "head" + bytes.substr(100, 2 << 20));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(N("from").c_str(), &a), 0);
  ASSERT_EQ(::stat(N("to").c_str(), &b), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(b.st_uid, a.st_uid);
  EXPECT_EQ(b.st_gid, a.st_gid);
}

// Root passes mode 0, so the calls run in a child as another user. An entry inside the locked
// folder must be reported as denied and not as missing, because its existence cannot be known. The
// return value names the first step that failed.
TEST_F(FileSystemTest, AccessDeniedForOthersFolder) {
  fs::create_directories(N("locked"));
  kwtest::WriteFile(N("locked/f"), "secret");
  ::chmod(N("locked").c_str(), 0);
  kwtest::WriteFile(N("unreadable"), "x");
  ::chmod(N("unreadable").c_str(), 0);
  root_.LetOthersIn();
  const int rc = kwtest::RunInChild(true, [] {
    FindData d;
    if (FindFirstFile(u"C:\\d\\locked\\*", d) != INVALID_FIND_HANDLE || GetLastError() != ERROR_ACCESS_DENIED) return 1;
    if (GetFileAttributes(u"C:\\d\\locked\\f") != INVALID_FILE_ATTRIBUTES || GetLastError() != ERROR_ACCESS_DENIED)
      return 2;
    std::string bytes;
    if (ReadWholeFile(u"C:\\d\\unreadable", bytes) || GetLastError() != ERROR_ACCESS_DENIED) return 3;
    if (ProbeOpenForReading(u"C:\\d\\unreadable") == 0 || GetLastError() != ERROR_ACCESS_DENIED) return 4;
    if (CreateDirectory(u"C:\\d\\locked\\x") || GetLastError() != ERROR_ACCESS_DENIED) return 5;
    if (WinErrorText(GetLastError()) != "Access denied.") return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Writes the same name again and again, with longer, shorter and empty contents, and checks after
// each step what a replacement could lose: the bytes, the mode or a link.
TEST_F(FileSystemTest, WholeFilesAreReplacedAtOnce) {
  std::string bytes;
  ASSERT_TRUE(WriteWholeFile(P("w"), "first"));
  ASSERT_TRUE(ReadWholeFile(P("w"), bytes));
  EXPECT_EQ(bytes, "first");
  ::chmod(N("w").c_str(), 0640);
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteWholeFile(P("w"), big));
  ASSERT_TRUE(ReadWholeFile(P("w"), bytes));
  EXPECT_EQ(bytes, big);
  // The 0640 set before the second write must survive it, although a newly made file would get its
  // mode from the umask.
  EXPECT_EQ(fs::status(N("w")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(WriteWholeFile(P("w"), ""));
  // bytes still holds the 300000 bytes read before, so reading an empty file must clear it.
  ASSERT_TRUE(ReadWholeFile(P("w"), bytes));
  EXPECT_EQ(bytes, "");
  // Through a link: the link stays, its target gets the bytes.
  fs::create_symlink("w", N("lw"));
  ASSERT_TRUE(WriteWholeFile(P("lw"), "via link"));
  EXPECT_TRUE(fs::is_symlink(N("lw")));
  EXPECT_EQ(kwtest::ReadFile(N("w")), "via link");
  // A read-only file is left alone.
  ::chmod(N("w").c_str(), 0444);
  // Mode 0444 stops neither root nor a rename over the file, so the refusal has to come from a
  // look at the mode.
  EXPECT_FALSE(WriteWholeFile(P("w"), "nope"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(kwtest::ReadFile(N("w")), "via link");
  // No temporary file stays behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"w", "lw"}));
}

TEST_F(FileSystemTest, FailedWriteLeavesTheOldFile) {
  kwtest::WriteFile(N("keep"), "old contents");
  // A file-size limit makes the write fail half-way.
  const int rc = kwtest::RunInChild(false, [] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal is ignored first because its default action would end the child; with that, the
    // write returns EFBIG. The 4096-byte limit lets the first part of the 100000 bytes through.
    // Both settings belong to the process, so a child keeps them away from the other tests.
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    if (WriteWholeFile(u"C:\\d\\keep", std::string(100000, 'n'))) return 1;
    return GetLastError() == ERROR_FILE_TOO_LARGE ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kwtest::ReadFile(N("keep")), "old contents");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.exists() ? 1 : 0;
  // Only keep may remain; a second entry would be a half-written temporary file.
  EXPECT_EQ(entries, 1u);
}

// Both fractions are multiples of 100 ns, the FILETIME unit, so nothing is rounded: 123456700 ns
// are 1234567 ticks.
TEST_F(FileSystemTest, SetTimesAndReadThemBack) {
  kwtest::WriteFile(N("t"), "");
  const FileTime access = UnixToFileTime(1500000000, 100), write = UnixToFileTime(1600000000, 123456700);
  ASSERT_TRUE(SetFileTimes(P("t"), &access, &write));
  FindData d;
  ASSERT_TRUE(GetFileInfo(P("t"), d));
  EXPECT_EQ(d.lastAccessTime, access);
  EXPECT_EQ(d.lastWriteTime, write);
  const auto r = kwtest::Run("stat -c '%X %Y' " + kwtest::Quote(N("t")));
  // stat confirms the whole seconds without going through this library.
  EXPECT_EQ(r.output, "1500000000 1600000000\n");
  // A null pointer or 0 leaves a time alone.
  const FileTime later = UnixToFileTime(1700000000, 0), zero = 0;
  ASSERT_TRUE(SetFileTimes(P("t"), nullptr, &later));
  // Nothing is to be changed here, yet the call still succeeds. The file is never read in between,
  // so the access time cannot move by itself.
  ASSERT_TRUE(SetFileTimes(P("t"), &zero, nullptr));
  ASSERT_TRUE(GetFileInfo(P("t"), d));
  EXPECT_EQ(d.lastAccessTime, access);
  EXPECT_EQ(d.lastWriteTime, later);
}

// Reads one file under four spellings: share path, long UNC form, converted native path, and a way
// out of drive C.
TEST_F(FileSystemTest, SharesAndNativeAbsolutePaths) {
  kwtest::WriteFile(root_.Share() + "/s.txt", "share");
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(u"\\\\server\\share\\s.txt", bytes));
  EXPECT_EQ(bytes, "share");
  // The server and share names match whatever their case.
  ASSERT_TRUE(ReadWholeFile(u"\\\\?\\UNC\\SERVER\\Share\\s.txt", bytes));
  EXPECT_EQ(bytes, "share");
  ASSERT_TRUE(ReadWholeFile(NativePathToWindows(root_.Share() + "/s.txt"), bytes));
  EXPECT_EQ(bytes, "share");
  ASSERT_TRUE(ReadWholeFile(u"\\\\?\\C:\\d\\..\\..\\share\\s.txt", bytes));
  EXPECT_EQ(bytes, "share");
}

}  // namespace
