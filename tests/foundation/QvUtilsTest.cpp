/*
 * Pins down the behaviour of the path, error-text, temp-file and folder helpers in namespace kw,
 * mostly through tables of inputs and exact expected outputs. The path and text tests work on
 * strings, while the QvUtilsFs tests go through a scratch root that supplies the C: drive.
 * Windows-style paths go into the helpers, and results are then checked through native paths,
 * Python or shell tools, so that the helpers do not merely confirm themselves. The temp folder
 * override, random source, environment source, last error and current folder outlive a single
 * call, so the tests set them before use and put several of them back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlRegistry.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/PathMap.h"
#include "platform/fs/TempFiles.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "tests/tools/TestSupport.h"

namespace {

using kw::plat::U8;
using kw::plat::W;
namespace fs = std::filesystem;

using kwtest::Trimmed;

// ---- Pure path routines ----------------------------------------------------------------

struct CleanCase {
  const char16_t* path;
  // A space stands for "no separator given": CleanPath then chooses "/" or "\" from the look of
  // the path, which is why rows with a space expect either.
  char16_t separator;
  const char16_t* expected;
};

// Cleaning unifies the separators, drops doubled ones and resolves "..". In the first row
// "C:/a//b\..\c/" amounts to "C:\a\b\..\c\", and "b\.." then cancels out to leave "C:\a\c\" with
// its final separator kept.
TEST(QvUtilsPaths, CleanPath) {
  const CleanCase cases[] = {
      {u"C:/a//b\\..\\c/", u' ', u"C:\\a\\c\\"},
      {u"ftp://host//dir\\sub", u' ', u"ftp://host/dir/sub"},
      {u"S3://bucket//key\\x", u' ', u"S3://bucket/key/x"},
      {u"https://host/a/../b", u' ', u"https://host/b"},
      // The credentials part is never touched, even when it holds separators or "..".
      {u"ftp://us//er\\..{.:CRED:.}host//a", u' ', u"ftp://us//er\\..{.:CRED:.}host/a"},
      // The leading "\\" of a share is protected, doubled separators later are not.
      {u"\\\\server\\share\\\\x//y", u' ', u"\\\\server\\share\\x\\y"},
      // URL-like relative and native-looking paths keep "/".
      {u"dir/sub\\x", u' ', u"dir/sub/x"},
      {u"/srv//data/../x", u' ', u"/srv/x"},
      // A "\" before the first "/" makes the path local.
      {u"a\\b/c", u' ', u"a\\b\\c"},
      // Dots-only elements stop the resolution.
      {u"C:\\a\\...\\..\\b", u' ', u"C:\\a\\...\\..\\b"},
      {u"C:\\a\\..\\..\\b", u' ', u"C:\\b"},
      {u"C:", u' ', u"C:\\"},
      {u"", u' ', u""},
      // An explicit separator for a local path: "/" still becomes "\".
      {u"C:/a/b", u'\\', u"C:\\a\\b"},
  };
  for (const auto& c : cases) {
    // The old content shows that the result is replaced, not appended to. It matters most for the
    // empty path, where a routine that returned early would leave "stale" behind.
    std::u16string result = u"stale";
    kw::CleanPath(c.path, c.separator, result);
    EXPECT_EQ(U8(result), U8(c.expected)) << U8(c.path);
  }
}

struct DotDotCase {
  const char16_t* path;
  // The one character treated as a separator; the other slash is ordinary text, so "a/b/../c"
  // resolves with "/" but comes back unchanged with "\".
  char16_t separator;
  const char16_t* expected;
};

// Each ".." takes away the element before it, if there is one. "a\..\..\b" loses "a" to the first
// "..", and the second then stands at the start and stays, giving "..\b". Behind a drive the
// surplus is dropped instead, so "C:\..\..\x" becomes "C:\x".
TEST(QvUtilsPaths, ResolveDotDot) {
  const DotDotCase cases[] = {
      {u"C:\\a\\..", u'\\', u"C:\\"},
      {u"C:\\a\\b\\..\\..\\c", u'\\', u"C:\\c"},
      {u"C:\\a\\b\\..", u'\\', u"C:\\a"},
      // Nothing climbs above a drive or a share.
      {u"C:\\..", u'\\', u"C:\\"},
      {u"C:\\..\\..\\x", u'\\', u"C:\\x"},
      {u"\\\\srv\\share\\..\\x", u'\\', u"\\\\srv\\share\\x"},
      {u"\\\\srv\\share\\a\\..", u'\\', u"\\\\srv\\share"},
      // A relative path stays relative: no "\" is left in front.
      {u"a\\..\\b", u'\\', u"b"},
      {u"a\\..\\..\\b", u'\\', u"..\\b"},
      {u"a\\..", u'\\', u""},
      // ".." at the start or behind a doubled separator stays.
      {u"\\..\\a", u'\\', u"\\..\\a"},
      {u"C:\\a\\\\..\\b", u'\\', u"C:\\a\\\\..\\b"},
      {u"..\\..\\a", u'\\', u"..\\..\\a"},
      // Internet paths: the host is never removed.
      {u"ftp://host/..", u'/', u"ftp://host/.."},
      {u"ftp://host/a/..", u'/', u"ftp://host"},
      {u"ftp://host/a/../../b", u'/', u"ftp://host/../b"},
      // The first ".." decides: inside the credentials it ends the resolution.
      {u"ftp://u/../p{.:CRED:.}host/a/../b", u'/', u"ftp://u/../p{.:CRED:.}host/a/../b"},
      {u"ftp://host", u'/', u"ftp://host"},
      // Only the given separator counts.
      {u"a/b/../c", u'\\', u"a/b/../c"},
      {u"a/b/../c", u'/', u"a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(kw::ResolveDotDot(c.path, c.separator)), U8(c.expected)) << U8(c.path);
}

// A known scheme must stand at the very start and be followed by "://", in upper or lower case.
// One slash is not enough, and a scheme further inside a local path does not count.
TEST(QvUtilsPaths, IsInternetPath) {
  const struct {
    const char16_t* path;
    bool expected;
  } cases[] = {
      {u"s3://bucket", true}, {u"S3:/bucket", false}, {u"Ftp://x", true},      {u"sftp://h/x", true},
      {u"HTTP://h", true},    {u"https://h", true},   {u"gdocs://f", true},    {u"rsync://h", true},
      {u"az://c", true},      {u"http:/x", false},    {u"C:\\ftp://x", false}, {u"", false},
      {u"\\\\srv\\s", false}, {u"ftp:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::IsInternetPath(c.path), c.expected) << U8(c.path);
}

// Exactly one separator ends up at the seam, whether neither, one or both sides bring their own.
// An empty side adds none, so joining "C:\a" with "" gives no trailing separator, and "" with "\b"
// keeps the one it has.
TEST(QvUtilsPaths, JoinPath) {
  const struct {
    const char16_t *a, *b;
    char16_t separator;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\a", u"b", u'\\', u"C:\\a\\b"},
      {u"C:\\a\\", u"b", u'\\', u"C:\\a\\b"},
      {u"C:\\a", u"\\b", u'\\', u"C:\\a\\b"},
      {u"C:\\a\\", u"\\b", u'\\', u"C:\\a\\b"},
      {u"C:\\a", u"", u'\\', u"C:\\a"},
      {u"", u"\\b", u'\\', u"\\b"},
      {u"", u"", u'\\', u""},
      {u"ftp://h/a", u"b", u'/', u"ftp://h/a/b"},
      {u"ftp://h/a/", u"/b", u'/', u"ftp://h/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(kw::JoinPath(c.a, c.b, c.separator)), U8(c.expected));
}

// What is left after a drive, share or host starts with a separator even if the input had none
// there: "C:data" gives "\data" and a bare root gives one separator. Paths without a root come
// back unchanged. A "/" inside the credentials does not end the host part.
TEST(QvUtilsPaths, PathWithoutRoot) {
  const struct {
    const char16_t *path, *expected;
  } cases[] = {
      {u"ftp://host/a/b", u"/a/b"},
      {u"ftp://host", u"/"},
      {u"sftp://u:p{.:CRED:.}host/x/y", u"/x/y"},
      {u"ftp://us/er{.:CRED:.}host/x", u"/x"},
      {u"gdocs://folder/x", u"/folder/x"},
      {u"C:\\data\\x", u"\\data\\x"},
      {u"C:data", u"\\data"},
      {u"C:", u"\\"},
      {u"\\\\srv\\share\\a\\b", u"\\a\\b"},
      {u"\\\\srv\\share", u"\\"},
      {u"\\\\srv", u"\\"},
      {u"a\\b", u"a\\b"},
      {u"\\a\\b", u"\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(kw::PathWithoutRoot(c.path)), U8(c.expected)) << U8(c.path);
}

// A drive root comes back without "\", while a share root keeps its final "\" only if the path
// goes on behind it. Code that appends to the result has to cope with both forms. A relative path
// yields its first element and a path with a leading "\" yields nothing.
TEST(QvUtilsPaths, ExtractRoot) {
  const struct {
    const char16_t *path, *expected;
  } cases[] = {
      {u"C:", u"C:"},
      {u"C:\\data", u"C:"},
      {u"\\\\srv\\share\\a\\b", u"\\\\srv\\share\\"},
      {u"\\\\srv\\share", u"\\\\srv\\share"},
      {u"data\\x", u"data"},
      {u"\\tmp\\x", u""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(kw::ExtractRoot(c.path)), U8(c.expected)) << U8(c.path);
  // Short inputs that are neither a drive nor a complete share must throw. ADD_FAILURE is reached
  // only when no exception came, and it names the input that slipped through.
  for (const char16_t* bad : {u"ab", u"\\\\", u"C\\"}) {
    try {
      kw::ExtractRoot(bad);
      ADD_FAILURE() << U8(bad);
    } catch (const kw::QvUtilsException& e) {
      EXPECT_EQ(U8(e.Message()), "Invalid path");
    }
  }
}

// A share counts as a root with or without its share name and final "\", and so does the empty
// path. Internet paths do not, even when they consist of the scheme alone.
TEST(QvUtilsPaths, IsRootOrShare) {
  const struct {
    const char16_t* path;
    bool expected;
  } cases[] = {
      {u"C:\\", true},
      {u"C:", true},
      {u"", true},
      {u"C:\\a", false},
      {u"\\\\srv", true},
      {u"\\\\srv\\", true},
      {u"\\\\srv\\share", true},
      {u"\\\\srv\\share\\", true},
      {u"\\\\srv\\share\\x", false},
      {u"ftp://", false},
      {u"s3://b", false},
      {u"\\tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::IsRootOrShare(c.path), c.expected) << U8(c.path);
}

TEST(QvUtilsPaths, SmallHelpers) {
  EXPECT_TRUE(kw::IsSlashChar(u'\\'));
  EXPECT_TRUE(kw::IsSlashChar(u'/'));
  EXPECT_FALSE(kw::IsSlashChar(u':'));
  EXPECT_EQ(U8(kw::AddTrailingBackslash(u"")), "\\");
  EXPECT_EQ(U8(kw::AddTrailingBackslash(u"C:\\a")), "C:\\a\\");
  EXPECT_EQ(U8(kw::AddTrailingBackslash(u"C:\\a\\")), "C:\\a\\");
  // Only one backslash is taken off, so a doubled ending still leaves one.
  EXPECT_EQ(U8(kw::StripTrailingBackslash(u"C:\\a\\\\")), "C:\\a\\");
  EXPECT_EQ(U8(kw::StripTrailingBackslash(u"C:\\a")), "C:\\a");
  EXPECT_EQ(U8(kw::StripTrailingBackslash(u"")), "");

  // Positions count from 1 and 0 means not found; an empty search text is found at 1.
  EXPECT_EQ(kw::PosU(u"", u"abc"), 1);
  EXPECT_EQ(kw::PosU(u"c", u"abc"), 3);
  // LastPosition repeats the result of the PosU call before it, including a miss, so these lines
  // depend on their order.
  EXPECT_EQ(kw::LastPosition(), 3);
  EXPECT_EQ(kw::PosU(u"x", u"abc"), 0);
  EXPECT_EQ(kw::LastPosition(), 0);

  // The split falls behind the last "/" that comes before any "?", so the slash in "?x=1/2" stays
  // with the name. Folder and name put together give the URL again, and a URL without a slash is
  // all name.
  const struct {
    const char *url, *folder, *name;
  } urls[] = {
      {"http://h/a/b.txt?x=1/2", "http://h/a/", "b.txt?x=1/2"},
      {"http://h/a/", "http://h/a/", ""},
      {"name.txt", "", "name.txt"},
      {"ftp://h/dir/f", "ftp://h/dir/", "f"},
  };
  for (const auto& u : urls) {
    EXPECT_EQ(kw::UrlFolder(u.url), u.folder) << u.url;
    EXPECT_EQ(kw::UrlFileName(u.url), u.name) << u.url;
  }
}

// A control character becomes the byte 0xFF followed by its code plus 32: a tab is 9, and 9 + 32 =
// 41 is ")". UTF-8 text never contains 0xFF, so the marker cannot be confused with a character;
// U+00FF itself is written as two other bytes.
TEST(QvUtilsText, EscapeControlChars) {
  const struct {
    std::u16string text;
    std::string expected;
  } cases[] = {
      {u"plain", "plain"}, {u"a\tb", "a\xFF)b"},    {std::u16string(1, u'\0') + u"x", std::string("\xFF ") + "x"},
      {u"\x1F", "\xFF?"},  {u"\r\n", "\xFF-\xFF*"}, {u"\u00E9\u00FF", "\xC3\xA9\xC3\xBF"},
      // A stand-in for a name byte that is no UTF-8 keeps its 3-byte form.
      {u"caf\xDCE9", "caf\xED\xB3\xA9"}, {u"\xD800", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::EscapeControlChars(c.text), c.expected);
}

TEST(QvUtilsText, SysErrorText) {
  const std::string text2 = kw::plat::WinErrorText(2);
  ASSERT_FALSE(text2.empty());
  // The rows that strip the full stop build their expectation by cutting off the last character,
  // which is right only if that character is a full stop.
  ASSERT_EQ(text2.back(), '.');
  // With code 0 the result is empty, prefix and suffix included, unless "always" is set. The full
  // stop is stripped before the suffix goes on, so it does not end up in the middle of the
  // sentence. The last code is 2 in its low 32 bits and would read as error 2 if it were cut
  // short.
  const struct {
    const char16_t *prefix, *suffix;
    bool always, strip;
    uint64_t code;
    std::string expected;
  } cases[] = {
      {u"", u"", false, false, 32767, "Verify mismatch"},
      {u"", u"", true, true, 32767, "Verify mismatch"},
      {u"", u"", false, false, 0, ""},
      {u"pre ", u" post", false, false, 0, ""},
      {u"", u"", true, false, 0, kw::plat::WinErrorText(0)},
      {u"", u"", false, false, 2, text2},
      {u"", u"", false, true, 2, text2.substr(0, text2.size() - 1)},
      {u"Error: ", u" (C:\\x)", false, true, 2, "Error: " + text2.substr(0, text2.size() - 1) + " (C:\\x)"},
      {u"", u"", false, false, 0x100000002ull, "Unknown error 4294967298."},
  };
  for (const auto& c : cases) {
    std::u16string text = u"stale";
    // The text comes back twice, as the return value and through the reference, and both must
    // agree.
    EXPECT_EQ(U8(kw::SysErrorText(c.prefix, c.suffix, c.always, text, c.strip, c.code)), c.expected) << c.code;
    EXPECT_EQ(U8(text), c.expected);
  }
}

TEST(QvUtilsText, LastErrorText) {
  std::u16string text;
  // A leftover error would take precedence over the code passed in, so it is cleared before the
  // calls that rely on that code.
  kw::plat::SetLastError(0);
  EXPECT_EQ(U8(kw::LastErrorText(false, text, 0)), "");
  EXPECT_EQ(U8(kw::LastErrorText(false, text, 3)), kw::plat::WinErrorText(3));
  // No "Verify mismatch" rule and no full stop removed here.
  EXPECT_EQ(U8(kw::LastErrorText(false, text, 32767)), kw::plat::WinErrorText(32767));
  // A last error other than 0 wins over the code passed in: 5 is set and 3 is passed, and the text
  // is that of 5.
  kw::plat::SetLastError(5);
  EXPECT_EQ(U8(kw::LastErrorTextEx(u"[", u"]", false, text, 3)), "[" + kw::plat::WinErrorText(5) + "]");
  EXPECT_EQ(U8(text), "[" + kw::plat::WinErrorText(5) + "]");
  // Cleared so that code running later on this thread does not pick up the 5.
  kw::plat::SetLastError(0);
}

TEST(QvUtilsText, IsTempFolderError) {
  const uint64_t yes[] = {2, 3, 5, 15, 20, 21, 23, 25, 26, 27, 29, 30, 31, 39, 53, 55, 59, 67};
  // The last value equals 2 in its low 32 bits, and 2 is on the other list, so a comparison that
  // narrowed the code would wrongly accept it.
  const uint64_t no[] = {0, 1, 4, 18, 32, 80, 112, 183, 0x100000002ull};
  for (auto c : yes) EXPECT_TRUE(kw::IsTempFolderError(c)) << c;
  for (auto c : no) EXPECT_FALSE(kw::IsTempFolderError(c)) << c;
}

TEST(QvUtilsText, FileTimeToLocalDateTime) {
  // 1970-01-01 00:00 UTC in local time: day 25569 plus the zone's offset then.
  const auto r = kwtest::RunPython("import time; print(time.localtime(0).tm_gmtoff)");
  ASSERT_EQ(r.exitCode, 0);
  // Python reports the offset in seconds, and the date value counts days of 86400 seconds. A zone
  // one hour ahead adds about 0.0417.
  const double offsetDays = std::stod(r.output) / 86400.0;
  EXPECT_NEAR(kw::FileTimeToLocalDateTime(116444736000000000ull), 25569.0 + offsetDays, 1e-9);
}

// The name is made of random number, thread id and counter joined by "-", with the extension added
// as given. The folder is cleaned as well: "C:/work/../temp" turns into "C:\temp", and a final "\"
// is not doubled.
TEST(QvUtilsText, TempFileNameCandidate) {
  const struct {
    const char16_t* folder;
    uint32_t random, thread;
    int counter;
    const char16_t *extension, *expected;
  } cases[] = {
      {u"C:\\TEMP", 4711, 1234, 1, u".tmp", u"C:\\TEMP\\QvTEMP4711-1234-1.tmp"},
      {u"C:\\TEMP\\", 4711, 1234, 1, u".tmp", u"C:\\TEMP\\QvTEMP4711-1234-1.tmp"},
      {u"\\tmp\\kestrowan-0", 0, 7, 1000, u".$$$", u"\\tmp\\kestrowan-0\\QvTEMP0-7-1000.$$$"},
      {u"C:/work/../temp", 99999, 1, 2, u"", u"C:\\temp\\QvTEMP99999-1-2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(kw::TempFileNameCandidate(c.folder, c.random, c.thread, c.counter, c.extension)), U8(c.expected));
}

TEST(QvUtilsText, LocalNames) {
  const auto host = kwtest::Run("hostname -s");
  ASSERT_EQ(host.exitCode, 0);
  EXPECT_EQ(U8(kw::LocalComputerName()), Trimmed(host.output));
  // The resolver's canonical name is the reference, with the plain host name used if the lookup
  // fails or gives an empty name. This lets the test pass on machines without a domain.
  const auto full = kwtest::RunPython(
      "import socket\nh=socket.gethostname()\ntry:\n"
      " print(socket.getaddrinfo(h,None,0,0,0,socket.AI_CANONNAME)[0][3] or h)\n"
      "except OSError:\n print(h)");
  ASSERT_EQ(full.exitCode, 0);
  EXPECT_EQ(U8(kw::LocalDnsFullName()), Trimmed(full.output));
}

// ---- File-system routines on a scratch root ----------------------------------------------

class QvUtilsFs : public ::testing::Test {
 protected:
  // The override is shared by the whole process, so its value is kept here and put back in
  // TearDown; a temp folder inside one test's scratch root must not reach the next test.
  void SetUp() override { savedOverride_ = kw::GetTempFolderOverride(); }
  void TearDown() override {
    // An empty function removes the fixed random source that some tests install.
    kw::SetTempNameRandomSource({});
    kw::SetTempFolderOverride(savedOverride_);
  }
  // Turns a path relative to C: into the native one, for setting up and checking files without
  // going through the helpers under test.
  std::string C(const std::string& rel) const { return root_.DriveC() + "/" + rel; }
  // symlink_status looks at the entry itself, so a link that points to a folder is not taken for a
  // folder.
  static bool IsFolder(const std::string& native) { return fs::is_directory(fs::symlink_status(native)); }

  // Built anew for each test, so folders made on C: by one test are not there for the next.
  kwtest::ScratchRoot root_;
  std::u16string savedOverride_;
};

TEST_F(QvUtilsFs, MakeSurePathExistsCreatesChainOutermostFirst) {
  int created = 0;
  std::vector<std::u16string> list;
  ASSERT_TRUE(kw::MakeSurePathExists(u"C:\\x\\y\\z", created, &list));
  EXPECT_EQ(created, 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(U8(list[0]), "C:\\x");
  EXPECT_EQ(U8(list[1]), "C:\\x\\y");
  EXPECT_EQ(U8(list[2]), "C:\\x\\y\\z");
  EXPECT_EQ(kw::LastFileError(), 0u);
  // The outside view: exactly these three folders.
  const auto found = kwtest::Run("cd " + kwtest::Quote(root_.DriveC()) + " && find x -type d | sort");
  // The count and list are the function's own account; this shows that the disk agrees and that
  // nothing extra was made.
  EXPECT_EQ(found.output, "x\nx/y\nx/y/z\n");

  // Existing folders (with or without a final "\") are no work.
  created = 0;
  list.clear();
  EXPECT_TRUE(kw::MakeSurePathExists(u"C:\\x\\y\\z\\", created, &list));
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(kw::ForceFolder(u"C:\\x\\y\\w"));
  EXPECT_TRUE(IsFolder(C("x/y/w")));
  // An empty path needs no folder and counts as success.
  EXPECT_TRUE(kw::MakeSurePathExists(u"", created));
}

TEST_F(QvUtilsFs, MakeSurePathExistsTakesShortRelativePathsBelowTheCurrentFolder) {
  // Names of three characters or fewer are no roots: they are made in the current folder.
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. It is moved to C: so that the relative paths
  // below land in the scratch root.
  fs::current_path(root_.DriveC());
  // The rows build on each other: "out" is made by the first and expects 0 new folders when it
  // returns, and "out\deeper" then needs just one. They cannot be reordered freely.
  const struct {
    const char16_t* path;
    const char* folder;  // what find sees afterwards
    int created;
  } cases[] = {
      {u"out", "out", 1},   {u"o", "o", 1},       {u"ab\\", "ab", 1},        {u"a\\b", "a/b", 2},
      {u"out", "out", 0},   {u"o\\", "o", 0},     {u"out\\deeper", "out/deeper", 1},
  };
  for (const auto& c : cases) {
    int created = 0;
    // LastFileError gives a reference, so the test can plant a value no call would leave by
    // chance. Finding 0 afterwards shows that success clears it.
    kw::LastFileError() = 12345;
    EXPECT_TRUE(kw::MakeSurePathExists(c.path, created)) << U8(c.path);
    EXPECT_EQ(created, c.created) << U8(c.path);
    EXPECT_EQ(kw::LastFileError(), 0u) << U8(c.path);
    EXPECT_TRUE(IsFolder(C(c.folder))) << U8(c.path);
  }
  EXPECT_TRUE(kw::ForceFolder(u"z"));
  const auto found = kwtest::Run("cd " + kwtest::Quote(root_.DriveC()) + " && find . -mindepth 1 -type d | sort");
  // Moved back before the checks on the listing, so the remaining code runs in the usual folder
  // again.
  fs::current_path(before);
  EXPECT_EQ(found.output, "./a\n./a/b\n./ab\n./o\n./out\n./out/deeper\n./z\n");
  // Roots stay roots: a drive or the top folder is never made.
  for (const char16_t* root : {u"Q:", u"Q:\\", u"\\\\"}) {
    int created = 0;
    EXPECT_FALSE(kw::MakeSurePathExists(root, created)) << U8(root);
    // The root itself is missing, so there is nothing to build on; the error is the same one as
    // for unmapped drives with a longer path.
    EXPECT_EQ(kw::LastFileError(), 55u) << U8(root);
  }
}

TEST_F(QvUtilsFs, MakeSurePathExistsFailures) {
  // A plain file blocks the way both as the last element and as a parent; the two cases end in the
  // same error 183.
  kwtest::WriteFile(C("f"), "in the way");
  const struct {
    const char16_t* path;
    uint64_t error;
  } cases[] = {
      {u"ftp://host/dir", 55},
      {u"Q:\\a\\b", 55},             // unmapped drive: its root does not exist
      {u"\\\\nosrv\\share\\x", 55},  // unknown share
      {u"C:\\f\\sub", 183},          // a file where a folder should be
      {u"C:\\f", 183},
  };
  for (const auto& c : cases) {
    int created = 0;
    std::vector<std::u16string> list;
    kw::LastFileError() = 12345;
    EXPECT_FALSE(kw::MakeSurePathExists(c.path, created, &list)) << U8(c.path);
    EXPECT_EQ(kw::LastFileError(), c.error) << U8(c.path);
    // The error is reported in two places, LastFileError and the platform's last error, and
    // callers may read either.
    EXPECT_EQ(kw::plat::GetLastError(), c.error) << U8(c.path);
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(list.empty());
  }
  // A failed attempt must not replace or empty the file that was in the way.
  EXPECT_EQ(kwtest::ReadFile(C("f")), "in the way");
  EXPECT_FALSE(kw::CreateDirLong(u"C:\\f"));
  EXPECT_TRUE(kw::CreateDirLong(u"C:\\g"));
  // Unlike MakeSurePathExists, CreateDirLong treats an existing folder as a failure, so the second
  // call on the same path returns false.
  EXPECT_FALSE(kw::CreateDirLong(u"C:\\g"));
  EXPECT_EQ(kw::plat::GetLastError(), kw::plat::ERROR_ALREADY_EXISTS);
}

TEST_F(QvUtilsFs, MakeSurePathExistsDeniedFolder) {
  // Root is never denied: the body runs as nobody, who owns the read-only folder.
  fs::create_directories(C("ro"));
  // Handing the folder to another user needs root, so the test stops here without it. Mode 0500
  // then lets the owner list and enter the folder but not create anything in it.
  ASSERT_EQ(::chown(C("ro").c_str(), 65534, 65534), 0);
  ::chmod(C("ro").c_str(), 0500);
  root_.LetOthersIn();
  // The conditions are folded into one bool that AsNobody passes on. The count must stay 0, since
  // the first missing folder is already refused.
  EXPECT_TRUE(kwtest::AsNobody([] {
    int created = 0;
    const bool made = kw::MakeSurePathExists(u"C:\\ro\\sub\\deeper", created);
    return !made && kw::LastFileError() == 5u && created == 0;
  }));
  // Checked from outside the restricted body, where a missing permission cannot hide the folder.
  EXPECT_FALSE(fs::exists(C("ro/sub")));
}

TEST_F(QvUtilsFs, SearchBasedQueries) {
  fs::create_directories(C("d/sub"));
  kwtest::WriteFile(C("d/File.TXT"), "12345");
  // File times count steps of 100 ns from 1601, Unix times from 1970. Python's nanoseconds are
  // divided by 100 and shifted by the distance between the two starting points to get a value that
  // can be compared exactly.
  const auto stat = kwtest::RunPython(
      "import os,sys; print(os.stat(sys.argv[1]).st_mtime_ns // 100 + 116444736000000000)", {C("d/File.TXT")});
  ASSERT_EQ(stat.exitCode, 0);

  kw::plat::FileTime lastWrite = 0;
  EXPECT_EQ(kw::FileSizeW(u"C:\\d\\File.TXT", &lastWrite), 5);
  EXPECT_EQ(std::to_string(lastWrite), Trimmed(stat.output));
  // The negative results tell two cases apart: -2 is a folder, -1 means nothing was found, whether
  // the file or its parent folder is missing.
  EXPECT_EQ(kw::FileSizeW(u"C:\\d\\sub"), -2);
  EXPECT_EQ(kw::FileSizeW(u"C:\\d\\missing"), -1);
  EXPECT_EQ(kw::FileSizeW(u"C:\\nofolder\\x"), -1);

  // The mask matches regardless of case, and the name comes back as it is stored on disk.
  EXPECT_EQ(U8(kw::ActualFileName(u"C:\\d\\file.*")), "File.TXT");
  EXPECT_EQ(U8(kw::ActualFileName(u"C:\\d\\zzz*")), "");

  // The argument is a search mask and not a bare folder, hence the final "*".
  EXPECT_TRUE(kw::CanListFolder(u"C:\\d\\*"));
  EXPECT_TRUE(kw::CanListFolder(u"C:\\d\\sub\\*"));  // "." and ".." at least
  EXPECT_FALSE(kw::CanListFolder(u"C:\\nofolder\\*"));

  EXPECT_TRUE(kw::CanOpenForReading(u"C:\\d\\File.TXT"));
  EXPECT_FALSE(kw::CanOpenForReading(u"C:\\d\\sub"));
  EXPECT_FALSE(kw::CanOpenForReading(u"C:\\d\\missing"));
  EXPECT_FALSE(kw::CanOpenForReading(u"Q:\\x"));
}

TEST_F(QvUtilsFs, VolumeInfo) {
  fs::create_directories(C("d"));
  kw::TVolumeInfo info;
  // Spaces around the path are ignored, and the file named in it need not exist.
  ASSERT_TRUE(kw::VolumeInfo(u"  C:\\d\\file  ", info));
  // The serial number has 32 bits while the file system id may have 64, so both halves are
  // combined by XOR. An id of 0x100000003 would give 3 ^ 1 = 2.
  const auto py = kwtest::RunPython(
      "import os,sys; v=os.statvfs(sys.argv[1]); f=v.f_fsid; print((f & 0xFFFFFFFF) ^ (f >> 32), v.f_namemax)",
      {root_.DriveC()});
  ASSERT_EQ(py.exitCode, 0);
  EXPECT_EQ(std::to_string(info.SerialNumber) + " " + std::to_string(info.MaxComponentLength), Trimmed(py.output));
  const auto mnt = kwtest::Run("findmnt -n -o FSTYPE -T " + kwtest::Quote(root_.DriveC()));
  // The tool may be absent or unable to name the mount, for instance in a container; the
  // comparison is then left out and the test does not fail.
  if (mnt.exitCode == 0) {
    EXPECT_EQ(U8(info.FileSystemName), Trimmed(mnt.output));
  }
  const auto label = kwtest::Run("findmnt -n -o LABEL -T " + kwtest::Quote(root_.DriveC()));
  if (label.exitCode == 0) {
    EXPECT_EQ(U8(info.VolumeName), Trimmed(label.output));
  }

  // A relative root is taken in the fall-back folder C:\ (the process's folder stays).
  const fs::path before = fs::current_path();
  kw::TVolumeInfo relative;
  ASSERT_TRUE(kw::VolumeInfo(u"d\\x", relative));
  EXPECT_EQ(relative.SerialNumber, info.SerialNumber);
  EXPECT_EQ(fs::current_path(), before);

  kw::TVolumeInfo none;
  EXPECT_FALSE(kw::VolumeInfo(u"Q:\\x", none));
  EXPECT_FALSE(kw::VolumeInfo(u"\\\\nosrv\\share\\x", none));
  // An empty path, one of spaces only, and one with a single leading "\" are rejected by an
  // exception, whereas an unknown drive or share above merely returns false.
  for (const char16_t* bad : {u"", u"   ", u"\\tmp\\x"}) {
    try {
      kw::VolumeInfo(bad, none);
      ADD_FAILURE() << U8(bad);
    } catch (const kw::Exception& e) {
      EXPECT_EQ(U8(e.Message()), "Invalid parameter");
    }
  }
  EXPECT_THROW(kw::VolumeInfo(u"ab", none), kw::QvUtilsException);

  // C: is the first drive of its own volume; an unknown label names none.
  EXPECT_EQ(U8(kw::DriveOfVolume(info.VolumeName)), "C");
  EXPECT_EQ(U8(kw::DriveOfVolume(u"no-such-volume-label")), "");
}

// The folder comes from the current user's shell folders, the first that holds a value, and
// only without either from the program file's folder.
TEST_F(QvUtilsFs, AppDataFolderReadsTheShellFolders) {
  const std::u16string shell = u"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  const std::u16string user = u"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const std::string program = U8(kw::plat::NativePathToWindows(KESTROWAN_BUILD_DIR));
  kw::TRegistry reg;
  // Both keys are opened below the current user's root, so it is chosen once before the loop.
  reg.SetRootKey(kw::plat::HKEY_CURRENT_USER);
  const struct {
    const char16_t* shellValue;  // nullptr: the value is missing
    const char16_t* userValue;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, program},
      {u"C:\\Users\\a\\AppData\\Roaming", u"C:\\Other", "C:\\Users\\a\\AppData\\Roaming"},
      {nullptr, u"%USERPROFILE%\\AppData\\Roaming", "%USERPROFILE%\\AppData\\Roaming"},
      {u"", u"C:\\FromUser", "C:\\FromUser"},  // an empty value counts as none
      {u"", u"", program},
  };
  for (const auto& c : cases) {
    // Values stay in the registry from row to row, so both keys are brought into the wanted state
    // each time. A null value deletes the entry, which is a different case from writing an empty
    // one.
    for (const auto& [key, value] : {std::pair{shell, c.shellValue}, std::pair{user, c.userValue}}) {
      ASSERT_TRUE(reg.OpenKey(key, true));
      if (value)
        reg.WriteString(u"AppData", value);
      else
        reg.DeleteValue(u"AppData");
      reg.CloseKey();
    }
    EXPECT_EQ(U8(kw::AppDataFolder()), c.expected) << c.expected;
  }
  // Expansion takes it from there too.
  ::unsetenv("APPDATA");
  ASSERT_TRUE(reg.OpenKey(shell, true));
  reg.WriteString(u"AppData", u"C:\\Roaming");
  reg.CloseKey();
  // With APPDATA gone from the environment, the placeholder can only be filled from the shell
  // folder value written just above.
  EXPECT_EQ(U8(kw::ExpandedPath(u"%APPDATA%\\x")), "C:\\Roaming\\x");
}

TEST_F(QvUtilsFs, ExpandEnvironment) {
  ::setenv("KW_QVUTILS_VAR", "value", 1);
  const std::string appData = U8(kw::AppDataFolder());
  // The program file's folder: the build folder that holds the test program.
  EXPECT_EQ(appData, U8(kw::plat::NativePathToWindows(KESTROWAN_BUILD_DIR)));
  // Unknown names, a lone "%" and "%%" pass through unchanged, so a path with a percent sign
  // survives expansion. APPDATA is recognised in any case and has a fall-back even when the
  // environment lacks it.
  const struct {
    const char16_t* path;
    std::string expected;
  } cases[] = {
      {u"%KW_QVUTILS_VAR%\\x", "value\\x"},
      {u"a%KW_QVUTILS_VAR%b%KW_QVUTILS_VAR%", "avaluebvalue"},
      {u"%KW_QVUTILS_NO_SUCH%\\x", "%KW_QVUTILS_NO_SUCH%\\x"},
      {u"100%", "100%"},
      {u"%%", "%%"},
      {u"%APPDATA%\\Kestrowan", appData + "\\Kestrowan"},
      {u"%appdata%", appData},
      {u"plain", "plain"},
  };
  ::unsetenv("APPDATA");
  for (const auto& c : cases) {
    EXPECT_EQ(U8(kw::ExpandedPath(c.path)), c.expected) << U8(c.path);
    // The in-place form must give the same text as the returning form, so both run on each row.
    std::u16string inPlace = c.path;
    kw::ExpandEnvVarsInPlace(inPlace);
    EXPECT_EQ(U8(inPlace), c.expected);
  }
  // A variable of the environment wins over the fall-back.
  ::setenv("APPDATA", "/home/u/appdata", 1);
  EXPECT_EQ(U8(kw::ExpandedPath(u"%APPDATA%")), "/home/u/appdata");
  ::unsetenv("APPDATA");
  ::unsetenv("KW_QVUTILS_VAR");
}

TEST_F(QvUtilsFs, TempFolderDefaultsToPrivateFolder) {
  kw::SetTempFolderOverride(u"");
  // The private folder is expected only when neither an override nor TEMP names another one, so
  // this is required before going on.
  ASSERT_EQ(U8(kw::GetEnvVar(u"TEMP")), "");
  const std::u16string folder = kw::TempFolder(false);
  // A leading "\" without a drive letter marks a native path, here one outside the mapped C:
  // drive.
  EXPECT_EQ(folder[0], u'\\');
  std::string native;
  ASSERT_EQ(kw::plat::ToNativePath(folder, native), 0u);
  EXPECT_EQ(native, kw::plat::PrivateTempFolder());
  // Root gets a folder below the state folder, other users one with their user id in the name, so
  // that two users do not meet in the same folder.
  EXPECT_EQ(native, ::getuid() == 0 ? kw::plat::StateFolder() + "/tmp"
                                    : root_.Path() + "/tmp/kestrowan-" + std::to_string(::getuid()));
  const auto mode = kwtest::Run("stat -c %a " + kwtest::Quote(native));
  // Only the owner may list, enter or write the folder, which keeps other users from placing files
  // at expected temp names.
  EXPECT_EQ(Trimmed(mode.output), "700");

  kw::SetTempFolderOverride(u"C:\\work\\temp");
  EXPECT_EQ(U8(kw::TempFolder(false)), "C:\\work\\temp");
}

TEST_F(QvUtilsFs, NewTempFileNameFirstTry) {
  kw::SetTempFolderOverride(u"C:\\temp");
  // A fixed number makes the whole name predictable, down to the counter.
  kw::SetTempNameRandomSource([] { return 4711u; });
  const std::string expected = "C:\\temp\\QvTEMP4711-" + std::to_string(kw::plat::CurrentThreadId()) + "-1.tmp";
  // Both modes give the same name with counter 1. The second pass can do so only because the first
  // left no file behind.
  for (const bool createTest : {false, true}) {
    std::u16string name;
    kw::NewTempFileName(createTest, u".tmp", name);
    EXPECT_EQ(U8(name), expected);
    // The folder is made; the name itself is left free.
    EXPECT_TRUE(IsFolder(C("temp")));
    EXPECT_FALSE(
        fs::exists(fs::symlink_status(C("temp/QvTEMP4711-" + std::to_string(kw::plat::CurrentThreadId()) + "-1.tmp"))));
  }
  // The flag asks for a final "\"; the calls with false elsewhere return the folder without it.
  EXPECT_EQ(U8(kw::TempFolder(true)), "C:\\temp\\");
}

TEST_F(QvUtilsFs, NewTempFileNameNamesDiffer) {
  kw::SetTempFolderOverride(u"C:\\temp");
  std::u16string a, b;
  kw::NewTempFileName(true, u".tmp", a);
  // The function only proposes a name, so the test occupies it as a caller would. A second call
  // must then differ even if the same random number came up again.
  kwtest::WriteFile(C("temp/") + U8(kw::ExtractFileNameW(a)), "taken");
  kw::NewTempFileName(true, u".tmp", b);
  EXPECT_NE(a, b);
  EXPECT_EQ(U8(b).rfind("C:\\temp\\QvTEMP", 0), 0u);
}

TEST_F(QvUtilsFs, ThreadsRaceForFoldersAndNames) {
  // All threads make the same new folder chain and then draw names in it.
  kw::SetTempFolderOverride(u"C:\\new\\deep\\temp");
  constexpr int threads = 6, perThread = 40;
  // Sized before the threads start, and each thread touches only its own slot, so no lock is
  // needed.
  std::vector<std::vector<std::u16string>> names(threads);
  // Elements of type int are separate objects that threads may write at the same time;
  // vector<bool> packs several into one unit, and writing neighbours would be a data race.
  std::vector<int> folderOk(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Losing the race for a folder must still count as success: another thread may create it
      // between the check and the attempt.
      folderOk[t] = kw::ForceFolder(u"C:\\race\\a\\b\\c") ? 1 : 0;
      for (int i = 0; i < perThread; ++i) {
        std::u16string name;
        kw::NewTempFileName(true, u".tmp", name);
        names[t].push_back(name);
        // Keep it taken, as a caller that uses the name would.
        kwtest::WriteFile(C("new/deep/temp/") + U8(kw::ExtractFileNameW(name)), "");
      }
    });
  // The results are read only after all threads have ended.
  for (auto& th : pool) th.join();
  std::set<std::u16string> unique;
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(folderOk[t], 1);
    unique.insert(names[t].begin(), names[t].end());
  }
  // 6 threads with 40 names each make 240; a smaller set means that some name was handed out
  // twice.
  EXPECT_EQ(unique.size(), static_cast<size_t>(threads * perThread));
  EXPECT_TRUE(IsFolder(C("race/a/b/c")));
}

TEST_F(QvUtilsFs, NewTempFileNameNeverFollowsPlantedLink) {
  kw::SetTempFolderOverride(u"C:\\temp");
  kw::SetTempNameRandomSource([] { return 7u; });
  fs::create_directories(C("temp"));
  const std::string tid = std::to_string(kw::plat::CurrentThreadId());
  // Links at the first names: one dangling, one to a file someone else owns.
  kwtest::WriteFile(C("victim"), "keep");
  // A check that follows links would find no target here and call the name free, and a file opened
  // under it would then appear at "nowhere". The link itself has to count as taken.
  fs::create_symlink(C("nowhere"), C("temp/QvTEMP7-" + tid + "-1.tmp"));
  fs::create_symlink(C("victim"), C("temp/QvTEMP7-" + tid + "-2.tmp"));
  std::u16string name;
  kw::NewTempFileName(true, u".tmp", name);
  // Counters 1 and 2 are occupied by the links, so 3 is the first free name.
  EXPECT_EQ(U8(name), "C:\\temp\\QvTEMP7-" + tid + "-3.tmp");
  EXPECT_FALSE(fs::exists(fs::symlink_status(C("nowhere"))));
  EXPECT_EQ(kwtest::ReadFile(C("victim")), "keep");
  EXPECT_TRUE(fs::is_symlink(C("temp/QvTEMP7-" + tid + "-1.tmp")));
}

TEST_F(QvUtilsFs, NewTempFileNameGivesUpAfter1000Names) {
  kw::SetTempFolderOverride(u"C:\\temp");
  kw::SetTempNameRandomSource([] { return 100007u; });  // taken modulo 100000: 7
  fs::create_directories(C("temp"));
  const std::string tid = std::to_string(kw::plat::CurrentThreadId());
  // Occupies the full range of counters for this thread and number, so that no attempt can
  // succeed.
  for (int i = 1; i <= 1000; ++i) kwtest::WriteFile(C("temp/QvTEMP7-" + tid + "-" + std::to_string(i) + ".tmp"), "");
  for (const bool createTest : {false, true}) {
    std::u16string name = u"unchanged";
    try {
      kw::NewTempFileName(createTest, u".tmp", name);
      ADD_FAILURE() << "a name was found: " << U8(name);
    } catch (const kw::QvUtilsException& e) {
      EXPECT_EQ(U8(e.Message()), "No temp file name can be generated");
    }
    // The caller's variable is written only on success, so after the exception it still holds its
    // old value.
    EXPECT_EQ(U8(name), "unchanged");
  }
}

TEST_F(QvUtilsFs, NewTempFileNameSwitchesFromBrokenFolder) {
  // Hides the environment, so the fall-back chain cannot pick up a profile or Windows folder from
  // the machine that runs the test.
  kw::SetEnvironmentSource(kw::EnvironmentSource::None);
  kw::SetTempFolderOverride(u"Q:\\temp");  // an unmapped drive: error 3
  kw::SetTempNameRandomSource([] { return 5u; });
  std::u16string name;
  kw::NewTempFileName(true, u".tmp", name);
  // Without a user profile or Windows folder the next fall-back is C:\TEMP; the counter
  // goes on.
  EXPECT_EQ(U8(name), "C:\\TEMP\\QvTEMP5-" + std::to_string(kw::plat::CurrentThreadId()) + "-2.tmp");
  EXPECT_TRUE(IsFolder(C("TEMP")));
  // The next switch ends the chain and brings the first folder back.
  kw::SwitchTempFolder();
  EXPECT_EQ(U8(kw::GetTempFolderOverride()), "Q:\\temp");
}

TEST_F(QvUtilsFs, SwitchTempFolderChain) {
  // This test sets real environment variables, so they must be visible to the helpers.
  kw::SetEnvironmentSource(kw::EnvironmentSource::Process);
  const struct {
    const char *profile, *windir;
    // The folders expected after each switch, in order. Variables that are unset drop their step,
    // and the last switch returns to the starting folder.
    std::vector<std::string> steps;
  } cases[] = {
      {"C:\\prof", "C:\\win", {"C:\\prof\\TEMP", "C:\\win\\TEMP", "C:\\TEMP", "C:\\orig"}},
      {nullptr, "C:\\win", {"C:\\win\\TEMP", "C:\\TEMP", "C:\\orig"}},
      {nullptr, nullptr, {"C:\\TEMP", "C:\\orig"}},
  };
  for (const auto& c : cases) {
    c.profile ? ::setenv("USERPROFILE", c.profile, 1) : ::unsetenv("USERPROFILE");
    c.windir ? ::setenv("windir", c.windir, 1) : ::unsetenv("windir");
    // Each row starts from the same folder and walks its chain to the end, so the next row begins
    // with a fresh chain.
    kw::SetTempFolderOverride(u"C:\\orig");
    for (const auto& step : c.steps) {
      kw::SwitchTempFolder();
      EXPECT_EQ(U8(kw::GetTempFolderOverride()), step);
      EXPECT_EQ(U8(kw::TempFolder(false)), step);
    }
  }
  // Profile and C:\TEMP folders are made, the Windows folder's is not.
  EXPECT_TRUE(IsFolder(C("prof/TEMP")));
  EXPECT_TRUE(IsFolder(C("TEMP")));
  // No file or folder may appear at "win", although the chain passed through "C:\win\TEMP" twice.
  EXPECT_FALSE(fs::exists(C("win")));
  ::unsetenv("USERPROFILE");
  ::unsetenv("windir");
  // Leaves the environment hidden again, so tests that run later do not depend on the machine's
  // variables.
  kw::SetEnvironmentSource(kw::EnvironmentSource::None);
}

}  // namespace
