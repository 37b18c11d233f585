// The long-path file-system layer: every file call of the system that names a path goes
// through these routines. Paths are Windows-syntax UTF-16 strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/FileSystem.h"

namespace kw {


// The long-path search record; owned by the caller.
struct TSearchRecW {
  int32_t Time = 0;       // local last-write time as a DOS date-time
  int64_t Size = 0;
  uint32_t Attr = 0;
  std::u16string Name;
  plat::FindData FindData;
  uint32_t ExcludeAttr = 0;
  uint32_t FindHandle = plat::INVALID_FIND_HANDLE;
};

// Per-thread Windows error of the last failed rename, folder test, delete or folder creation.
// Never cleared on success.
uint64_t& LastFileError();

// Per-thread redirection switches (no effect on Linux; kept for the callers that copy them).
bool& ThreadNoRedirection();
bool& CallNoRedirection();

std::u16string LongPathName(std::u16string_view path);

// Search flags (FindFirstFile's): leave out "." and ".."; fetch the metadata of the entries
// ahead on the worker pool. Neither changes what the search finds.
constexpr uint32_t fsSkipDots = plat::FIND_SKIP_DOTS;
constexpr uint32_t fsLargeFetch = plat::FIND_LARGE_FETCH;
// A search for outside input: a folder outside what it may reach fails with 3 (FIND_IN_REACH).
constexpr uint32_t fsInReach = plat::FIND_IN_REACH;

int FindFirstW(std::u16string_view path, uint32_t attr, TSearchRecW& rec, uint32_t flags = 0);
int FindNextW(TSearchRecW& rec);
void FindCloseW(TSearchRecW& rec);

int32_t FileAgeW(std::u16string_view path);
bool FileExistsW(std::u16string_view path);
uint32_t FileGetAttrW(std::u16string_view path);
int FileSetAttrW(std::u16string_view path, uint32_t attr);
bool DirectoryExistsW(std::u16string_view path);
bool RenameFileW(std::u16string_view oldName, std::u16string_view newName);
bool DeleteFileLong(std::u16string_view path);
std::u16string GetLongPathNameStr(std::u16string_view path);

std::u16string ExtractFilePathW(std::u16string_view path);
std::u16string ExtractFileNameW(std::u16string_view path);
bool RemoveLastPathElement(std::u16string& path, char16_t separator);
int LastDelimiterW(std::u16string_view delimiters, std::u16string_view text);
const char16_t* StrScanW(const char16_t* text, char16_t c);
size_t StrLenW(const char16_t* text);

// -1, 0 or 1: case-insensitive comparison in the user's locale.
int LocaleCompareTextW(std::u16string_view a, std::u16string_view b);
// The same for 8-bit strings in the system code page; flags: NORM_IGNORECASE (1) or 0.
constexpr uint32_t NORM_IGNORECASE = 1;
int LocaleCompareA(std::string_view a, std::string_view b, uint32_t flags);

std::u16string WideToString(std::u16string_view s);
std::string StrToUTF8(std::u16string_view s);

bool DisableWow64Redirection(void*& oldState);
bool RevertWow64Redirection(void* oldState);

}  // namespace kw
