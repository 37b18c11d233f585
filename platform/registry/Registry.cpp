#include "platform/registry/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <list>
#include <thread>
#include <unordered_map>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"

namespace kw::plat {

namespace {

constexpr uint32_t kKeyDeleted = 1018;  // the key behind a handle was deleted
constexpr uint32_t kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
// Longer lists of subkeys or values get a hash index, so that loading stays linear.
constexpr size_t kIndexFrom = 16;
// How long a writer waits for the hive's lock while it does not change hands.
std::atomic<int64_t> g_lockPatienceMs{60000};
// Bytes of a bad line shown in a parse report.
constexpr size_t kReportedLineBytes = 160;

// Buffers that large values and hive texts are written into at once need no zeroing first.
template <typename T>
struct NoZeroing : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = NoZeroing<U>;
  };
  NoZeroing() = default;
  template <typename U>
  NoZeroing(const NoZeroing<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<uint8_t, NoZeroing<uint8_t>>;
using HiveText = std::vector<char, NoZeroing<char>>;

std::string_view View(const HiveText& t) { return {t.data(), t.size()}; }

struct Value {
  std::u16string name;
  uint32_t type = REG_NONE;
  Bytes data;
};

using NameIndex = std::unordered_map<std::u16string, size_t>;

std::u16string Folded(std::u16string_view name) {
  std::u16string f(name);
  for (char16_t& c : f) c = UpperCaseAZ(c);
  return f;
}

struct Key {
  std::u16string name;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Key>> subKeys;
  // Built only while a tree is private to one thread (parsing, a write); dropped on removal.
  std::unique_ptr<NameIndex> keyIndex, valueIndex;
  bool ownLine = false;  // written with a [path] line of its own

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Iterative: a hive may nest keys far deeper than the stack could take recursion.
  ~Key() {
    std::vector<std::unique_ptr<Key>> pending = std::move(subKeys);
    while (!pending.empty()) {
      std::unique_ptr<Key> k = std::move(pending.back());
      pending.pop_back();
      for (auto& sub : k->subKeys) pending.push_back(std::move(sub));
      k->subKeys.clear();
    }
  }
};

template <typename T, typename NameOf>
const T* FindIn(const std::vector<T>& list, const NameIndex* index, std::u16string_view name, NameOf nameOf) {
  if (index) {
    const auto it = index->find(Folded(name));
    return it == index->end() ? nullptr : &list[it->second];
  }
  for (const auto& item : list)
    if (SameTextAZ(nameOf(item), name)) return &item;
  return nullptr;
}

template <typename T, typename NameOf>
void KeepIndex(const std::vector<T>& list, std::unique_ptr<NameIndex>& index, NameOf nameOf) {
  if (index) {
    index->emplace(Folded(nameOf(list.back())), list.size() - 1);
  } else if (list.size() > kIndexFrom) {
    index = std::make_unique<NameIndex>();
    index->reserve(list.size() * 2);
    for (size_t i = 0; i < list.size(); ++i) index->emplace(Folded(nameOf(list[i])), i);
  }
}

const std::u16string& KeyName(const std::unique_ptr<Key>& k) { return k->name; }
const std::u16string& ValueName(const Value& v) { return v.name; }

const Key* FindSubKey(const Key& key, std::u16string_view name) {
  const auto* found = FindIn(key.subKeys, key.keyIndex.get(), name, KeyName);
  return found ? found->get() : nullptr;
}
Key* FindSubKey(Key& key, std::u16string_view name) {
  return const_cast<Key*>(FindSubKey(static_cast<const Key&>(key), name));
}

// The subkey of that name, added when there is none (added tells which).
Key* FindOrAddSubKey(Key& key, std::u16string_view name, bool& added) {
  added = false;
  if (Key* sub = FindSubKey(key, name)) return sub;
  key.subKeys.push_back(std::make_unique<Key>());
  Key* sub = key.subKeys.back().get();
  sub->name = name;
  KeepIndex(key.subKeys, key.keyIndex, KeyName);
  added = true;
  return sub;
}

const Value* FindValue(const Key& key, std::u16string_view name) {
  return FindIn(key.values, key.valueIndex.get(), name, ValueName);
}
Value* FindValue(Key& key, std::u16string_view name) {
  return const_cast<Value*>(FindValue(static_cast<const Key&>(key), name));
}

Value& FindOrAddValue(Key& key, std::u16string_view name) {
  if (Value* v = FindValue(key, name)) return *v;
  key.values.push_back(Value{std::u16string(name), REG_NONE, {}});
  KeepIndex(key.values, key.valueIndex, ValueName);
  return key.values.back();
}

// A name the hive text can hold as it is: one without a control character (below 0x20, zero
// too). A name has no hex form as string data has, and a newline in it would break the hive.
// Such a name is refused where it would be added; one that a hive file holds already is kept.
bool StorableName(std::u16string_view name) {
  return std::none_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20; });
}

std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  parts.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), u'\\')) + 1);
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

template <typename K>
K* WalkKeys(K& root, const std::vector<std::u16string>& path) {
  K* k = &root;
  for (const auto& p : path) {
    k = FindSubKey(*k, p);
    if (!k) return nullptr;
  }
  return k;
}

// ---- text form ----
//
// Hive texts are large (a value may hold many MiB), so text is converted in runs: ASCII is
// copied at once, eight bytes (four UTF-16 units) at a time where the machine is little-endian,
// and only runs of other characters go through the converters of Strings.h, which give for them
// exactly what they give for the whole text. Under the sanitizers and the fuzzer's coverage
// every comparison of a loop costs a call, so the loops compare once per word, not per byte.

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kEveryUnit = 0x0001000100010001;

uint64_t Word(const void* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether one of the four 16-bit units of w is 0.
bool AnyZeroUnit(uint64_t w) { return ((w - kEveryUnit) & ~w & (kEveryUnit << 15)) != 0; }

// Unit i of UTF-16LE data.
char16_t UnitAt(const uint8_t* data, size_t i) {
  return static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
}

// Units as a hive stores text: those of a string, or UTF-16LE data. End(i, n, escape) is where
// the run of ASCII units from i on ends (at n at the latest; at a \ or " too when escape is
// set); Narrow(i, j, p) writes units i..j-1 of such a run as bytes at p.
struct StringUnits {
  const char16_t* text;
  char16_t operator[](size_t i) const { return text[i]; }
  size_t End(size_t i, size_t n, bool escape) const {
    for (; i < n; ++i)
      if (text[i] >= 0x80 || (escape && (text[i] == u'\\' || text[i] == u'"'))) break;
    return i;
  }
  void Narrow(size_t i, size_t j, char* p) const {
    for (; i < j; ++i) *p++ = static_cast<char>(text[i]);
  }
};

struct DataUnits {
  const uint8_t* data;
  char16_t operator[](size_t i) const { return UnitAt(data, i); }
  size_t End(size_t i, size_t n, bool escape) const {
    if constexpr (kLittleEndian) {
      for (; i + 4 <= n; i += 4) {
        const uint64_t w = Word(data + 2 * i);
        if ((w & (kEveryUnit * 0xFF80)) != 0) break;
        if (escape && (AnyZeroUnit(w ^ (kEveryUnit * u'\\')) || AnyZeroUnit(w ^ (kEveryUnit * u'"')))) break;
      }
    }
    for (; i < n; ++i) {
      const char16_t c = UnitAt(data, i);
      if (c >= 0x80 || (escape && (c == u'\\' || c == u'"'))) break;
    }
    return i;
  }
  void Narrow(size_t i, size_t j, char* p) const {
    if constexpr (kLittleEndian) {
      for (; i + 4 <= j; i += 4, p += 4) {
        uint64_t w = Word(data + 2 * i);  // four units below 0x80: every other byte is zero
        w = (w | w >> 8) & 0x0000FFFF0000FFFF;
        const auto bytes = static_cast<uint32_t>(w | w >> 16);
        std::memcpy(p, &bytes, sizeof bytes);
      }
    }
    for (; i < j; ++i) *p++ = static_cast<char>(data[2 * i]);
  }
};

// Appends units 0..n-1 as Utf16ToUtf8 would, with \ and " escaped by a backslash when escape
// is set. A run of non-ASCII units holds whole surrogate pairs, and its UTF-8 has no ASCII byte
// that would need escaping.
template <typename Units>
void AppendUtf8Units(std::string& out, const Units& units, size_t n, bool escape) {
  std::u16string wide;
  size_t i = 0;
  while (i < n) {
    size_t j = units.End(i, n, escape);
    if (j > i) {
      const size_t at = out.size();
      out.resize(at + (j - i));
      units.Narrow(i, j, out.data() + at);
      i = j;
    }
    if (i == n) break;
    if (units[i] < 0x80) {
      const char escaped[2] = {'\\', static_cast<char>(units[i])};
      out.append(escaped, 2);
      ++i;
      continue;
    }
    for (j = i; j < n && units[j] >= 0x80;) ++j;
    wide.resize(j - i);
    for (char16_t* w = wide.data(); i < j; ++i) *w++ = units[i];
    out += Utf16ToUtf8(wide);
  }
}

void AppendText(std::string& out, std::u16string_view text, bool escape) {
  AppendUtf8Units(out, StringUnits{text.data()}, text.size(), escape);
}

void AppendQuoted(std::string& out, std::u16string_view text) {
  out += '"';
  AppendText(out, text, true);
  out += '"';
}

// A REG_SZ that can stand as "text": whole UTF-16 units, one final zero, no other zero or
// control character, no lone surrogate.
bool PlainText(const Value& v) {
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  const uint8_t* d = v.data.data();
  const size_t n = v.data.size() / 2 - 1;  // the units before the final zero
  if (UnitAt(d, n) != 0) return false;
  for (size_t i = 0; i < n;) {
    if constexpr (kLittleEndian) {
      // Four printable ASCII units: below 0x80, and not below 0x20.
      if (i + 4 <= n) {
        const uint64_t w = Word(d + 2 * i);
        if ((w & (kEveryUnit * 0xFF80)) == 0 && !AnyZeroUnit(w & (kEveryUnit * 0x60))) {
          i += 4;
          continue;
        }
      }
    }
    const char16_t c = UnitAt(d, i);
    if (c < 0x20) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n || UnitAt(d, i + 1) < 0xDC00 || UnitAt(d, i + 1) > 0xDFFF) return false;
      i += 2;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    ++i;
  }
  return true;
}

// The text of a PlainText value, quoted and escaped.
void AppendQuotedText(std::string& out, const Value& v) {
  out += '"';
  AppendUtf8Units(out, DataUnits{v.data.data()}, v.data.size() / 2 - 1, true);
  out += '"';
}

void WriteValues(std::string& out, const Key& key, std::u16string_view path) {
  out += "\n[";
  AppendText(out, path, false);
  out += "]\n";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& v : key.values) {
    if (v.name.empty())
      out += '@';
    else
      AppendQuoted(out, v.name);
    out += '=';
    if (PlainText(v)) {
      AppendQuotedText(out, v);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      char buf[16];
      snprintf(buf, sizeof buf, "dword:%08x",
               v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24));
      out += buf;
    } else {
      if (v.type == REG_BINARY) {
        out += "hex:";
      } else {
        char buf[16];
        snprintf(buf, sizeof buf, "hex(%x):", v.type);
        out += buf;
      }
      // "xx," for each byte, less the last comma.
      const size_t n = v.data.size(), at = out.size();
      out.resize(at + 3 * n);
      char* p = out.data() + at;
      const uint8_t* d = v.data.data();
      for (size_t i = 0; i < n; ++i, p += 3) {
        p[0] = kHex[d[i] >> 4];
        p[1] = kHex[d[i] & 15];
        p[2] = ',';
      }
      if (n) out.pop_back();
    }
    out += '\n';
  }
}

// Every key that has values, has no subkeys or had a line of its own gets its [path] line;
// the keys above it need none. Depth-first without recursion, one path buffer.
std::string Serialize(const Key& root) {
  std::string out = "REGEDIT4\n";
  if (!root.values.empty()) WriteValues(out, root, u"");
  struct Frame {
    const Key* key;
    size_t next;
    size_t pathLength;
  };
  std::vector<Frame> stack{{&root, 0, 0}};
  std::u16string path;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.key->subKeys.size()) {
      path.resize(f.pathLength);
      stack.pop_back();
      continue;
    }
    const Key& sub = *f.key->subKeys[f.next++];
    const size_t before = path.size();
    if (!path.empty()) path += u'\\';
    path += sub.name;
    if (sub.ownLine || !sub.values.empty() || sub.subKeys.empty()) WriteValues(out, sub, path);
    stack.push_back(Frame{&sub, 0, before});
  }
  return out;
}

// The backslashes and quotes of a quoted string, found with memchr rather than a search per
// byte; every byte is looked at once, however many escapes the string holds.
class QuotedScan {
 public:
  explicit QuotedScan(std::string_view s) : s_(s) {}
  // The first '\\' or '"' at i or after it, npos when there is none.
  size_t Next(size_t i) {
    if (!known_ || (quote_ != std::string_view::npos && quote_ < i)) {
      quote_ = Find('"', i, s_.size());
      known_ = true;
    }
    const size_t backslash = Find('\\', i, quote_ == std::string_view::npos ? s_.size() : quote_);
    return backslash != std::string_view::npos ? backslash : quote_;
  }

 private:
  size_t Find(char c, size_t from, size_t to) const {
    if (from >= to) return std::string_view::npos;
    const void* at = std::memchr(s_.data() + from, c, to - from);
    return at ? static_cast<size_t>(static_cast<const char*>(at) - s_.data()) : std::string_view::npos;
  }
  std::string_view s_;
  size_t quote_ = 0;
  bool known_ = false;
};

// Reads a quoted string starting at s[i] == '"'; i ends behind the closing quote.
bool ReadQuoted(std::string_view s, size_t& i, std::u16string& out) {
  std::string bytes;
  QuotedScan scan(s);
  ++i;
  for (;;) {
    const size_t j = scan.Next(i);
    if (j == std::string_view::npos) return false;
    bytes.append(s.substr(i, j - i));
    if (s[j] == '"') {
      i = j + 1;
      out = Utf8ToUtf16(bytes);
      return true;
    }
    if (j + 1 >= s.size()) return false;
    bytes += s[j + 1];
    i = j + 2;
  }
}

// The value of each byte as a hex digit, kNotHex for the bytes that are none.
constexpr uint8_t kNotHex = 0x80;
struct HexValues {
  uint8_t of[256];
};
constexpr HexValues MakeHexValues() {
  HexValues t{};
  for (auto& v : t.of) v = kNotHex;
  for (int d = 0; d < 10; ++d) t.of['0' + d] = static_cast<uint8_t>(d);
  for (int d = 0; d < 6; ++d) t.of['a' + d] = t.of['A' + d] = static_cast<uint8_t>(10 + d);
  return t;
}
constexpr HexValues kHexValue = MakeHexValues();

int HexDigit(char c) {
  const uint8_t v = kHexValue.of[static_cast<unsigned char>(c)];
  return v == kNotHex ? -1 : v;
}

// Bytes as two hex digits each, between commas and spaces. The groups "xx," that a writer
// stores are taken with one test each, anything else a pair of digits or a separator at a time.
bool ReadHexBytes(std::string_view s, Bytes& out) {
  const auto* c = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  const size_t at = out.size();
  out.resize(at + (size + 1) / 3);  // the bytes of "xx,xx,...,xx"; room for more is made as they come
  size_t o = at;
  for (size_t i = 0; i < size;) {
    uint8_t* p = out.data();
    for (const size_t room = out.size(); i + 3 <= size && o < room; i += 3) {
      const unsigned hi = kHexValue.of[c[i]], lo = kHexValue.of[c[i + 1]];
      if (((hi | lo) & kNotHex) | (c[i + 2] ^ ',')) break;
      p[o++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (i == size) break;
    if (c[i] == ',' || c[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 2 > size) return false;
    const unsigned hi = kHexValue.of[c[i]], lo = kHexValue.of[c[i + 1]];
    if ((hi | lo) & kNotHex) return false;
    if (o == out.size()) out.resize(at + size / 2);  // two digits a byte at the least
    out.data()[o++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  out.resize(o);
  return true;
}

bool ParseHexNumber(std::string_view s, uint32_t& value) {
  if (s.empty() || s.size() > 8) return false;
  value = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// The length of the run of ASCII bytes at the start of s[0..n).
size_t AsciiRun(const char* s, size_t n) {
  size_t i = 0;
  while (i + 8 <= n && (Word(s + i) & (kEveryByte * 0x80)) == 0) i += 8;
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Four bytes (the low half of w) as four 16-bit units, each byte in the low half of its unit.
uint64_t Spread(uint64_t w) {
  w = (w | w << 16) & 0x0000FFFF0000FFFF;
  return (w | w << 8) & 0x00FF00FF00FF00FF;
}

// The UTF-16 units of UTF-8 text exactly as Utf8ToUtf16 gives them (never more units than
// bytes): out.Ascii(s, n) for each run of ASCII bytes, out.Unit(u) for each unit of the rest.
// A run of non-ASCII bytes holds whole sequences (or broken ones, decoded as they are).
template <typename Out>
void DecodeUtf8Runs(std::string_view text, Out& out) {
  const char* t = text.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const size_t ascii = AsciiRun(t + i, n - i);
    out.Ascii(t + i, ascii);
    i += ascii;
    size_t j = i;
    while (j < n && static_cast<unsigned char>(t[j]) >= 0x80) ++j;
    if (j > i) {
      const std::u16string wide = Utf8ToUtf16(text.substr(i, j - i));
      for (const char16_t *w = wide.data(), *end = w + wide.size(); w < end; ++w) out.Unit(*w);
      i = j;
    }
  }
}

// Units written as UTF-16LE bytes from p on.
struct DataWriter {
  uint8_t* p;
  void Ascii(const char* s, size_t n) {
    uint8_t* q = p;
    size_t k = 0;
    if constexpr (kLittleEndian) {
      for (; k + 8 <= n; k += 8, q += 16) {
        const uint64_t w = Word(s + k), low = Spread(w & 0xFFFFFFFF), high = Spread(w >> 32);
        std::memcpy(q, &low, sizeof low);
        std::memcpy(q + 8, &high, sizeof high);
      }
    }
    for (; k < n; ++k, q += 2) {
      q[0] = static_cast<uint8_t>(s[k]);
      q[1] = 0;
    }
    p = q;
  }
  void Unit(char16_t c) {
    p[0] = static_cast<uint8_t>(c & 0xFF);
    p[1] = static_cast<uint8_t>(c >> 8);
    p += 2;
  }
};

// Units written as char16_t from p on.
struct StringWriter {
  char16_t* p;
  void Ascii(const char* s, size_t n) {
    char16_t* q = p;
    for (size_t k = 0; k < n; ++k) *q++ = static_cast<char16_t>(s[k]);
    p = q;
  }
  void Unit(char16_t c) { *p++ = c; }
};

// UTF-8 as the bytes Windows stores for REG_SZ (UTF-16LE and its zero), exactly as
// RegStringData(Utf8ToUtf16(text)).
Bytes StringData(std::string_view text) {
  Bytes out(text.size() * 2 + 2);
  DataWriter w{out.data()};
  DecodeUtf8Runs(text, w);
  w.Unit(0);
  out.resize(static_cast<size_t>(w.p - out.data()));
  return out;
}

// UTF-8 as Utf8ToUtf16(text), into out.
void Widen(std::string_view text, std::u16string& out) {
  out.resize(text.size());
  StringWriter w{out.data()};
  DecodeUtf8Runs(text, w);
  out.resize(static_cast<size_t>(w.p - out.data()));
}

// A quoted string value starting at s[i] == '"' as REG_SZ data; i ends behind the closing
// quote. Without escapes the text is converted where it stands.
bool ReadQuotedData(std::string_view s, size_t& i, Bytes& data) {
  const size_t begin = i + 1;
  QuotedScan scan(s);
  const size_t j = scan.Next(begin);
  if (j == std::string_view::npos) return false;
  if (s[j] == '"') {
    data = StringData(s.substr(begin, j - begin));
    i = j + 1;
    return true;
  }
  std::string bytes(s.substr(begin, j - begin));
  i = j;
  for (;;) {
    if (s[i] == '"') {
      ++i;
      data = StringData(bytes);
      return true;
    }
    if (i + 1 >= s.size()) return false;
    bytes += s[i + 1];
    i += 2;
    const size_t k = scan.Next(i);
    if (k == std::string_view::npos) return false;
    bytes.append(s.substr(i, k - i));
    i = k;
  }
}

bool ParseValueLine(std::string_view line, Value& v) {
  size_t i = 0;
  if (line[0] == '@') {
    i = 1;
  } else if (line[0] != '"' || !ReadQuoted(line, i, v.name)) {
    return false;
  }
  if (i >= line.size() || line[i] != '=') return false;
  const std::string_view rest = line.substr(i + 1);
  if (!rest.empty() && rest[0] == '"') {
    size_t j = 0;
    if (!ReadQuotedData(rest, j, v.data) || j != rest.size()) return false;
    v.type = REG_SZ;
    return true;
  }
  if (rest.substr(0, 6) == "dword:") {
    uint32_t value = 0;
    if (rest.size() != 14 || !ParseHexNumber(rest.substr(6), value)) return false;
    v.type = REG_DWORD;
    const auto dword = RegDwordData(value);
    v.data.assign(dword.begin(), dword.end());
    return true;
  }
  if (rest.substr(0, 4) == "hex:") {
    v.type = REG_BINARY;
    return ReadHexBytes(rest.substr(4), v.data);
  }
  if (rest.substr(0, 4) == "hex(") {
    const size_t close = rest.find("):");
    if (close == std::string_view::npos || !ParseHexNumber(rest.substr(4, close - 4), v.type)) return false;
    return ReadHexBytes(rest.substr(close + 2), v.data);
  }
  return false;
}

// A line as a report may show it: printable ASCII as it is, every other byte as \xNN, cut
// after a few dozen bytes.
std::string Escaped(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (out.size() >= kReportedLineBytes) {
      out += "... (" + std::to_string(line.size()) + " bytes)";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// 0, or ERROR_BADDB with the reason ("line N: what: the line").
// requireHeader: a text without the header line (an empty one too) is no hive.
uint32_t ParseHive(std::string_view text, Key& root, std::string& reason, bool requireHeader = false) {
  size_t pos = 0, number = 0;
  Key* current = nullptr;
  bool header = false;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    auto bad = [&](const char* what) {
      reason = "line " + std::to_string(number) + ": " + what + ": " + Escaped(line);
      return ERROR_BADDB;
    };
    if (!header) {
      if (line != "REGEDIT4") return bad("not a registry file");
      header = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 2) return bad("malformed key header");
      // Split before it is widened, which gives the same parts: no UTF-8 sequence holds a '\\'.
      current = &root;
      const std::string_view path = line.substr(1, line.size() - 2);
      std::u16string part;
      bool added;
      for (size_t i = 0; i <= path.size();) {
        size_t j = path.find('\\', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) {
          Widen(path.substr(i, j - i), part);
          current = FindOrAddSubKey(*current, part, added);
        }
        i = j + 1;
      }
      current->ownLine = true;
      continue;
    }
    Value v;
    if (!current) return bad("value outside a key");
    if (!ParseValueLine(line, v)) return bad("malformed value");
    Value& slot = FindOrAddValue(*current, v.name);
    slot.type = v.type;
    slot.data = std::move(v.data);
  }
  if (requireHeader && !header) {
    reason = "line 1: not a registry file: " + Escaped(text.substr(0, text.find('\n')));
    return ERROR_BADDB;
  }
  return 0;
}

// ---- hives ----

std::string LocalHiveFile(HKEY root) {
  switch (root) {
    case HKEY_LOCAL_MACHINE: return StateFolder() + "/HKEY_LOCAL_MACHINE.reg";
    case HKEY_USERS: return StateFolder() + "/HKEY_USERS.reg";
    case HKEY_CLASSES_ROOT: return StateFolder() + "/HKEY_CLASSES_ROOT.reg";
    case HKEY_CURRENT_USER: return UserConfigFolder() + "/HKEY_CURRENT_USER.reg";
    default: return {};
  }
}

const char* HiveName(HKEY root) {
  return root == HKEY_USERS ? "HKEY_USERS.reg" : "HKEY_LOCAL_MACHINE.reg";
}

void ReportBadHive(const std::string& file, std::string_view text, const std::string& reason);

// Bytes read at a time while a hive file is compared with the text it had.
constexpr size_t kComparedPiece = 128 << 10;

// The whole hive file; a missing file is an empty text. Anything but a plain file there (a
// folder, a FIFO) is a damaged hive, reported as what it is. Given the text that the file had
// (known) and same, the file is compared with it as it is read, a piece at a time, so that a
// hive that has not changed is never copied whole: same tells that it had not, and text is
// then left empty.
uint32_t ReadHiveText(const std::string& file, HiveText& text, const HiveText* known = nullptr,
                      bool* same = nullptr) {
  text.clear();
  if (same) *same = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : ErrnoToWinError(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    ReportBadHive(file, {}, folder ? "it is a folder, not a file" : "it is not a plain file");
    return ERROR_BADDB;
  }
  int error = 0;
  auto readInto = [fd, &error](char* p, size_t room) {
    ssize_t n;
    do n = ::read(fd, p, room);
    while (n < 0 && errno == EINTR);
    if (n < 0) error = errno;
    return n;
  };
  const size_t size = static_cast<size_t>(st.st_size);
  size_t got = 0;
  ssize_t n = 1;  // what the last read gave: more may follow while it is positive
  if (known && same && known->size() == size) {
    HiveText piece(std::min(size + 1, kComparedPiece));
    while ((n = readInto(piece.data(), piece.size())) > 0) {
      const size_t k = static_cast<size_t>(n);
      if (got + k > size || std::memcmp(piece.data(), known->data() + got, k) != 0) {
        // Another text: the bytes that matched and this piece, then the rest as usual.
        text.resize(std::max(size + 1, got + k));
        std::memcpy(text.data(), known->data(), got);
        std::memcpy(text.data() + got, piece.data(), k);
        got += k;
        break;
      }
      got += k;
    }
    if (n == 0) {
      ::close(fd);
      if (got == size)
        *same = true;
      else
        text.assign(known->begin(), known->begin() + static_cast<ptrdiff_t>(got));  // it got shorter
      return 0;
    }
  }
  if (n > 0 && text.empty()) text.resize(size > 0 ? size + 1 : 65536);
  while (n > 0) {
    if (got == text.size()) text.resize(text.size() * 2);  // it grew meanwhile
    n = readInto(text.data() + got, text.size() - got);
    if (n > 0) got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (n < 0) {
    text.clear();
    ReportBadHive(file, {}, std::strerror(error));
    return ErrnoToWinError(error);
  }
  text.resize(got);
  return 0;
}

// Parsed hives by file: a reader that finds the same bytes as last time gets the same tree,
// and a damaged hive is reported once per change of its bytes.
struct Parsed {
  std::shared_ptr<const HiveText> text;  // with root
  std::shared_ptr<const Key> root;
  size_t badHash = 0, badSize = 0;
  bool bad = false;
};

std::mutex g_parsedLock;
std::map<std::string, Parsed> g_parsed;
constexpr size_t kParsedHives = 8;  // a program reads a few hives; more start the memo afresh

Parsed& ParsedOf(const std::string& file) {
  if (g_parsed.size() >= kParsedHives && g_parsed.find(file) == g_parsed.end()) g_parsed.clear();
  return g_parsed[file];
}

void ReportBadHive(const std::string& file, std::string_view text, const std::string& reason) {
  const size_t hash = std::hash<std::string_view>{}(text);
  {
    std::lock_guard<std::mutex> l(g_parsedLock);
    Parsed& p = ParsedOf(file);
    if (p.bad && p.badHash == hash && p.badSize == text.size()) return;
    p.bad = true;
    p.badHash = hash;
    p.badSize = text.size();
  }
  ReportSettingsProblem("registry hive " + file + " cannot be read: " + reason);
}

// Loads a hive to read it.
uint32_t LoadShared(const std::string& file, std::shared_ptr<const Key>& out) {
  std::shared_ptr<const HiveText> knownText;
  std::shared_ptr<const Key> knownRoot;
  {
    std::lock_guard<std::mutex> l(g_parsedLock);
    auto it = g_parsed.find(file);
    if (it != g_parsed.end() && it->second.root) {
      knownText = it->second.text;
      knownRoot = it->second.root;
    }
  }
  HiveText text;
  bool same = false;
  if (uint32_t err = ReadHiveText(file, text, knownText.get(), &same)) return err;
  if (same) {
    out = std::move(knownRoot);
    return 0;
  }
  {
    std::lock_guard<std::mutex> l(g_parsedLock);
    auto it = g_parsed.find(file);
    if (it != g_parsed.end()) {
      if (it->second.root && *it->second.text == text) {
        out = it->second.root;
        return 0;
      }
      if (it->second.bad && it->second.badSize == text.size() &&
          it->second.badHash == std::hash<std::string_view>{}(View(text)))
        return ERROR_BADDB;
    }
  }
  auto root = std::make_shared<Key>();
  std::string reason;
  if (ParseHive(View(text), *root, reason) != 0) {
    ReportBadHive(file, View(text), reason);
    return ERROR_BADDB;
  }
  std::lock_guard<std::mutex> l(g_parsedLock);
  Parsed& p = ParsedOf(file);
  p.text = std::make_shared<const HiveText>(std::move(text));
  p.root = root;
  p.bad = false;
  out = std::move(root);
  return 0;
}

// Loads a hive of its own for a writer.
uint32_t LoadPrivate(const std::string& file, Key& root) {
  HiveText text;
  if (uint32_t err = ReadHiveText(file, text)) return err;
  std::string reason;
  if (ParseHive(View(text), root, reason) != 0) {
    ReportBadHive(file, View(text), reason);
    return ERROR_BADDB;
  }
  return 0;
}

std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

uint32_t CheckWritable(const std::string& file) {
  const std::string folder = FolderOf(file);
  if (::access(folder.c_str(), F_OK) == 0) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return ERROR_ACCESS_DENIED;
  } else {
    // The folder is made on the first write; its nearest existing parent must allow that.
    std::string parent = folder;
    while (!parent.empty() && ::access(parent.c_str(), F_OK) != 0) parent = FolderOf(parent);
    if (!parent.empty() && ::access(parent.c_str(), W_OK | X_OK) != 0) return ERROR_ACCESS_DENIED;
  }
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

uint32_t CheckReadable(const std::string& file) {
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

std::string TempName(const std::string& file) {
  std::random_device rd;
  return file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
}

// Gives a file we just made the owner and group (as far as we may) and the mode.
void Shape(int fd, uid_t uid, gid_t gid, mode_t mode) {
  if (::fchown(fd, uid, gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), gid);
  (void)::fchmod(fd, mode);
}

// An unnamed file in folder (O_TMPFILE): a writer killed while it writes leaves nothing
// behind. -1 with errno; EOPNOTSUPP (or EISDIR, EINVAL) where the file system has none.
int OpenUnnamed(const std::string& folder, mode_t mode) {
  return ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
}
bool NoUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the unnamed file fd the name path (never replacing one: EEXIST); false with errno.
bool LinkUnnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the descriptor's /proc link does not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

uint32_t WriteAllText(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoToWinError(errno);
    done += static_cast<size_t>(w);
  }
  return ::fsync(fd) == 0 ? 0 : ErrnoToWinError(errno);
}

// Replaces the hive file with the new text: an unnamed file, written and fsynced, named only
// for the moment of its rename over the hive (a named temporary file where the file system has
// no unnamed ones). The new file keeps the mode, owner and group of the one it replaces.
uint32_t Store(const std::string& file, const std::string& text) {
  const std::string tmp = TempName(file);
  struct stat old {};
  const bool replacing = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = replacing ? 0600 : 0644;
  int fd = OpenUnnamed(FolderOf(file), mode);
  const bool unnamed = fd >= 0;
  if (!unnamed && NoUnnamedFiles(errno))
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoToWinError(errno);
  if (replacing) Shape(fd, old.st_uid, old.st_gid, old.st_mode & 07777);
  uint32_t err = WriteAllText(fd, text);
  bool named = !unnamed;
  if (!err && unnamed) {
    named = LinkUnnamed(fd, tmp);
    if (!named) err = ErrnoToWinError(errno);
  }
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = ErrnoToWinError(errno);
  if (err) {
    if (named) ::unlink(tmp.c_str());
    return err;
  }
  const int dfd = ::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Removes the temporary files of the hive ("<hive>.tmp.<pid>.<n>", also of its lock file) that
// writers which are gone left: a writer without unnamed files killed while it wrote, or one
// killed between naming its file and the rename. Run under the hive's lock, by its writers.
void SweepDeadWriters(const std::string& file) {
  const std::string folder = FolderOf(file);
  const std::string base = file.substr(folder.size() + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.substr(0, base.size()) != base) continue;
    name.remove_prefix(base.size());
    if (name.substr(0, 5) == ".lock") name.remove_prefix(5);
    if (name.substr(0, 5) != ".tmp.") continue;
    name.remove_prefix(5);
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size() || dot > 9) continue;
    const std::string_view pid = name.substr(0, dot), n = name.substr(dot + 1);
    auto digits = [](std::string_view d) {
      return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid) || !digits(n)) continue;
    const pid_t writer = static_cast<pid_t>(std::stol(std::string(pid)));
    if (writer <= 0 || ::kill(writer, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
}

// The lock file may be opened by exactly those who may write the hive: read and write for each
// class of the hive's mode that has write, with the hive's owner and group.
struct LockShape {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

LockShape WantedLockShape(const std::string& hive) {
  struct stat st {};
  if (::stat(hive.c_str(), &st) == 0) {
    const mode_t w = st.st_mode & 0222;
    return {static_cast<mode_t>(w | (w << 1)), st.st_uid, st.st_gid};
  }
  return {0600, ::geteuid(), ::getegid()};
}

// Puts a fresh lock file of the wanted shape in place (replacing one of another shape).
uint32_t RenewLockFile(const std::string& name, const LockShape& want) {
  const std::string tmp = TempName(name);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoToWinError(errno);
  Shape(fd, want.uid, want.gid, want.mode);
  ::close(fd);
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    const uint32_t err = ErrnoToWinError(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return 0;
}

// One process's writers of a hive queue in order, so that threads never race each other for
// the lock file; only the one in front of the line takes the file lock. Progress is a real
// hand-over of the lock (a writer that held it leaves the line) or a new stamp of the holder
// in the lock file; a writer that gives up is none. Every waiter gives up when there was no
// progress for the patience since it came, so writers behind a holder that never lets go all
// give up after one patience, not one after the other.
struct FileLockWait;

struct HiveLine {
  std::mutex m;
  std::condition_variable cv;
  std::list<uint64_t> line;
  uint64_t next = 0;
  int64_t progressAt = 0;  // monotonic ms of the last progress
  // The one blocking flock of this hive, if one is under way: it outlives a waiter that gives
  // up, and the next one in front takes it over instead of starting another.
  std::shared_ptr<FileLockWait> wait;
};

HiveLine& LineOf(const std::string& hive) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<HiveLine>> lines;
  std::lock_guard<std::mutex> l(lock);
  auto& line = lines[hive];
  if (!line) line = std::make_unique<HiveLine>();
  return *line;
}

void ReportStall(const std::string& hive, const char* what) {
  std::cerr << "registry hive " << hive << ": " << what << " made no progress for "
            << g_lockPatienceMs.load() / 1000 << " s; gave up\n" << std::flush;
}

// Since when this waiter counts its patience: its arrival or the last progress after it.
int64_t PatienceFrom(const HiveLine& h, int64_t arrived) { return std::max(arrived, h.progressAt); }

// Waits for this thread's turn; false when there was no progress for the patience.
bool EnterLine(HiveLine& h, const std::string& hive, int64_t arrived) {
  std::unique_lock<std::mutex> l(h.m);
  const uint64_t me = h.next++;
  h.line.push_back(me);
  while (h.line.front() != me) {
    h.cv.wait_for(l, std::chrono::milliseconds(200));
    if (h.line.front() != me && MonotonicMilliseconds() - PatienceFrom(h, arrived) > g_lockPatienceMs) {
      h.line.remove(me);
      h.cv.notify_all();
      l.unlock();
      ReportStall(hive, "the writer ahead in this process");
      return false;
    }
  }
  return true;
}

// handedOver: the leaver held the lock, so the next one's wait starts afresh.
void LeaveLine(HiveLine& h, bool handedOver) {
  std::lock_guard<std::mutex> l(h.m);
  h.line.pop_front();
  if (handedOver) h.progressAt = MonotonicMilliseconds();
  h.cv.notify_all();
}

// Each holder of a lock file writes a stamp of its own into it, so that a waiter can tell a
// lock that changes hands from one that stays taken.
uint64_t ReadStamp(int fd) {
  uint64_t stamp = 0;
  return ::pread(fd, &stamp, sizeof stamp, 0) == static_cast<ssize_t>(sizeof stamp) ? stamp : 0;
}

void WriteStamp(int fd) {
  static std::atomic<uint64_t> counter{std::random_device{}()};
  const uint64_t stamp = (static_cast<uint64_t>(::getpid()) << 40) ^ ++counter;
  (void)!::pwrite(fd, &stamp, sizeof stamp, 0);
}

// A blocking flock on a thread of its own, so that the kernel serves waiters as the lock is
// released while the one in front watches for progress. Guarded by its line's mutex. A lock
// that comes while nobody waits for it any more is released at once.
struct FileLockWait {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool done = false, claimed = false;
  int error = 0;
  uint64_t stamp = 0;  // the holder's stamp as last seen
};

// 0 once fd holds the lock (fd may then be another descriptor of the same lock file, the
// one of a wait taken over); otherwise the errno: ETIMEDOUT when there was no progress for the
// patience since `arrived` (fd is then no longer the caller's), kNoThread when no thread could
// be started for the wait (fd stays the caller's).
constexpr int kNoThread = -1;

int LockFileInTurn(HiveLine& h, int& fd, const struct stat& st, int64_t arrived) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  std::unique_lock<std::mutex> l(h.m);
  std::shared_ptr<FileLockWait> w = h.wait;
  if (w && w->dev == st.st_dev && w->ino == st.st_ino) {
    ::close(fd);  // the wait under way serves for this one
    fd = -1;
  } else {
    // None, or one on a lock file that was renewed meanwhile: that one ends by itself.
    w = std::make_shared<FileLockWait>();
    w->fd = fd;
    w->dev = st.st_dev;
    w->ino = st.st_ino;
    w->stamp = ReadStamp(fd);
    try {
      std::thread([&h, w] {
        int r;
        do r = ::flock(w->fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        const int e = r == 0 ? 0 : errno;
        std::lock_guard<std::mutex> g(h.m);
        if (h.wait == w) h.wait.reset();
        if (!w->claimed) {
          ::close(w->fd);
          return;
        }
        w->done = true;
        w->error = e;
        h.cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return kNoThread;
    }
    fd = -1;
    h.wait = w;
  }
  w->claimed = true;
  int64_t since = PatienceFrom(h, arrived);
  while (!w->done) {
    if (MonotonicMilliseconds() - since > g_lockPatienceMs) {
      w->claimed = false;
      return ETIMEDOUT;
    }
    h.cv.wait_for(l, std::chrono::milliseconds(200));
    if (w->done) break;
    const uint64_t now = ReadStamp(w->fd);
    if (now != w->stamp) {
      w->stamp = now;
      h.progressAt = since = MonotonicMilliseconds();
      h.cv.notify_all();
    }
  }
  fd = w->fd;
  if (w->error != 0) {
    ::close(fd);
    fd = -1;
  }
  return w->error;
}

// Takes the hive's lock: the descriptor, or -1 with the error. A lock file that others than
// the hive's writers could open (left by an older version, or planted) is replaced first, so
// nobody who cannot write the hive can hold the writers up. A lock that others keep taking is
// waited for as long as it changes hands; one that stays taken gives up after the patience.
int TakeFileLock(HiveLine& h, const std::string& hive, int64_t arrived, uint32_t& err) {
  const std::string name = hive + ".lock";
  const LockShape want = WantedLockShape(hive);
  bool renewed = false;
  for (;;) {
    int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT && errno != ELOOP) {
      err = ErrnoToWinError(errno);
      return -1;
    }
    struct stat st {};
    const bool usable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Owner and group can be given only by root; anyone else checks the mode alone, so that
    // writers never keep renewing each other's lock files.
    const bool shaped = usable && (st.st_mode & 07777) == want.mode &&
                        (::geteuid() != 0 || (st.st_uid == want.uid && st.st_gid == want.gid));
    if (!usable || (!shaped && !renewed)) {
      if (fd >= 0) ::close(fd);
      if ((err = RenewLockFile(name, want)) != 0) return -1;
      renewed = true;
      continue;
    }
    const int e = LockFileInTurn(h, fd, st, arrived);
    if (e == ETIMEDOUT) {
      ReportStall(hive, ("the holder of its lock file " + name).c_str());
      err = ERROR_TIMEOUT;
      return -1;
    }
    if (e == kNoThread) {
      ::close(fd);
      err = ERROR_NOT_ENOUGH_MEMORY;  // no thread for the wait
      return -1;
    }
    if (e != 0) {
      if (fd >= 0) ::close(fd);
      err = ErrnoToWinError(e);
      return -1;
    }
    struct stat now {};
    // The file may have been renewed by another writer meanwhile: only the one in place counts.
    if (::stat(name.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      WriteStamp(fd);
      err = 0;
      return fd;
    }
    ::close(fd);
  }
}

// The hive's lock for one change: this process's turn first, then the lock file.
class HiveLock {
 public:
  explicit HiveLock(const std::string& hive) : line_(LineOf(hive)) {
    const int64_t arrived = MonotonicMilliseconds();
    if (!EnterLine(line_, hive, arrived)) {
      err_ = ERROR_TIMEOUT;
      return;
    }
    inLine_ = true;
    fd_ = TakeFileLock(line_, hive, arrived, err_);
  }
  ~HiveLock() {
    const bool held = fd_ >= 0;
    if (held) ::close(fd_);
    if (inLine_) LeaveLine(line_, held);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  uint32_t Error() const { return fd_ >= 0 ? 0 : err_; }

 private:
  HiveLine& line_;
  bool inLine_ = false;
  int fd_ = -1;
  uint32_t err_ = 0;
};

// Runs change() on a fresh copy of the hive under the hive's lock and stores the result when
// change() reports that it changed something.
template <typename F>
uint32_t Modify(const std::string& file, F change) {
  if (uint32_t err = CheckWritable(file)) return err;
  if (uint32_t err = MakeFolderPath(FolderOf(file))) return err;
  const HiveLock lock(file);
  if (uint32_t err = lock.Error()) return err;
  SweepDeadWriters(file);
  Key root;
  uint32_t err = LoadPrivate(file, root);
  bool changed = false;
  if (!err) err = change(root, changed);
  if (!err && changed) err = Store(file, Serialize(root));
  return err;
}

// ---- handles ----

struct KeyHandle {
  std::string file;
  std::vector<std::u16string> path;  // as stored (case of the hive)
  uint32_t access = 0;
  bool mounted = false;  // file is a loaded hive file; an empty path is its key
};

std::mutex g_keyLock;
std::map<HKEY, KeyHandle> g_keyHandles;
HKEY g_next = 1;

bool Predefined(HKEY k) { return k >= HKEY_CLASSES_ROOT && k <= HKEY_USERS; }

bool Resolve(HKEY key, KeyHandle& out) {
  if (Predefined(key)) {
    out.file = LocalHiveFile(key);
    out.path.clear();
    out.access = KEY_ALL_ACCESS;
    out.mounted = false;
    return true;
  }
  std::lock_guard<std::mutex> l(g_keyLock);
  auto it = g_keyHandles.find(key);
  if (it == g_keyHandles.end()) return false;
  out = it->second;
  return true;
}

HKEY NewKeyHandle(KeyHandle h) {
  std::lock_guard<std::mutex> l(g_keyLock);
  const HKEY id = g_next++;
  g_keyHandles.emplace(id, std::move(h));
  return id;
}

// The stored spelling of a path below a key.
std::vector<std::u16string> StoredPath(const Key& root, const std::vector<std::u16string>& path) {
  std::vector<std::u16string> out;
  out.reserve(path.size());
  const Key* k = &root;
  for (const auto& p : path) {
    k = k ? FindSubKey(*k, p) : nullptr;
    out.push_back(k ? k->name : p);
  }
  return out;
}

// The hive behind a handle, read-only and shared, and the handle's key in it.
uint32_t WithKey(HKEY key, KeyHandle& h, std::shared_ptr<const Key>& root, const Key*& k) {
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  if (uint32_t err = CheckReadable(h.file)) return err;
  if (uint32_t err = LoadShared(h.file, root)) return err;
  k = WalkKeys(*root, h.path);
  return k ? 0 : kKeyDeleted;
}

// ---- hive files of callers: saved, restored, loaded and replaced ----

// A caller's Windows path as an absolute native one.
uint32_t GivenFile(std::u16string_view windowsPath, std::string& native) {
  if (uint32_t err = ToNativePath(windowsPath, native)) return err;
  if (!native.empty() && native[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return ErrnoToWinError(errno);
    native = std::string(cwd) + "/" + native;
  }
  return 0;
}

// A caller's hive file, parsed: a plain file (never a FIFO or device), read whole, that must
// be a hive; a damaged one is reported with its line on standard error.
uint32_t ReadGivenHive(const std::string& native, Key& root, struct stat* status = nullptr) {
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? MapNoEntry(native) : ErrnoToWinError(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  if (status) *status = st;
  HiveText text(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return ErrnoToWinError(e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  std::string reason;
  if (ParseHive(View(text), root, reason, true) != 0) {
    ReportSettingsProblem("registry file " + native + " cannot be read: " + reason);
    return ERROR_BADDB;
  }
  return 0;
}

// Writes a file that must not exist yet: an unnamed file in its folder (a temporary file beside
// it where the file system has none), fsync, then given its name without replacing anything
// (183 when something stands there). Readable by its owner only: a hive may hold what others
// must not read.
uint32_t WriteNewFile(const std::string& native, const std::string& text) {
  struct stat st {};
  if (::lstat(native.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
  int fd = OpenUnnamed(FolderOf(native), 0600);
  if (fd < 0 && !NoUnnamedFiles(errno)) return errno == ENOENT ? MapNoEntry(native) : ErrnoToWinError(errno);
  if (fd >= 0) {
    uint32_t err = WriteAllText(fd, text);
    if (!err && !LinkUnnamed(fd, native)) err = ErrnoToWinError(errno);
    ::close(fd);
    if (err) return err;
  } else {
    const std::string tmp = TempName(native);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOENT ? MapNoEntry(native) : ErrnoToWinError(errno);
    uint32_t err = WriteAllText(fd, text);
    ::close(fd);
    if (!err && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, native.c_str(), RENAME_NOREPLACE) != 0) {
      // File systems without the flag: a hard link fails the same way when the name is taken.
      if (errno == EINVAL && ::link(tmp.c_str(), native.c_str()) == 0) {
        ::unlink(tmp.c_str());
      } else {
        err = ErrnoToWinError(errno);
      }
    }
    if (err) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  const int dfd = ::open(FolderOf(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// A hive file loaded as a subkey of a machine's HKEY_LOCAL_MACHINE or HKEY_USERS, for this
// process until it is unloaded.
struct Mount {
  std::string parent;   // the hive file it is mounted in
  std::u16string name;  // the subkey, as given
  std::string file;     // the loaded file
  dev_t dev = 0;
  ino_t ino = 0;
};

std::mutex g_mountLock;  // taken before g_lock when both are needed
std::vector<Mount> g_mounts;

std::vector<Mount>::iterator FindMount(const std::string& parent, std::u16string_view name) {
  return std::find_if(g_mounts.begin(), g_mounts.end(),
                      [&](const Mount& m) { return m.parent == parent && SameTextAZ(m.name, name); });
}

// A path whose first key is a loaded one goes on in the loaded file.
void Remount(KeyHandle& h) {
  if (h.mounted || h.path.empty()) return;
  std::lock_guard<std::mutex> l(g_mountLock);
  const auto it = FindMount(h.file, h.path.front());
  if (it == g_mounts.end()) return;
  h.file = it->file;
  h.path.erase(h.path.begin());
  h.mounted = true;
}

// The loaded keys that a key shows beside its own subkeys (only the top of a machine hive has any).
std::vector<std::u16string> MountedNames(const KeyHandle& h) {
  std::vector<std::u16string> names;
  if (h.mounted || !h.path.empty()) return names;
  std::lock_guard<std::mutex> l(g_mountLock);
  for (const auto& m : g_mounts)
    if (m.parent == h.file) names.push_back(m.name);
  return names;
}

// Keys may be loaded only at the top of a machine's HKEY_LOCAL_MACHINE or HKEY_USERS.
bool TakesLoads(const KeyHandle& h) {
  if (h.mounted || !h.path.empty()) return false;
  const std::string base = h.file.substr(h.file.rfind('/') + 1);
  return base == "HKEY_LOCAL_MACHINE.reg" || base == "HKEY_USERS.reg";
}

KeyHandle KeyBelow(const KeyHandle& h, std::u16string_view subKey) {
  KeyHandle full = h;
  auto parts = SplitPath(subKey);
  full.path.reserve(full.path.size() + parts.size());
  for (auto& p : parts) full.path.push_back(std::move(p));
  Remount(full);
  return full;
}

bool LocalName(std::u16string_view name) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h(host);
  const std::u16string full = Utf8ToUtf16(h), shortName = Utf8ToUtf16(h.substr(0, h.find('.')));
  return name == u"." || SameTextAZ(name, u"localhost") || SameTextAZ(name, full) || SameTextAZ(name, shortName);
}

}  // namespace

std::vector<uint8_t> RegStringData(std::u16string_view text) {
  std::vector<uint8_t> d;
  d.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    d.push_back(static_cast<uint8_t>(c & 0xFF));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  d.push_back(0);
  d.push_back(0);
  return d;
}

std::u16string RegDataToString(const std::vector<uint8_t>& data) {
  std::u16string s;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    s += c;
  }
  return s;
}

std::vector<uint8_t> RegDwordData(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

void RegSetLockPatience(int64_t milliseconds) { g_lockPatienceMs = milliseconds; }

uint32_t RegParseHiveText(std::string_view text, std::string& stored, std::string& reason) {
  Key root;
  reason.clear();
  if (const uint32_t err = ParseHive(text, root, reason)) return err;
  stored = Serialize(root);
  return 0;
}

uint32_t RegConnectRegistry(std::u16string_view computerName, HKEY root, HKEY& result) {
  result = 0;
  std::u16string name(computerName);
  while (!name.empty() && name.front() == u'\\') name.erase(0, 1);
  if (name.empty() || LocalName(name)) {
    result = root;
    return 0;
  }
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS) return ERROR_INVALID_PARAMETER;
  if (name.find_first_of(u"/\\") != std::u16string::npos) return ERROR_BAD_NETPATH;
  DIR* d = ::opendir(ComputersFolder().c_str());
  if (!d) return ERROR_BAD_NETPATH;
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && SameTextAZ(Utf8ToUtf16(e->d_name), name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (found.empty()) return ERROR_BAD_NETPATH;
  KeyHandle h;
  h.file = ComputersFolder() + "/" + found + "/" + HiveName(root);
  h.access = KEY_ALL_ACCESS;
  result = NewKeyHandle(std::move(h));
  return 0;
}

std::string RegHiveFile(HKEY key) {
  KeyHandle h;
  return Resolve(key, h) ? h.file : std::string();
}

uint32_t RegOpenKeyEx(HKEY parent, std::u16string_view subKey, uint32_t access, HKEY& result) {
  result = 0;
  KeyHandle h;
  std::shared_ptr<const Key> root;
  const Key* k = nullptr;
  if (uint32_t err = WithKey(parent, h, root, k)) return err;
  KeyHandle full = KeyBelow(h, subKey);
  if (full.file != h.file) {
    if (uint32_t err = CheckReadable(full.file)) return err;
    if (uint32_t err = LoadShared(full.file, root)) return err;
  }
  if (!WalkKeys(*root, full.path)) return ERROR_FILE_NOT_FOUND;
  if ((access & kWriteAccess) != 0)
    if (uint32_t err = CheckWritable(full.file)) return err;
  result = NewKeyHandle(KeyHandle{full.file, StoredPath(*root, full.path), access, full.mounted});
  return 0;
}

uint32_t RegCreateKeyEx(HKEY parent, std::u16string_view subKey, uint32_t access, HKEY& result, bool* created) {
  result = 0;
  if (created) *created = false;
  KeyHandle h;
  if (!Resolve(parent, h)) return ERROR_INVALID_HANDLE;
  const KeyHandle full = KeyBelow(h, subKey);
  // The parent's own hive when the key lies in another (a loaded one).
  const bool sameFile = full.file == h.file;
  {
    std::shared_ptr<const Key> root;
    if (uint32_t err = CheckReadable(h.file)) return err;
    if (uint32_t err = LoadShared(h.file, root)) return err;
    if (!WalkKeys(*root, h.path)) return kKeyDeleted;
    if (!sameFile) {
      if (uint32_t err = CheckReadable(full.file)) return err;
      if (uint32_t err = LoadShared(full.file, root)) return err;
    }
    if (WalkKeys(*root, full.path)) {
      if ((access & kWriteAccess) != 0)
        if (uint32_t err = CheckWritable(full.file)) return err;
      result = NewKeyHandle(KeyHandle{full.file, StoredPath(*root, full.path), access, full.mounted});
      return 0;
    }
    const Key* k = root.get();
    for (const auto& p : full.path) {
      k = k ? FindSubKey(*k, p) : nullptr;
      if (!k && !StorableName(p)) return ERROR_INVALID_PARAMETER;
    }
  }
  std::vector<std::u16string> stored;
  const uint32_t err = Modify(full.file, [&](Key& root, bool& changed) -> uint32_t {
    if (sameFile && !WalkKeys(root, h.path)) return kKeyDeleted;
    Key* k = &root;
    for (const auto& p : full.path) {
      bool added;
      k = FindOrAddSubKey(*k, p, added);
      if (added) {
        k->ownLine = true;
        changed = true;
      }
    }
    stored = StoredPath(root, full.path);
    return 0;
  });
  if (err) return err;
  if (created) *created = true;
  result = NewKeyHandle(KeyHandle{full.file, stored, access, full.mounted});
  return 0;
}

uint32_t RegCloseKey(HKEY key) {
  if (Predefined(key)) return 0;
  std::lock_guard<std::mutex> l(g_keyLock);
  return g_keyHandles.erase(key) ? 0 : ERROR_INVALID_HANDLE;
}

// Every write is already on disk when it returns.
uint32_t RegFlushKey(HKEY key) {
  KeyHandle h;
  return Resolve(key, h) ? 0 : ERROR_INVALID_HANDLE;
}

uint32_t RegQueryValueEx(HKEY key, std::u16string_view name, uint32_t& type, std::vector<uint8_t>& data) {
  KeyHandle h;
  std::shared_ptr<const Key> root;
  const Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  const Value* v = FindValue(*k, name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  type = v->type;
  data.assign(v->data.begin(), v->data.end());
  return 0;
}

uint32_t RegSetValueEx(HKEY key, std::u16string_view name, uint32_t type, const uint8_t* data, size_t size) {
  KeyHandle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  if (!Predefined(key) && (h.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (h.path.empty() && !h.mounted) return ERROR_INVALID_PARAMETER;  // values live in keys, not at the root
  if (!StorableName(name)) {
    std::shared_ptr<const Key> root;
    const Key* k = nullptr;
    if (uint32_t err = WithKey(key, h, root, k)) return err;
    if (!FindValue(*k, name)) return ERROR_INVALID_PARAMETER;
  }
  return Modify(h.file, [&](Key& root, bool& changed) -> uint32_t {
    Key* k = WalkKeys(root, h.path);
    if (!k) return kKeyDeleted;
    Value& v = FindOrAddValue(*k, name);
    v.type = type;
    v.data.assign(data, data + size);
    changed = true;
    return 0;
  });
}

uint32_t RegDeleteValue(HKEY key, std::u16string_view name) {
  KeyHandle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  if (!Predefined(key) && (h.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return Modify(h.file, [&](Key& root, bool& changed) -> uint32_t {
    Key* k = WalkKeys(root, h.path);
    if (!k) return kKeyDeleted;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (SameTextAZ(it->name, name)) {
        k->values.erase(it);
        k->valueIndex.reset();
        changed = true;
        return 0;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

uint32_t RegDeleteKey(HKEY parent, std::u16string_view subKey) {
  KeyHandle h;
  if (!Resolve(parent, h)) return ERROR_INVALID_HANDLE;
  if (SplitPath(subKey).empty()) return ERROR_INVALID_PARAMETER;
  KeyHandle full = KeyBelow(h, subKey);
  if (full.path.empty()) return ERROR_ACCESS_DENIED;  // a loaded key goes only by unloading it
  const bool sameFile = full.file == h.file;
  return Modify(full.file, [&](Key& root, bool& changed) -> uint32_t {
    if (sameFile && !WalkKeys(root, h.path)) return kKeyDeleted;
    auto path = full.path;
    const std::u16string last = path.back();
    path.pop_back();
    Key* owner = WalkKeys(root, path);
    if (!owner) return ERROR_FILE_NOT_FOUND;
    for (auto it = owner->subKeys.begin(); it != owner->subKeys.end(); ++it) {
      if (SameTextAZ((*it)->name, last)) {
        if (!(*it)->subKeys.empty()) return ERROR_ACCESS_DENIED;
        owner->subKeys.erase(it);
        owner->keyIndex.reset();
        changed = true;
        return 0;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

uint32_t RegEnumKeyEx(HKEY key, uint32_t index, std::u16string& name) {
  KeyHandle h;
  std::shared_ptr<const Key> root;
  const Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  if (index < k->subKeys.size()) {
    name = k->subKeys[index]->name;
    return 0;
  }
  const auto mounted = MountedNames(h);
  if (index - k->subKeys.size() >= mounted.size()) return ERROR_NO_MORE_ITEMS;
  name = mounted[index - k->subKeys.size()];
  return 0;
}

uint32_t RegEnumValue(HKEY key, uint32_t index, std::u16string& name, uint32_t& type, std::vector<uint8_t>& data) {
  KeyHandle h;
  std::shared_ptr<const Key> root;
  const Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  name = k->values[index].name;
  type = k->values[index].type;
  data.assign(k->values[index].data.begin(), k->values[index].data.end());
  return 0;
}

uint32_t RegQueryInfoKey(HKEY key, RegKeyInfo& info) {
  KeyHandle h;
  std::shared_ptr<const Key> root;
  const Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  info = RegKeyInfo{};
  info.subKeys = static_cast<uint32_t>(k->subKeys.size());
  for (const auto& s : k->subKeys)
    info.maxSubKeyLength = std::max(info.maxSubKeyLength, static_cast<uint32_t>(s->name.size()));
  for (const auto& name : MountedNames(h)) {
    ++info.subKeys;
    info.maxSubKeyLength = std::max(info.maxSubKeyLength, static_cast<uint32_t>(name.size()));
  }
  info.values = static_cast<uint32_t>(k->values.size());
  for (const auto& v : k->values) {
    info.maxValueNameLength = std::max(info.maxValueNameLength, static_cast<uint32_t>(v.name.size()));
    info.maxValueLength = std::max(info.maxValueLength, static_cast<uint32_t>(v.data.size()));
  }
  struct stat st {};
  if (::stat(h.file.c_str(), &st) == 0) info.lastWriteTime = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return 0;
}

uint32_t RegSaveKey(HKEY key, std::u16string_view file) {
  KeyHandle h;
  std::shared_ptr<const Key> root;
  const Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  std::string native;
  if (uint32_t err = GivenFile(file, native)) return err;
  return WriteNewFile(native, Serialize(*k));
}

uint32_t RegRestoreKey(HKEY key, std::u16string_view file, uint32_t flags) {
  constexpr uint32_t kKnownFlags = 0x4 | 0x8;  // no lazy flush, force: every write is flushed
  if ((flags & ~kKnownFlags) != 0) return ERROR_INVALID_PARAMETER;
  KeyHandle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  if (!Predefined(key) && (h.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (h.path.empty() && !h.mounted) return ERROR_INVALID_PARAMETER;  // not a whole hive
  std::string native;
  if (uint32_t err = GivenFile(file, native)) return err;
  Key saved;
  if (uint32_t err = ReadGivenHive(native, saved)) return err;
  return Modify(h.file, [&](Key& root, bool& changed) -> uint32_t {
    Key* k = WalkKeys(root, h.path);
    if (!k) return kKeyDeleted;
    k->values = std::move(saved.values);
    k->valueIndex = std::move(saved.valueIndex);
    k->subKeys = std::move(saved.subKeys);
    k->keyIndex = std::move(saved.keyIndex);
    k->ownLine = true;
    changed = true;
    return 0;
  });
}

uint32_t RegLoadKey(HKEY key, std::u16string_view subKey, std::u16string_view file) {
  KeyHandle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  const auto path = SplitPath(subKey);
  if (!TakesLoads(h) || path.size() != 1) return ERROR_INVALID_PARAMETER;
  if (uint32_t err = CheckWritable(h.file)) return err;
  std::string native;
  if (uint32_t err = GivenFile(file, native)) return err;
  Key loaded;
  struct stat st {};
  if (uint32_t err = ReadGivenHive(native, loaded, &st)) return err;
  std::shared_ptr<const Key> root;
  if (uint32_t err = CheckReadable(h.file)) return err;
  if (uint32_t err = LoadShared(h.file, root)) return err;
  if (FindSubKey(*root, path[0])) return ERROR_ALREADY_EXISTS;
  // The store's own hives are in use as they are, like a file loaded already.
  for (HKEY own : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
    struct stat hive {};
    if (::stat(LocalHiveFile(own).c_str(), &hive) == 0 && hive.st_dev == st.st_dev && hive.st_ino == st.st_ino)
      return ERROR_SHARING_VIOLATION;
  }
  struct stat parent {};
  if (::stat(h.file.c_str(), &parent) == 0 && parent.st_dev == st.st_dev && parent.st_ino == st.st_ino)
    return ERROR_SHARING_VIOLATION;
  std::lock_guard<std::mutex> l(g_mountLock);
  if (FindMount(h.file, path[0]) != g_mounts.end()) return ERROR_ALREADY_EXISTS;
  for (const auto& m : g_mounts)
    if (m.dev == st.st_dev && m.ino == st.st_ino) return ERROR_SHARING_VIOLATION;  // loaded elsewhere
  g_mounts.push_back(Mount{h.file, path[0], native, st.st_dev, st.st_ino});
  return 0;
}

uint32_t RegUnLoadKey(HKEY key, std::u16string_view subKey) {
  KeyHandle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  const auto path = SplitPath(subKey);
  if (!TakesLoads(h) || path.size() != 1) return ERROR_INVALID_PARAMETER;
  if (uint32_t err = CheckWritable(h.file)) return err;
  std::lock_guard<std::mutex> l(g_mountLock);
  const auto it = FindMount(h.file, path[0]);
  if (it == g_mounts.end()) {
    std::shared_ptr<const Key> root;
    if (uint32_t err = LoadShared(h.file, root)) return err;
    return FindSubKey(*root, path[0]) ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
  }
  {
    std::lock_guard<std::mutex> hl(g_keyLock);
    for (const auto& [id, open] : g_keyHandles)
      if (open.mounted && open.file == it->file) return ERROR_ACCESS_DENIED;  // keys of it are open
  }
  g_mounts.erase(it);
  return 0;
}

uint32_t RegReplaceKey(HKEY key, std::u16string_view subKey, std::u16string_view newFile,
                       std::u16string_view oldFile) {
  KeyHandle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  const KeyHandle full = KeyBelow(h, subKey);
  {
    std::shared_ptr<const Key> root;
    if (uint32_t err = CheckReadable(full.file)) return err;
    if (uint32_t err = LoadShared(full.file, root)) return err;
    if (!WalkKeys(*root, full.path)) return ERROR_FILE_NOT_FOUND;
  }
  if (uint32_t err = CheckWritable(full.file)) return err;
  std::string newNative, oldNative;
  if (uint32_t err = GivenFile(newFile, newNative)) return err;
  if (uint32_t err = GivenFile(oldFile, oldNative)) return err;
  Key replacement;
  struct stat st {};
  if (uint32_t err = ReadGivenHive(newNative, replacement, &st)) return err;
  struct stat any {};
  if (::lstat(oldNative.c_str(), &any) == 0) return ERROR_ALREADY_EXISTS;
  const std::string& hive = full.file;
  const HiveLock lock(hive);
  if (uint32_t err = lock.Error()) return err;
  struct stat old {};
  if (::stat(hive.c_str(), &old) != 0) {
    // A hive never written is an empty one; that is what the backup keeps.
    if (errno != ENOENT) return ErrnoToWinError(errno);
    if (uint32_t err = WriteNewFile(oldNative, "REGEDIT4\n")) return err;
  } else if (::link(hive.c_str(), oldNative.c_str()) != 0) {
    return ErrnoToWinError(errno);
  }
  // The new hive gets the old one's mode, owner and group, so that its writers stay the same.
  const int fd = ::open(newNative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat now {};
  uint32_t err = 0;
  if (fd < 0 || ::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    err = fd < 0 ? ErrnoToWinError(errno) : ERROR_ACCESS_DENIED;  // changed since it was read
  else if (S_ISREG(old.st_mode))
    Shape(fd, old.st_uid, old.st_gid, old.st_mode & 07777);
  if (fd >= 0) ::close(fd);
  if (!err && ::rename(newNative.c_str(), hive.c_str()) != 0) err = ErrnoToWinError(errno);
  if (err) {
    ::unlink(oldNative.c_str());
    return err;
  }
  // A loaded hive stays what it was until it is unloaded: it goes on in the backup file.
  if (full.mounted) {
    std::lock_guard<std::mutex> ml(g_mountLock);
    std::lock_guard<std::mutex> hl(g_keyLock);
    for (auto& m : g_mounts)
      if (m.file == hive) m.file = oldNative;
    for (auto& [id, open] : g_keyHandles)
      if (open.mounted && open.file == hive) open.file = oldNative;
  }
  return 0;
}

}  // namespace kw::plat
