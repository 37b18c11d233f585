// The class library's registry class: one open key below a root, typed reads and writes that
// raise ERegistryException where the library does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/RtlBase.h"
#include "platform/registry/Registry.h"

namespace kw {

class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

class TRegistry {
 public:
  explicit TRegistry(uint32_t access = plat::KEY_ALL_ACCESS);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  plat::HKEY RootKey() const { return FRootKey; }
  // Closes the current key (and a connected root) first.
  void SetRootKey(plat::HKEY value);
  plat::HKEY CurrentKey() const { return FCurrentKey; }
  const std::u16string& CurrentPath() const { return FCurrentPath; }
  uint32_t Access() const { return FAccess; }
  void SetAccess(uint32_t value) { FAccess = value; }
  // The Windows error of the last failed call (0 after a success).
  uint32_t LastError() const { return FLastError; }

  // Replaces the root with the same root of another computer ("NAME" or "\\NAME").
  bool RegistryConnect(std::u16string_view computerName);

  // A key that begins with "\" is taken from the root, any other from the current key when
  // one is open. The key opened becomes the current key.
  bool OpenKey(std::u16string_view key, bool canCreate);
  bool OpenKeyReadOnly(std::u16string_view key);
  void CloseKey();
  bool KeyExists(std::u16string_view key);
  bool CreateKey(std::u16string_view key);
  bool DeleteKey(std::u16string_view key);

  bool ValueExists(std::u16string_view name);
  bool DeleteValue(std::u16string_view name);
  TRegDataType GetDataType(std::u16string_view name);
  // Bytes of the value; -1 when it cannot be read.
  int32_t GetDataSize(std::u16string_view name);

  // "" for a missing value; a value of another type raises "Invalid data type for 'NAME'".
  std::u16string ReadString(std::u16string_view name);
  // A missing value raises "Failed to get data for 'NAME'", another type "Invalid data type".
  int32_t ReadInteger(std::u16string_view name);
  bool ReadBool(std::u16string_view name) { return ReadInteger(name) != 0; }
  // Failures raise "Failed to set data for 'NAME'".
  void WriteString(std::u16string_view name, std::u16string_view value);
  void WriteExpandString(std::u16string_view name, std::u16string_view value);
  void WriteInteger(std::u16string_view name, int32_t value);
  void WriteBool(std::u16string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

 private:
  plat::HKEY BaseFor(std::u16string_view key, std::u16string& relative) const;
  bool Query(std::u16string_view name, uint32_t& type, std::vector<uint8_t>& data);
  void Put(std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data);

  plat::HKEY FRootKey = plat::HKEY_CURRENT_USER;
  plat::HKEY FCurrentKey = 0;
  std::u16string FCurrentPath;
  uint32_t FAccess;
  bool FCloseRootKey = false;
  uint32_t FLastError = 0;
};

}  // namespace kw
