/*
 * Checks wide-character masks with "*", "?" and bracket sets, through the mask class, the mask
 * object and the plain function. Tables first pin down single answers, error positions and limits.
 * The matcher is then compared on random input with two independent judges: a small backtracking
 * matcher written here and Python's fnmatch. Both generators use fixed seeds, so a failing pair
 * comes back on the next run, and both tests check that enough pairs match for the comparison to
 * mean something. The last test covers freeing a string list together with its objects.
 */
#include "foundation/WideMasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "foundation/QvAnsiStrings.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using kw::MatchesMaskW;
using kw::TMaskObject;
using kw::TWideMask;
using kw::plat::U8;

namespace {

// A count of zero or less gives an empty string.
std::u16string Repeat(std::u16string_view s, int n) {
  std::u16string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// How a case is matched.
enum class Via { Mask, MaskBrackets, Object, Function };

// The strings carry their own length, so a name can contain a NUL when it is built with an
// explicit length.
struct MatchCase {
  std::u16string mask, name;
  Via via;
  bool matches;
};

// The function takes the name before the mask, while the classes take the mask first. The final
// return is not reached for the four listed values.
bool Match(const MatchCase& c) {
  switch (c.via) {
    case Via::Mask: return TWideMask(c.mask, false).Matches(c.name);
    case Via::MaskBrackets: return TWideMask(c.mask, true).Matches(c.name);
    case Via::Object: return TMaskObject(c.mask).Matches(c.name);
    case Via::Function: return MatchesMaskW(c.name, c.mask, false);
  }
  return false;
}

TEST(WideMasks, MatchingCases) {
  // A mask must cover the whole name. For "*ab*cd" on "xabyabzcd" the first "*" skips "x", the
  // second skips "yabz", and "cd" ends the name; one more "x" at the end leaves a rest and fails.
  // In "[a-c]x*" on "Bx1" the literal reading fails, then B folds into a..c and the set reading
  // matches.
  const MatchCase cases[] = {
      {u"*.TXT", u"a.txt", Via::Function, true},
      {u"*.TXT", u".txt", Via::Function, true},
      {u"*.TXT", u"a.txt", Via::Object, true},
      {u"*.TXT", u"a.txt.bak", Via::Object, false},
      {u"*?", u"", Via::Function, true},  // "?" after "*" is dropped
      {u"*?", u"", Via::Mask, true},
      {u"**??*", u"", Via::Mask, true},
      {u"a*?", u"a", Via::Mask, true},
      {u"a?c", u"ac", Via::Function, false},
      {u"a?c", u"abc", Via::Function, true},
      {u"?", u"", Via::Function, false},
      {u"?", u"x", Via::Function, true},
      {u"?*", u"", Via::Mask, false},
      {u"*", u"", Via::Mask, true},
      {u"", u"", Via::Mask, true},
      {u"", u"a", Via::Mask, false},
      {u"a*", u"a", Via::Mask, true},
      {u"*a", u"ba", Via::Mask, true},
      {u"*a", u"ab", Via::Mask, false},
      {u"*ab*cd", u"xabyabzcd", Via::Mask, true},
      {u"*ab*cd", u"xabyabzcdx", Via::Mask, false},
      {u"*a*a", u"aa", Via::Mask, true},
      {u"*a*a", u"a", Via::Mask, false},
      {u"a*b*c", u"AXBYC", Via::Mask, true},
      // Brackets: literal first, then sets.
      {u"[a-c]x*", u"Bx1", Via::Object, true},
      {u"[a-c]x*", u"[a-c]x1", Via::Object, true},
      {u"[a-c]x*", u"dx1", Via::Object, false},
      {u"[a-c]x*", u"Bx1", Via::Function, true},
      {u"[a-c]x*", u"[A-C]X1", Via::Function, true},
      {u"[a-c]x", u"[a-c]x", Via::Object, true},  // no wildcard: a plain comparison
      {u"[a-c]x", u"[A-C]X", Via::Object, true},
      {u"[a-c]x", u"bx", Via::Object, false},
      {u"[a-c]x", u"bx", Via::Function, false},
      {u"Report [1]*", u"Report [1].doc", Via::Function, true},
      {u"Report [1]*", u"Report 1.doc", Via::Function, true},
      {u"[ab]", u"[AB]", Via::Mask, true},  // brackets not processed: literals
      {u"[ab]", u"a", Via::Mask, false},
      {u"[!0-9]*", u"x1", Via::MaskBrackets, true},
      {u"[!0-9]*", u"1x", Via::MaskBrackets, false},
      {u"[!0-9]*", u"x1", Via::Object, true},
      {u"[!0-9]*", u"1x", Via::Object, false},
      {u"a[!b]", u"a", Via::MaskBrackets, false},  // a negated set still needs a character
      {u"[!a]", u"", Via::MaskBrackets, false},
      {u"*[!a]", u"aa", Via::MaskBrackets, false},
      {u"*[!a]", u"aab", Via::MaskBrackets, true},
      {u"[a-c-e]", u"d", Via::MaskBrackets, true},  // "a" stays the start of the ranges
      {u"[a-c-e]", u"E", Via::MaskBrackets, true},
      {u"[a-c-e]", u"f", Via::MaskBrackets, false},
      {u"[a-]]", u"Q", Via::MaskBrackets, true},  // "-" takes "]": A..] and the empty a..]
      {u"[a-]]", u"]", Via::MaskBrackets, true},
      {u"[a-]]", u"a", Via::MaskBrackets, true},
      {u"[a-]]", u"q", Via::MaskBrackets, false},
      {u"[b-a]", u"b", Via::MaskBrackets, true},  // a reversed range adds nothing
      {u"[b-a]", u"B", Via::MaskBrackets, true},
      {u"[b-a]", u"a", Via::MaskBrackets, false},
      {u"[b-a]", u"c", Via::MaskBrackets, false},
      {u"[A-z]", u"_", Via::MaskBrackets, false},  // a..z and A..Z only
      {u"[A-z]", u"q", Via::MaskBrackets, true},
      {u"[\u00e0-\u00ef]", u"\u00e9", Via::MaskBrackets, true},
      {u"[\u00e0-\u00ef]", u"\u00c9", Via::MaskBrackets, false},
      {u"[\u00e0-\u00ef]", u"\u00f0", Via::MaskBrackets, false},
      {u"[!\u0100-\uffff]*", u"\u0101x", Via::MaskBrackets, false},
      {u"[!\u0100-\uffff]*", u"\u00ffx", Via::MaskBrackets, true},
      {u"[\uffff]", u"\uffff", Via::MaskBrackets, true},
      {u"[\u4e00-\u4e10\u0300-\u0310x]", u"\u0305", Via::MaskBrackets, true},
      {u"[\u4e00-\u4e10\u0300-\u0310x]", u"\u4e11", Via::MaskBrackets, false},
      {u"[\u4e00-\u4e10\u0300-\u0310x]", u"X", Via::MaskBrackets, true},
      // Only a..z and A..Z fold.
      {u"\u00e9*", u"\u00c9t\u00e9", Via::Function, false},
      {u"\u00e9*", u"\u00e9t\u00e9", Via::Function, true},
      {u"*\u00e9", u"X\u00c9", Via::Object, false},
      // One "?" is one UTF-16 code unit.
      {u"?", u"\U0001F600", Via::Mask, false},
      {u"??", u"\U0001F600", Via::Mask, true},
      // A plain comparison through the locale, without regard to case.
      {u"readme", u"README", Via::Function, true},
      {u"readme", u"README", Via::Object, true},
      {u"readme", u"readme.txt", Via::Function, false},
      // A NUL inside a name is a character, not the end.
      {u"a", std::u16string(u"a\0b", 3), Via::Mask, false},
      {u"a?b", std::u16string(u"a\0b", 3), Via::Mask, true},
  };
  for (const auto& c : cases) {
    // The way of matching is printed as its number: 0 Mask, 1 MaskBrackets, 2 Object, 3 Function.
    EXPECT_EQ(Match(c), c.matches) << "mask " << U8(c.mask) << " name " << U8(c.name) << " via "
                                   << static_cast<int>(c.via);
  }
}

struct InvalidCase {
  std::u16string mask;
  bool brackets;
  // Counted from 1. An unclosed set is reported one past the end: "[a" gives 3. With 31 times
  // "*[a]", 30 groups fill 120 characters and the 31st "*" is character 121, so the "[" after it
  // is reported at 122.
  int position;
};

TEST(WideMasks, InvalidMasksNameThePosition) {
  const InvalidCase cases[] = {
      {u"[]", true, 2},
      {u"[a", true, 3},
      {u"[!]", true, 3},
      {u"[-a]", true, 2},
      {u"[a-", true, 4},
      {u"x[!", true, 4},
      {u"*[a-b", true, 6},
      {Repeat(u"*a", 31), false, 62},
      {Repeat(u"*a", 30) + u"*", false, 62},  // the end element is the 31st
      {Repeat(u"*[a]", 31), true, 122},
  };
  for (const auto& c : cases) {
    try {
      // The constructor itself must throw; reaching the next line means that the mask was
      // accepted.
      TWideMask m(c.mask, c.brackets);
      ADD_FAILURE() << "no exception for " << U8(c.mask);
    } catch (const kw::EWideMaskException& e) {
      // The whole message is compared, so it has to quote the mask unchanged as well as give the
      // position.
      EXPECT_EQ(e.Message(), u"'" + c.mask + u"' is an invalid mask at (" +
                                 kw::plat::W(std::to_string(c.position)) + u")");
    }
  }
}

TEST(WideMasks, ThirtySkipPointsAreTheLimit) {
  const std::u16string thirty = Repeat(u"*a", 30), thirtyOne = Repeat(u"*a", 31);
  EXPECT_NO_THROW(TWideMask(thirty, false));
  // The closing "*" belongs to the end element, which makes it skip point 30 and still allowed.
  EXPECT_NO_THROW(TWideMask(Repeat(u"*a", 29) + u"*", false));
  EXPECT_NO_THROW(TWideMask(Repeat(u"***a", 30), false));  // a run of "*" counts once
  // Each "*" skips nothing and each "a" takes one "A", so thirty letters are just enough.
  EXPECT_TRUE(TWideMask(thirty, false).Matches(std::u16string(30, u'A')));
  EXPECT_THROW(TWideMask(thirtyOne, false), kw::EWideMaskException);
  // The braces matter: with parentheses the statement would declare a variable named thirtyOne and
  // construct nothing from the mask.
  EXPECT_THROW(TMaskObject{thirtyOne}, kw::EWideMaskException);
  // The function turns an invalid mask into false, where the classes throw.
  EXPECT_FALSE(MatchesMaskW(std::u16string(40, u'a'), thirtyOne, false));
  EXPECT_THROW(TMaskObject(u"*[]"), kw::EWideMaskException);  // the set form is made at once
  EXPECT_THROW(TMaskObject(u"[]"), kw::EWideMaskException);
  EXPECT_NO_THROW(TMaskObject(u"[*"));  // one bracket only: no set form
  EXPECT_FALSE(MatchesMaskW(u"ab", u"*[]", false));  // invalid set form: false, no exception
  EXPECT_TRUE(MatchesMaskW(u"a[]", u"*[]", false));  // the literal form still matches
}

// With a backtracking point per "*" this would take exponential time.
TEST(WideMasks, HostileMaskAnswersAtOnce) {
  // Without a "b" in the name, each way of spreading the stars over the 255 letters fails, which
  // is the worst case for trying them all.
  const std::u16string mask = Repeat(u"*a", 30) + u"b";
  const TWideMask m(mask, false);
  EXPECT_FALSE(m.Matches(std::u16string(255, u'a')));
  // The last "*" has to slide on until its "a" is the one right before the "b", so the matcher may
  // not settle for the first fit.
  EXPECT_TRUE(m.Matches(std::u16string(254, u'a') + u"b"));
  EXPECT_FALSE(MatchesMaskW(std::u16string(255, u'a'), mask, false));
  // The same shape with sets, then with "?" between the stars, because these elements are compared
  // differently from literals.
  const TWideMask sets(Repeat(u"*[a]", 30) + u"[b]", true);
  EXPECT_FALSE(sets.Matches(std::u16string(255, u'a')));
  const TWideMask anys(Repeat(u"*a?", 15) + u"b", false);
  EXPECT_FALSE(anys.Matches(std::u16string(255, u'a')));
  // A long mask of big ranges stays small and quick to make.
  const std::u16string wide = Repeat(u"[\u0001-\uffff]", 5000);
  const TWideMask big(wide, true);
  // A set takes exactly one character: 5000 sets match 5000 characters and fail on 4999.
  EXPECT_TRUE(big.Matches(std::u16string(5000, u'\u1234')));
  EXPECT_FALSE(big.Matches(std::u16string(4999, u'\u1234')));
}

TEST(WideMasks, MaskObjectFlags) {
  struct Case {
    std::u16string mask;
    // Both "\" and "/" count as path delimiters. One kind of bracket alone, as in "[x" or "x]",
    // does not count as brackets, but a pair after a stray "]" does.
    bool pathDelim, wildCards, brackets;
  } cases[] = {
      {u"*.txt", false, true, false},
      {u"a\\b", true, false, false},
      {u"a/b?", true, true, false},
      {u"[x", false, false, false},
      {u"x]", false, false, false},
      {u"]x[y]", false, false, true},
      {u"[a]*", false, true, true},
  };
  for (const auto& c : cases) {
    const TMaskObject m(c.mask);
    EXPECT_EQ(m.HasPathDelim, c.pathDelim) << U8(c.mask);
    EXPECT_EQ(m.HasWildCards, c.wildCards) << U8(c.mask);
    EXPECT_EQ(m.HasBrackets, c.brackets) << U8(c.mask);
    // The second mask is the set form, so it exists exactly when brackets were found.
    EXPECT_EQ(m.CMask2 != nullptr, c.brackets) << U8(c.mask);
    EXPECT_EQ(m.WideMask, c.mask);
    EXPECT_FALSE(m.UserBool);
  }
}

// The matcher stated with one backtracking point per "*" (at most 30), run on masks of
// literals, "?" and "*": ours must give the same answers.
bool StackMatch(std::u16string_view mask, std::u16string_view name) {
  // One mask element: skip means that a "*" came before it, any stands for "?", and up and low are
  // the two cases of a literal.
  struct El {
    bool skip, any;
    char16_t up, low;
  };
  std::vector<El> els;
  bool skip = false;
  // The "*" is kept as a flag for the next element, so a run of stars counts once. A "?" met while
  // the flag is set is dropped and leaves it set: "*?a" becomes the same as "*a".
  for (char16_t c : mask) {
    if (c == u'*') {
      skip = true;
    } else if (c == u'?') {
      if (!skip) els.push_back({false, true, 0, 0});
    } else {
      const char16_t up = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
      const char16_t low = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
      els.push_back({skip, false, up, low});
      skip = false;
    }
  }
  // The end is an element of its own, with the value 0 that a read past the name returns. A mask
  // ending in "*" gives it the skip flag, which lets it run over the rest of the name.
  els.push_back({skip, false, 0, 0});
  auto at = [&](size_t p) { return p < name.size() ? name[p] : char16_t(0); };
  auto fits = [&](const El& e, char16_t c) { return e.any || c == e.up || c == e.low; };
  // Each entry holds the name position to try next and the element to restart from.
  std::vector<std::pair<size_t, size_t>> stack;
  size_t pos = 0, st = 0;
  for (;;) {
    bool ok = true;
    for (size_t k = st; k < els.size(); ++k) {
      const El& e = els[k];
      // Moves to the first place that fits and notes the place after it for a later try. For "*ab"
      // on "aab" the "a" fits at 0 and (1, 0) is stored; "b" then fails at 1, and the retry finds
      // "a" at 1 and "b" at 2.
      if (e.skip) {
        while (pos < name.size() && !fits(e, at(pos))) ++pos;
        if (pos < name.size()) {
          // Not reached by the test below, whose masks have at most 8 characters.
          if (stack.size() >= 30) return false;
          stack.push_back({pos + 1, k});
        }
      }
      // The second condition stops "?" from matching past the end: on an empty name it would fit
      // the 0 read there. Just the end element may stand at that position.
      if (!fits(e, at(pos)) || (pos >= name.size() && k + 1 != els.size())) {
        ok = false;
        break;
      }
      ++pos;
    }
    if (ok) return true;
    if (stack.empty()) return false;
    // The latest "*" is retried first; earlier ones get their turn when it has no places left.
    std::tie(pos, st) = stack.back();
    stack.pop_back();
  }
}

TEST(WideMasks, SameAnswersAsAStackOfBacktrackingPoints) {
  std::mt19937 rng(7);
  // "*" is listed twice so that it is drawn in two of six cases. The remainders 6 and 4 below
  // leave out the closing NUL of the arrays.
  const char16_t maskChars[] = u"abA*?*";
  const char16_t nameChars[] = u"abAB";
  int matches = 0;
  for (int i = 0; i < 20000; ++i) {
    std::u16string mask, name;
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) mask += maskChars[rng() % 6];
    for (int n = static_cast<int>(rng() % 10); n > 0; --n) name += nameChars[rng() % 4];
    const bool expected = StackMatch(mask, name);
    matches += expected;
    ASSERT_EQ(TWideMask(mask, false).Matches(name), expected) << U8(mask) << " / " << U8(name);
  }
  // Guards the generator: if hardly any pair matched, equal answers would prove little.
  EXPECT_GT(matches, 2000);
}

// Python's fnmatch judges masks of "*", "?", literals and sets, on names and masks with only
// A..Z lowered (the only letters that fold here). Chosen so that both mean the same: no "?"
// right after "*" (dropped here, a character there), sets with single characters and
// increasing ranges of one kind (a-z, A-Z, 0-9) only, no "-", "]", "[" or "!" inside a set.
TEST(WideMasks, AgreesWithPythonFnmatch) {
  kwtest::ScratchRoot root;
  std::mt19937 rng(424242);
  auto pick = [&](std::u16string_view from) { return from[rng() % from.size()]; };
  // There is no bracket among the literals, so sets enter a mask through setText alone. The names
  // may contain brackets and "!".
  const std::u16string literals = u"abcxyzABCXYZ019._ -\u00e9\u00c9\u00df";
  const std::u16string nameChars = literals + u"[]!";
  // Returns the text of a set and appends its characters to members. For a negated set these are
  // the excluded ones, so a name built from them should fail there.
  auto setText = [&](std::u16string& members) {
    std::u16string t = u"[";
    if (rng() % 3 == 0) t += u'!';
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      if (rng() % 2) {
        const std::u16string kinds[] = {u"abcdefghijklmnopqrstuvwxyz", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", u"0123456789"};
        const std::u16string& k = kinds[rng() % 3];
        size_t a = rng() % k.size(), b = rng() % k.size();
        // Puts the ends in increasing order, as a reversed range is outside what the two sides are
        // compared on. Equal ends give a range of one character.
        if (a > b) std::swap(a, b);
        t += k[a];
        t += u'-';
        t += k[b];
        members += k.substr(a, b - a + 1);
      } else {
        const char16_t c = pick(u"abcxXZ09.\u00e9 ");
        t += c;
        members += c;
      }
    }
    return t + u"]";
  };
  struct Pair {
    std::u16string name, mask;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 500; ++i) {
    // The derived name grows along with the mask, so that long masks still match often enough;
    // purely random names would nearly always fail.
    std::u16string mask, derived;
    bool afterStar = false;
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) {
      const unsigned kind = rng() % 10;
      if (kind < 2) {
        mask += u'*';
        afterStar = true;
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) derived += pick(nameChars);
        continue;
      }
      // Right after a "*" this kind falls through to the set branch, which keeps "?" from
      // following a star.
      if (kind < 4 && !afterStar) {
        mask += u'?';
        derived += pick(nameChars);
      } else if (kind < 6) {
        std::u16string members;
        mask += setText(members);
        // One time in four a random character is taken instead, to get near misses as well as
        // matches.
        derived += (rng() % 4 == 0) ? pick(nameChars) : members[rng() % members.size()];
      } else {
        const char16_t c = pick(literals);
        mask += c;
        derived += (rng() % 2) ? c : pick(literals);
      }
      afterStar = false;
    }
    std::u16string name;
    // About a third of the names have nothing to do with their mask.
    if (rng() % 3 == 0) {
      for (int n = static_cast<int>(rng() % 9); n > 0; --n) name += pick(nameChars);
    } else {
      name = derived;
    }
    pairs.push_back({name, mask});
  }
  std::string json = "[";
  auto quote = [](std::u16string_view s) {
    std::string q = "\"";
    for (char16_t c : s) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      q += buf;
    }
    return q + "\"";
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    json += (i ? ",[" : "[") + quote(pairs[i].name) + "," + quote(pairs[i].mask) + "]";
  }
  json += "]";
  kwtest::WriteFile(root.Path() + "/pairs.json", json);
  // Lowers only A..Z, unlike Python's own lower(), and calls fnmatchcase, which does no case
  // conversion of its own. The output is one digit for each pair, in their order.
  const std::string script =
      "import fnmatch, json, sys\n"
      "low = str.maketrans('ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')\n"
      "pairs = json.load(open(sys.argv[1]))\n"
      "print(''.join('1' if fnmatch.fnmatchcase(n.translate(low), m.translate(low)) else '0'"
      " for n, m in pairs))\n";
  const auto out = kwtest::RunPython(script, {root.Path() + "/pairs.json"});
  ASSERT_EQ(out.exitCode, 0);
  // The extra character is the newline from print. The check also keeps the index below within the
  // output.
  ASSERT_EQ(out.output.size(), pairs.size() + 1);
  int trueCount = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const bool expected = out.output[i] == '1';
    trueCount += expected;
    const Pair& p = pairs[i];
    EXPECT_EQ(TWideMask(p.mask, true).Matches(p.name), expected) << U8(p.mask) << " / " << U8(p.name);
    // Without brackets in the name the literal form cannot match, so the bracket form decides.
    const bool wild = p.mask.find_first_of(u"*?") != std::u16string::npos;
    // A mask without "*" or "?" is compared as plain text by these two, so its sets would not
    // count and Python could disagree.
    if (wild && p.name.find_first_of(u"[]") == std::u16string::npos) {
      EXPECT_EQ(MatchesMaskW(p.name, p.mask, false), expected) << U8(p.mask) << " / " << U8(p.name);
      EXPECT_EQ(TMaskObject(p.mask).Matches(p.name), expected) << U8(p.mask) << " / " << U8(p.name);
    }
  }
  // Of 500 pairs more than 100 and fewer than 450 must match, so that both answers are really put
  // to the test.
  EXPECT_GT(trueCount, 100);
  EXPECT_LT(trueCount, 450);
}

// Counts living objects in an int owned by the test, which must outlive them.
struct Counted {
  explicit Counted(int& alive) : alive_(alive) { ++alive_; }
  ~Counted() { --alive_; }
  int& alive_;
};

TEST(WideMasks, FreeObjectListFreesTheObjectsAndTheList) {
  int alive = 0;
  auto* list = new kw::TAnsiStringList;
  list->AddObject("a", new Counted(alive));
  // An entry without an object has to be passed over when the objects are freed.
  list->Add("no object");
  list->AddObject("b", new Counted(alive));
  ASSERT_EQ(alive, 2);
  // The list pointer is taken by reference and set to null. The template argument names the type
  // to delete, without which ~Counted would not run and the count would stay at 2.
  kw::FreeObjectList<Counted>(list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(alive, 0);
  kw::FreeObjectList<Counted>(list);  // a missing list: nothing happens
  auto owned = std::make_unique<kw::TAnsiStringList>();
  owned->AddObject("c", new Counted(alive));
  // The same for a list held by a unique_ptr, which must be empty afterwards so that the list is
  // not deleted twice.
  kw::FreeObjectList<Counted>(owned);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(alive, 0);
}

}  // namespace
