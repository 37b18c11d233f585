// The engine's file routines (each passes its path through the long-path form), the rules
// that turn names into paths and disk paths into stored entry names, and the 8-bit name
// conversions. Paths on disk use "\"; stored entry names use "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/SysUtilsW.h"
#include "platform/system/AlignedMemory.h"
#include "zip/ZAOptions.h"

namespace kw {

using TZASearchRec = TSearchRecW;

// An I/O buffer that starts on a page boundary and is not cleared (for buffers that are
// always written before they are read); the other I/O buffers are plat::PageAlignedBytes.
struct ZAPageAlignedFree {
  void operator()(uint8_t* block) const noexcept { plat::FreePageAligned(block); }
};
using ZAPageAlignedBlock = std::unique_ptr<uint8_t[], ZAPageAlignedFree>;
inline ZAPageAlignedBlock ZANewPageAlignedBlock(size_t bytes) {
  return ZAPageAlignedBlock(static_cast<uint8_t*>(plat::AllocatePageAligned(bytes)));
}

std::u16string ZAAddBackslash(std::u16string_view s);
std::u16string ZARemoveBackslash(std::u16string_view s);
bool ZADirectoryExists(std::u16string_view path);
bool ZAFileExists(std::u16string_view path);
bool ZAForceDirectories(std::u16string_view path);
// Either separator: "\" of paths on disk, "/" of stored entry names.
inline bool ZAIsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
// The name with each "\" as "/".
inline std::u16string ZAWithSlashes(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c == u'\\') c = u'/';
  return r;
}
bool ZAMatchesMask(std::u16string_view name, std::u16string_view mask, bool ignoreCase);

constexpr uint32_t rfReplaceAll = 1;
std::u16string ZAStringReplace(std::u16string_view text, std::u16string_view oldPattern,
                               std::u16string_view newPattern, uint32_t flags);
int64_t ZAByteLength(std::u16string_view s);

bool ZADeleteFile(std::u16string_view path);
bool ZARenameFile(std::u16string_view oldName, std::u16string_view newName);
bool ZACopyFile(std::u16string_view existingName, std::u16string_view newName, bool failIfExists);
int ZAFindFirst(std::u16string_view path, uint32_t attr, TZASearchRec& rec);
int ZAFindNext(TZASearchRec& rec);
void ZAFindClose(TZASearchRec& rec);
// -1 when unknown; 4 when the attributes cannot be read but the file exists.
uint32_t ZAFileGetAttr(std::u16string_view path);
bool ZAFileSetAttr(std::u16string_view path, uint32_t attr);

// The relative path from the base's folder to the destination; the destination unchanged
// when their drives differ. Folder names compare as the file system stores them.
std::u16string ZAExtractRelativePath(std::u16string_view baseName, std::u16string_view destName);
// Name part (after the last "\" or ":"), folder part (up to and including it), extension
// (from the last "." of the name part, empty when none).
std::u16string ZAExtractFileName(std::u16string_view path);
std::u16string ZAExtractFilePath(std::u16string_view path);
std::u16string ZAExtractFileExt(std::u16string_view path);
// "X:", "\\server\share" or empty.
std::u16string ZAExtractFileDrive(std::u16string_view path);
// The full path against the current folder, with "." and ".." resolved.
std::u16string ZAExpandFileName(std::u16string_view name);
std::u16string ZAGetCurrentDir();
// DOS date-time (date * 65536 + time); -1 when missing.
int32_t ZAFileAge(std::u16string_view path);

// The existing file of this name: the name itself, else a file of its folder whose name
// differs only in the case of A to Z (the first found). Empty when there is none.
std::u16string ZAFindFileIgnoringCase(std::u16string_view path);

std::u16string DirOrDefault(std::u16string_view dir, std::u16string_view defaultDir);
std::u16string ComposePath(std::u16string_view baseDir, std::u16string_view fileName, std::u16string_view currentDir);
void StoredEntryName(std::u16string_view fileName, std::u16string_view baseDir, TZAStorePathMode storePath,
                     std::u16string& name, std::u16string_view currentDir);

// ANSI bytes and False when the name survives the ANSI code page; otherwise its UTF-8 form,
// cut to the whole characters that fit in 254 bytes, and True.
bool NameToAnsiOrUtf8(std::u16string_view name, std::string& bytes);
// UTF-8 and True when the bytes are valid UTF-8 holding a byte above 127; else ANSI, False.
bool AnsiOrUtf8ToName(std::string_view bytes, std::u16string& name);

}  // namespace kw
