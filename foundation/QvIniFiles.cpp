/*
 * Keeps settings in ini files, treating a file as a list of lines and building the typed values on
 * string reads and writes. A read loads and scans the file anew each time and takes no lock. A
 * write passes through WritePrivateProfileStringA to ModifyFile, which holds the lock file while
 * it loads, changes and replaces the file. As nothing is cached, two objects on the same file see
 * each other's writes. The process shares one write mutex and the two buffer sizes of the name
 * queries.
 */
#include "foundation/QvIniFiles.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/Debugger.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

constexpr int32_t kStartBufferSize = 163840;
// These sizes are limits handed to the name queries, not memory set aside. ReadNames raises them
// when a result may have been cut.
std::atomic<int32_t> gSectionsBufferSize{kStartBufferSize};
std::atomic<int32_t> gKeysAnsiBufferSize{kStartBufferSize};

// ---- the file's text ----

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Accepts LF as well as CR LF. A line end at the end of the text adds no empty line, so "a\nb" and
// "a\r\nb\r\n" both give two lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// Every line gets CR LF, the last one too, so the first real change to a file with bare LF
// converts all of it.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Text after the "]" is ignored: "[ Main ] x" gives "Main". "[]" is a section with an empty name,
// which differs from nullopt, no header at all.
std::optional<std::string> SectionOf(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(Trim(t.substr(1, close - 1)));
}

// A "key=value" line: its key and value (blanks trimmed, one pair of quotes removed).
bool KeyOf(std::string_view line, std::string& key, std::string* value = nullptr) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  // The first "=" divides the line, so a value may hold more of them: "a=b=c" is key "a" with
  // value "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = std::string(Trim(t.substr(0, eq)));
  if (value) {
    std::string_view v = Trim(t.substr(eq + 1));
    // Blanks were trimmed before the quotes come off, so quotes keep a value's outer blanks. A
    // lone or unmatched quote stays part of the value.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    *value = std::string(v);
  }
  return true;
}

// The lines [begin, end) of the first section of that name; begin is the header's line.
bool FindSection(const std::vector<std::string>& lines, std::string_view section, size_t& begin, size_t& end) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionOf(lines[i]);
    if (!name || !plat::SameTextAZ(*name, section)) continue;
    begin = i;
    // The body is [begin + 1, end), which is empty when the next header follows at once or the
    // file ends.
    end = i + 1;
    while (end < lines.size() && !SectionOf(lines[end])) ++end;
    return true;
  }
  return false;
}

bool ReadLines(std::string_view fileName, std::vector<std::string>& lines) {
  std::string bytes;
  if (!plat::ReadWholeFile(plat::AnsiToWide(fileName), bytes)) return false;
  lines = SplitLines(bytes);
  return true;
}

// ---- the write lock ----

std::mutex gWriteMutex;

// Holds the ini file's lock file, opened without sharing, among our processes and threads.
class IniLock {
 public:
  explicit IniLock(std::string_view fileName) : guard_(gWriteMutex) {
    const std::u16string lockName = plat::AnsiToWide(fileName) + u".lock";
    // The 30 seconds start once gWriteMutex is held; waiting for another thread of this process is
    // not limited by them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Read access that denies readers excludes every other holder of the lock. It must not
      // deny writers: such an open probes with a read lease, whose break signal (SIGIO) would
      // end a process that opens the file for writing at that moment.
      error_ = file_.Open(lockName, plat::GENERIC_READ, plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                          plat::Disposition::OpenAlways, plat::FILE_ATTRIBUTE_NORMAL);
      // Only a sharing violation means that someone else holds the lock, so any other error ends
      // the wait at once. After the deadline the violation itself remains as the error.
      if (error_ != plat::ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (error_ != 0) plat::SetLastError(error_);
  }
  uint32_t Error() const { return error_; }

 private:
  // Declared before file_ so that it is destroyed after it: the lock file is closed before the
  // next thread gets the mutex and tries to open it.
  std::lock_guard<std::mutex> guard_;
  plat::File file_;
  uint32_t error_ = 0;
};

// Runs change() on the file's lines under its lock and replaces the file when something changed.
template <typename F>
bool ModifyFile(std::string_view fileName, F change) {
  IniLock lock(fileName);
  if (lock.Error() != 0) return false;
  std::vector<std::string> lines;
  if (!ReadLines(fileName, lines)) {
    // Only a missing file counts as empty. Going on after another read error would replace the
    // existing content with just the new entry. The error must be read before another call can
    // overwrite it.
    if (plat::GetLastError() != plat::ERROR_FILE_NOT_FOUND) return false;
    lines.clear();
  }
  // change() returns false when the lines are already as wanted. That is a success, and the file
  // is not touched.
  if (!change(lines)) return true;
  return plat::WriteWholeFile(plat::AnsiToWide(fileName), JoinLines(lines));
}

// A name or value that would break the line structure of the file.
bool Unsafe(const char* text, std::string_view breakers) {
  return text && std::string_view(text).find_first_of(breakers) != std::string_view::npos;
}

// For "ab" and "c" the list is 5 bytes, zeros included. Size 7 returns all 5, size 6 cuts it to 4.
// A full list can thus also have the length size - 2, which is why ReadNames asks again at that
// length.
std::string NamesResult(const std::vector<std::string>& names, int32_t size, int32_t& length) {
  std::string out;
  for (const auto& n : names) out += n + '\0';
  if (size <= 2) {
    length = 0;
    return {};
  }
  if (static_cast<int32_t>(out.size()) > size - 2) {
    out.resize(static_cast<size_t>(size - 2));
    length = size - 2;
  } else {
    length = static_cast<int32_t>(out.size());
  }
  return out;
}

// ---- numbers and dates ----

int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year. For 1970-01-01 y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted by 399 first to round down to
  // its era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr int64_t kDelphiEpoch = -25569;  // 1899-12-30 in days since 1970-01-01

bool ParseDate(std::string_view s, double& out) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The %c finds text behind the day: "2024-05-01x" fills four fields and is refused.
  if (std::sscanf(std::string(s).c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  // 1970-01-01 gives 0 + 25569, and 1899-12-30 gives 0.
  out = static_cast<double>(DaysFromCivil(y, m, d) - kDelphiEpoch);
  return true;
}

bool ParseTime(std::string_view s, double& out) {
  unsigned h = 0, n = 0, sec = 0;
  char tail = 0;
  const int got = std::sscanf(std::string(s).c_str(), "%u:%u:%u%c", &h, &n, &sec, &tail);
  // Two fields are hours and minutes, with the seconds left at 0: "18:00" gives 64800 / 86400 =
  // 0.75.
  if (got != 3 && got != 2) return false;
  if (h > 23 || n > 59 || sec > 59) return false;
  out = (h * 3600.0 + n * 60.0 + sec) / 86400.0;
  return true;
}

bool ParseDateTime(std::string_view s, double& out) {
  const size_t space = s.find(' ');
  double date = 0, time = 0;
  // Without a blank the text may be a date or a time. A time alone gives just the fraction, on day
  // 0.
  if (space == std::string_view::npos) {
    if (ParseDate(s, date)) return out = date, true;
    if (ParseTime(s, time)) return out = time, true;
    return false;
  }
  if (!ParseDate(s.substr(0, space), date) || !ParseTime(Trim(s.substr(space + 1)), time)) return false;
  // The fraction counts forward in the day even when the day number is negative, so it is
  // subtracted there: 1899-12-29 06:00 is -1 - 0.25 = -1.25.
  out = date < 0 ? date - time : date + time;
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  const std::string_view t = Trim(s);
  // from_chars takes "." as the decimal point whatever the locale. The number must use up the
  // whole text, so "1.5x" fails.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

std::string FloatText(double v) {
  char buf[40];
  // At 15 significant digits 0.1 is written as "0.1", without the binary remainder that 17 digits
  // would show.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

// ---- private-profile functions ----

int32_t GetPrivateProfileStringA(const char* section, const char* key, const char* def, std::string& buffer,
                                 int32_t size, std::string_view fileName) {
  std::vector<std::string> lines;
  // An unreadable file is no error here: a value query then gives the default and a name query an
  // empty list.
  const bool read = ReadLines(fileName, lines);
  // A null section decides first, so with both null the section names are listed.
  if (!section || !key) {
    std::vector<std::string> names;
    if (read && !section) {
      for (const auto& l : lines)
        if (auto name = SectionOf(l)) names.push_back(*name);
    } else if (read) {
      size_t b = 0, e = 0;
      if (FindSection(lines, section, b, e)) {
        for (size_t i = b + 1; i < e; ++i) {
          std::string k;
          if (KeyOf(lines[i], k)) names.push_back(k);
        }
      }
    }
    int32_t length = 0;
    buffer = NamesResult(names, size, length);
    return length;
  }
  std::string value = def ? def : "";
  size_t b = 0, e = 0;
  if (read && FindSection(lines, section, b, e)) {
    for (size_t i = b + 1; i < e; ++i) {
      std::string k, v;
      // The first matching key wins. A key with nothing after the "=" gives an empty value, not
      // the default.
      if (KeyOf(lines[i], k, &v) && plat::SameTextAZ(k, key)) {
        value = v;
        break;
      }
    }
  }
  // size includes room for a closing zero, as in the Windows function, so at most size - 1
  // characters are returned.
  if (size <= 0) value.clear();
  else if (static_cast<int32_t>(value.size()) > size - 1) value.resize(static_cast<size_t>(size - 1));
  buffer = value;
  return static_cast<int32_t>(value.size());
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value, std::string_view fileName) {
  if (!section && !key && !value) return true;  // nothing is cached
  // A "]" would end the header early, a "=" would move the end of the key, and a line break would
  // start a new line that reads as an entry of its own. Null pointers pass, as they ask for a
  // deletion.
  if (!section || Unsafe(section, "]\r\n") || Unsafe(key, "=\r\n") || Unsafe(value, "\r\n") ||
      (key && Trim(key).empty())) {
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  // Trimmed because SectionOf trims what it reads; otherwise the name would never match its own
  // header.
  const std::string sec(Trim(section));
  return ModifyFile(fileName, [&](std::vector<std::string>& lines) {
    size_t b = 0, e = 0;
    const bool found = FindSection(lines, sec, b, e);
    if (!key) {
      if (!found) return false;
      // The header goes with everything up to the next header, comments and blank lines included.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b), lines.begin() + static_cast<std::ptrdiff_t>(e));
      return true;
    }
    const std::string k(Trim(key));
    if (found) {
      for (size_t i = b + 1; i < e; ++i) {
        std::string existing;
        if (!KeyOf(lines[i], existing) || !plat::SameTextAZ(existing, k)) continue;
        if (!value) {
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          // The key keeps the spelling it has in the file, while blanks around "=" and quotes are
          // not carried over. "Size = 5" set to 5 becomes "Size=5" and so counts as a change.
          const std::string line = existing + "=" + value;
          if (lines[i] == line) return false;
          lines[i] = line;
        }
        return true;
      }
    }
    // The key or its section is absent, so deleting it has nothing to do and succeeds.
    if (!value) return false;
    if (!found) {
      lines.push_back("[" + sec + "]");
      lines.push_back(k + "=" + value);
      return true;
    }
    // After the section's last non-empty line.
    size_t at = e;
    while (at > b + 1 && Trim(lines[at - 1]).empty()) --at;
    // Blank lines before the next header stay below the new key. With [A], x=1, an empty line and
    // [B], e is 3 and at becomes 2, right after x=1.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), k + "=" + value);
    return true;
  });
}

int32_t IniSectionNamesBufferSize() { return gSectionsBufferSize.load(); }
int32_t IniKeyNamesBufferSize() { return gKeysAnsiBufferSize.load(); }

// ---- TQvCustomINIFile ----

TQvCustomINIFile::TQvCustomINIFile(std::string_view fileName) : FFileName(fileName) {
  if (FFileName.find('?') == std::string::npos) return;
  if (plat::DebuggerAttached()) throw Exception(u"Bad INI filename: " + plat::AnsiToWide(FFileName));
  for (char& c : FFileName)
    if (c == '?') c = 'x';
}

int32_t TQvCustomINIFile::ReadInteger(std::string_view section, std::string_view ident, int32_t def) {
  std::string text = ReadString(section, ident, "");
  // "0x1F" becomes "$1F", the Pascal form of a hex number. A bare "0x" is too short to be
  // rewritten.
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = "$" + text.substr(2);
  return StrToIntDefA(text, def);
}

void TQvCustomINIFile::WriteInteger(std::string_view section, std::string_view ident, int32_t value) {
  WriteString(section, ident, IntToStrA(value));
}

bool TQvCustomINIFile::ReadBool(std::string_view section, std::string_view ident, bool def) {
  // Any number but 0 is true. Text that is no number, such as "yes", gives def.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TQvCustomINIFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

int32_t TQvCustomINIFile::ReadBinaryStream(std::string_view section, std::string_view name,
                                           TAnsiMemoryStream& stream) {
  const std::string text = ReadString(section, name, "");
  // The stream stays as it is when the key is missing or empty.
  if (text.empty()) return 0;
  std::string bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Decoding ends at the first pair that is not hex, and an odd last digit is ignored: "4A6G"
  // gives the single byte 4A.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  const size_t at = stream.GetPosition();
  stream.Write(bytes.data(), bytes.size());
  stream.SetPosition(at);
  return static_cast<int32_t>(bytes.size());
}

void TQvCustomINIFile::WriteBinaryStream(std::string_view section, std::string_view name, TAnsiMemoryStream& stream) {
  std::string text;
  char buf[4];
  char byte;
  // Each byte takes two characters. TQvIniFile returns at most 10000 characters of a value, so
  // 5000 bytes is the most that can be read back whole.
  while (stream.Read(&byte, 1) == 1) {
    // The cast keeps a negative char from being widened to eight hex digits, of which buf would
    // hold three.
    std::snprintf(buf, sizeof buf, "%02X", static_cast<uint8_t>(byte));
    text += buf;
  }
  WriteString(section, name, text);
}

double TQvCustomINIFile::ReadDate(std::string_view section, std::string_view name, double def) {
  const std::string text = ReadString(section, name, "");
  double v = 0;
  // Only a date alone is accepted; text with a time behind it gives def, where ReadDateTime would
  // read it.
  return !text.empty() && ParseDate(Trim(text), v) ? v : def;
}

double TQvCustomINIFile::ReadDateTime(std::string_view section, std::string_view name, double def) {
  const std::string text = ReadString(section, name, "");
  double v = 0;
  return !text.empty() && ParseDateTime(Trim(text), v) ? v : def;
}

double TQvCustomINIFile::ReadFloat(std::string_view section, std::string_view name, double def) {
  const std::string text = ReadString(section, name, "");
  double v = 0;
  return !text.empty() && ParseFloat(text, v) ? v : def;
}

double TQvCustomINIFile::ReadTime(std::string_view section, std::string_view name, double def) {
  const std::string text = ReadString(section, name, "");
  double v = 0;
  return !text.empty() && ParseTime(Trim(text), v) ? v : def;
}

void TQvCustomINIFile::WriteDate(std::string_view section, std::string_view name, double value) {
  WriteString(section, name, DateText(value));
}

void TQvCustomINIFile::WriteDateTime(std::string_view section, std::string_view name, double value) {
  const double whole = std::floor(value);
  // The floor serves only to tell whether there is a time of day. A value on a whole day is
  // written as a bare date, which ReadDateTime accepts.
  WriteString(section, name, value - whole == 0 ? DateText(value) : DateTimeText(value));
}

void TQvCustomINIFile::WriteFloat(std::string_view section, std::string_view name, double value) {
  WriteString(section, name, FloatText(value));
}

void TQvCustomINIFile::WriteTime(std::string_view section, std::string_view name, double value) {
  WriteString(section, name, TimeOfDayText(value));
}

void TQvCustomINIFile::ReadSections(std::string_view prefix, TAnsiStrings& strings) {
  ReadSections(strings);
  // Runs backwards, so a deletion does not move the entries still to be checked.
  for (int32_t i = strings.Count() - 1; i >= 0; --i) {
    const std::string name = strings.Get(i);
    if (name.size() < prefix.size() || !plat::SameTextAZ(std::string_view(name).substr(0, prefix.size()), prefix))
      strings.Delete(i);
  }
}

bool TQvCustomINIFile::ValueExists(std::string_view section, std::string_view ident) {
  // Looks for the key's name rather than its value, so a key with an empty value exists.
  TAnsiStringList keys;
  ReadSection(section, keys);
  for (int32_t i = 0; i < keys.Count(); ++i)
    if (plat::SameTextAZ(keys.Get(i), ident)) return true;
  return false;
}

bool TQvCustomINIFile::SectionExists(std::string_view section) {
  TAnsiStringList keys;
  ReadSection(section, keys);
  // A section with a header but no keys counts as not existing.
  return keys.Count() > 0;
}

// ---- TQvIniFile ----

TQvIniFile::~TQvIniFile() {
  // In the destructor this calls TQvIniFile's own UpdateFile, not that of a derived class. An
  // exception leaving a destructor would end the program, so it is swallowed.
  try {
    UpdateFile();
  } catch (...) {
  }
}

std::string TQvIniFile::ReadString(std::string_view section, std::string_view ident, std::string_view def) {
  std::string buffer;
  // A string_view need not end in a zero, which the C-style functions below rely on, hence the
  // copies.
  const std::string s(section), k(ident), d(def);
  // 10001 is the 10000 of MaxStringLength plus the closing zero; the two must change together.
  GetPrivateProfileStringA(s.c_str(), k.c_str(), d.c_str(), buffer, 10001, FFileName);
  return buffer;
}

void TQvIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value) {
  if (section.empty()) return;
  const std::string s(section), k(ident), v(value);
  if (WritePrivateProfileStringA(s.c_str(), k.c_str(), v.c_str(), FFileName)) return;
  // Fetched at once, before building the message can change the thread's last error.
  const uint32_t error = plat::GetLastError();
  std::u16string text;
  SysErrorText(u"", u"", true, text, false, error);
  throw EQvIniFileException(u"Error " + IntToStr(error) + u" writing to INI file " +
                            plat::AnsiToWide(FFileName) + u"\r\n" + text);
}

namespace {

// The null-separated names of a query, read with a buffer that grows ten-fold until they fit.
void ReadNames(const char* section, std::atomic<int32_t>& size, std::string_view fileName, TAnsiStrings& strings) {
  std::string buffer;
  for (;;) {
    const int32_t current = size.load();
    const int32_t length = GetPrivateProfileStringA(section, nullptr, nullptr, buffer, current, fileName);
    // A length below current - 2 proves that nothing was cut. The sizes run 163840, 1638400,
    // 16384000, 163840000; the last is above 1 << 27, so the loop ends there and the product stays
    // within 32 bits.
    if (length < current - 2 || current > (1 << 27)) break;
    int32_t expected = current;
    // Grows the size only if it is still the one just used. If another thread has raised it
    // meanwhile, that value stands and the next round loads it.
    size.compare_exchange_strong(expected, current * 10);
  }
  strings.BeginUpdate();
  try {
    // The old entries go even when the query found nothing.
    strings.Clear();
    size_t pos = 0;
    while (pos < buffer.size()) {
      const size_t end = buffer.find('\0', pos);
      if (end == std::string::npos) break;  // a name cut by the buffer's end
      strings.Add(std::string_view(buffer).substr(pos, end - pos));
      pos = end + 1;
    }
  } catch (...) {
    strings.EndUpdate();
    throw;
  }
  strings.EndUpdate();
}

}  // namespace

void TQvIniFile::ReadSections(TAnsiStrings& strings) { ReadNames(nullptr, gSectionsBufferSize, FFileName, strings); }

void TQvIniFile::ReadSection(std::string_view section, TAnsiStrings& strings) {
  const std::string s(section);
  // The pointer is not null even for an empty name, so this asks for the keys of that section and
  // never for the list of sections.
  ReadNames(s.c_str(), gKeysAnsiBufferSize, FFileName, strings);
}

void TQvIniFile::ReadSectionValues(std::string_view section, TAnsiStrings& strings) {
  TAnsiStringList keys;
  ReadSection(section, keys);
  strings.BeginUpdate();
  try {
    strings.Clear();
    // Each value is a separate read of the file, so a key removed since the names were listed
    // comes out with an empty value. A key that appears twice is listed twice, both times with the
    // first one's value.
    for (int32_t i = 0; i < keys.Count(); ++i) strings.Add(keys.Get(i) + "=" + ReadString(section, keys.Get(i), ""));
  } catch (...) {
    strings.EndUpdate();
    throw;
  }
  strings.EndUpdate();
}

void TQvIniFile::EraseSection(std::string_view section) {
  const std::string s(section);
  if (!WritePrivateProfileStringA(s.c_str(), nullptr, nullptr, FFileName))
    throw EQvIniFileException(u"Unable to write to " + plat::AnsiToWide(FFileName));
}

void TQvIniFile::DeleteKey(std::string_view section, std::string_view ident) {
  const std::string s(section), k(ident);
  // The result is not looked at: neither an absent key nor a failed write raises, unlike in
  // EraseSection.
  WritePrivateProfileStringA(s.c_str(), k.c_str(), nullptr, FFileName);
}

// Matches TQvIniFileClass, so it can be passed wherever a function of that type is expected.
std::unique_ptr<TQvCustomINIFile> NewQvIniFile(std::string_view fileName) {
  return std::make_unique<TQvIniFile>(fileName);
}

}  // namespace kw
