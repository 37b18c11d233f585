// File-system operations on Windows-syntax paths, with Windows attributes, FILETIME and
// Windows error codes. Every call maps its path through PathMap; failures set the thread's
// last error (Errors.h) the way the Win32 call would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/Time.h"

namespace kw::plat {

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr uint32_t FILE_ATTRIBUTE_VOLUME = 0x8;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
// The extended attribute that keeps hidden, system and archive (one byte: those bits).
constexpr const char* AttributeXattrName = "user.kestrowan.attr";

// The fields of a Windows find-data record that callers use.
struct FindData {
  uint32_t attributes = 0;
  FileTime creationTime = 0;    // st_ctim (Linux keeps no birth time in stat)
  FileTime lastAccessTime = 0;  // st_atim
  FileTime lastWriteTime = 0;   // st_mtim
  uint64_t size = 0;            // 0 for folders and links
  uint32_t reparseTag = 0;      // IO_REPARSE_TAG_SYMLINK for symbolic links
  std::u16string name;          // escaped as NativeNameToWide does
};

using FindHandle = uint32_t;
constexpr FindHandle INVALID_FIND_HANDLE = 0xFFFFFFFF;

// Search flags. Skip dots: no "." and ".." entries. Large fetch: the metadata of the entries
// ahead is fetched on the worker pool (WorkerPool.h) while the caller takes the ones before,
// so an entry's data may be a few hundred entries older than its delivery; the order stays
// the folder's. Both only change what a search costs, never what it finds.
constexpr uint32_t FIND_SKIP_DOTS = 0x1;
constexpr uint32_t FIND_LARGE_FETCH = 0x2;
// In reach: a search for outside input. The folder must lie where outside input may reach
// (InputReach.h), by its path and, once opened, where it really is (a link on the way, or a
// folder swapped for one, leads nowhere else); otherwise the search fails with 3.
constexpr uint32_t FIND_IN_REACH = 0x4;

// Search of one folder: the last element of the path is a pattern ("*", "?" as Windows
// matches them, case-insensitive for A-Z; no wildcard: that one name). "." and ".." are
// returned for "*" (unless skipped). INVALID_FIND_HANDLE on failure (2, 3, 5, 18 ...).
// An entry's metadata is read through the folder's descriptor, never by opening the entry.
FindHandle FindFirstFile(std::u16string_view path, FindData& data, uint32_t flags = 0);
bool FindNextFile(FindHandle handle, FindData& data);  // false with 18 at the end
bool FindClose(FindHandle handle);

// A walk's word on the searches it makes next, in this order ("folder\*" and the like, each
// with FIND_SKIP_DOTS | FIND_LARGE_FETCH, on this thread): the folders are opened, read and
// their entries' metadata fetched on the worker pool meanwhile, and each search takes what was
// read (within two seconds; else it reads anew). Levels nest: while one lives, its searches
// come before those an outer level still has ahead. What is not searched by its end is dropped.
// Only what a walk costs changes, never what a search finds.
struct AheadLevel;
class FoldersAhead {
 public:
  explicit FoldersAhead(const std::vector<std::u16string>& searches);
  ~FoldersAhead();
  FoldersAhead(const FoldersAhead&) = delete;
  FoldersAhead& operator=(const FoldersAhead&) = delete;

 private:
  AheadLevel* level_ = nullptr;
};

// Whether a search takes the device for one whose file system refuses user attributes (it
// then reads no stored byte there for a while): the memory the search keeps.
bool DeviceRefusesUserAttributes(uint64_t device);
// Tests: whether searches read the stored byte through the folder's descriptor (on by
// default where the kernel has the call) or by the entry's path, as older kernels must.
void SetDescriptorAttributeReads(bool on);

// The find data of one path without a search (lstat); false with the Windows error.
bool GetFileInfo(std::u16string_view path, FindData& data);

uint32_t GetFileAttributes(std::u16string_view path);  // INVALID_FILE_ATTRIBUTES on failure
// Read-only goes to the owner write bit; hidden, system and archive to the xattr.
bool SetFileAttributes(std::u16string_view path, uint32_t attributes);

bool CreateDirectory(std::u16string_view path);  // 183 when it exists
bool RemoveDirectory(std::u16string_view path);  // 145 when not empty
// Moves a file or folder; never replaces an existing target unless replace is set (183).
bool MoveFile(std::u16string_view from, std::u16string_view to, bool replace = false);
// Puts replacement in the place of the file replaced at once, as ReplaceFileW does without a
// backup: a reader finds the one or the other under the name, never neither. On Linux the two
// names are exchanged and the old file then removed, so that ext4 does not write the new file's
// data out first, as a rename over an existing file makes it do; where the file system has no
// exchange, or there is nothing to replace, a plain rename does it. Errors as MoveFile's.
bool ReplaceFile(std::u16string_view replaced, std::u16string_view replacement);
// Deletes a file; a folder gives 5.
bool DeleteFile(std::u16string_view path);
// The file a path names with the links at its name followed (the folders on the way as they
// are written), as GetFinalPathNameByHandle finds it: the path itself when it is no link, or a
// link that leads nowhere.
std::u16string FinalPathName(std::u16string_view path);
// The path as the file system stores it (identity on Linux); "" with 2 or 3 when missing.
std::u16string GetLongPathName(std::u16string_view path);

// Whole-file helpers for small files (string lists, configuration): read all bytes; create or
// empty and write all bytes (written to a temporary name in the same folder, then renamed over).
bool ReadWholeFile(std::u16string_view path, std::string& bytes);
bool WriteWholeFile(std::u16string_view path, std::string_view bytes);

bool SetFileTimes(std::u16string_view path, const FileTime* lastAccess, const FileTime* lastWrite);

}  // namespace kw::plat
