/*
 * Offers the Windows registry calls on top of text files, one per root key. A query loads the
 * whole file into a tree of Key, walks to its key and throws the tree away. A change goes through
 * Modify, which locks, loads afresh, edits the tree and replaces the file by a rename, so readers
 * need no lock: they see the old file or the new one, whole. A handle holds just a file, a path
 * and an access mask, and g_lock guards only the table of handles.
 */
#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <algorithm>

#include "platform/Errors.h"
#include "platform/Locations.h"
#include "platform/Strings.h"

namespace kw::plat {

namespace {

constexpr uint32_t kKeyDeleted = 1018;  // the key behind a handle was deleted
// Asking for one of these rights makes opening or creating a key test at once whether the hive can
// be written.
constexpr uint32_t kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// The data are the raw bytes as the caller gave them, numbers and text low byte first. An empty
// name is the key's default value, written as @ in the file.
struct Value {
  std::u16string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

// Subkeys are held by pointer, so a Key* stays valid when its siblings' list grows. Values are
// held directly, so a Value* does not survive an insertion or removal. The order of both lists is
// that of the file and of the enumeration.
struct Key {
  std::u16string name;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Key>> subKeys;
};

Key* FindSubKey(Key& key, std::u16string_view name) {
  for (auto& k : key.subKeys)
    if (SameTextAZ(k->name, name)) return k.get();
  return nullptr;
}

// The subkey of that name, added when there is none (added tells which).
Key* FindOrAddSubKey(Key& key, std::u16string_view name, bool& added) {
  added = false;
  if (Key* sub = FindSubKey(key, name)) return sub;
  key.subKeys.push_back(std::make_unique<Key>());
  Key* sub = key.subKeys.back().get();
  sub->name = name;
  added = true;
  return sub;
}

Value* FindValue(Key& key, std::u16string_view name) {
  for (auto& v : key.values)
    if (SameTextAZ(v.name, name)) return &v;
  return nullptr;
}

std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Gives nullptr at the first part that is missing, and adds nothing.
Key* Walk(Key& root, const std::vector<std::u16string>& path) {
  Key* k = &root;
  for (const auto& p : path) {
    k = FindSubKey(*k, p);
    if (!k) return nullptr;
  }
  return k;
}

// ---- text form ----

void AppendQuoted(std::string& out, std::u16string_view text) {
  out += '"';
  for (char c : Utf16ToUtf8(text)) {
    // Only the backslash and the quote are escaped, which is what ReadQuoted undoes.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// A REG_SZ that can stand as "text": whole UTF-16 units, one final zero, no other zero or
// control character, no lone surrogate.
std::optional<std::u16string> PlainText(const Value& v) {
  // What is refused here is written as hex bytes instead, so no data are lost. The bytes 41 00 00
  // 00 give the text A; 00 00 gives an empty text.
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return std::nullopt;
  std::u16string s;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2)
    s += static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
  if (s.back() != 0) return std::nullopt;
  s.pop_back();
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0x20) return std::nullopt;
    // A high surrogate must be followed by a low one, and the pair is then stepped over together.
    // A lone one has no UTF-8 form and could not be read back.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return s;
}

// Writes a key before its subkeys, and gives it a header even when it has no values, as an empty
// key would otherwise vanish at the next load.
void WriteKey(std::string& out, const Key& key, const std::u16string& path) {
  if (!path.empty() || !key.values.empty()) {
    out += "\n[" + Utf16ToUtf8(path) + "]\n";
    for (const auto& v : key.values) {
      if (v.name.empty())
        out += '@';
      else
        AppendQuoted(out, v.name);
      out += '=';
      if (auto text = PlainText(v)) {
        AppendQuoted(out, *text);
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        // The first byte is the lowest: 2A 00 00 00 becomes dword:0000002a. A REG_DWORD of another
        // length goes to the hex form below, which keeps its bytes.
        snprintf(buf, sizeof buf, "dword:%08x",
                 v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24));
        out += buf;
      } else {
        char buf[16];
        // Other types carry their number in hex, so type 7 starts with hex(7): and is read back as
        // the same type.
        if (v.type == REG_BINARY)
          out += "hex:";
        else
          snprintf(buf, sizeof buf, "hex(%x):", v.type), out += buf;
        for (size_t i = 0; i < v.data.size(); ++i) {
          snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.data[i]);
          out += buf;
        }
      }
      out += '\n';
    }
  }
  for (const auto& sub : key.subKeys) WriteKey(out, *sub, path.empty() ? sub->name : path + u"\\" + sub->name);
}

std::string Serialize(const Key& root) {
  // Parse refuses a file whose first line with content is not this header.
  std::string out = "REGEDIT4\n";
  WriteKey(out, root, u"");
  return out;
}

// Reads a quoted string starting at s[i] == '"'; i ends behind the closing quote.
bool ReadQuoted(const std::string& s, size_t& i, std::u16string& out) {
  std::string bytes;
  for (++i; i < s.size(); ++i) {
    // The byte after a backslash is taken as it is. Working on bytes is enough, since no byte of a
    // multi-byte UTF-8 character equals a backslash or a quote.
    if (s[i] == '\\' && i + 1 < s.size()) {
      bytes += s[++i];
    } else if (s[i] == '"') {
      ++i;
      out = Utf8ToUtf16(bytes);
      return true;
    } else {
      bytes += s[i];
    }
  }
  // The line ended before the closing quote.
  return false;
}

// Reads pairs of digits and skips commas and spaces between them: 41,00 gives two bytes. A single
// left-over digit fails; an empty text gives no bytes, as a value of length 0 needs.
bool ReadHexBytes(const std::string& s, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ',' || s[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 2 > s.size() || !isxdigit(static_cast<unsigned char>(s[i])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 1])))
      return false;
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

bool ParseValueLine(const std::string& line, Value& v) {
  size_t i = 0;
  if (line[0] == '@') {
    i = 1;
  } else if (!ReadQuoted(line, i, v.name)) {
    return false;
  }
  if (i >= line.size() || line[i] != '=') return false;
  const std::string rest = line.substr(i + 1);
  if (!rest.empty() && rest[0] == '"') {
    size_t j = 0;
    std::u16string text;
    // Text behind the closing quote makes the line malformed.
    if (!ReadQuoted(rest, j, text) || j != rest.size()) return false;
    v.type = REG_SZ;
    // Puts back the final zero that PlainText took off for writing.
    v.data = RegStringData(text);
    return true;
  }
  if (rest.rfind("dword:", 0) == 0) {
    const std::string hex = rest.substr(6);
    // Exactly eight digits, checked first, so that stoul cannot throw and the number fits 32 bits.
    if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    v.type = REG_DWORD;
    v.data = RegDwordData(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
    return true;
  }
  if (rest.rfind("hex:", 0) == 0) {
    v.type = REG_BINARY;
    return ReadHexBytes(rest.substr(4), v.data);
  }
  if (rest.rfind("hex(", 0) == 0) {
    const size_t close = rest.find("):");
    // A position of 4 means that nothing stands between the brackets.
    if (close == std::string::npos || close == 4) return false;
    const std::string t = rest.substr(4, close - 4);
    if (t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    v.type = static_cast<uint32_t>(std::stoul(t, nullptr, 16));
    return ReadHexBytes(rest.substr(close + 2), v.data);
  }
  return false;
}

// Builds the tree line by line. The first bad line ends it with ERROR_BADDB, and Modify then
// stores nothing, so a half-read hive does not overwrite the file.
uint32_t Parse(const std::string& text, const std::string& file, Key& root) {
  size_t pos = 0, number = 0;
  Key* current = nullptr;
  bool header = false;
  // The last line needs no line feed. An empty text is one empty line, which is skipped, so an
  // empty file is an empty hive even without the header.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    auto bad = [&](const char* what) {
      std::cerr << file << ":" << number << ": " << what << ": " << line << "\n";
      return ERROR_BADDB;
    };
    if (!header) {
      if (line != "REGEDIT4") return bad("not a registry file");
      header = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return bad("malformed key header");
      // Each header starts again at the root and adds the levels that are missing: [A\B] also
      // makes A. A repeated header goes on filling the same key.
      current = &root;
      bool added;
      for (const auto& part : SplitPath(Utf8ToUtf16(line.substr(1, line.size() - 2))))
        current = FindOrAddSubKey(*current, part, added);
      continue;
    }
    Value v;
    if (!current) return bad("value outside a key");
    if (!ParseValueLine(line, v)) return bad("malformed value");
    // Of two values with the same name the later one wins, in the place of the earlier.
    if (Value* old = FindValue(*current, v.name))
      *old = std::move(v);
    else
      current->values.push_back(std::move(v));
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
  // RegConnectRegistry lets only these two roots through, so anything but HKEY_USERS is the
  // machine hive.
  return root == HKEY_USERS ? "HKEY_USERS.reg" : "HKEY_LOCAL_MACHINE.reg";
}

// Loads a hive; a missing file is an empty hive.
uint32_t Load(const std::string& file, Key& root) {
  FILE* f = std::fopen(file.c_str(), "rbe");
  if (!f) {
    if (errno == ENOENT) return 0;
    return ErrnoToWinError(errno);
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f);
  std::fclose(f);
  // A read error must not pass for a short file, which Modify would then write back with the rest
  // missing.
  if (failed) return ERROR_IO_DEVICE;
  return Parse(text, file, root);
}

std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

// The folder needs write and search rights because the lock file and the temporary file are made
// in it.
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
  // A rename needs rights on the folder only, so a write-protected hive file has to be refused
  // explicitly.
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

uint32_t CheckReadable(const std::string& file) {
  // A missing file passes, as Load takes it for an empty hive.
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

// Replaces the hive file with the new text: temporary file, fsync, rename.
uint32_t Store(const std::string& file, const std::string& text) {
  std::random_device rd;
  // In the same folder as the hive, because a rename replaces a file in one step only within one
  // file system. The process id and a random number keep writers apart.
  const std::string tmp = file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoToWinError(errno);
  size_t done = 0;
  uint32_t err = 0;
  // write may take only a part, so the loop goes on from what is done; a signal just repeats the
  // call.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = ErrnoToWinError(errno);
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The data must be on disk before the rename, or a crash could leave the hive's name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = ErrnoToWinError(errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = ErrnoToWinError(errno);
  // On failure the temporary file goes and the old hive stays as it was.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Syncing the folder makes the rename itself last. The new file is already in place, so a
  // failure here is not reported.
  const int dfd = ::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Runs change() on a fresh copy of the hive under the hive's lock and stores the result when
// change() reports that it changed something.
template <typename F>
uint32_t Modify(const std::string& file, F change) {
  if (uint32_t err = CheckWritable(file)) return err;
  if (uint32_t err = MakeFolderPath(FolderOf(file))) return err;
  // The lock is a file of its own, since Store puts a new file in the hive's place: a lock on the
  // old one would not stop a process that opens the new one. Closing the descriptor releases it.
  const std::string lockName = file + ".lock";
  const int lock = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock < 0) return ErrnoToWinError(errno);
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  Key root;
  // Loaded only under the lock, so that a change another process has just stored is not
  // overwritten.
  uint32_t err = Load(file, root);
  bool changed = false;
  if (!err) err = change(root, changed);
  // An error from change() also stores nothing, whatever it has done to the tree by then.
  if (!err && changed) err = Store(file, Serialize(root));
  ::close(lock);
  return err;
}

// ---- handles ----

struct Handle {
  std::string file;
  std::vector<std::u16string> path;  // as stored (case of the hive)
  uint32_t access = 0;
};

// Guards g_handles and g_next. It is not held during file access, since Resolve copies the handle
// out.
std::mutex g_lock;
std::map<HKEY, Handle> g_handles;
// Numbers only count up, and closing a handle does not free its number for the next one.
HKEY g_next = 1;

// Relies on the four root keys having consecutive numbers.
bool Predefined(HKEY k) { return k >= HKEY_CLASSES_ROOT && k <= HKEY_USERS; }

// Gives a copy, so another thread may close the handle while the caller works. A root key needs no
// table entry: it is an empty path in its hive with full access.
bool Resolve(HKEY key, Handle& out) {
  if (Predefined(key)) {
    out.file = LocalHiveFile(key);
    out.path.clear();
    out.access = KEY_ALL_ACCESS;
    return true;
  }
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_handles.find(key);
  if (it == g_handles.end()) return false;
  out = it->second;
  return true;
}

HKEY NewHandle(Handle h) {
  std::lock_guard<std::mutex> l(g_lock);
  const HKEY id = g_next++;
  g_handles.emplace(id, std::move(h));
  return id;
}

// The stored spelling of a path below a key.
std::vector<std::u16string> StoredPath(Key& root, const std::vector<std::u16string>& path) {
  std::vector<std::u16string> out;
  Key* k = &root;
  for (const auto& p : path) {
    // From the first missing part on, k stays null and the remaining parts keep the spelling they
    // were asked with.
    k = k ? FindSubKey(*k, p) : nullptr;
    out.push_back(k ? k->name : p);
  }
  return out;
}

// The common start of the reading calls. k points into root, which the caller owns and must keep
// as long as it uses k. A path that no longer leads anywhere means that the key was deleted after
// the handle was opened.
uint32_t WithKey(HKEY key, Handle& h, Key& root, Key*& k) {
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  if (uint32_t err = CheckReadable(h.file)) return err;
  if (uint32_t err = Load(h.file, root)) return err;
  k = Walk(root, h.path);
  return k ? 0 : kKeyDeleted;
}

bool LocalName(std::u16string_view name) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h(host);
  // For a host called pc1.lan both pc1.lan and pc1 count as local; without a dot the two are the
  // same.
  const std::u16string full = Utf8ToUtf16(h), shortName = Utf8ToUtf16(h.substr(0, h.find('.')));
  return name == u"." || SameTextAZ(name, u"localhost") || SameTextAZ(name, full) || SameTextAZ(name, shortName);
}

}  // namespace

// Two bytes per unit, low byte first, and a final zero unit: Hi becomes 48 00 69 00 00 00.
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

// Stops at the first zero unit or at the end of the data, so a missing final zero does no harm; an
// odd last byte is ignored.
std::u16string RegDataToString(const std::vector<uint8_t>& data) {
  std::u16string s;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    s += c;
  }
  return s;
}

// Low byte first: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> RegDwordData(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

uint32_t RegConnectRegistry(std::u16string_view computerName, HKEY root, HKEY& result) {
  result = 0;
  std::u16string name(computerName);
  while (!name.empty() && name.front() == u'\\') name.erase(0, 1);
  if (name.empty() || LocalName(name)) {
    // The local computer gives the root key itself, without a table entry; RegCloseKey accepts it
    // all the same.
    result = root;
    return 0;
  }
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS) return ERROR_INVALID_PARAMETER;
  if (name.find_first_of(u"/\\") != std::u16string::npos) return ERROR_BAD_NETPATH;
  // The folder is searched by SameTextAZ rather than opened by name, so the entry may be spelled
  // differently from the name asked for. The path is then built from the entry's own spelling.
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
  Handle h;
  // The handle's path stays empty, so it stands for the root of that computer's hive.
  h.file = ComputersFolder() + "/" + found + "/" + HiveName(root);
  h.access = KEY_ALL_ACCESS;
  result = NewHandle(std::move(h));
  return 0;
}

uint32_t RegOpenKeyEx(HKEY parent, std::u16string_view subKey, uint32_t access, HKEY& result) {
  result = 0;
  Handle h;
  Key root;
  Key* k = nullptr;
  if (uint32_t err = WithKey(parent, h, root, k)) return err;
  const auto path = SplitPath(subKey);
  if (!Walk(*k, path)) return ERROR_FILE_NOT_FOUND;
  // Tested at opening so that the caller learns early; Modify tests again at each write, as rights
  // can change in between.
  if ((access & kWriteAccess) != 0)
    if (uint32_t err = CheckWritable(h.file)) return err;
  const auto stored = StoredPath(root, [&] {
    auto full = h.path;
    full.insert(full.end(), path.begin(), path.end());
    return full;
  }());
  result = NewHandle(Handle{h.file, stored, access});
  return 0;
}

// First looks for the key without a lock, so that an existing one opens without writing anything.
// Only when it is missing does Modify add it, together with all missing levels above it.
uint32_t RegCreateKeyEx(HKEY parent, std::u16string_view subKey, uint32_t access, HKEY& result, bool* created) {
  result = 0;
  if (created) *created = false;
  Handle h;
  if (!Resolve(parent, h)) return ERROR_INVALID_HANDLE;
  auto full = h.path;
  for (auto& p : SplitPath(subKey)) full.push_back(std::move(p));
  {
    Key root;
    if (uint32_t err = CheckReadable(h.file)) return err;
    if (uint32_t err = Load(h.file, root)) return err;
    if (!Walk(root, h.path)) return kKeyDeleted;
    if (Walk(root, full)) {
      if ((access & kWriteAccess) != 0)
        if (uint32_t err = CheckWritable(h.file)) return err;
      result = NewHandle(Handle{h.file, StoredPath(root, full), access});
      return 0;
    }
  }
  std::vector<std::u16string> stored;
  const uint32_t err = Modify(h.file, [&](Key& root, bool& changed) -> uint32_t {
    // Checked again under the lock: the parent may have been deleted since the first look, and the
    // loop below starts at the root and would bring it back.
    if (!Walk(root, h.path)) return kKeyDeleted;
    Key* k = &root;
    for (const auto& p : full) {
      bool added;
      k = FindOrAddSubKey(*k, p, added);
      if (added) changed = true;
    }
    stored = StoredPath(root, full);
    return 0;
  });
  if (err) return err;
  if (created) *created = true;
  result = NewHandle(Handle{h.file, stored, access});
  return 0;
}

uint32_t RegCloseKey(HKEY key) {
  if (Predefined(key)) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return g_handles.erase(key) ? 0 : ERROR_INVALID_HANDLE;
}

// Every write is already on disk when it returns.
uint32_t RegFlushKey(HKEY key) {
  Handle h;
  return Resolve(key, h) ? 0 : ERROR_INVALID_HANDLE;
}

uint32_t RegQueryValueEx(HKEY key, std::u16string_view name, uint32_t& type, std::vector<uint8_t>& data) {
  Handle h;
  Key root;
  Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  // When the value is missing, type and data stay as the caller passed them.
  Value* v = FindValue(*k, name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  type = v->type;
  data = v->data;
  return 0;
}

uint32_t RegSetValueEx(HKEY key, std::u16string_view name, uint32_t type, const uint8_t* data, size_t size) {
  Handle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  if (!Predefined(key) && (h.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (h.path.empty()) return ERROR_INVALID_PARAMETER;  // values live in keys, not at the root
  return Modify(h.file, [&](Key& root, bool& changed) -> uint32_t {
    Key* k = Walk(root, h.path);
    if (!k) return kKeyDeleted;
    Value* v = FindValue(*k, name);
    if (!v) {
      k->values.push_back(Value{std::u16string(name), type, {}});
      // Taken after the insertion, as push_back may move the values.
      v = &k->values.back();
    }
    // An existing value keeps its place and the spelling of its name; type and data are replaced
    // together.
    v->type = type;
    v->data.assign(data, data + size);
    changed = true;
    return 0;
  });
}

uint32_t RegDeleteValue(HKEY key, std::u16string_view name) {
  Handle h;
  if (!Resolve(key, h)) return ERROR_INVALID_HANDLE;
  if (!Predefined(key) && (h.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return Modify(h.file, [&](Key& root, bool& changed) -> uint32_t {
    Key* k = Walk(root, h.path);
    if (!k) return kKeyDeleted;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (SameTextAZ(it->name, name)) {
        k->values.erase(it);
        changed = true;
        // Returns at once, because erase made the iterator invalid.
        return 0;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

uint32_t RegDeleteKey(HKEY parent, std::u16string_view subKey) {
  Handle h;
  if (!Resolve(parent, h)) return ERROR_INVALID_HANDLE;
  auto path = SplitPath(subKey);
  // An empty path would mean the parent itself, which cannot be deleted through its own handle.
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  return Modify(h.file, [&](Key& root, bool& changed) -> uint32_t {
    Key* base = Walk(root, h.path);
    if (!base) return kKeyDeleted;
    const std::u16string last = path.back();
    // Shortens the captured path to the parent of the key to delete; Modify calls this function at
    // most once.
    path.pop_back();
    Key* owner = Walk(*base, path);
    if (!owner) return ERROR_FILE_NOT_FOUND;
    for (auto it = owner->subKeys.begin(); it != owner->subKeys.end(); ++it) {
      if (SameTextAZ((*it)->name, last)) {
        // Only a key without subkeys can go, so a tree is deleted from the leaves up. Its values
        // go with it, and handles still open on it get kKeyDeleted from then on.
        if (!(*it)->subKeys.empty()) return ERROR_ACCESS_DENIED;
        owner->subKeys.erase(it);
        changed = true;
        return 0;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

uint32_t RegEnumKeyEx(HKEY key, uint32_t index, std::u16string& name) {
  Handle h;
  Key root;
  Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  // The index is a place in the list as loaded by this very call. Deleting a key moves the later
  // ones down, so a caller that deletes while enumerating should stay at index 0 or go from the
  // end.
  if (index >= k->subKeys.size()) return ERROR_NO_MORE_ITEMS;
  name = k->subKeys[index]->name;
  return 0;
}

uint32_t RegEnumValue(HKEY key, uint32_t index, std::u16string& name, uint32_t& type, std::vector<uint8_t>& data) {
  Handle h;
  Key root;
  Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  name = k->values[index].name;
  type = k->values[index].type;
  data = k->values[index].data;
  return 0;
}

uint32_t RegQueryInfoKey(HKEY key, RegKeyInfo& info) {
  Handle h;
  Key root;
  Key* k = nullptr;
  if (uint32_t err = WithKey(key, h, root, k)) return err;
  info = RegKeyInfo{};
  info.subKeys = static_cast<uint32_t>(k->subKeys.size());
  // Name lengths count UTF-16 units without a final zero, data lengths count bytes.
  for (const auto& s : k->subKeys)
    info.maxSubKeyLength = std::max(info.maxSubKeyLength, static_cast<uint32_t>(s->name.size()));
  info.values = static_cast<uint32_t>(k->values.size());
  for (const auto& v : k->values) {
    info.maxValueNameLength = std::max(info.maxValueNameLength, static_cast<uint32_t>(v.name.size()));
    info.maxValueLength = std::max(info.maxValueLength, static_cast<uint32_t>(v.data.size()));
  }
  struct stat st {};
  // Keys carry no time of their own, so this is the time of the whole hive file: a change to any
  // key in it shows here. Without a file the field keeps its initial value.
  if (::stat(h.file.c_str(), &st) == 0) info.lastWriteTime = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return 0;
}

}  // namespace kw::plat
