/*
 * Checks the string, search, replace and environment helpers against fixed expected values,
 * largely kept in tables of cases that a loop runs through. The replace functions work in place,
 * so the loops hand them a copy and compare both the returned flag and the text left behind.
 * Random replacements are also compared with a Python script, and the reading of program arguments
 * is tested by starting this same program again as a child. The remembered position and the
 * main-thread mark belong to a thread, while the temp folder override and the environment source
 * are shared, so tests that change those two put them back for the tests that follow.
 */
#include "foundation/QvAnsiStringUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using kw::plat::U8;
using kw::plat::W;

namespace {

// Makes strings with bytes above 127 comparable and readable in failure messages, two digits for
// each byte.
std::string Hex8(std::string_view s) {
  std::string r;
  // The unsigned type matters where char is signed: 0xE4 would otherwise be widened to a negative
  // number, print as FFFFFFE4 and be cut to "FFF" by the four-byte buffer.
  for (unsigned char c : s) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", c);
    r += buf;
  }
  return r;
}

TEST(QvAnsiStringUtils, IntMinAndInt64Min) {
  struct Case {
    int64_t a, b, min;
  } cases[] = {{1, 2, 1}, {2, 1, 1}, {-5, 3, -5}, {7, 7, 7}, {INT32_MIN, INT32_MAX, INT32_MIN}};
  for (const auto& c : cases) {
    EXPECT_EQ(kw::IntMin(static_cast<int32_t>(c.a), static_cast<int32_t>(c.b)), c.min);
    EXPECT_EQ(kw::Int64Min(c.a, c.b), c.min);
  }
  EXPECT_EQ(kw::Int64Min(INT64_MIN, INT64_MAX), INT64_MIN);
  // Both numbers have 32 zero bits at the bottom, so a comparison that narrowed them to 32 bits
  // would see 0 and 0 and could not return 2^33.
  EXPECT_EQ(kw::Int64Min(int64_t(1) << 40, int64_t(1) << 33), int64_t(1) << 33);
}

TEST(QvAnsiStringUtils, TrimBlanksCutsMoreInFrontThanBehind) {
  // In front, blanks, tabs, CR, LF and NUL are cut; behind, blanks and NUL are cut but a tab or CR
  // LF stays. The row with NULs gives its length of 8, because a plain literal would end at the
  // first NUL and leave a single blank to test.
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"\tx\r\n", u"x\r\n"},                           // trailing CR LF stay
      {std::u16string(u" \0\r\n\tx \0", 8), u"x"},     // NUL and blanks on both sides
      {u"  a b  ", u"a b"},
      {u"x\t", u"x\t"},
      {u"", u""},
      {u" \t\r\n ", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::TrimBlanks(c.in), c.out) << U8(c.in);
}

TEST(QvAnsiStringUtils, GermanCaseMappingOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // A byte maps to itself unless one of the lines below says otherwise, so the loop also proves
    // that digits, signs and the other high bytes are left alone.
    int up = b, low = b;
    if (b >= 'a' && b <= 'z') up = b - 32;
    if (b >= 'A' && b <= 'Z') low = b + 32;
    if (b == 0xFC) up = 0xDC;
    if (b == 0xF6) up = 0xD6;
    if (b == 0xE4) up = 0xC4;
    if (b == 0xDC) low = 0xFC;
    if (b == 0xD6) low = 0xF6;
    if (b == 0xC4) low = 0xE4;
    // The expected values run from 0 to 255, so the result is made unsigned first; a signed 0xDC
    // would compare as -36.
    EXPECT_EQ(static_cast<unsigned char>(kw::UpCaseGerman(c)), up) << "byte " << b;
    EXPECT_EQ(static_cast<unsigned char>(kw::LoCaseGerman(c)), low) << "byte " << b;
  }
  // Only the three umlauts: e acute, o with stroke and sharp s stay.
  EXPECT_EQ(Hex8(kw::UpperCaseGermanA("a\xE4\xF6\xFC\xE9\xDF\xF8z1")), Hex8("A\xC4\xD6\xDC\xE9\xDF\xF8Z1"));
}

TEST(QvAnsiStringUtils, HexTextIsUpperCaseBigEndian) {
  EXPECT_EQ(kw::ByteToHex(0x00), u"00");
  EXPECT_EQ(kw::ByteToHex(0xAB), u"AB");
  EXPECT_EQ(kw::ByteToHex(0x0F), u"0F");
  EXPECT_EQ(kw::WordToHex(0x12AB), u"12AB");
  EXPECT_EQ(kw::WordToHex(0x00FF), u"00FF");
  EXPECT_EQ(kw::LongToHex(0x12AB), u"000012AB");
  EXPECT_EQ(kw::LongToHex(0xDEADBEEF), u"DEADBEEF");
  EXPECT_EQ(kw::LongToHex(0x01020304), u"01020304");
}

TEST(QvAnsiStringUtils, NumberAndPaddingTexts) {
  EXPECT_EQ(kw::IntToStrWidth(42, 5), u"   42");
  EXPECT_EQ(kw::IntToStrWidth(-7, 3), u" -7");
  EXPECT_EQ(kw::IntToStrWidth(123456, 3), u"123456");  // not cut
  EXPECT_EQ(kw::IntToStrWidth(5, 0), u"5");
  // The smallest 32-bit number has no positive counterpart in 32 bits, so code that negates it
  // before writing the digits would overflow. The width of 1 is a minimum here too and cuts
  // nothing.
  EXPECT_EQ(kw::IntToStrWidth(INT32_MIN, 1), u"-2147483648");
  EXPECT_EQ(kw::BoolToYN(true), u"Y");
  EXPECT_EQ(kw::BoolToYN(false), u"N");
  EXPECT_EQ(kw::SpacesToZeros(" 1 2 "), "01020");
  EXPECT_EQ(kw::PadRight(u"ab", 4), u"ab  ");
  EXPECT_EQ(kw::PadLeft(u"ab", 4), u"  ab");
  EXPECT_EQ(kw::PadRight(u"abcde", 4), u"abcde");
  EXPECT_EQ(kw::PadLeft(u"abcde", 0), u"abcde");
  EXPECT_EQ(kw::PadLeft(u"", 3), u"   ");
  EXPECT_EQ(kw::PadRight(u"x", 255).size(), 255u);
  EXPECT_EQ(kw::ConvertText(u"any text \u00e9"), u"any text \u00e9");
}

// An empty prefix matches any text, even an empty one, and a prefix longer than the text gives
// false instead of reading past its end.
TEST(QvAnsiStringUtils, StartsWithCountsCase) {
  EXPECT_TRUE(kw::StartsWith(u"Hello", u"He"));
  EXPECT_FALSE(kw::StartsWith(u"Hello", u"he"));
  EXPECT_TRUE(kw::StartsWith(u"Hello", u""));
  EXPECT_TRUE(kw::StartsWith(u"", u""));
  EXPECT_FALSE(kw::StartsWith(u"He", u"Hello"));
}

TEST(QvAnsiStringUtils, CompareTextLocale) {
  struct Case {
    std::u16string a, b;
    int result;
  } cases[] = {
      {u"pqr", u"PQS", -1},
      {u"pq", u"PQ", 0},
      {u"pq", u"pqr", -1},
      {u"pqr", u"pq", 1},
      {u"PQS", u"pqr", 1},
      {u"", u"", 0},
      {u"", u"a", -1},
      {u"a\tb", u"a b", -1},   // a control character: code order
      {u"a\x01", u"a\x02", -1},
      {u"x\x1f", u"x!", -1},
      {u"\u00e9", u"\u00c9", 0},  // the locale ignores case, also beyond ASCII
      {u"e", u"\u00e9", -1},      // accents count
  };
  for (const auto& c : cases) {
    // The result is compared exactly, so the function has to return -1, 0 or 1 and not just a
    // number with the right sign.
    EXPECT_EQ(kw::CompareTextLocale(c.a, c.b), c.result) << U8(c.a) << " / " << U8(c.b);
  }
}

TEST(QvAnsiStringUtils, PositionsAreRememberedPerThread) {
  // A value no search below returns, so that the 0 read after the failed search must have been
  // written by that search and is not left over from the start.
  kw::LastPosition() = 7;
  EXPECT_EQ(kw::PosCharA('z', "abc"), 0);
  EXPECT_EQ(kw::LastPosition(), 0);
  EXPECT_EQ(kw::PosCharA('c', "abc"), 3);
  EXPECT_EQ(kw::LastPosition(), 3);
  EXPECT_EQ(kw::PosA("", "abc"), 1);
  EXPECT_EQ(kw::PosA("", ""), 1);
  EXPECT_EQ(kw::PosA("bc", "abcbc"), 2);
  EXPECT_EQ(kw::PosA("x", ""), 0);
  // Positions count from 1, in UTF-16 units and with case: the capital at position 1 is passed
  // over and the match is at 3. Counted in UTF-8 bytes it would be 4.
  EXPECT_EQ(kw::PosW(u"\u00e9t", u"\u00c9t\u00e9t"), 3);
  EXPECT_EQ(kw::PosW(u"", u"abc"), 1);
  EXPECT_EQ(kw::LastPosition(), 1);
  EXPECT_EQ(kw::PosW(u"ABC", u"abc"), 0);

  // The new thread must start with 0 and not see this 5. Its own search for "b" in "ab" then finds
  // position 2, which must not replace the 5 here.
  kw::LastPosition() = 5;
  int32_t seen = -1;
  std::thread t([&] {
    seen = kw::LastPosition();
    kw::PosA("b", "ab");
  });
  // The join has to come before the checks, since the thread writes to a local variable of this
  // test.
  t.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(kw::LastPosition(), 5);
}

TEST(QvAnsiStringUtils, IsMainThreadOnlyOnTheStartingThread) {
  // Tests run on the thread that ran the program's start-up.
  EXPECT_TRUE(kw::IsMainThread());
  // Both start with the opposite of the expected answer, so the checks fail if the thread does not
  // set them.
  bool other = true, marked = false;
  std::thread t([&] {
    other = kw::IsMainThread();
    kw::SetIsMainThread(true);
    marked = kw::IsMainThread();
  });
  t.join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(marked);
  EXPECT_TRUE(kw::IsMainThread());
}

// ---- Replacing ----------------------------------------------------------------------------

struct ReplaceCase {
  // One row for the case-sensitive functions: the text, what to look for, what to put in, the text
  // afterwards and whether the call reports a change.
  std::u16string s, find, replacement, result;
  bool changed;
};

TEST(QvAnsiStringUtils, ReplaceStrCases) {
  // After a replacement the search starts again from the beginning, unless the replacement holds
  // the find text. With "ab" to "bba", "aab" becomes "abba", then "bbaba", then "bbbbaa", where no
  // "ab" is left.
  const ReplaceCase cases[] = {
      {u"a\\b\\c", u"\\", u"/", u"a/b/c", true},
      {u"xxx", u"x", u"yy", u"yyyyyy", true},
      {u"abc", u"", u"z", u"abc", false},          // empty find
      {u"abc", u"d", u"z", u"abc", false},
      {u"aaa", u"a", u"aa", u"aaaa", true},        // the replacement holds the find text: once
      {u"ab ab", u"ab", u"xaby", u"xaby ab", true},
      {u"aab", u"ab", u"b", u"b", true},           // re-formed in front: searched again
      {u"aaabbb", u"ab", u"", u"", true},
      {u"aab", u"ab", u"ba", u"baa", true},        // same length, re-formed
      {u"aab", u"ab", u"bba", u"bbbbaa", true},    // longer and re-formed, but it ends soon
      {u"\u00e9t\u00e9", u"\u00e9", u"e", u"ete", true},
      {u"ABab", u"ab", u"x", u"ABx", true},         // case counts
      {u"", u"a", u"b", u"", false},
  };
  for (const auto& c : cases) {
    std::u16string s = c.s;
    EXPECT_EQ(kw::ReplaceStrW(s, c.find, c.replacement), c.changed) << U8(c.s);
    EXPECT_EQ(s, c.result) << U8(c.s) << " / " << U8(c.find) << " / " << U8(c.replacement);
    // The byte version gets the same row as UTF-8, so the accented rows also test find texts of
    // more than one byte.
    std::string a = U8(c.s);
    EXPECT_EQ(kw::ReplaceStrA(a, U8(c.find), U8(c.replacement)), c.changed);
    EXPECT_EQ(a, U8(c.result)) << U8(c.s);
  }
  EXPECT_EQ(kw::LastPosition(), 0);  // the last search found nothing
}

// A replacement longer than the find text that keeps re-forming it with the text in front of it
// would go on for ever (or grow exponentially); these end, with the occurrences behind the front
// edge of each inserted text replaced.
TEST(QvAnsiStringUtils, ReplaceStrEndsWhenTheReplacementKeepsReformingTheFindText) {
  // With "ab" to "bba" every b that passes an a becomes two, so 40 a's in front of one b would
  // grow to 2^40 b's if the search always restarted. The last row shows what is still allowed:
  // "abb" becomes "bcab", and the "ab" made from the end of the inserted text and the b behind it
  // gives "bcbca".
  const ReplaceCase cases[] = {
      {u"aab", u"ab", u"bbaa", u"abbaa", true},
      {u"aaba", u"aba", u"baab", u"abaab", true},
      {u"babb", u"bab", u"abba", u"ababba", true},
      {std::u16string(40, u'a') + u"b", u"ab", u"bba", std::u16string(39, u'a') + u"bba", true},
      // Occurrences that reach into the inserted text from behind are still replaced.
      {u"abb", u"ab", u"bca", u"bcbca", true},
  };
  for (const auto& c : cases) {
    std::u16string s = c.s;
    EXPECT_EQ(kw::ReplaceStrW(s, c.find, c.replacement), c.changed);
    EXPECT_EQ(s, c.result) << U8(c.s) << " / " << U8(c.find) << " / " << U8(c.replacement);
  }
  // A long hostile input stays linear in size.
  std::u16string big = std::u16string(20000, u'a') + u"b";
  // The text starts with 20001 characters, so the limit below allows it to less than double. The
  // exact result is not compared here; the short rows above do that.
  EXPECT_TRUE(kw::ReplaceStrW(big, u"ab", u"bbaa"));
  EXPECT_LT(big.size(), 40000u);
}

// Python runs the rule as stated (replace the first occurrence, search again from the beginning)
// with a step limit; wherever that rule ends within as many replacements as the text has
// characters, and always when the replacement is not longer than the find text, ours agrees.
TEST(QvAnsiStringUtils, ReplaceStrAgreesWithTheRestartingRuleInPython) {
  kwtest::ScratchRoot root;
  // The fixed seed gives the same cases on every run with the same library, so a failure can be
  // repeated.
  std::mt19937 rng(20240611);
  auto word = [&](int minLen, int maxLen) {
    std::uniform_int_distribution<int> len(minLen, maxLen), ch(0, 2);
    std::string w;
    // Three letters make overlaps and re-formed matches frequent. The first draw gives c in one
    // case of three; otherwise a second draw of 0, 1 or 2 is taken modulo 2, which makes a twice
    // as likely as b.
    for (int n = len(rng); n > 0; --n) w += "abc"[ch(rng) == 2 ? 2 : ch(rng) % 2];
    return w;
  };
  struct Triple {
    std::string s, f, r;
  };
  std::vector<Triple> cases;
  // The find text has at least one character: Python finds an empty text everywhere and would
  // insert the replacement, while our functions leave the text unchanged. The braces also fix the
  // order of the three draws.
  for (int i = 0; i < 600; ++i) cases.push_back({word(0, 10), word(1, 3), word(0, 4)});
  std::string input;
  // The words hold only a, b and c, so the comma and the line end cannot occur inside a field.
  // Empty words stay as empty fields and the script still splits off three.
  for (const auto& c : cases) input += c.s + "," + c.f + "," + c.r + "\n";
  kwtest::WriteFile(root.Path() + "/cases.txt", input);
  // Prints one line for each case: "-" when the step limit was passed, otherwise 1 or 0 for
  // changed, followed by the text. For "aab", "ab", "bba" it needs three steps, no more than the
  // three characters of the text, and prints "1bbbbaa".
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "  s, f, r = line.rstrip('\\n').split(',')\n"
      "  n, steps, changed = len(s), 0, False\n"
      "  while f in s:\n"
      "    s = s.replace(f, r, 1); steps += 1; changed = True\n"
      "    if f in r: break\n"
      "    if steps > n and len(r) > len(f): s = None; break\n"
      "  print('-' if s is None else ('1' if changed else '0') + s)\n";
  const auto out = kwtest::RunPython(script, {root.Path() + "/cases.txt"});
  ASSERT_EQ(out.exitCode, 0);
  std::istringstream lines(out.output);
  int compared = 0, reformed = 0;
  for (const auto& c : cases) {
    std::string expected;
    // Stops the test if a line is missing, because the cases and the output lines are matched by
    // order alone.
    ASSERT_TRUE(std::getline(lines, expected));
    std::string a = c.s;
    // Called before the "-" check on purpose: where Python gave up there is no text to compare,
    // but our function must still come to an end.
    const bool changed = kw::ReplaceStrA(a, c.f, c.r);
    if (expected == "-") {
      ++reformed;
      continue;
    }
    ++compared;
    EXPECT_EQ((changed ? "1" : "0") + a, expected) << c.s << " / " << c.f << " / " << c.r;
    std::u16string w = W(c.s);
    kw::ReplaceStrW(w, W(c.f), W(c.r));
    // The narrow result was just compared with Python, so it can serve as the expected value for
    // the wide version.
    EXPECT_EQ(U8(w), a);
  }
  // Guards against a test that passes because it skipped nearly everything: of the 600 cases at
  // most 99 may be without an answer from Python.
  EXPECT_GT(compared, 500);
}

TEST(QvAnsiStringUtils, ReplaceIgnoreCaseCases) {
  // The first letter of the inserted text takes the case of the first letter found, so "bye"
  // becomes "Bye" for "HELLO" and "Xy" becomes "xy" for "a". A whole word is judged only by the
  // character behind it, which is why "concat" turns into "condog". In "bcc" the first step gives
  // "xbc", and the scan, still inside the inserted text, finds "bc" again and ends with "xxb".
  struct Case {
    std::u16string s, find, replacement;
    bool firstOnly, wholeWord;
    std::u16string result;
    bool changed;
  } cases[] = {
      {u"Hello hello HELLO", u"hello", u"bye", false, false, u"Bye bye Bye", true},
      {u"banana", u"a", u"aa", false, false, u"baanana", true},  // replacement holds find: once
      {u"cats cat", u"cat", u"dog", false, true, u"cats dog", true},
      {u"concat", u"cat", u"dog", false, true, u"condog", true},
      {u"cat\u0141", u"cat", u"dog", false, true, u"cat\u0141", false},  // 0x141 mod 256 is 'A'
      {u"cat\u00e9", u"cat", u"dog", false, true, u"dog\u00e9", true},
      {u"a-a-a", u"A", u"Xy", true, false, u"xy-a-a", true},
      {u"1x 1X", u"1X", u"ab", false, false, u"ab ab", true},  // no letter in front: as given
      {u"xAx", u"a", u"bc", false, false, u"xBcx", true},
      {u"abc", u"", u"z", false, false, u"abc", false},
      {u"ab", u"abc", u"z", false, false, u"ab", false},
      {u"\u00e9\u00c9", u"\u00e9", u"e", false, false, u"e\u00c9", true},  // only a..z fold
      // The scan goes on inside the inserted text: "b" + "c" re-form "bc".
      {u"bcc", u"bc", u"xb", false, false, u"xxb", true},
      {u"abcc", u"bc", u"xb", false, false, u"axxb", true},
      // An empty replacement: the scan stays where the text was cut out.
      {u"aaa", u"a", u"", false, false, u"", true},
      {u"abab", u"AB", u"", false, false, u"", true},
      {u"xabab", u"ab", u"", true, false, u"xab", true},
  };
  for (const auto& c : cases) {
    std::u16string s = c.s;
    EXPECT_EQ(kw::ReplaceIgnoreCase(s, c.find, c.replacement, c.firstOnly, c.wholeWord), c.changed)
        << U8(c.s);
    EXPECT_EQ(s, c.result) << U8(c.s) << " / " << U8(c.find) << " / " << U8(c.replacement);
    // This variant takes no flags and returns the new text, so it can be compared only in rows
    // where both flags are off. It gets the untouched text of the row, not the changed copy.
    if (!c.firstOnly && !c.wholeWord) {
      EXPECT_EQ(kw::StringReplaceIgnoreCase(c.s, c.find, c.replacement), c.result);
    }
  }
}

TEST(QvAnsiStringUtils, ReplaceIgnoreCaseEndsOnHostileInput) {
  // Each replacement re-forms the find text at the end of the inserted text.
  std::u16string s = std::u16string(5000, u'b');
  s = u"a" + s;
  // Each step moves the a one place to the right, so 5000 replacements are needed before it stands
  // at the end, and the length never changes.
  EXPECT_TRUE(kw::ReplaceIgnoreCase(s, u"ab", u"ba", false, false));
  EXPECT_EQ(s, std::u16string(5000, u'b') + u"a");
  std::u16string g = u"ab" + std::u16string(3000, u'b');
  EXPECT_TRUE(kw::ReplaceIgnoreCase(g, u"ab", u"xxa", false, false));
  // If each of the 3001 b's is used up and leaves "xx", the text ends with 6003 characters; the
  // limit is about twice that.
  EXPECT_LT(g.size(), 12000u);
}

TEST(QvAnsiStringUtils, AnsiReplaceIgnoreCaseCases) {
  // Differs from the wide version in several ways. A whole-word search ends at the first match
  // that is not a whole word, so "cat cats cat" keeps its last "cat", where the wide version goes
  // on to the next match. The first letter follows the German case rules, so an inserted 0xE4
  // becomes 0xC4 for "Ber", although the search itself does not treat those two bytes as equal.
  struct Case {
    std::string s, find, replacement;
    bool firstOnly, wholeWord;
    std::string result;
    bool changed;
  } cases[] = {
      {"Hello hello HELLO", "hello", "bye", false, false, "Bye bye Bye", true},
      {"Ber ber", "ber", "\xE4x", false, false, "\xC4x \xE4x", true},      // German first letter
      {"Ber ber", "ber", "\xC4x", false, false, "\xC4x \xE4x", true},
      {"\xE4\xE4", "\xE4", "\xC4x", false, false, "\xC4x\xE4", true},     // once: German upper holds it
      {"\xC4\xE4", "\xE4", "y", false, false, "\xC4y", true},             // the search folds only a..z
      {"cat cats cat", "cat", "dog", false, true, "dog cats cat", true},  // stops at "cats"
      {"cat.x cat", "cat", "dog", false, true, "cat.x cat", false},       // "." is no delimiter
      {"cat-x cat]", "cat", "dog", false, true, "dog-x dog]", true},
      {"cat\xE9", "cat", "dog", false, true, "cat\xE9", false},           // 128 and above never is
      {"cat", "cat", "dog", false, true, "dog", true},
      {"a-a-a", "A", "xy", true, false, "xy-a-a", true},
      {"aab", "ab", "b", false, false, "b", true},  // searched again from the beginning
      {"AAB", "ab", "b", false, false, "B", true},
      {"abc", "", "z", false, false, "abc", false},
      {"aab", "AB", "bbaa", false, false, "abbaa", true},  // would go on for ever
  };
  for (const auto& c : cases) {
    std::string s = c.s;
    EXPECT_EQ(kw::AnsiReplaceIgnoreCase(s, c.find, c.replacement, c.firstOnly, c.wholeWord), c.changed)
        << c.s;
    // Compared as hex because the single bytes above 127 in these rows are not valid UTF-8 and
    // would be hard to read in a message.
    EXPECT_EQ(Hex8(s), Hex8(c.result)) << c.s << " / " << c.find << " / " << c.replacement;
  }
}

TEST(QvAnsiStringUtils, ReplaceUnlessFollowedBy) {
  // A match stays when one of the three texts x1 to x3 follows it; an empty one excludes nothing.
  // In "nn" with x1 "n" the first n is followed by another and stays, the second stands at the end
  // and is replaced, giving "nx".
  struct Case {
    std::u16string s, find, replacement, x1, x2, x3, result;
    bool changed;
  } cases[] = {
      {u"a\\b\\\\c\\", u"\\", u"/", u"", u"", u"", u"a/b//c/", true},
      {u"a\\n\\t\\x", u"\\", u"/", u"n", u"", u"", u"a\\n/t/x", true},
      {u"a\\n\\t\\x", u"\\", u"/", u"", u"t", u"x", u"a/n\\t\\x", true},
      {u"a\\b", u"\\", u"\\\\", u"", u"", u"", u"a\\\\b", true},  // the inserted text is not searched
      {u"\\\\", u"\\", u"/", u"\\", u"", u"", u"\\/", true},
      {u"abc", u"", u"x", u"", u"", u"", u"abc", false},
      {u"nn", u"n", u"x", u"n", u"", u"", u"nx", true},
      {u"aaa", u"aa", u"b", u"", u"", u"", u"ba", true},
  };
  for (const auto& c : cases) {
    std::u16string s = c.s;
    EXPECT_EQ(kw::ReplaceUnlessFollowedBy(s, c.find, c.replacement, c.x1, c.x2, c.x3), c.changed) << U8(c.s);
    EXPECT_EQ(s, c.result) << U8(c.s);
  }
}

// ---- Environment --------------------------------------------------------------------------

TEST(QvAnsiStringUtils, GetEnvVarInTheServiceTakesNothingFromTheEnvironment) {
  // The variable really exists, so the empty answers below show that the environment was not
  // asked, not that the name was unknown.
  setenv("KW_H3_PROBE", "from the environment", 1);
  EXPECT_EQ(kw::GetEnvVar(u"KW_H3_PROBE"), u"");
  EXPECT_EQ(kw::ReadEnvironmentVar(u"KW_H3_PROBE"), u"");
  EXPECT_EQ(kw::GetEnvVar(u"USERPROFILE"), u"");
  kw::SetEnvironmentSource(kw::EnvironmentSource::Process);
  EXPECT_EQ(kw::GetEnvVar(u"KW_H3_PROBE"), u"from the environment");
  EXPECT_EQ(kw::ReadEnvironmentVar(u"KW_H3_PROBE"), u"from the environment");
  EXPECT_EQ(kw::ReadEnvironmentVar(u"KW_H3_NOT=SET"), u"");
  // The source is shared by the whole program; left on Process, later tests that expect an empty
  // answer could read real variables.
  kw::SetEnvironmentSource(kw::EnvironmentSource::None);
  EXPECT_EQ(kw::GetEnvVar(u"KW_H3_PROBE"), u"");
  unsetenv("KW_H3_PROBE");
}

TEST(QvAnsiStringUtils, GetEnvVarTempNamesUseTheOverride) {
  // The override may already have been set at start from a TEMP= argument, so the old value is
  // kept and put back at the end.
  const std::u16string before = kw::GetTempFolderOverride();
  kw::SetTempFolderOverride(u"C:\\Override");
  for (const char16_t* name : {u"TEMP", u"TMP", u"tmp", u"temp"}) {
    EXPECT_EQ(kw::GetEnvVar(name), u"C:\\Override") << U8(name);
  }
  // The override answers to TEMP and TMP written wholly in capitals or wholly in small letters. A
  // mixed spelling takes the normal way and finds nothing here.
  for (const char16_t* name : {u"Temp", u"TeMP", u"TEMPDIR", u"Tmp"}) {
    EXPECT_EQ(kw::GetEnvVar(name), u"") << U8(name);
  }
  kw::SetTempFolderOverride(u"");
  EXPECT_EQ(kw::GetEnvVar(u"TEMP"), u"");
  kw::SetTempFolderOverride(before);
}

TEST(QvAnsiStringUtils, TempFolderOverrideIsSharedBetweenThreads) {
  const std::u16string before = kw::GetTempFolderOverride();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The text is 4 characters plus a multiple of 40, so the threads write lengths of 44, 84,
      // 124 and 164. A reader may get another thread's value, but any complete one leaves 4 when
      // divided by 40, and a mixture of two would be likely to show.
      const std::u16string mine = u"C:\\T" + std::u16string(static_cast<size_t>(t + 1) * 40, u'x');
      for (int i = 0; i < 2000; ++i) {
        kw::SetTempFolderOverride(mine);
        const std::u16string seen = kw::GetEnvVar(u"TMP");
        // A failed ASSERT leaves only this thread's function; the other threads run on and are
        // still joined.
        ASSERT_TRUE(kw::StartsWith(seen, u"C:\\T"));
        ASSERT_EQ(seen.size() % 40, 4u);
      }
    });
  }
  for (auto& t : threads) t.join();
  kw::SetTempFolderOverride(before);
}

std::string SelfExe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no closing NUL, so the string is built from the returned length. A failure
  // gives an empty string, which the caller checks before it builds the command.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Run only as a child of the test below, with arguments that set variables.
TEST(QvAnsiStringUtilsChild, DISABLED_ArgumentsOverrideTheEnvironment) {
  EXPECT_EQ(kw::GetTempFolderOverride(), u"D:\\Work");  // set at start from the TEMP= argument
  EXPECT_EQ(kw::GetEnvVar(u"TEMP"), u"D:\\Work");
  EXPECT_EQ(kw::GetEnvVar(u"Temp"), u"D:\\Work");  // the normal way: the argument itself
  EXPECT_EQ(kw::GetEnvVar(u"USERPROFILE"), u"C:\\Users\\Kim \u00e9");
  EXPECT_EQ(kw::GetEnvVar(u"userProfile"), u"C:\\Users\\Kim \u00e9");
  EXPECT_EQ(kw::GetEnvVar(u"USER"), u"");  // "USERPROFILE=" does not start with "USER="
  EXPECT_EQ(kw::GetEnvVar(u"EMPTY"), u"");
  EXPECT_EQ(kw::GetEnvVar(u"FIRST"), u"one");  // the first of two wins
  // The parent passes 300 characters, and the value is cut to 255.
  EXPECT_EQ(kw::GetEnvVar(u"LONG"), std::u16string(255, u'y'));
  EXPECT_TRUE(kw::IsMainThread());
  // Without the override both names are looked up among the arguments: there is no TMP= argument,
  // so that one is empty, while "temp" still finds the argument that set the override at start.
  kw::SetTempFolderOverride(u"");
  EXPECT_EQ(kw::GetEnvVar(u"TMP"), u"");
  EXPECT_EQ(kw::GetEnvVar(u"temp"), u"D:\\Work");
}

TEST(QvAnsiStringUtils, GetEnvVarReadsTheProgramArguments) {
  const std::string exe = SelfExe();
  ASSERT_FALSE(exe.empty());
  // The text passes through C++ and then the shell. The four backslashes after "temp=D:" become
  // two in the string and one in the argument, while the single quotes around USERPROFILE keep its
  // backslashes and its blank as they are.
  const std::string cmd = kwtest::Quote(exe) +
                          " --gtest_filter=QvAnsiStringUtilsChild.* --gtest_also_run_disabled_tests"
                          " temp=D:\\\\Work 'USERPROFILE=C:\\Users\\Kim \xC3\xA9' EMPTY= FIRST=one FIRST=two"
                          " LONG=" + std::string(300, 'y') + " 2>&1";
  const auto r = kwtest::Run(cmd);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The exit code alone is not enough, because a filter that matches no test also ends with 0;
  // this line proves that the child test ran.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
