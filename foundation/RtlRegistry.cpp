/*
 * Implements a cursor over the registry: a root, at most one open key below it, and that key's
 * path as text. Relative names are resolved by BaseFor against the open key, or against the root
 * when none is open, and the value calls fall back to the root in the same way. OpenKey replaces
 * the current key after the new one has opened, so a failed call leaves the cursor where it was.
 * Platform results are kept in FLastError, and the typed reads and writes can raise on top of
 * that.
 */
#include "foundation/RtlRegistry.h"

#include <cstring>

#include "platform/text/Strings.h"

namespace kw {

namespace {

std::u16string Quoted(std::u16string_view name) { return u"'" + std::u16string(name) + u"'"; }

// Predefined roots are constants rather than opened handles, so RegistryConnect uses this test to
// decide whether the object has to close the root.
bool IsKeyPredefined(plat::HKEY key) { return key >= 0x80000000u && key <= 0x80000006u; }

std::u16string JoinKey(std::u16string_view base, std::u16string_view sub) {
  if (base.empty()) return std::u16string(sub);
  if (sub.empty()) return std::u16string(base);
  return std::u16string(base) + u"\\" + std::u16string(sub);
}

}  // namespace

TRegistry::TRegistry(uint32_t access) : FAccess(access) {}

TRegistry::~TRegistry() {
  CloseKey();
  // The current key goes first because it was opened below this root.
  if (FCloseRootKey) plat::RegCloseKey(FRootKey);
}

void TRegistry::SetRootKey(plat::HKEY value) {
  // Setting the root that is already in use leaves the current key open.
  if (value == FRootKey) return;
  CloseKey();
  if (FCloseRootKey) {
    plat::RegCloseKey(FRootKey);
    FCloseRootKey = false;
  }
  FRootKey = value;
}

bool TRegistry::RegistryConnect(std::u16string_view computerName) {
  plat::HKEY remote = 0;
  FLastError = plat::RegConnectRegistry(computerName, FRootKey, remote);
  // On failure the old root and the open key stay usable.
  if (FLastError != 0) return false;
  if (remote != FRootKey) {
    CloseKey();
    if (FCloseRootKey) plat::RegCloseKey(FRootKey);
    FRootKey = remote;
    // Ownership follows the new handle: a root that came back as a predefined one must not be
    // closed later.
    FCloseRootKey = !IsKeyPredefined(remote);
  }
  return true;
}

// The leading backslash is removed from the name handed to the platform: with "Software" open,
// "\Control" gives the root and "Control", while "Control" gives the open key and "Control".
plat::HKEY TRegistry::BaseFor(std::u16string_view key, std::u16string& relative) const {
  if (!key.empty() && key.front() == u'\\') {
    relative = std::u16string(key.substr(1));
    return FRootKey;
  }
  relative = std::u16string(key);
  return FCurrentKey != 0 ? FCurrentKey : FRootKey;
}

bool TRegistry::OpenKey(std::u16string_view key, bool canCreate) {
  std::u16string relative;
  const plat::HKEY base = BaseFor(key, relative);
  const bool fromRoot = base == FRootKey;
  plat::HKEY opened = 0;
  // An empty name has nothing to create, so it opens the base key again, even with canCreate.
  FLastError = canCreate && !relative.empty() ? plat::RegCreateKeyEx(base, relative, FAccess, opened)
                                              : plat::RegOpenKeyEx(base, relative, FAccess, opened);
  if (FLastError != 0) return false;
  // Must be worked out before CloseKey, which clears FCurrentPath; the old key also has to stay
  // open until here because it may have been the base of the new one.
  const std::u16string path = fromRoot ? relative : JoinKey(FCurrentPath, relative);
  CloseKey();
  FCurrentKey = opened;
  FCurrentPath = path;
  return true;
}

bool TRegistry::OpenKeyReadOnly(std::u16string_view key) {
  const uint32_t saved = FAccess;
  // OpenKey takes its rights from FAccess, so the field is swapped for this one call. The key
  // keeps being the read-only one after the field is restored.
  FAccess = plat::KEY_READ;
  const bool ok = OpenKey(key, false);
  FAccess = saved;
  return ok;
}

void TRegistry::CloseKey() {
  if (FCurrentKey != 0) plat::RegCloseKey(FCurrentKey);
  FCurrentKey = 0;
  FCurrentPath.clear();
}

// Works with a local error code, so LastError() still tells about the call before. A key that
// exists but may not be read counts as missing.
bool TRegistry::KeyExists(std::u16string_view key) {
  std::u16string relative;
  const plat::HKEY base = BaseFor(key, relative);
  plat::HKEY opened = 0;
  const uint32_t err = plat::RegOpenKeyEx(base, relative, plat::KEY_READ, opened);
  if (err == 0) plat::RegCloseKey(opened);
  return err == 0;
}

bool TRegistry::CreateKey(std::u16string_view key) {
  std::u16string relative;
  const plat::HKEY base = BaseFor(key, relative);
  plat::HKEY opened = 0;
  FLastError = plat::RegCreateKeyEx(base, relative, FAccess, opened);
  if (FLastError != 0) return false;
  // The new key does not become the current one; OpenKey is needed for that.
  plat::RegCloseKey(opened);
  return true;
}

bool TRegistry::DeleteKey(std::u16string_view key) {
  std::u16string relative;
  const plat::HKEY base = BaseFor(key, relative);
  FLastError = plat::RegDeleteKey(base, relative);
  return FLastError == 0;
}

bool TRegistry::Query(std::u16string_view name, uint32_t& type, std::vector<uint8_t>& data) {
  FLastError = plat::RegQueryValueEx(FCurrentKey != 0 ? FCurrentKey : FRootKey, name, type, data);
  return FLastError == 0;
}

bool TRegistry::ValueExists(std::u16string_view name) {
  // The value's data is fetched and thrown away, so a failure of any kind gives false, with the
  // reason in LastError().
  uint32_t type = 0;
  std::vector<uint8_t> data;
  return Query(name, type, data);
}

bool TRegistry::DeleteValue(std::u16string_view name) {
  FLastError = plat::RegDeleteValue(FCurrentKey != 0 ? FCurrentKey : FRootKey, name);
  return FLastError == 0;
}

TRegDataType TRegistry::GetDataType(std::u16string_view name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!Query(name, type, data)) return rdUnknown;
  switch (type) {
    case plat::REG_SZ: return rdString;
    case plat::REG_EXPAND_SZ: return rdExpandString;
    case plat::REG_DWORD: return rdInteger;
    case plat::REG_BINARY: return rdBinary;
    // Other types look the same as a failed query here; LastError() is 0 when the value was read.
    default: return rdUnknown;
  }
}

int32_t TRegistry::GetDataSize(std::u16string_view name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!Query(name, type, data)) return -1;
  return static_cast<int32_t>(data.size());
}

std::u16string TRegistry::ReadString(std::u16string_view name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Every failed query gives an empty text, not just a missing value; LastError() tells it from a
  // value that is stored empty.
  if (!Query(name, type, data)) return u"";
  if (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ)
    throw ERegistryException(u"Invalid data type for " + Quoted(name));
  return plat::RegDataToString(data);
}

int32_t TRegistry::ReadInteger(std::u16string_view name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!Query(name, type, data)) throw ERegistryException(u"Failed to get data for " + Quoted(name));
  if (type != plat::REG_DWORD || data.size() < 4)
    throw ERegistryException(u"Invalid data type for " + Quoted(name));
  uint32_t v = 0;
  // The bytes are stored lowest first and are put together from the top down: 01 02 00 00 gives
  // 0x0201, that is 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
  int32_t result;
  // Copies the bit pattern, so 0xFFFFFFFF comes back as the -1 that WriteInteger stored.
  std::memcpy(&result, &v, sizeof result);
  return result;
}

// With no key open the value is written directly into the root key.
void TRegistry::Put(std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data) {
  FLastError = plat::RegSetValueEx(FCurrentKey != 0 ? FCurrentKey : FRootKey, name, type, data.data(), data.size());
  if (FLastError != 0) throw ERegistryException(u"Failed to set data for " + Quoted(name));
}

void TRegistry::WriteString(std::u16string_view name, std::u16string_view value) {
  Put(name, plat::REG_SZ, plat::RegStringData(value));
}

void TRegistry::WriteExpandString(std::u16string_view name, std::u16string_view value) {
  Put(name, plat::REG_EXPAND_SZ, plat::RegStringData(value));
}

void TRegistry::WriteInteger(std::u16string_view name, int32_t value) {
  uint32_t v;
  std::memcpy(&v, &value, sizeof v);
  Put(name, plat::REG_DWORD, plat::RegDwordData(v));
}

}  // namespace kw
