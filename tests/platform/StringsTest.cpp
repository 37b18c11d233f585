#include <gtest/gtest.h>

#include "platform/Locations.h"
#include "platform/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;

namespace {

// Every byte of each page decoded by us and by Python's codecs must agree.
TEST(CodePages, AgreeWithPythonCodecs) {
  for (auto [page, codec] : {std::pair{1252, "cp1252"}, {437, "cp437"}, {850, "cp850"}}) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::u16string ours = AnsiToWide(all, page);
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
    mine.pop_back();
    EXPECT_EQ(mine + "\n", r.output) << "code page " << page;
    EXPECT_EQ(WideToAnsi(ours, page), all) << "round trip of code page " << page;
  }
}

TEST(CodePages, UndefinedBytesOf1252MapToC1Controls) {
  const std::string undefined = "\x81\x8D\x8F\x90\x9D";
  EXPECT_EQ(AnsiToWide(undefined, 1252), std::u16string(u"\u0081\u008D\u008F\u0090\u009D"));
}

TEST(CodePages, UnmappableCharactersBecomeQuestionMarks) {
  EXPECT_EQ(WideToAnsi(u"a\u4E2Db\u00E9", 1252), std::string("a?b\xE9"));
  EXPECT_EQ(WideToAnsi(u"\u00E9", 437), std::string("\x82"));
  EXPECT_FALSE(FitsCodePage(u"\u4E2D", 1252));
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
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.name;
    EXPECT_TRUE(IsValidUtf8(c.utf8)) << c.name;
  }
}

TEST(Utf8, InvalidInputIsReplacedNotDropped) {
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

TEST(Settings, CodePagesComeFromPlatformConf) {
  kwtest::ScratchRoot root;
  EXPECT_EQ(ActiveAnsiCodePage(), 1252);
  EXPECT_EQ(ActiveOemCodePage(), 437);
  root.WriteConfig("[CodePages]\nAnsi=850\nOem=850\n");
  EXPECT_EQ(ActiveAnsiCodePage(), 850);
  EXPECT_EQ(ActiveOemCodePage(), 850);
  root.WriteConfig("[CodePages]\nAnsi=9999\nOem=x\n");  // refused, defaults stay
  EXPECT_EQ(ActiveAnsiCodePage(), 1252);
  EXPECT_EQ(ActiveOemCodePage(), 437);
}

}  // namespace
