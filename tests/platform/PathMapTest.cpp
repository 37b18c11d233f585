/*
 * Checks the mapping between Windows wide paths and native byte paths in both directions: whole
 * paths from a table, single names, all byte values, random names against Python, and real files.
 * Tests that use a drive or share first create a scratch root, which supplies the folders behind
 * them. The rule behind the name tests is that a native name made wide and turned back gives the
 * same bytes. For that, a reserved character becomes 0xF000 plus its ASCII code, and a byte that
 * is not part of valid UTF-8 becomes 0xDC00 plus the byte.
 */
#include "platform/fs/PathMap.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "platform/fs/FileSystem.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;
namespace fs = std::filesystem;

namespace {

// An error of 0 means success. Rows with an error expect an empty native path, because a failed
// conversion clears its output.
struct MapCase {
  const char* what;
  std::u16string windows;
  std::string native;  // "<c>" and "<share>" stand for the mapped folders
  uint32_t error;
};

// Puts the scratch folders, known only at run time, in place of the first "<c>" and "<share>".
// Text without a placeholder, such as "/srv/data/f" or "", comes back unchanged.
std::string Expand(std::string s, const kwtest::ScratchRoot& root) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"<c>", root.DriveC()}, {"<share>", root.Share()}}) {
    const auto at = s.find(key);
    if (at != std::string::npos) s.replace(at, key.size(), value);
  }
  return s;
}

TEST(PathMap, WindowsPathsToNative) {
  kwtest::ScratchRoot root;
  const std::u16string uncHead = u"server\\share\\";
  // The limit counts from the server name, without the leading "\\" or "\\?\UNC\". This path fills
  // it exactly and must pass; the rows that add one "y" must fail.
  const std::u16string longest = uncHead + std::u16string(MaxUncLength - uncHead.size(), u'x');
  // A slash is a separator in ordinary paths, but after "\\?\" it belongs to the name, which no
  // native name can hold. 0xDCFF stands for the byte 0xFF, while 0xDC10 is refused because only
  // 0xDC80 to 0xDCFF stand for bytes. The NUL row gives its length, 6, since the string would
  // otherwise end at the NUL.
  const MapCase cases[] = {
      {"drive", u"C:\\a\\b", "<c>/a/b", 0},
      {"lower-case drive", u"c:\\a", "<c>/a", 0},
      {"drive root", u"C:\\", "<c>", 0},
      {"bare drive", u"C:", "<c>", 0},
      {"drive-relative", u"C:a", "<c>/a", 0},
      {"final separator kept", u"C:\\a\\", "<c>/a/", 0},
      {"forward slashes", u"C:/a/b", "<c>/a/b", 0},
      {"long form", u"\\\\?\\C:\\a\\b", "<c>/a/b", 0},
      {"device form", u"\\\\.\\C:\\a", "<c>/a", 0},
      {"share", u"\\\\server\\share\\x\\y", "<share>/x/y", 0},
      {"share, any case", u"\\\\SERVER\\Share\\x", "<share>/x", 0},
      {"share root", u"\\\\server\\share", "<share>", 0},
      {"share, long form", u"\\\\?\\UNC\\server\\share\\x", "<share>/x", 0},
      {"share, long form in lower case", u"\\\\?\\unc\\server\\share\\x", "<share>/x", 0},
      {"longest UNC path", u"\\\\?\\UNC\\" + longest, "<share>/" + std::string(longest.size() - uncHead.size(), 'x'), 0},
      {"native absolute", u"\\srv\\data\\f", "/srv/data/f", 0},
      {"native root", u"\\", "/", 0},
      {"relative", u"a\\b", "a/b", 0},
      {"dots pass as they are", u"C:\\a\\..\\b", "<c>/a/../b", 0},
      {"escaped names", u"\\x\\a\uF03Ab\uF05C\uF02A", "/x/a:b\\*", 0},
      {"name bytes", u"\\x\\\xDCFF\xDC80", "/x/\xFF\x80", 0},
      {"empty path", u"", "", ERROR_PATH_NOT_FOUND},
      {"unmapped drive", u"Q:\\x", "", ERROR_PATH_NOT_FOUND},
      {"unmapped drive, long form", u"\\\\?\\Q:\\x", "", ERROR_PATH_NOT_FOUND},
      {"long form without a drive", u"\\\\?\\x\\y", "", ERROR_PATH_NOT_FOUND},
      {"unknown share", u"\\\\server\\other\\x", "", ERROR_BAD_NETPATH},
      {"unknown server", u"\\\\elsewhere\\share", "", ERROR_BAD_NETPATH},
      {"server without share", u"\\\\server", "", ERROR_BAD_NETPATH},
      {"server and separator", u"\\\\server\\", "", ERROR_BAD_NETPATH},
      {"UNC path too long", u"\\\\?\\UNC\\" + longest + u"y", "", ERROR_FILENAME_EXCED_RANGE},
      {"UNC path too long, short form", u"\\\\" + longest + u"y", "", ERROR_FILENAME_EXCED_RANGE},
      {"slash in a long-form name", u"\\\\?\\C:\\a/b", "", ERROR_INVALID_NAME},
      {"NUL in a name", std::u16string(u"C:\\a\0b", 6), "", ERROR_INVALID_NAME},
      {"lone high surrogate", u"C:\\a\xD800", "", ERROR_INVALID_NAME},
      {"low surrogate that is no byte", u"C:\\a\xDC10", "", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand, so a failed call that left its output untouched would show.
    std::string native = "junk";
    EXPECT_EQ(ToNativePath(c.windows, native), c.error);
    EXPECT_EQ(native, Expand(c.native, root));
  }
}

TEST(PathMap, DriveMapFromConfiguration) {
  kwtest::ScratchRoot root;
  // Keys work in either case and with or without the colon, and a final slash in the value is not
  // doubled: "/srv/e/" and "\x" give "/srv/e/x". No share is configured here, so the UNC path
  // fails.
  root.WriteConfig("[Drives]\nE=/srv/e/\nc:=/srv/c\n");
  std::string native;
  EXPECT_EQ(ToNativePath(u"e:\\x", native), 0u);
  EXPECT_EQ(native, "/srv/e/x");
  EXPECT_EQ(ToNativePath(u"C:\\x", native), 0u);
  EXPECT_EQ(native, "/srv/c/x");
  EXPECT_EQ(ToNativePath(u"\\\\server\\share\\x", native), ERROR_BAD_NETPATH);
}

struct NameCase {
  const char* what;
  std::string native;
  std::u16string windows;
};

TEST(PathMap, NamesWindowsCannotHoldAreEscaped) {
  // Bytes that spell a surrogate must be escaped one by one: read as U+DC80, ED B2 80 would come
  // back as the single byte 80. The literals after "\xFF" are split because a following "b" would
  // be read as another hex digit.
  const NameCase cases[] = {
      {"plain", "abc", u"abc"},
      {"utf-8", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"outside the BMP", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"reserved characters", "\\:*?\"<>|", u"\uF05C\uF03A\uF02A\uF03F\uF022\uF03C\uF03E\uF07C"},
      {"stray byte", "a\xFF" "b", u"a\xDCFF" u"b"},
      {"truncated sequence", "\xC3", u"\xDCC3"},
      {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},
      {"latin-1 text", "caf\xE9", u"caf\xDCE9"},
      // Our own escape characters in a native name stay bytes, so the way back is exact.
      {"escape character itself", "\xEF\x80\xBA", u"\xDCEF\xDC80\xDCBA"},
      {"other private-use character", "\xEF\x80\x80", u"\uF000"},
      {"control character", "a\tb", u"a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NativeNameToWide(c.native), c.windows);
    std::string back;
    ASSERT_TRUE(WideNameToNative(c.windows, back));
    EXPECT_EQ(back, c.native);
  }
  std::string out;
  // Neither a slash nor a NUL fits in a native name, and a lone surrogate outside the byte range
  // has no native form. 0xDC7F is just below that range.
  for (const std::u16string& bad : {std::u16string(u"a/b"), std::u16string(u"a\0b", 3), std::u16string(u"\xD83D"),
                                   std::u16string(u"\xDE00x"), std::u16string(u"\xDC7F")}) {
    EXPECT_FALSE(WideNameToNative(bad, out));
  }
}

// Every byte value but "/" and NUL, alone and after a lead byte, survives the round trip.
TEST(PathMap, EveryByteRoundTrips) {
  // -1 means no lead byte. The others open sequences of two, three and four bytes, so with a
  // second byte such as 0xA9 the first makes a whole character and the other two stay cut short.
  for (int lead : {-1, 0xC3, 0xE2, 0xF0}) {
    for (int b = 1; b < 256; ++b) {
      if (b == '/') continue;
      std::string name;
      if (lead >= 0) name += static_cast<char>(lead);
      name += static_cast<char>(b);
      std::string back;
      ASSERT_TRUE(WideNameToNative(NativeNameToWide(name), back));
      EXPECT_EQ(back, name) << lead << " " << b;
    }
  }
}

// Python's surrogateescape decoding is the same rule for bytes that are not UTF-8.
TEST(PathMap, AgreesWithPythonSurrogateEscape) {
  // The fixed seed gives the same 300 names on every run. Each line holds the name's bytes and the
  // expected UTF-16, low byte first, both in hex: the name FF 3A prints as "ff3a ffdc3af0". Pieces
  // may join into new sequences, as C3 and 80 do.
  const std::string script =
      "import random\n"
      "random.seed(7)\n"
      "pool=[b'a',b'Z',b'.',b' ',b'\\xc3\\xa9',b'\\xe2\\x82\\xac',b'\\xf0\\x9f\\x98\\x80',b'\\xff',b'\\x80',b'\\xc3',\n"
      "      b'\\xed\\xa0\\x80',b':',b'*',b'?',b'<',b'>',b'|',b'\"',b'\\\\']\n"
      "for i in range(300):\n"
      "  n=b''.join(random.choice(pool) for _ in range(random.randint(1,8)))\n"
      "  w=''.join(chr(0xF000+ord(c)) if c in '\\\\:*?\"<>|' else c for c in n.decode('utf-8','surrogateescape'))\n"
      "  print(n.hex(), w.encode('utf-16-le','surrogatepass').hex())\n";
  const auto r = kwtest::RunPython(script);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.output);
  std::string nameHex, wideHex;
  int count = 0;
  auto unhex = [](const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  while (lines >> nameHex >> wideHex) {
    ++count;
    const std::string name = unhex(nameHex), wideBytes = unhex(wideHex);
    std::u16string expected;
    // Joins the pairs low byte first, so FF DC becomes 0xDCFF. Without the unsigned casts a byte
    // above 0x7F could be sign-extended and spoil the other half.
    for (size_t i = 0; i + 1 < wideBytes.size(); i += 2)
      expected += static_cast<char16_t>(static_cast<unsigned char>(wideBytes[i]) |
                                        (static_cast<unsigned char>(wideBytes[i + 1]) << 8));
    EXPECT_EQ(NativeNameToWide(name), expected) << nameHex;
    std::string back;
    ASSERT_TRUE(WideNameToNative(expected, back));
    EXPECT_EQ(back, name) << nameHex;
  }
  // Without this count, a script that printed too little would pass with few or no comparisons.
  EXPECT_EQ(count, 300);
}

TEST(PathMap, NativePathsInWindowsSyntax) {
  // No drive letter is put in front: a rooted native path becomes a path starting with one "\",
  // which ToNativePath reads as native again.
  EXPECT_EQ(NativePathToWindows("/srv/a b"), u"\\srv\\a b");
  EXPECT_EQ(NativePathToWindows("/x/a:b/\xFF"), u"\\x\\a\uF03Ab\\\xDCFF");
  EXPECT_EQ(NativePathToWindows("rel/x/"), u"rel\\x\\");
  EXPECT_EQ(NativePathToWindows("/"), u"\\");
  std::string native;
  // The backslash here is part of a name. Left unescaped, it would come back as a separator.
  const std::string path = "/srv/we:ird/\xFE\\x";
  ASSERT_EQ(ToNativePath(NativePathToWindows(path), native), 0u);
  EXPECT_EQ(native, path);
}

// Names with ":", "\" and stray bytes, made natively, listed and opened through their
// Windows names; and made through Windows names, seen natively.
TEST(PathMap, RoundTripThroughFilesOnDisk) {
  kwtest::ScratchRoot root;
  const std::string dir = root.DriveC() + "/names";
  fs::create_directories(dir);
  const std::string natives[] = {"a:b", "back\\slash", "star*?", "q\"<>|", "bad\xFF\xFE", "mixed\xC3\xA9\xE9"};
  for (const auto& n : natives) kwtest::WriteFile(dir + "/" + n, "content of " + n);

  // A set, because the order of a directory listing is not fixed.
  std::set<std::u16string> listed;
  FindData d;
  const FindHandle h = FindFirstFile(u"C:\\names\\*", d);
  ASSERT_NE(h, INVALID_FIND_HANDLE);
  do {
    if (d.name != u"." && d.name != u"..") listed.insert(d.name);
  } while (FindNextFile(h, d));
  FindClose(h);
  std::set<std::u16string> expected;
  for (const auto& n : natives) expected.insert(NativeNameToWide(n));
  EXPECT_EQ(listed, expected);
  // Literal names as well, since the expected set comes from NativeNameToWide itself and would
  // share its mistakes.
  EXPECT_TRUE(listed.count(u"a\uF03Ab"));
  EXPECT_TRUE(listed.count(u"bad\xDCFF\xDCFE"));

  // Each file's content holds its own name, so opening the wrong one would show.
  for (const auto& n : natives) {
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(u"C:\\names\\" + NativeNameToWide(n), bytes)) << n;
    EXPECT_EQ(bytes, "content of " + n);
    EXPECT_EQ(GetFileAttributes(u"C:\\names\\" + NativeNameToWide(n)), FILE_ATTRIBUTE_ARCHIVE);
  }

  // The other way: written through Windows names, the native names come out unescaped.
  ASSERT_TRUE(WriteWholeFile(u"C:\\names\\new\uF03Aone", "1"));
  ASSERT_TRUE(CreateDirectory(u"C:\\names\\dir\uF05Cx\xDC80"));
  ASSERT_TRUE(MoveFile(u"C:\\names\\new\uF03Aone", u"C:\\names\\dir\uF05Cx\xDC80\\m\uF03F"));
  const auto r = kwtest::RunPython("import os,sys\n"
                                   "d=os.fsencode(sys.argv[1])\n"
                                   "print(sorted(n.hex() for n in os.listdir(d+b'/dir\\\\x\\x80')))\n",
                                   {dir});
  // 6d3f is "m?". Python lists the folder by bytes, so its own decoding of names plays no part.
  EXPECT_EQ(r.output, "['6d3f']\n");
  EXPECT_EQ(kwtest::ReadFile(dir + "/dir\\x\x80/m?"), "1");
}

}  // namespace
