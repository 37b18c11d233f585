/*
 * Checks text conversion between UTF-16, the ANSI and OEM code pages, UTF-8 and the name form of
 * UTF-8. Fixed tables cover the edge cases, while Python's codecs serve as an independent
 * reference for whole code pages and for random file names. Where a conversion can be undone, the
 * result is fed back and must equal the start. The last test writes configuration into a scratch
 * root and reads the active code pages back through it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/fs/PathMap.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;

namespace {

// Every byte of each page decoded by us and by Python's codecs must agree.
TEST(CodePages, AgreeWithPythonCodecs) {
  // Only the first entry names its type; the list takes its element type from it and the other
  // braces convert to that.
  for (auto [page, codec] : {std::pair{1252, "cp1252"}, {437, "cp437"}, {850, "cp850"}}) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::u16string ours = AnsiToWide(all, page);
    // Where Python has no character for a byte it prints the byte's own value, so 81 in cp1252
    // gives 0081, the C1 control expected of our table.
    const std::string script = std::string("import sys\n") +
                               "out=[]\n"
                               "for b in range(256):\n"
                               "  try: out.append('%04X' % ord(bytes([b]).decode('" + codec + "')))\n"
                               "  except UnicodeDecodeError: out.append('%04X' % b)\n"
                               "print(' '.join(out))\n";
    const auto r = kwtest::RunPython(script);
    ASSERT_EQ(r.exitCode, 0);
    std::string mine;
    for (char16_t c : ours) {
      char buf[8];
      snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
      mine += buf;
    }
    // Python's join leaves no blank after the last number, so ours is dropped; the newline added
    // below is the one print writes.
    mine.pop_back();
    EXPECT_EQ(mine + "\n", r.output) << "code page " << page;
    // Holds only if no two bytes share a character and the undefined ones find their way back too.
    EXPECT_EQ(WideToAnsi(ours, page), all) << "round trip of code page " << page;
  }
}

TEST(CodePages, UndefinedBytesOf1252MapToC1Controls) {
  const std::string undefined = "\x81\x8D\x8F\x90\x9D";
  EXPECT_EQ(AnsiToWide(undefined, 1252), std::u16string(u"\u0081\u008D\u008F\u0090\u009D"));
}

TEST(CodePages, UnmappableCharactersBecomeQuestionMarks) {
  // One character without a place in the page gives one question mark, so the length is kept here;
  // U+00E9 is E9 in page 1252 but 82 in page 437.
  EXPECT_EQ(WideToAnsi(u"a\u4E2Db\u00E9", 1252), std::string("a?b\xE9"));
  EXPECT_EQ(WideToAnsi(u"\u00E9", 437), std::string("\x82"));
  EXPECT_FALSE(FitsCodePage(u"\u4E2D", 1252));
  // The euro sign lies far above U+00FF yet has a byte in 1252, so a test by numeric range alone
  // would get this wrong.
  EXPECT_TRUE(FitsCodePage(u"\u20AC", 1252));
}

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf8, ExactConversionBothWays) {
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"empty", "", u""},
  };
  // In the pair case U+1F600 less 10000 hex is F600; its upper ten bits, 3D, give D83D and its
  // lower ten, 200, give DE00.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.name;
    EXPECT_TRUE(IsValidUtf8(c.utf8)) << c.name;
  }
}

TEST(Utf8, InvalidInputIsReplacedNotDropped) {
  // Each bad byte yields its own U+FFFD: the truncated E2 82 gives two, not one for the whole
  // sequence. These cases run one way only, since the replaced bytes cannot be recovered.
  const Utf8Case cases[] = {
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated", "\xE2\x82", u"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(IsValidUtf8(c.utf8)) << c.name;
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

// Names in listings and requests: the stand-ins U+DC80..U+DCFF of name bytes that are no UTF-8
// keep their 3-byte form both ways; everything else converts as the exact routines do.
TEST(Utf8, NameFormKeepsTheStandInsOfNameBytes) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
    std::u16string back;
  } cases[] = {
      {"first stand-in", u"a\xDC80", "a\xED\xB2\x80", u"a\xDC80"},
      {"last stand-in", u"caf\xDCFF", "caf\xED\xB3\xBF", u"caf\xDCFF"},
      {"three in a row", u"\xDCED\xDCA0\xDC80", "\xED\xB3\xAD\xED\xB2\xA0\xED\xB2\x80", u"\xDCED\xDCA0\xDC80"},
      {"low surrogate below them", u"\xDC7F", "\xEF\xBF\xBD", u"\uFFFD"},
      {"low surrogate above them", u"\xDD00", "\xEF\xBF\xBD", u"\uFFFD"},
      {"lone high surrogate", u"\xD800x", "\xEF\xBF\xBDx", u"\uFFFDx"},
      {"a pair stays one 4-byte character", u"\U0001F600", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a high surrogate before a stand-in makes a pair", u"\xD83D\xDC80", "\xF0\x9F\x92\x80", u"\xD83D\xDC80"},
      {"valid text", u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToNameUtf8(c.utf16), c.utf8) << c.name;
    EXPECT_EQ(NameUtf8ToUtf16(c.utf8), c.back) << c.name;
  }
  // Bytes that are no stand-in's form are still replaced byte by byte.
  const Utf8Case invalid[] = {
      {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded low surrogate above them", "\xED\xB4\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded low surrogate below them", "\xED\xB1\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated", "\xED\xB2", u"\uFFFD\uFFFD"},
      {"no continuation", "\xED\xB2" "A", u"\uFFFD\uFFFDA"},
  };
  for (const auto& c : invalid) EXPECT_EQ(NameUtf8ToUtf16(c.utf8), c.utf16) << c.name;
  // The exact routines are unchanged for every other caller.
  EXPECT_EQ(Utf8ToUtf16("\xED\xB2\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(Utf16ToUtf8(u"\xDC80"), "\xEF\xBF\xBD");
}

// Any native name, through the path mapping and the name form, comes back as it was; its bytes
// are what Python's surrogateescape and surrogatepass give.
TEST(Utf8, NativeNamesRoundTripAsPythonWritesThem) {
  // The fixed seed yields the same names on every run with the same Python. A byte that is no
  // UTF-8, such as FF, becomes U+DCFF and is then written as ED B3 BF. Names travel as hex because
  // some contain blanks, which would split them when read below, and none is empty, which would
  // shift the pairs.
  const std::string script =
      "import random\n"
      "random.seed(11)\n"
      "pool=[b'a',b'.',b' ',b'\\xc3\\xa9',b'\\xe2\\x82\\xac',b'\\xf0\\x9f\\x98\\x80',b'\\xff',b'\\x80',b'\\xe9',\n"
      "      b'\\xc3',b'\\xed\\xa0\\x80',b'\\xed\\xb2\\x80',b'\\xf0\\x9f']\n"
      "for i in range(300):\n"
      "  n=b''.join(random.choice(pool) for _ in range(random.randint(1,8)))\n"
      "  print(n.hex(), n.decode('utf-8','surrogateescape').encode('utf-8','surrogatepass').hex())\n";
  const auto r = kwtest::RunPython(script);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.output);
  std::string nativeHex, listedHex;
  int count = 0;
  auto bytes = [](const std::string& hex) {
    const auto v = kwtest::Unhex(hex);
    return std::string(v.begin(), v.end());
  };
  while (lines >> nativeHex >> listedHex) {
    ++count;
    const std::u16string wide = NativeNameToWide(bytes(nativeHex));
    const std::string listed = Utf16ToNameUtf8(wide);
    EXPECT_EQ(kwtest::Hex(listed), listedHex) << nativeHex;
    EXPECT_EQ(NameUtf8ToUtf16(listed), wide) << nativeHex;
    std::string native;
    ASSERT_TRUE(WideNameToNative(NameUtf8ToUtf16(listed), native)) << nativeHex;
    EXPECT_EQ(kwtest::Hex(native), nativeHex);
  }
  // Without this, a script that printed nothing would pass, as the loop would check no name at
  // all.
  EXPECT_EQ(count, 300);
}

TEST(Settings, CodePagesComeFromPlatformConf) {
  kwtest::ScratchRoot root;
  EXPECT_EQ(ActiveAnsiCodePage(), 1252);
  EXPECT_EQ(ActiveOemCodePage(), 437);
  // The new values must show at the next call, so an answer remembered from the calls above would
  // fail.
  root.WriteConfig("[CodePages]\nAnsi=850\nOem=850\n");
  EXPECT_EQ(ActiveAnsiCodePage(), 850);
  EXPECT_EQ(ActiveOemCodePage(), 850);
  // One value is a number that names no supported page, the other no number; both lead to the
  // defaults, not to the 850 read before.
  root.WriteConfig("[CodePages]\nAnsi=9999\nOem=x\n");  // refused, defaults stay
  EXPECT_EQ(ActiveAnsiCodePage(), 1252);
  EXPECT_EQ(ActiveOemCodePage(), 437);
}

}  // namespace
