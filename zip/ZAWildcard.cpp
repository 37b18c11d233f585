#include "zip/ZAWildcard.h"

#include <vector>

namespace kw {

char16_t ZALowerChar(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::u16string ZALowerCase(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = ZALowerChar(c);
  return out;
}

// The match walks name and mask together and lets a "*" try the rest of the mask against
// every non-empty rest of the name. Done recursively that costs exponential time on masks
// with many stars, so the same answers are computed here over all (name rest, mask rest)
// pairs, from the ends backward: one row per name position, O(name x mask) steps.
bool WildcardMatch(std::u16string_view name, std::u16string_view mask, bool ignoreCase) {
  if (mask == u"*.*") return true;
  const size_t n = name.size();
  const size_t m = mask.size();
  // A mask without wildcards matches its own name only: compared as it stands, without the
  // table below (selecting by exact names is the common case, and the table costs n * m).
  if (mask.find_first_of(u"*?") == std::u16string_view::npos) {
    if (n != m) return false;
    for (size_t i = 0; i < n; ++i) {
      if (name[i] == mask[i]) continue;
      if (!ignoreCase || ZALowerChar(name[i]) != ZALowerChar(mask[i])) return false;
    }
    return true;
  }
  // next[j]: name rest from i + 1 against mask rest from j.
  // anyNext[j]: some name rest starting in i + 1 .. n - 1 matches mask rest from j.
  std::vector<char> next(m + 1), cur(m + 1), anyNext(m + 1, 0), anyCur(m + 1);
  auto restIsOneStar = [&](size_t j) { return j + 1 == m && mask[j] == u'*'; };
  // Name used up: only an empty mask rest or a single "*" matches.
  for (size_t j = 0; j <= m; ++j) next[j] = (j == m) || restIsOneStar(j);
  for (size_t i = n; i-- > 0;) {
    const char16_t nc = ignoreCase ? ZALowerChar(name[i]) : name[i];
    for (size_t j = m + 1; j-- > 0;) {
      bool r;
      if (j < m && restIsOneStar(j)) {
        r = true;
      } else if (j == m) {
        r = false;
      } else if (mask[j] == u'*') {
        // The rest after the star against the name rest at i, i + 1, ... n - 1.
        r = cur[j + 1] || anyNext[j + 1];
      } else {
        const char16_t mc = ignoreCase ? ZALowerChar(mask[j]) : mask[j];
        r = (mc == u'?' || mc == nc) && next[j + 1];
      }
      cur[j] = r;
      anyCur[j] = r || anyNext[j];
    }
    next.swap(cur);
    anyNext.swap(anyCur);
  }
  return next[0];
}

}  // namespace kw
