/*
 * Reads and writes registry keys and values with 8-bit strings on top of the wide plat functions.
 * Query turns stored UTF-16 strings into the system code page and Put turns them back; the typed
 * readers and writers are built on these two. Key names go through BaseFor, which picks the root
 * key or Target() as the starting handle. OpenKey and OpenKeyReadOnly replace the current key and
 * its path on success. Results that pass through Check stay in FLastError until the next one,
 * while Put and the typed readers also raise ERegistryException.
 */
#include "foundation/AnsiRegistry.h"

#include <cstdio>
#include <cstring>

#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// KEY_READ without the notify right: enough to query values and list subkeys where full read
// access is refused.
constexpr uint32_t kReadNoNotify = 0x20009;

std::u16string Wide(std::string_view s) { return plat::AnsiToWide(s); }

bool IsStringType(uint32_t type) {
  return type == plat::REG_SZ || type == plat::REG_EXPAND_SZ || type == plat::REG_MULTI_SZ;
}

// What the 8-bit registry functions turn string data into: every UTF-16 unit in the system
// code page, terminators included.
std::string AnsiData(uint32_t type, const std::vector<uint8_t>& data) {
  // Other types pass through byte for byte; only string types change their length here.
  if (!IsStringType(type)) return std::string(data.begin(), data.end());
  std::u16string units;
  // Units are stored low byte first, so 0x41 0x00 gives U+0041. An odd last byte is dropped, as it
  // makes no whole unit.
  for (size_t i = 0; i + 1 < data.size(); i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  return plat::WideToAnsi(units);
}

// The reverse of AnsiData. No terminator is added, so the caller must include it in the data: "ab"
// with its zero is 3 bytes here and 6 bytes as stored.
std::vector<uint8_t> StoredData(uint32_t type, std::string_view data) {
  if (!IsStringType(type)) return std::vector<uint8_t>(data.begin(), data.end());
  const std::u16string units = plat::AnsiToWide(data);
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t c : units) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

TRegDataType DataTypeOf(uint32_t type) {
  switch (type) {
    case plat::REG_SZ: return rdString;
    case plat::REG_EXPAND_SZ: return rdExpandString;
    case plat::REG_DWORD: return rdInteger;
    case plat::REG_BINARY: return rdBinary;
    default: return rdUnknown;
  }
}

// The format must contain "%s", since the replacement has no other place to go. The name is
// spliced in rather than printed because a string_view need not end in a zero.
[[noreturn]] void Raise(const char* format, std::string_view name) {
  std::string text = format;
  const size_t at = text.find("%s");
  text.replace(at, 2, std::string(name));
  throw ERegistryException(plat::AnsiToWide(text));
}

// Without a zero, find gives npos and substr returns the whole string, so unterminated data is
// read in full.
std::string UpToZero(const std::string& s) { return s.substr(0, s.find('\0')); }

// An empty part adds no backslash, so a path never starts or ends with one because of a missing
// half.
std::string JoinKey(std::string_view base, std::string_view sub) {
  if (base.empty()) return std::string(sub);
  if (sub.empty()) return std::string(base);
  return std::string(base) + "\\" + std::string(sub);
}

}  // namespace

TAnsiRegistry::TAnsiRegistry(uint32_t access) : FAccess(access) {}

TAnsiRegistry::~TAnsiRegistry() { CloseKey(); }

std::string TAnsiRegistry::LastErrorMsg() const {
  if (FLastError == 0) return {};
  return plat::WinErrorText(static_cast<uint32_t>(FLastError));
}

void TAnsiRegistry::SetRootKey(plat::HKEY value) {
  if (value == FRootKey) return;
  // Only a root obtained by RegistryConnect is closed here; predefined roots and handles passed in
  // by a caller stay open and remain theirs.
  if (FCloseRootKey) {
    plat::RegCloseKey(FRootKey);
    FCloseRootKey = false;
  }
  FRootKey = value;
  // The current key was opened under the old root, so it does not outlive the change.
  CloseKey();
}

std::string TAnsiRegistry::RootKeyName() const {
  static const char* const names[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                      "HKEY_USERS",        "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG",
                                      "HKEY_DYN_DATA"};
  // Predefined roots are numbered in the order of the table: 0x80000002 picks index 2,
  // HKEY_LOCAL_MACHINE. Another handle, such as a remote root, has no name and gives an empty
  // string.
  if (FRootKey >= 0x80000000u && FRootKey <= 0x80000006u) return names[FRootKey - 0x80000000u];
  return {};
}

bool TAnsiRegistry::Check(uint32_t result) {
  FLastError = static_cast<int32_t>(result);
  return result == 0;
}

void TAnsiRegistry::CloseKey() {
  // Zero means that no key is open, which makes a repeated call harmless.
  if (FCurrentKey == 0) return;
  // Unless lazy writing is on, the changes are forced to disk before the handle is given up. The
  // result skips Check, so closing leaves FLastError as it was.
  if (!FLazyWrite) plat::RegFlushKey(FCurrentKey);
  plat::RegCloseKey(FCurrentKey);
  FCurrentKey = 0;
  FCurrentPath.clear();
}

// Takes over the opened handle, which CloseKey later closes. The path comes by value because
// CloseKey clears FCurrentPath, from which the caller may have built it.
void TAnsiRegistry::ChangeKey(plat::HKEY value, std::string path) {
  CloseKey();
  FCurrentKey = value;
  FCurrentPath = std::move(path);
}

// A leading backslash makes the name absolute: "\A\B" gives the root key and "A\B", while "A\B"
// alone is looked up from Target(). Just one backslash is removed.
plat::HKEY TAnsiRegistry::BaseFor(std::string_view key, std::string& relative) const {
  if (!key.empty() && key.front() == '\\') {
    relative = std::string(key.substr(1));
    return FRootKey;
  }
  relative = std::string(key);
  return Target();
}

bool TAnsiRegistry::OpenKey(std::string_view key, bool canCreate) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);
  // Decides whether the new path extends the current one: with "Software" open, "A" gives
  // "Software\A", but "\A" gives "A".
  const bool underCurrent = base == FCurrentKey && FCurrentKey != 0;
  plat::HKEY opened = 0;
  // An empty name is opened even with canCreate, as there is nothing to create. On failure the
  // current key and its path stay as they were.
  const bool ok = Check(canCreate && !relative.empty()
                            ? plat::RegCreateKeyEx(base, Wide(relative), FAccess, opened)
                            : plat::RegOpenKeyEx(base, Wide(relative), FAccess, opened));
  if (!ok) return false;
  ChangeKey(opened, underCurrent ? JoinKey(FCurrentPath, relative) : relative);
  return true;
}

bool TAnsiRegistry::OpenKeyReadOnly(std::string_view key) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);
  const bool underCurrent = base == FCurrentKey && FCurrentKey != 0;
  const uint32_t wow = FAccess & plat::KEY_WOW64_BITS;
  // Tries ever smaller rights until one is granted. The 32/64-bit view bits are kept in each try,
  // so all of them look at the same view.
  for (uint32_t mask : {plat::KEY_READ, kReadNoNotify, plat::KEY_QUERY_VALUE}) {
    plat::HKEY opened = 0;
    if (Check(plat::RegOpenKeyEx(base, Wide(relative), mask | wow, opened))) {
      // The granted mask replaces FAccess, so later OpenKey calls on this object ask for these
      // rights too.
      FAccess = mask | wow;
      ChangeKey(opened, underCurrent ? JoinKey(FCurrentPath, relative) : relative);
      return true;
    }
  }
  return false;
}

// Creates the key without making it current. Failure raises, so a returned value is true; an
// existing key counts as success.
bool TAnsiRegistry::CreateKey(std::string_view key) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);
  plat::HKEY opened = 0;
  if (!Check(plat::RegCreateKeyEx(base, Wide(relative), plat::KEY_ALL_ACCESS, opened)))
    Raise("Failed to create key %s", key);
  plat::RegCloseKey(opened);
  return true;
}

bool TAnsiRegistry::KeyExists(std::string_view key) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);
  plat::HKEY opened = 0;
  // Bypasses Check, so a mere test for existence leaves FLastError alone.
  if (plat::RegOpenKeyEx(base, Wide(relative), kReadNoNotify | (FAccess & plat::KEY_WOW64_BITS), opened) != 0)
    return false;
  plat::RegCloseKey(opened);
  return true;
}

bool TAnsiRegistry::DeleteKey(std::string_view key) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);
  plat::HKEY opened = 0;
  // Subkeys must go first, because the registry refuses to delete a key that still has some. If
  // this open fails, the deletion below is still tried and its result reported.
  if (plat::RegOpenKeyEx(base, Wide(relative), plat::KEY_ALL_ACCESS, opened) == 0) {
    plat::RegKeyInfo info;
    if (plat::RegQueryInfoKey(opened, info) == 0) {
      // From the last subkey down, so the indexes of those still to come stay put.
      for (int64_t i = static_cast<int64_t>(info.subKeys) - 1; i >= 0; --i) {
        std::u16string name;
        if (plat::RegEnumKeyEx(opened, static_cast<uint32_t>(i), name) != 0) continue;
        TAnsiRegistry sub(FAccess);
        // The helper works directly under the opened key and does not own it; the handle is closed
        // here after the loop. Errors met by the helper stay in the helper.
        sub.SetRootKey(opened);
        sub.DeleteKey(plat::WideToAnsi(name));
      }
    }
    plat::RegCloseKey(opened);
  }
  return Check(plat::RegDeleteKey(base, Wide(relative)));
}

bool TAnsiRegistry::DeleteValue(std::string_view name) { return Check(plat::RegDeleteValue(Target(), Wide(name))); }

bool TAnsiRegistry::Query(std::string_view name, uint32_t& type, std::string& data) {
  std::vector<uint8_t> raw;
  // On failure the caller's data is left untouched.
  if (!Check(plat::RegQueryValueEx(Target(), Wide(name), type, raw))) return false;
  data = AnsiData(type, raw);
  return true;
}

bool TAnsiRegistry::GetDataInfo(std::string_view name, TRegDataInfo& info) {
  uint32_t type = 0;
  std::string data;
  // Reset first, so a missing value leaves no details of an earlier one.
  info = TRegDataInfo{};
  if (!Query(name, type, data)) return false;
  info.RegData = DataTypeOf(type);
  // Counts bytes after conversion: in a single-byte code page "abc" with its terminator is 8 bytes
  // in the registry and 4 here.
  info.DataSize = static_cast<int32_t>(data.size());
  return true;
}

bool TAnsiRegistry::ValueExists(std::string_view name) {
  TRegDataInfo info;
  return GetDataInfo(name, info);
}

int32_t TAnsiRegistry::GetDataSize(std::string_view name) {
  TRegDataInfo info;
  // -1 means the value could not be read; a value without data gives 0.
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

TRegDataType TAnsiRegistry::GetDataType(std::string_view name) {
  TRegDataInfo info;
  // rdUnknown stands both for a missing value and for a type outside the table, such as
  // REG_MULTI_SZ; ValueExists tells them apart.
  return GetDataInfo(name, info) ? info.RegData : rdUnknown;
}

bool TAnsiRegistry::GetKeyInfo(TRegKeyInfo& info) {
  info = TRegKeyInfo{};
  plat::RegKeyInfo raw;
  // The code pages of this system are never double-byte ones, so name lengths stay as counted.
  if (!Check(plat::RegQueryInfoKey(Target(), raw))) return false;
  info.NumSubKeys = static_cast<int32_t>(raw.subKeys);
  info.MaxSubKeyLen = static_cast<int32_t>(raw.maxSubKeyLength);
  info.NumValues = static_cast<int32_t>(raw.values);
  info.MaxValueLen = static_cast<int32_t>(raw.maxValueNameLength);
  info.MaxDataLen = static_cast<int32_t>(raw.maxValueLength);
  info.FileTime = raw.lastWriteTime;
  return true;
}

bool TAnsiRegistry::HasSubKeys() {
  TRegKeyInfo info;
  // A failed query also answers false.
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

void TAnsiRegistry::GetKeyNames(TAnsiStrings& strings) {
  strings.Clear();
  TRegKeyInfo info;
  if (!GetKeyInfo(info)) return;
  for (int32_t i = 0; i < info.NumSubKeys; ++i) {
    std::u16string name;
    // A failed step adds nothing: no stale buffer and no duplicate name.
    if (plat::RegEnumKeyEx(Target(), static_cast<uint32_t>(i), name) == 0) strings.Add(plat::WideToAnsi(name));
  }
}

void TAnsiRegistry::GetValueNames(TAnsiStrings& strings) {
  strings.Clear();
  TRegKeyInfo info;
  if (!GetKeyInfo(info)) return;
  for (int32_t i = 0; i < info.NumValues; ++i) {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (plat::RegEnumValue(Target(), static_cast<uint32_t>(i), name, type, data) == 0)
      strings.Add(plat::WideToAnsi(name));
  }
}

void TAnsiRegistry::Put(std::string_view name, uint32_t type, std::string_view data) {
  const std::vector<uint8_t> stored = StoredData(type, data);
  if (!Check(plat::RegSetValueEx(Target(), Wide(name), type, stored.data(), stored.size())))
    Raise("Failed to set data for '%s'", name);
}

void TAnsiRegistry::WriteString(std::string_view name, std::string_view value) {
  // The terminator is part of the stored data; the std::string carries its length, so the zero is
  // not lost on the way to Put.
  Put(name, plat::REG_SZ, std::string(value) + '\0');
}

void TAnsiRegistry::WriteExpandString(std::string_view name, std::string_view value) {
  Put(name, plat::REG_EXPAND_SZ, std::string(value) + '\0');
}

std::string TAnsiRegistry::ReadString(std::string_view name) {
  uint32_t type = 0;
  std::string data;
  // A missing value reads as empty, whereas ReadInteger and ReadEight raise for it.
  if (!Query(name, type, data)) return {};
  if (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) Raise("Invalid data type for '%s'", name);
  return UpToZero(data);
}

void TAnsiRegistry::WriteInteger(std::string_view name, int32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  Put(name, plat::REG_DWORD, std::string_view(bytes, 4));
}

int32_t TAnsiRegistry::ReadInteger(std::string_view name) {
  uint32_t type = 0;
  std::string data;
  if (!Query(name, type, data)) Raise("Failed to get data for '%s'", name);
  // The size is checked as well, since a value can carry the REG_DWORD type with data of another
  // length.
  if (type != plat::REG_DWORD || data.size() != 4) Raise("Invalid data type for '%s'", name);
  int32_t value;
  std::memcpy(&value, data.data(), 4);
  return value;
}

// Fills exactly 8 bytes or raises, so ReadDouble and ReadCurrency never return their uninitialised
// local.
void TAnsiRegistry::ReadEight(std::string_view name, void* out) {
  uint32_t type = 0;
  std::string data;
  if (!Query(name, type, data)) Raise("Failed to get data for '%s'", name);
  if (type != plat::REG_BINARY || data.size() != 8) Raise("Invalid data type for '%s'", name);
  std::memcpy(out, data.data(), 8);
}

void TAnsiRegistry::WriteEight(std::string_view name, const void* in) {
  Put(name, plat::REG_BINARY, std::string_view(static_cast<const char*>(in), 8));
}

void TAnsiRegistry::WriteDouble(std::string_view name, double value) { WriteEight(name, &value); }

double TAnsiRegistry::ReadDouble(std::string_view name) {
  double value;
  ReadEight(name, &value);
  return value;
}

// The 64-bit integer is stored as it stands; no scaling happens here.
void TAnsiRegistry::WriteCurrency(std::string_view name, int64_t value) { WriteEight(name, &value); }

int64_t TAnsiRegistry::ReadCurrency(std::string_view name) {
  int64_t value;
  ReadEight(name, &value);
  return value;
}

void TAnsiRegistry::WriteBinaryData(std::string_view name, const void* buffer, int32_t size) {
  // A negative size is treated as 0 instead of turning into a huge unsigned length.
  Put(name, plat::REG_BINARY, std::string_view(static_cast<const char*>(buffer), size > 0 ? size_t(size) : 0));
}

int32_t TAnsiRegistry::ReadBinaryData(std::string_view name, void* buffer, int32_t bufSize) {
  uint32_t type = 0;
  std::string data;
  if (!Query(name, type, data)) return 0;
  const TRegDataType kind = DataTypeOf(type);
  // Strings and integers are refused; types outside the table are let through as raw data. Data
  // that does not fit raises rather than being cut: 8 bytes into a buffer of 10 return 8, into one
  // of 4 they raise.
  if ((kind != rdBinary && kind != rdUnknown) || static_cast<int64_t>(data.size()) > bufSize)
    Raise("Invalid data type for '%s'", name);
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return static_cast<int32_t>(data.size());
}

std::string TAnsiRegistry::GetDataAsString(std::string_view name, bool prefixType) {
  uint32_t type = 0;
  std::string data;
  if (!Query(name, type, data) || data.empty()) return {};
  char buf[16];
  switch (DataTypeOf(type)) {
    case rdString:
    case rdExpandString:
      return UpToZero(data);
    case rdInteger: {
      uint32_t v = 0;
      // Data shorter than 4 bytes fills the low bytes and leaves the rest zero; longer data is cut
      // to 4.
      std::memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
      if (prefixType) {
        // 255 becomes "dword:000000FF", 15 characters with the terminator, which fits the buffer.
        // Without the prefix it is "255", and 0xFFFFFFFF is "-1".
        std::snprintf(buf, sizeof buf, "dword:%08X", v);
      } else {
        std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(v));
      }
      return buf;
    }
    default: {
      std::string out = prefixType ? "hex:" : "";
      for (size_t i = 0; i < data.size(); ++i) {
        // The comma comes before every byte but the first: 01 AB gives "01,AB".
        std::snprintf(buf, sizeof buf, i ? ",%02X" : "%02X", static_cast<uint8_t>(data[i]));
        out += buf;
      }
      return out;
    }
  }
}

void TAnsiRegistry::RenameValue(std::string_view oldName, std::string_view newName) {
  // An existing target is never overwritten, which also covers renaming a value to itself.
  if (ValueExists(newName)) return;
  uint32_t type = 0;
  std::string data;
  if (!Query(oldName, type, data) || data.empty()) return;
  if (DeleteValue(oldName)) Put(newName, type, data);
}

void TAnsiRegistry::CopyValues(plat::HKEY from, plat::HKEY to) {
  // The unnamed value first, then the named ones in enumeration order.
  std::vector<std::pair<std::u16string, std::pair<uint32_t, std::vector<uint8_t>>>> values;
  {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Asked for by its empty name, and skipped by the enumeration below so that it is not
    // collected twice.
    if (plat::RegQueryValueEx(from, u"", type, data) == 0) values.push_back({u"", {type, data}});
  }
  for (uint32_t i = 0;; ++i) {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const uint32_t err = plat::RegEnumValue(from, i, name, type, data);
    if (err == plat::ERROR_NO_MORE_ITEMS) break;
    if (err != 0 || name.empty()) continue;
    values.push_back({name, {type, data}});
  }
  // Writing starts only after the enumeration has ended, so new values cannot shift its indexes.
  // The data is copied as raw UTF-16 bytes, without a detour through the code page.
  for (const auto& [name, value] : values) {
    if (value.second.empty()) continue;  // a value without data is not copied
    if (!Check(plat::RegSetValueEx(to, name, value.first, value.second.data(), value.second.size())))
      Raise("Failed to set data for '%s'", plat::WideToAnsi(name));
  }
}

void TAnsiRegistry::CopyKey(plat::HKEY from, plat::HKEY to) {
  CopyValues(from, to);
  for (uint32_t i = 0;; ++i) {
    std::u16string name;
    const uint32_t err = plat::RegEnumKeyEx(from, i, name);
    if (err == plat::ERROR_NO_MORE_ITEMS) break;
    if (err != 0) continue;
    plat::HKEY src = 0, dst = 0;
    if (plat::RegOpenKeyEx(from, name, plat::KEY_READ, src) != 0) continue;
    if (Check(plat::RegCreateKeyEx(to, name, plat::KEY_ALL_ACCESS, dst))) {
      CopyKey(src, dst);
      plat::RegCloseKey(dst);
    }
    plat::RegCloseKey(src);
  }
}

void TAnsiRegistry::MoveKey(std::string_view oldName, std::string_view newName, bool deleteOld) {
  // Nothing happens, and nothing is raised, when the source is missing or the target already
  // exists.
  if (!KeyExists(oldName) || KeyExists(newName)) return;
  std::string oldRelative, newRelative;
  const plat::HKEY oldBase = BaseFor(oldName, oldRelative);
  const plat::HKEY newBase = BaseFor(newName, newRelative);
  plat::HKEY src = 0, dst = 0;
  if (!Check(plat::RegOpenKeyEx(oldBase, Wide(oldRelative), plat::KEY_READ, src))) return;
  if (Check(plat::RegCreateKeyEx(newBase, Wide(newRelative), plat::KEY_ALL_ACCESS, dst))) {
    // CopyValues raises on a failed write, so both handles are closed before the exception goes
    // on.
    try {
      CopyKey(src, dst);
    } catch (...) {
      plat::RegCloseKey(dst);
      plat::RegCloseKey(src);
      throw;
    }
    plat::RegCloseKey(dst);
  }
  plat::RegCloseKey(src);
  if (deleteOld && FLastError == 0) DeleteKey(oldName);
}

bool TAnsiRegistry::RegistryConnect(std::string_view uncName) {
  plat::HKEY remote = 0;
  if (!Check(plat::RegConnectRegistry(Wide(uncName), FRootKey, remote))) return false;
  if (remote != FRootKey) {
    // The current key belongs to the old root and is closed before that root is.
    CloseKey();
    if (FCloseRootKey) plat::RegCloseKey(FRootKey);
    FRootKey = remote;
    // A connection may hand back a predefined root, which must not be closed; another handle is
    // owned and closed when the root is next replaced.
    FCloseRootKey = !(remote >= 0x80000000u && remote <= 0x80000006u);
  }
  return true;
}

namespace {
std::string WithoutLeadingBackslash(std::string_view key) {
  return std::string(!key.empty() && key.front() == '\\' ? key.substr(1) : key);
}
}  // namespace

bool TAnsiRegistry::LoadKey(std::string_view key, std::string_view fileName) {
  // Hives are loaded directly under the root key, whatever key is current, so a leading backslash
  // is merely dropped.
  return Check(plat::RegLoadKey(FRootKey, Wide(WithoutLeadingBackslash(key)), Wide(fileName)));
}

bool TAnsiRegistry::UnLoadKey(std::string_view key) {
  return Check(plat::RegUnLoadKey(FRootKey, Wide(WithoutLeadingBackslash(key))));
}

bool TAnsiRegistry::SaveKey(std::string_view key, std::string_view fileName) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);  // before relative is read
  plat::HKEY opened = 0;
  if (!Check(plat::RegOpenKeyEx(base, Wide(relative), FAccess, opened))) return false;
  const bool ok = Check(plat::RegSaveKey(opened, Wide(fileName)));
  // Closed without Check, so FLastError keeps the result of the save.
  plat::RegCloseKey(opened);
  return ok;
}

bool TAnsiRegistry::RestoreKey(std::string_view key, std::string_view fileName) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);  // before relative is read
  plat::HKEY opened = 0;
  if (!Check(plat::RegOpenKeyEx(base, Wide(relative), FAccess, opened))) return false;
  const bool ok = Check(plat::RegRestoreKey(opened, Wide(fileName), 0));
  plat::RegCloseKey(opened);
  return ok;
}

bool TAnsiRegistry::ReplaceKey(std::string_view key, std::string_view fileName, std::string_view backUpFileName) {
  std::string relative;
  const plat::HKEY base = BaseFor(key, relative);
  // Passes the base and the name on directly, without opening the key first as SaveKey and
  // RestoreKey do.
  return Check(plat::RegReplaceKey(base, Wide(relative), Wide(fileName), Wide(backUpFileName)));
}

}  // namespace kw
