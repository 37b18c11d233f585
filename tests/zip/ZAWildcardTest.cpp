/*
 * Checks WildcardMatch against hand-written rows, a recursive reference walk and python's fnmatch.
 * Lcg starts from fixed seeds and feeds RandomText, so a run repeats the same names and masks and
 * a failure can be reproduced. The first random test compares each pair with Reference at once;
 * the second collects its pairs in a file, has a script judge them in one go and reads the answers
 * back in the same order. The closing tests cover masks with many stars and the folding of
 * letters.
 */
#include "zip/ZAWildcard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"

namespace kw {
namespace {

struct MatchCase {
  const char* name;
  const char* mask;
  bool ignoreCase;
  bool expected;
};

TEST(ZAWildcardTest, Cases) {
  // Two rules differ from a usual glob. `*.*` matches any name, even one without a dot or an empty
  // one. A star matches nothing only when it is all that is left of the mask: `a*` takes `a`, but
  // `a**` needs one more character, so `a` fails and `ab` passes.
  const MatchCase cases[] = {
      {"readme", "*.*", false, true},
      {"", "*.*", false, true},
      {"a.b", "*.*", false, true},
      {"", "*", false, true},
      {"anything at all", "*", false, true},
      {"a", "a*", false, true},
      {"axe", "a*", false, true},
      {"ab", "a*b", false, true},
      {"axyb", "a*b", false, true},
      {"a", "a*b", false, false},
      {"axyc", "a*b", false, false},
      {"a", "a**", false, false},
      {"ab", "a**", false, true},
      {"", "?", false, false},
      {"a", "a?", false, false},
      {"ab", "a?", false, true},
      {"abc", "a?", false, false},
      {"MAP", "map", true, true},
      {"map", "MAP", true, true},
      {"MAP", "map", false, false},
      {"\xC3\x84", "\xC3\xA4", true, false},  // Ä against ä: only A to Z fold
      {"\xC3\xA4", "\xC3\xA4", false, true},
      {"", "", false, true},
      {"a", "", false, false},
      {"", "a", false, false},
      {"", "**", false, false},
      {"x", "**", false, true},
      {"abcabc", "*abc", false, true},
      {"abcab", "*abc", false, false},
      {"dir/sub/file.txt", "*.txt", false, true},
      {"dir/sub/file.txt", "dir/*/*.TXT", true, true},
      {"dir/sub/file.txt", "dir/*/*.TXT", false, false},
      {"file.", "*.", false, true},
      {"file", "*.", false, false},
      {"a?c", "a?c", false, true},
      {"[ab]", "[ab]", false, true},  // brackets are plain characters
      {"a", "[ab]", false, false},
      {"ab", "*b*", false, true},
      {"ab", "*a*b*", false, true},
      {"ba", "*a*b*", false, false},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(WildcardMatch(plat::W(c.name), plat::W(c.mask), c.ignoreCase), c.expected)
        << "name '" << c.name << "' mask '" << c.mask << "' ignoreCase " << c.ignoreCase;
}

// The walk as written down, recursively: the reference for the table-driven match.
bool Reference(std::u16string_view n, std::u16string_view m, bool ic) {
  // This must come before the test for an empty name, since it alone lets a star match nothing.
  // For an empty name and `**` it does not apply, and the next line answers false.
  if (m == u"*") return true;
  if (n.empty()) return m.empty();
  if (m.empty()) return false;
  if (m[0] == u'*') {
    // The empty tail need not be tried: the rest of the mask is not empty here, and the one rest
    // that would accept an empty name, a lone `*`, already matches at i = 0.
    for (size_t i = 0; i < n.size(); ++i)
      if (Reference(n.substr(i), m.substr(1), ic)) return true;
    return false;
  }
  const char16_t a = ic ? ZALowerChar(n[0]) : n[0];
  const char16_t b = ic ? ZALowerChar(m[0]) : m[0];
  if (m[0] != u'?' && a != b) return false;
  return Reference(n.substr(1), m.substr(1), ic);
}

struct Lcg {
  uint32_t s;
  uint32_t Next(uint32_t bound) {
    // Unsigned arithmetic wraps at 2^32 by definition, so the sequence is the same on each
    // platform.
    s = s * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short cycles, so they are dropped before the
    // remainder. `bound` must not be zero.
    return (s >> 8) % bound;
  }
};

// Lengths run from 0 to `maxLen` inclusive, so empty names and masks occur too. `alphabetSize`
// leaves out the literal's closing zero.
std::u16string RandomText(Lcg& r, const char16_t* alphabet, size_t alphabetSize, size_t maxLen) {
  std::u16string s;
  const size_t len = r.Next(static_cast<uint32_t>(maxLen + 1));
  for (size_t i = 0; i < len; ++i) s += alphabet[r.Next(static_cast<uint32_t>(alphabetSize))];
  return s;
}

TEST(ZAWildcardTest, AgreesWithTheStepByStepWalk) {
  Lcg r{12345};
  const char16_t names[] = u"aAb.";
  const char16_t masks[] = u"aAb.*?";
  for (int k = 0; k < 20000; ++k) {
    const std::u16string n = RandomText(r, names, 4, 7);
    const std::u16string m = RandomText(r, masks, 6, 6);
    const bool ic = (k & 1) != 0;
    // Reference has no rule for `*.*`: it would refuse `aA` for lack of a dot, where WildcardMatch
    // accepts it.
    const bool expected = (m == u"*.*") || Reference(n, m, ic);
    ASSERT_EQ(WildcardMatch(n, m, ic), expected) << plat::U8(n) << " / " << plat::U8(m) << " ic " << ic;
  }
}

// Without two stars in a row (and without "*.*" and brackets) the rules are those of a
// plain glob, which python's fnmatch judges.
TEST(ZAWildcardTest, AgreesWithFnmatchOnPlainGlobs) {
  kwtest::ScratchRoot root;
  Lcg r{777};
  const char16_t names[] = u"ab.x";
  const char16_t masks[] = u"ab.*?";
  std::vector<std::pair<std::u16string, std::u16string>> cases;
  std::string input;
  while (cases.size() < 3000) {
    const std::u16string n = RandomText(r, names, 4, 8);
    const std::u16string m = RandomText(r, masks, 5, 6);
    // fnmatch reads `**` as a single star and wants a dot for `*.*`. Skipped pairs do not count
    // towards the 3000.
    if (m.find(u"**") != std::u16string::npos || m == u"*.*") continue;
    cases.emplace_back(n, m);
    // Neither alphabet holds a tab or a line break, so the separators stay unambiguous even around
    // empty texts.
    input += plat::U8(n) + "\t" + plat::U8(m) + "\n";
  }
  const std::string file = root.Path() + "/cases.txt";
  kwtest::WriteFile(file, input);
  const kwtest::CommandResult res = kwzip::RunRecordsScript("match " + kwtest::Quote(file));
  ASSERT_EQ(res.exitCode, 0);
  std::istringstream out(res.output);
  std::string line;
  for (const auto& [n, m] : cases) {
    // A missing answer ends the test, because later lines could no longer be paired with their
    // cases.
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(WildcardMatch(n, m, false), line == "1") << plat::U8(n) << " / " << plat::U8(m);
  }
}

TEST(ZAWildcardTest, ManyStarsStayCheap) {
  // Exponential for a naive walk; the answers are still exact.
  const std::u16string name(3000, u'a');
  // The name holds no `b`, so a naive walk would try every placement of the stars before giving
  // up.
  EXPECT_FALSE(WildcardMatch(name, u"*a*a*a*a*a*a*a*a*a*a*a*a*b", false));
  EXPECT_TRUE(WildcardMatch(name + u"b", u"*a*a*a*a*a*a*a*a*a*a*a*a*b", false));
  EXPECT_TRUE(WildcardMatch(name, u"*a*a*a*a*a*a*a*a*a*a*a*a*", false));
}

TEST(ZAWildcardTest, LowerCaseFoldsAToZOnly) {
  // `@` and `[` sit directly before `A` and after `Z` in the code table, so a range that is off by
  // one would change them.
  EXPECT_EQ(ZALowerCase(u"ABC xyz [\u00C4\u00D6] Z@"), u"abc xyz [\u00C4\u00D6] z@");
}

}  // namespace
}  // namespace kw
