// The registry store: typed values in keys, one REGEDIT4-like text file per hive.
//
//   HKEY_LOCAL_MACHINE  <StateFolder>/HKEY_LOCAL_MACHINE.reg
//   HKEY_CURRENT_USER   <UserConfigFolder>/HKEY_CURRENT_USER.reg
//   another computer    <ComputersFolder>/<NAME>/HKEY_LOCAL_MACHINE.reg (unknown name: 53)
//
// Key and value names are case-insensitive and case-preserving; value types are kept. Writers
// take a lock file (flock), write a temporary file, fsync it and rename it over the hive, so a
// reader never sees half a hive; the new file keeps the mode, owner and group of the old one.
// The lock file (<hive>.lock) can be opened only by those who may write the hive (its mode and
// owner follow the hive's); a writer that sees no progress on it for the patience (below)
// reports it on standard error and fails with 1460. Opening a key for writing without
// permission fails with 5.
// A hive that cannot be parsed gives 1009 and is reported once per change of its bytes on
// standard error, with the line number, the cause and the line escaped (cut when long).
// Loading is linear in the hive's size, and keys may nest to any depth.
// Every call returns 0 or a Windows error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/Errors.h"
#include "platform/system/Time.h"

namespace kw::plat {

using HKEY = uintptr_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
constexpr HKEY HKEY_USERS = 0x80000003;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;
constexpr uint32_t KEY_WOW64_BITS = 0x300;

struct RegKeyInfo {
  uint32_t subKeys = 0;
  uint32_t maxSubKeyLength = 0;
  uint32_t values = 0;
  uint32_t maxValueNameLength = 0;
  uint32_t maxValueLength = 0;
  FileTime lastWriteTime = 0;  // of the hive file
};

// The hive parser over the bytes of a hive file: 0 and the text as a writer would store the
// same hive, or 1009 with the reason.
uint32_t RegParseHiveText(std::string_view text, std::string& stored, std::string& reason);

// How long a writer waits for a hive's lock while it does not change hands (60 s); a write that
// gives up returns 1460. Tests shorten it.
void RegSetLockPatience(int64_t milliseconds);

// The root of another computer ("NAME" or "\\NAME"); the local computer's own name gives the
// local root. Only HKEY_LOCAL_MACHINE and HKEY_USERS can be reached remotely (others: 87).
uint32_t RegConnectRegistry(std::u16string_view computerName, HKEY root, HKEY& result);

// The native file of the hive behind key (a root or an open key); empty for no key.
std::string RegHiveFile(HKEY key);

// A new key or value name with a control character (below 0x20, zero too) is refused with 87
// and nothing is written: the hive text has no escaped form for names.
uint32_t RegOpenKeyEx(HKEY parent, std::u16string_view subKey, uint32_t access, HKEY& result);
uint32_t RegCreateKeyEx(HKEY parent, std::u16string_view subKey, uint32_t access, HKEY& result,
                        bool* created = nullptr);
uint32_t RegCloseKey(HKEY key);
uint32_t RegFlushKey(HKEY key);

// data: the bytes as Windows stores them (REG_SZ: UTF-16LE with its terminating zero).
uint32_t RegQueryValueEx(HKEY key, std::u16string_view name, uint32_t& type, std::vector<uint8_t>& data);
uint32_t RegSetValueEx(HKEY key, std::u16string_view name, uint32_t type, const uint8_t* data, size_t size);
uint32_t RegDeleteValue(HKEY key, std::u16string_view name);
// Deletes a key without subkeys (5 when it has some, 2 when missing).
uint32_t RegDeleteKey(HKEY parent, std::u16string_view subKey);

// Enumeration in the stored order; 259 (no more items) past the end.
uint32_t RegEnumKeyEx(HKEY key, uint32_t index, std::u16string& name);
uint32_t RegEnumValue(HKEY key, uint32_t index, std::u16string& name, uint32_t& type, std::vector<uint8_t>& data);
uint32_t RegQueryInfoKey(HKEY key, RegKeyInfo& info);

// Hive files: a key with its values and subkeys as a file of the hive's own text form, the
// key's values under "[]" and its subkeys by their paths below it. Files are Windows paths.
// A file that is read must be a plain file and a hive (1009 otherwise, the line reported on
// standard error). Changes to the store need the rights its writes need (5), under the hive's
// lock (1460).
//   RegSaveKey     a new file (183 when something stands at the name), readable by its owner.
//   RegRestoreKey  the key's values and subkeys replaced by the file's (87 for a whole hive;
//                  flags: 0, REG_NO_LAZY_FLUSH 4, REG_FORCE_RESTORE 8).
//   RegLoadKey     the file as subKey, one key directly below HKEY_LOCAL_MACHINE or HKEY_USERS
//                  (87 below any other key), until RegUnLoadKey or the end of the process;
//                  183 when the subkey exists, 32 when the file is loaded already or is one
//                  of the store's own hives.
//   RegUnLoadKey   only a loaded key (87 for another, 2 for a missing one), and only while none
//                  of its keys is open (5).
//   RegReplaceKey  the hive file behind the key (a loaded file, or the store's own) is replaced
//                  by newFile, which is moved there and takes the old file's mode and owner;
//                  the old file stays as oldFile (183 when that exists). A loaded hive goes on
//                  with the old file until it is unloaded; the next load reads the new one.
//                  The store's own hives are read anew for every call, so there it is at once.
uint32_t RegSaveKey(HKEY key, std::u16string_view file);
uint32_t RegRestoreKey(HKEY key, std::u16string_view file, uint32_t flags);
uint32_t RegLoadKey(HKEY key, std::u16string_view subKey, std::u16string_view file);
uint32_t RegUnLoadKey(HKEY key, std::u16string_view subKey);
uint32_t RegReplaceKey(HKEY key, std::u16string_view subKey, std::u16string_view newFile,
                       std::u16string_view oldFile);

// Helpers for the common types.
std::vector<uint8_t> RegStringData(std::u16string_view text);  // UTF-16LE plus the zero
std::u16string RegDataToString(const std::vector<uint8_t>& data);  // up to the first zero
std::vector<uint8_t> RegDwordData(uint32_t value);

}  // namespace kw::plat
