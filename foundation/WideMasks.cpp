/*
 * Compiles wildcard texts into lists of elements and matches names against them. Compile turns a
 * "*" into a flag on the element after it and closes the list with an end element, which carries
 * the flag of a trailing "*". A set element holds an index into FSets, and the sets share one
 * vector for their non-ASCII ranges. A text with "*" or "?" is tried with brackets as plain
 * characters first and then as sets; a text without them is compared as a whole.
 */
#include "foundation/WideMasks.h"

#include <algorithm>
#include <string>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/RtlBase.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

char16_t FoldLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

// The position is 1-based; one past the length means that the text ended too early.
[[noreturn]] void Invalid(std::u16string_view mask, size_t position) {
  throw EWideMaskException(u"'" + std::u16string(mask) + u"' is an invalid mask at (" +
                           IntToStr(position) + u")");
}

bool HasAny(std::u16string_view s, std::u16string_view chars) {
  return s.find_first_of(chars) != std::u16string_view::npos;
}

}  // namespace

inline bool TWideMask::InSet(const CharSet& set, char16_t c) const {
  // The unit picks a word and a bit in it: "a" is 97, so word 1, bit 33.
  if (c < 128) return ((set.Ascii[c >> 6] >> (c & 63)) & 1) != 0;
  // Binary search for the last range that starts at or before c.
  uint32_t lo = set.FirstRange, hi = set.EndRange;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (FRanges[mid].First <= c)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo is now one past the range sought; if it did not move, no range of this set starts at or
  // before c.
  return lo > set.FirstRange && c <= FRanges[lo - 1].Last;
}

// The end element is a literal 0 and would accept a 0 unit, so Matches tests for the end before it
// calls this.
inline bool TWideMask::Fits(const MaskState& state, char16_t c) const {
  switch (state.Kind) {
    case MaskKind::Literal:
      return c == state.Upper || c == state.Lower;
    case MaskKind::Set:
      return InSet(FSets[state.SetIndex], c) != state.Negate;
    case MaskKind::AnyChar:
      break;
  }
  return true;
}

TWideMask::TWideMask(std::u16string_view WideMaskValue, bool ProcessBrackets) {
  Compile(WideMaskValue, ProcessBrackets);
}

void TWideMask::Compile(std::u16string_view mask, bool processBrackets) {
  bool skipPending = false;
  int skipCount = 0;
  // position: 1-based place of the element's character, for the error message.
  auto store = [&](MaskState state, size_t position) {
    // Counts the elements that carry the flag, the end element included: thirty times "*a"
    // compiles, but one more "*" after it raises.
    if (skipPending && ++skipCount > kMaxSkipTo) Invalid(mask, position);
    state.SkipTo = skipPending;
    skipPending = false;
    FWideMask.push_back(state);
  };
  CharSet current;
  std::vector<Range> wide;  // units of 128 and above of the set being built
  // A descending range adds nothing. A range across 128 is split: 122 to 200 sets bits 122 to 127
  // and adds the range 128 to 200.
  auto addRange = [&](char16_t from, char16_t to) {
    if (to < from) return;
    for (uint32_t c = from; c <= to && c < 128; ++c) current.Ascii[c >> 6] |= uint64_t(1) << (c & 63);
    if (to >= 128) wide.push_back({std::max<char16_t>(from, 128), to});
  };
  auto addUnit = [&](char16_t c) { addRange(c, c); };
  auto finishSet = [&] {
    std::sort(wide.begin(), wide.end(), [](const Range& a, const Range& b) { return a.First < b.First; });
    current.FirstRange = static_cast<uint32_t>(FRanges.size());
    for (const Range& r : wide) {
      // Joins overlapping and adjoining ranges, so 200-210 and 211-220 become 200-220. The size
      // test keeps a set from growing the last range of the set before it.
      if (FRanges.size() > current.FirstRange && r.First <= uint32_t(FRanges.back().Last) + 1) {
        FRanges.back().Last = std::max(FRanges.back().Last, r.Last);
      } else {
        FRanges.push_back(r);
      }
    }
    current.EndRange = static_cast<uint32_t>(FRanges.size());
    FSets.push_back(current);
    current = CharSet{};
    wide.clear();
  };

  size_t i = 0;
  while (i < mask.size()) {
    const char16_t c = mask[i];
    if (c == u'*') {
      // No element is stored here, so "**" equals "*". "?*" still demands one character, since its
      // "?" came before the flag was set.
      skipPending = true;
    } else if (c == u'?') {
      // "*?" is the same as "*".
      if (!skipPending) {
        MaskState s;
        s.Kind = MaskKind::AnyChar;
        store(s, i + 1);
      }
    } else if (c == u'[' && processBrackets) {
      const size_t setStart = i;
      MaskState s;
      s.Kind = MaskKind::Set;
      // finishSet appends the set at this index, so it must be taken before that call.
      s.SetIndex = static_cast<uint32_t>(FSets.size());
      size_t j = i + 1;
      if (j < mask.size() && mask[j] == u'!') {
        s.Negate = true;
        ++j;
      }
      bool haveStart = false, empty = true;
      char16_t start = 0;
      for (;;) {
        if (j >= mask.size()) Invalid(mask, mask.size() + 1);
        const char16_t d = mask[j];
        // The first "]" ends the set even right after the "[", so "[]" and "[!]" are empty and
        // raise below.
        if (d == u']') break;
        if (d == u'-') {
          if (!haveStart) Invalid(mask, j + 1);
          if (++j >= mask.size()) Invalid(mask, mask.size() + 1);
          // Whatever follows the "-" is the range's end, even a "]": "[a-]" therefore runs off the
          // text and raises. start stays as it was, so "[a-c-e]" adds a-c and a-e.
          const char16_t end = mask[j];
          addRange(FoldLower(start), FoldLower(end));
          addRange(plat::UpperCaseAZ(start), plat::UpperCaseAZ(end));
        } else {
          addUnit(plat::UpperCaseAZ(d));
          addUnit(FoldLower(d));
          start = d;
          haveStart = true;
          empty = false;
        }
        ++j;
      }
      if (empty) Invalid(mask, j + 1);
      finishSet();
      store(s, setStart + 1);
      i = j;
    } else {
      MaskState s;
      s.Upper = plat::UpperCaseAZ(c);
      s.Lower = FoldLower(c);
      store(s, i + 1);
    }
    ++i;
  }
  // Even an empty mask gets this element, so FSize is at least 1 and the last index in Matches
  // cannot wrap below 0.
  store(MaskState{}, mask.size() + 1);  // the end element
  FSize = FWideMask.size();
}

// One pass with one backtracking point, the last "*": when the elements after it fail, that
// "*" takes one more character. Every element but the end consumes exactly one character, so
// going back to an earlier "*" could never find a match the last one misses; this gives the
// answers of a full search in at most (name length x mask length) steps.
bool TWideMask::Matches(std::u16string_view Filename) const {
  const MaskState* const states = FWideMask.data();
  const size_t last = FSize - 1;
  const char16_t* const name = Filename.data();
  const size_t n = Filename.size();
  size_t k = 0, p = 0;
  size_t backK = 0, backP = 0;
  bool haveBack = false;
  for (;;) {
    const MaskState& st = states[k];
    if (st.SkipTo) {
      // A trailing "*" takes the rest of the name, even if nothing is left.
      if (k == last) return true;
      while (p < n && !Fits(st, name[p])) ++p;
      if (p == n) return false;
      haveBack = true;
      backK = k;
      // A retry begins one past the character just taken. Mask "*ab" on "aab": "a" fits at 0, "b"
      // fails at 1, the retry takes "a" at 1, and "b" then fits at 2.
      backP = p + 1;
      ++p;
      ++k;
      continue;
    }
    if (k == last) {
      if (p == n) return true;
    } else if (p < n && Fits(st, name[p])) {
      ++p;
      ++k;
      continue;
    }
    if (!haveBack) return false;
    // The last "*" takes one more character; its element must fit further on.
    const MaskState& bt = states[backK];
    p = backP;
    while (p < n && !Fits(bt, name[p])) ++p;
    // The starred element fits nowhere further on, so no longer "*" can help.
    if (p == n) return false;
    backP = p + 1;
    ++p;
    k = backK + 1;
  }
}

TMaskObject::TMaskObject(std::u16string_view mask)
    : CMask1(mask, false),
      HasPathDelim(HasAny(mask, u"\\/")),
      HasWildCards(HasAny(mask, u"*?")),
      HasBrackets(HasAny(mask, u"[") && HasAny(mask, u"]")),
      WideMask(mask) {
  // Malformed brackets raise here, when the object is made, although the literal form compiled.
  if (HasBrackets) CMask2 = std::make_unique<TWideMask>(mask, true);
}

bool TMaskObject::Matches(std::u16string_view Filename) const {
  // Brackets act as sets only beside a "*" or "?"; "[ab]" alone is compared as plain text.
  if (!HasWildCards) return CompareTextLocale(Filename, WideMask) == 0;
  if (CMask1.Matches(Filename)) return true;
  return HasBrackets && CMask2->Matches(Filename);
}

bool MatchesMaskW(std::u16string_view Filename, std::u16string_view Mask, bool /*unused*/) {
  if (!HasAny(Mask, u"*?")) return CompareTextLocale(Filename, Mask) == 0;
  try {
    if (TWideMask(Mask, false).Matches(Filename)) return true;
  } catch (const EWideMaskException&) {
    return false;
  }
  // Without both brackets the set form could add no match: a lone "]" is a literal there too, and
  // an unclosed "[" is invalid.
  if (!(HasAny(Mask, u"[") && HasAny(Mask, u"]"))) return false;
  try {
    return TWideMask(Mask, true).Matches(Filename);
  } catch (const EWideMaskException&) {
    return false;
  }
}

}  // namespace kw
