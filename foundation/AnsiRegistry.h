// The registry with 8-bit names and values. Key paths, value names and string data are bytes
// in the system 8-bit code page; string data is converted to and from UTF-16 on the way to
// the one registry store, so the wide registry class and this one see the same typed values
// under the same hive lock. Another computer's registry comes from its per-computer store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QvAnsiStrings.h"
#include "foundation/RtlRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/system/Time.h"

namespace kw {

struct TRegKeyInfo {
  int32_t NumSubKeys = 0;
  int32_t MaxSubKeyLen = 0;
  int32_t NumValues = 0;
  int32_t MaxValueLen = 0;
  int32_t MaxDataLen = 0;
  plat::FileTime FileTime = 0;
};

struct TRegDataInfo {
  TRegDataType RegData = rdUnknown;
  int32_t DataSize = 0;
};

class TAnsiRegistry {
 public:
  explicit TAnsiRegistry(uint32_t access = plat::KEY_ALL_ACCESS);
  ~TAnsiRegistry();
  TAnsiRegistry(const TAnsiRegistry&) = delete;
  TAnsiRegistry& operator=(const TAnsiRegistry&) = delete;

  plat::HKEY CurrentKey() const { return FCurrentKey; }
  const std::string& CurrentPath() const { return FCurrentPath; }
  bool LazyWrite() const { return FLazyWrite; }
  void SetLazyWrite(bool value) { FLazyWrite = value; }
  int32_t LastError() const { return FLastError; }
  // The error's text; "" when LastError is 0.
  std::string LastErrorMsg() const;
  plat::HKEY RootKey() const { return FRootKey; }
  // A different root closes a connected root key and the current key.
  void SetRootKey(plat::HKEY value);
  // "HKEY_CLASSES_ROOT" ... "HKEY_DYN_DATA" for the predefined keys, "" for any other.
  std::string RootKeyName() const;
  uint32_t Access() const { return FAccess; }
  void SetAccess(uint32_t value) { FAccess = value; }

  void CloseKey();
  // A key that begins with "\" is taken from the root, any other from the open key (else the
  // root). The previous key is closed only when the new one opened.
  bool OpenKey(std::string_view key, bool canCreate);
  // Tries KEY_READ, then KEY_READ without notification, then KEY_QUERY_VALUE; the mask that
  // worked stays in Access.
  bool OpenKeyReadOnly(std::string_view key);
  // Raises "Failed to create key NAME" when the key cannot be made.
  bool CreateKey(std::string_view key);
  // Deletes the key with all its subkeys.
  bool DeleteKey(std::string_view key);
  bool KeyExists(std::string_view key);
  bool DeleteValue(std::string_view name);
  bool ValueExists(std::string_view name);
  bool HasSubKeys();
  bool GetKeyInfo(TRegKeyInfo& info);
  // Names in enumeration order; a step that fails adds nothing.
  void GetKeyNames(TAnsiStrings& strings);
  void GetValueNames(TAnsiStrings& strings);
  bool GetDataInfo(std::string_view name, TRegDataInfo& info);
  int32_t GetDataSize(std::string_view name);  // -1 when missing
  TRegDataType GetDataType(std::string_view name);  // rdUnknown when missing

  void WriteString(std::string_view name, std::string_view value);
  void WriteExpandString(std::string_view name, std::string_view value);
  // "" when missing; cut at the first zero byte; other types raise "Invalid data type".
  std::string ReadString(std::string_view name);
  void WriteInteger(std::string_view name, int32_t value);
  int32_t ReadInteger(std::string_view name);
  void WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }
  bool ReadBool(std::string_view name) { return ReadInteger(name) != 0; }
  // The eight bytes of the value as REG_BINARY; reading needs exactly that.
  void WriteFloat(std::string_view name, double value) { WriteDouble(name, value); }
  double ReadFloat(std::string_view name) { return ReadDouble(name); }
  void WriteCurrency(std::string_view name, int64_t value);  // the currency's scaled integer
  int64_t ReadCurrency(std::string_view name);
  void WriteDateTime(std::string_view name, double value) { WriteDouble(name, value); }
  double ReadDateTime(std::string_view name) { return ReadDouble(name); }
  void WriteDate(std::string_view name, double value) { WriteDouble(name, value); }
  double ReadDate(std::string_view name) { return ReadDouble(name); }
  void WriteTime(std::string_view name, double value) { WriteDouble(name, value); }
  double ReadTime(std::string_view name) { return ReadDouble(name); }
  void WriteBinaryData(std::string_view name, const void* buffer, int32_t size);
  // The data of a binary or unknown-type value that fits; 0 for a missing value.
  int32_t ReadBinaryData(std::string_view name, void* buffer, int32_t bufSize);
  // Any value as text: "dword:000000FF" / "255", "hex:01,0A" / "01,0A", strings as they are.
  std::string GetDataAsString(std::string_view name, bool prefixType);
  // Only when the new name is free and the old value holds data; the type is kept.
  void RenameValue(std::string_view oldName, std::string_view newName);
  // Only when the old key exists and the new one does not.
  void MoveKey(std::string_view oldName, std::string_view newName, bool deleteOld);

  // The current root of another computer ("\\NAME"); closed again when the root changes.
  bool RegistryConnect(std::string_view uncName);
  // Hive files in the store's own text form (plat::RegSaveKey ...). LoadKey and UnLoadKey
  // act on a subkey of the root key (a leading "\" is dropped); SaveKey and RestoreKey open
  // the key with Access first (false when it cannot be opened); ReplaceKey takes the key
  // from the open key or the root, as OpenKey does.
  bool LoadKey(std::string_view key, std::string_view fileName);
  bool UnLoadKey(std::string_view key);
  bool SaveKey(std::string_view key, std::string_view fileName);
  bool RestoreKey(std::string_view key, std::string_view fileName);
  bool ReplaceKey(std::string_view key, std::string_view fileName, std::string_view backUpFileName);

 private:
  plat::HKEY BaseFor(std::string_view key, std::string& relative) const;
  plat::HKEY Target() const { return FCurrentKey != 0 ? FCurrentKey : FRootKey; }
  void ChangeKey(plat::HKEY value, std::string path);
  bool Check(uint32_t result);
  // The value's type and data as the 8-bit registry functions give them.
  bool Query(std::string_view name, uint32_t& type, std::string& data);
  void Put(std::string_view name, uint32_t type, std::string_view data);
  void WriteDouble(std::string_view name, double value);
  double ReadDouble(std::string_view name);
  void ReadEight(std::string_view name, void* out);
  void WriteEight(std::string_view name, const void* in);
  void CopyValues(plat::HKEY from, plat::HKEY to);
  void CopyKey(plat::HKEY from, plat::HKEY to);

  plat::HKEY FCurrentKey = 0;
  plat::HKEY FRootKey = plat::HKEY_CURRENT_USER;
  bool FLazyWrite = true;
  std::string FCurrentPath;
  bool FCloseRootKey = false;
  uint32_t FAccess;
  int32_t FLastError = 0;
};

}  // namespace kw
