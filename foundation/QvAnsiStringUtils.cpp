#include "foundation/QvAnsiStringUtils.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/SysUtilsW.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

thread_local bool tIsMainThread = false;
thread_local int32_t tLastPosition = 0;

struct TempOverride {
  std::mutex lock;
  std::u16string folder;
};

TempOverride& TempState() {
  static TempOverride state;
  return state;
}

std::atomic<EnvironmentSource> gEnvironmentSource{EnvironmentSource::None};
std::atomic<TUpCaseGermanForm> gUpCaseGermanForm{nullptr};
std::atomic<TReplaceIgnoreCaseForm> gReplaceIgnoreCaseForm{nullptr};

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Windows-1252 case pairs of LoCaseGerman: A..Z and the upper-case umlauts O, U, A.
constexpr unsigned char kUpperTable[29] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                           'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T',
                                           'U', 'V', 'W', 'X', 'Y', 'Z', 0xD6, 0xDC, 0xC4};
constexpr unsigned char kLowerTable[29] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
                                           'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't',
                                           'u', 'v', 'w', 'x', 'y', 'z', 0xF6, 0xFC, 0xE4};

template <class Ch>
Ch AsciiUpper(Ch c) {
  return (c >= Ch('a') && c <= Ch('z')) ? Ch(c - 'a' + 'A') : c;
}

template <class Ch>
Ch AsciiLower(Ch c) {
  return (c >= Ch('A') && c <= Ch('Z')) ? Ch(c - 'A' + 'a') : c;
}

template <class Ch>
bool IsAsciiUpper(Ch c) {
  return c >= Ch('A') && c <= Ch('Z');
}

template <class Ch>
bool IsAsciiLower(Ch c) {
  return c >= Ch('a') && c <= Ch('z');
}

template <class Ch>
std::basic_string<Ch> AsciiUpperString(std::basic_string_view<Ch> s) {
  std::basic_string<Ch> r(s);
  for (Ch& c : r) c = AsciiUpper(c);
  return r;
}

struct ExactEq {
  template <class Ch>
  bool operator()(Ch a, Ch b) const {
    return a == b;
  }
};

// Compares with only a..z / A..Z folded.
struct AsciiFoldEq {
  template <class Ch>
  bool operator()(Ch a, Ch b) const {
    return AsciiUpper(a) == AsciiUpper(b);
  }
};

// What a restart-style replace needs to know beyond find and replacement.
template <class Ch>
struct RestartRules {
  std::basic_string<Ch> plain, upperFirst, lowerFirst;  // the variant is chosen by the first matched char
  bool oneOnly = false;
  bool (*stopAfter)(Ch next) = nullptr;  // whole-word test: true ends the routine at the match
};

// Replaces the leftmost occurrence again and again, each search starting over at the beginning
// of the changed string. No occurrence can start before (start of the last one - length + 1), so
// instead of searching from the beginning the output is kept as a stack of finished text (which
// never holds an occurrence) and the inserted text is pushed back to be read again.
//
// That rule need not end when the replacement is longer than the search text and keeps
// re-forming it with the text in front of it (e.g. "ab" -> "bbaa"), or it grows exponentially.
// Such a run is detected by counting: without re-forming, a run needs at most as many
// replacements as the string has characters. A run that needs more is redone with the
// terminating form, in which an occurrence must begin behind the front edge of the last
// inserted text (it may still reach into it from the end).
template <class Ch, class Eq>
bool RestartReplace(std::basic_string<Ch>& s, std::basic_string_view<Ch> f, const RestartRules<Ch>& rules,
                    Eq eq) {
  const size_t m = f.size();
  if (m == 0) return false;
  const size_t replacementLength = rules.plain.size();
  const bool mayRunAway = replacementLength > m;
  const size_t budget = s.size();

  for (bool bounded = false;; bounded = true) {
    std::basic_string<Ch> out;
    out.reserve(s.size());
    std::vector<Ch> pending;  // pushed-back text, the next character last
    size_t idx = 0;           // next unread character of s
    size_t floor = 0;         // the terminating form: first start an occurrence may have
    size_t replacements = 0;
    bool changed = false;
    bool gaveUp = false;
    int32_t lastPos = 0;
    auto hasNext = [&] { return !pending.empty() || idx < s.size(); };
    auto peek = [&] { return pending.empty() ? s[idx] : pending.back(); };
    auto take = [&] {
      if (pending.empty()) return s[idx++];
      const Ch c = pending.back();
      pending.pop_back();
      return c;
    };
    while (hasNext()) {
      out.push_back(take());
      if (out.size() < m) continue;
      const size_t at = out.size() - m;
      if (at < floor) continue;
      bool hit = true;
      for (size_t k = 0; k < m; ++k) {
        if (!eq(out[at + k], f[k])) {
          hit = false;
          break;
        }
      }
      if (!hit) continue;
      lastPos = static_cast<int32_t>(at + 1);
      if (rules.stopAfter && hasNext() && rules.stopAfter(peek())) break;
      const Ch first = out[at];
      const std::basic_string<Ch>& r = IsAsciiUpper(first)   ? rules.upperFirst
                                       : IsAsciiLower(first) ? rules.lowerFirst
                                                             : rules.plain;
      out.resize(at);
      changed = true;
      if (rules.oneOnly) {
        out += r;
        break;
      }
      if (!bounded && mayRunAway && ++replacements > budget) {
        gaveUp = true;
        break;
      }
      if (bounded) {
        out += r;
        floor = out.size() + 1 >= m ? out.size() + 1 - m : 0;
      } else {
        pending.insert(pending.end(), r.rbegin(), r.rend());
      }
    }
    if (gaveUp) continue;
    // Whatever is left unread follows unchanged.
    const bool endedAtMatch = hasNext() || rules.oneOnly;
    out.append(pending.rbegin(), pending.rend());
    out.append(s, idx, std::basic_string<Ch>::npos);
    // Like the position search it stands for: 0 once nothing more is found.
    tLastPosition = endedAtMatch ? lastPos : 0;
    s.swap(out);
    return changed;
  }
}

bool IsAnsiWordDelimiter(char c) {
  switch (c) {
    case ' ': case '!': case '"': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '+': case ',': case '-': case '/': case ';': case '=': case '[': case '\\': case ']':
    case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool AnsiStopsWholeWord(char next) { return !IsAnsiWordDelimiter(next); }

std::u16string PadTo(std::u16string_view s, int width, bool left) {
  const size_t w = static_cast<size_t>(std::clamp(width, 0, 255));
  if (s.size() >= w) return std::u16string(s);
  std::u16string fill(w - s.size(), u' ');
  return left ? fill + std::u16string(s) : std::u16string(s) + fill;
}

// Runs the module's start-up on the thread that initialises the program, and its end at exit.
struct AnsiStringUtilsLife {
  AnsiStringUtilsLife() {
    tIsMainThread = true;
    SetTempFolderOverride(GetEnvVar(u"TEMP"));
  }
  ~AnsiStringUtilsLife() { SetTempFolderOverride(u""); }
};

}  // namespace

bool IsMainThread() { return tIsMainThread; }
void SetIsMainThread(bool value) { tIsMainThread = value; }

int32_t& LastPosition() { return tLastPosition; }

std::u16string GetTempFolderOverride() {
  TempOverride& t = TempState();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.folder;
}

void SetTempFolderOverride(std::u16string_view folder) {
  TempOverride& t = TempState();
  std::lock_guard<std::mutex> guard(t.lock);
  t.folder.assign(folder);
}

int32_t IntMin(int32_t a, int32_t b) { return a < b ? a : b; }
int64_t Int64Min(int64_t a, int64_t b) { return a < b ? a : b; }

std::u16string TrimBlanks(std::u16string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == u' ' || s[b] == 0 || s[b] == u'\r' || s[b] == u'\n' || s[b] == u'\t')) ++b;
  size_t e = s.size();
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == 0)) --e;
  return std::u16string(s.substr(b, e - b));
}

char UpCaseGerman(char c) {
  if (const TUpCaseGermanForm form = gUpCaseGermanForm.load(std::memory_order_relaxed)) return form(c);
  const auto u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 'a' + 'A');
  switch (u) {
    case 0xFC: return static_cast<char>(0xDC);
    case 0xF6: return static_cast<char>(0xD6);
    case 0xE4: return static_cast<char>(0xC4);
    default: return c;
  }
}

char LoCaseGerman(char c) {
  const auto u = static_cast<unsigned char>(c);
  for (size_t i = 0; i < sizeof kUpperTable; ++i) {
    if (kUpperTable[i] == u) return static_cast<char>(kLowerTable[i]);
  }
  return c;
}

std::string UpperCaseGermanA(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpCaseGerman(c);
  return r;
}

std::u16string ByteToHex(uint8_t b) { return {kHexDigits[b >> 4], kHexDigits[b & 0xF]}; }
std::u16string WordToHex(uint16_t w) {
  return ByteToHex(static_cast<uint8_t>(w >> 8)) + ByteToHex(static_cast<uint8_t>(w));
}
std::u16string LongToHex(uint32_t v) {
  return WordToHex(static_cast<uint16_t>(v >> 16)) + WordToHex(static_cast<uint16_t>(v));
}

std::u16string IntToStrWidth(int32_t value, int width) {
  const std::string digits = std::to_string(value);
  std::u16string r(digits.begin(), digits.end());
  if (width > 0 && r.size() < static_cast<size_t>(width)) r.insert(0, static_cast<size_t>(width) - r.size(), u' ');
  return r;
}

std::u16string BoolToYN(bool b) { return b ? u"Y" : u"N"; }

std::string SpacesToZeros(std::string_view s) {
  std::string r(s);
  std::replace(r.begin(), r.end(), ' ', '0');
  return r;
}

std::u16string PadRight(std::u16string_view s, int width) { return PadTo(s, width, false); }
std::u16string PadLeft(std::u16string_view s, int width) { return PadTo(s, width, true); }

bool StartsWith(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

int CompareTextLocale(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = a[i], y = b[i];
    if (x == y) continue;
    if (x < 32 || y < 32) return x < y ? -1 : 1;
    const int r = LocaleCompareTextW(std::u16string_view(&x, 1), std::u16string_view(&y, 1));
    if (r != 0) return r;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int32_t PosCharA(char c, std::string_view s) {
  const size_t p = s.find(c);
  tLastPosition = p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
  return tLastPosition;
}

int32_t PosA(std::string_view sub, std::string_view s) {
  const size_t p = s.find(sub);
  tLastPosition = p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
  return tLastPosition;
}

int32_t PosW(std::u16string_view sub, std::u16string_view s) {
  const size_t p = s.find(sub);
  tLastPosition = p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p + 1);
  return tLastPosition;
}

bool ReplaceStrA(std::string& s, std::string_view find, std::string_view replacement) {
  RestartRules<char> rules;
  rules.plain = rules.upperFirst = rules.lowerFirst = std::string(replacement);
  rules.oneOnly = replacement.find(find) != std::string_view::npos;
  return RestartReplace(s, find, rules, ExactEq{});
}

bool ReplaceStrW(std::u16string& s, std::u16string_view find, std::u16string_view replacement) {
  RestartRules<char16_t> rules;
  rules.plain = rules.upperFirst = rules.lowerFirst = std::u16string(replacement);
  rules.oneOnly = replacement.find(find) != std::u16string_view::npos;
  return RestartReplace(s, find, rules, ExactEq{});
}

bool AnsiReplaceIgnoreCase(std::string& s, std::string_view find, std::string_view replacement, bool firstOnly,
                           bool wholeWord) {
  RestartRules<char> rules;
  rules.plain = rules.upperFirst = rules.lowerFirst = std::string(replacement);
  if (!replacement.empty()) {
    rules.upperFirst[0] = UpCaseGerman(replacement[0]);
    rules.lowerFirst[0] = LoCaseGerman(replacement[0]);
  }
  rules.oneOnly = firstOnly || UpperCaseGermanA(replacement).find(UpperCaseGermanA(find)) != std::string::npos;
  if (wholeWord) rules.stopAfter = AnsiStopsWholeWord;
  return RestartReplace(s, find, rules, AsciiFoldEq{});
}

// Scans forward once; after a replacement the scan goes on inside the inserted text, one
// character behind its start, so only the text after the last insertion is ever re-read and
// every replacement consumes at least one character of the original string.
bool ReplaceIgnoreCase(std::u16string& s, std::u16string_view find, std::u16string_view replacement,
                       bool firstOnly, bool wholeWord) {
  if (const TReplaceIgnoreCaseForm form = gReplaceIgnoreCaseForm.load(std::memory_order_relaxed))
    return form(s, find, replacement, firstOnly, wholeWord);
  const size_t m = find.size();
  if (m == 0) return false;
  const std::u16string uf = AsciiUpperString(find);
  const bool oneOnly = firstOnly || AsciiUpperString(replacement).find(uf) != std::u16string::npos;
  std::u16string upperFirst(replacement), lowerFirst(replacement);
  if (!replacement.empty()) {
    upperFirst[0] = AsciiUpper(upperFirst[0]);
    lowerFirst[0] = AsciiLower(lowerFirst[0]);
  }

  std::u16string out;
  out.reserve(s.size());
  std::u16string head;  // not yet scanned part of inserted text, read before s[idx..]
  size_t h = 0, idx = 0;
  bool changed = false;
  auto remaining = [&] { return (head.size() - h) + (s.size() - idx); };
  auto at = [&](size_t k) { return k < head.size() - h ? head[h + k] : s[idx + k - (head.size() - h)]; };
  auto advance = [&](size_t k) {
    const size_t fromHead = std::min(k, head.size() - h);
    h += fromHead;
    idx += k - fromHead;
  };
  while (remaining() >= m) {
    bool hit = true;
    for (size_t k = 0; k < m; ++k) {
      if (AsciiUpper(at(k)) != uf[k]) {
        hit = false;
        break;
      }
    }
    if (hit && wholeWord && remaining() > m) {
      const char16_t next = static_cast<char16_t>(at(m) & 0xFF);
      if (IsAsciiUpper(next) || IsAsciiLower(next)) hit = false;
    }
    if (!hit) {
      out.push_back(at(0));
      advance(1);
      continue;
    }
    const char16_t first = at(0);
    const std::u16string_view r = IsAsciiUpper(first)   ? std::u16string_view(upperFirst)
                                  : IsAsciiLower(first) ? std::u16string_view(lowerFirst)
                                                        : replacement;
    advance(m);
    changed = true;
    if (oneOnly) {
      out += r;
      break;
    }
    if (!r.empty()) {
      // The first inserted character is passed; the rest is scanned again.
      out.push_back(r[0]);
      std::u16string next(r.substr(1));
      next.append(head, h, std::u16string::npos);
      head.swap(next);
      h = 0;
    }
  }
  out.append(head, h, std::u16string::npos);
  out.append(s, idx, std::u16string::npos);
  s.swap(out);
  return changed;
}

bool ReplaceUnlessFollowedBy(std::u16string& s, std::u16string_view find, std::u16string_view replacement,
                             std::u16string_view x1, std::u16string_view x2, std::u16string_view x3) {
  if (find.empty()) return false;
  std::u16string out;
  out.reserve(s.size());
  size_t p = 0;
  bool changed = false;
  for (;;) {
    const size_t q = s.find(find, p);
    if (q == std::u16string::npos) break;
    out.append(s, p, q - p);
    const std::u16string_view after = std::u16string_view(s).substr(q + find.size());
    bool keep = false;
    for (std::u16string_view x : {x1, x2, x3}) {
      if (!x.empty() && after.substr(0, x.size()) == x) keep = true;
    }
    if (keep) {
      out.append(find);
    } else {
      out.append(replacement);
      changed = true;
    }
    p = q + find.size();
  }
  out.append(s, p, std::u16string::npos);
  s.swap(out);
  tLastPosition = 0;
  return changed;
}

std::u16string StringReplaceIgnoreCase(std::u16string_view s, std::u16string_view find,
                                       std::u16string_view replacement) {
  std::u16string r(s);
  ReplaceIgnoreCase(r, find, replacement, false, false);
  return r;
}

void SetUpCaseGermanForm(TUpCaseGermanForm form) { gUpCaseGermanForm.store(form); }
void SetReplaceIgnoreCaseForm(TReplaceIgnoreCaseForm form) { gReplaceIgnoreCaseForm.store(form); }

void SetEnvironmentSource(EnvironmentSource source) {
  gEnvironmentSource.store(source);
  // The start value of the temp override depends on the source; this runs at start-up.
  SetTempFolderOverride(u"");
  SetTempFolderOverride(GetEnvVar(u"TEMP"));
}

std::u16string GetEnvVar(std::u16string_view name) {
  if (name == u"TEMP" || name == u"TMP" || name == u"tmp" || name == u"temp") {
    std::u16string t = GetTempFolderOverride();
    if (!t.empty()) return t;
  }
  const std::u16string key = AsciiUpperString(name) + u"=";
  for (const std::string& argument : plat::ProgramArguments()) {
    const std::u16string a = plat::W(argument);
    if (a.size() < key.size() || AsciiUpperString(std::u16string_view(a).substr(0, key.size())) != key) continue;
    std::u16string value = a.substr(key.size(), 255);
    // A cut through a surrogate pair would leave half a character.
    if (value.size() == 255 && value.back() >= 0xD800 && value.back() <= 0xDBFF) value.pop_back();
    return value;
  }
  return ReadEnvironmentVar(name);
}

std::u16string ReadEnvironmentVar(std::u16string_view name) {
  if (gEnvironmentSource.load() != EnvironmentSource::Process) return {};
  return plat::W(plat::GetEnvironment(plat::U8(name)));
}

std::u16string ConvertText(std::u16string_view s) { return std::u16string(s); }

namespace {
const AnsiStringUtilsLife gAnsiStringUtilsLife;
}  // namespace

}  // namespace kw
