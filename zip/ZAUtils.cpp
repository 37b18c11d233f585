/*
 * Wraps the file calls of the platform layer and works out paths as plain strings, keeping no
 * state between calls. Results can still depend on the process's current folder, which
 * ZAExpandFileName, ComposePath and StoredEntryName read when a path does not settle its own root.
 * StoredEntryName is where the path rules meet: ComposePath builds the disk path, mostly through
 * ZAExpandFileName, then the storage mode shortens it and the separators are turned. The last two
 * functions convert names to and from bytes and report by their result whether UTF-8 was used. A
 * search runs as find first, find next while the result is 0, then close, all on one record.
 */
#include "zip/ZAUtils.h"

#include <vector>

#include "foundation/QvUtils.h"
#include "platform/fs/CurrentFolder.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/AlignedMemory.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "zip/ZAWildcard.h"

namespace kw {

namespace {

// Index of the last "\" or ":" (npos when none).
size_t LastDelimiter(std::u16string_view path) { return path.find_last_of(u"\\:"); }

// Empty parts are dropped, so leading, trailing and doubled "\" vanish: "\a\\b\" gives "a" and
// "b". Callers that care about a trailing "\" must note it beforehand.
std::vector<std::u16string> SplitFolders(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  // Runs one step past the end, so the end acts as a last delimiter and the final part is stored
  // too.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != u'\\') continue;
    if (i > start) parts.emplace_back(path.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

}  // namespace

std::u16string ZAAddBackslash(std::u16string_view s) {
  std::u16string r(s);
  if (r.empty() || r.back() != u'\\') r += u'\\';
  return r;
}

std::u16string ZARemoveBackslash(std::u16string_view s) {
  std::u16string r(s);
  // Takes off a single "\". "C:\" becomes "C:", which ZAExpandFileName reads as relative to that
  // drive, not as its root.
  if (!r.empty() && r.back() == u'\\') r.pop_back();
  return r;
}

bool ZADirectoryExists(std::u16string_view path) { return DirectoryExistsW(path); }
bool ZAFileExists(std::u16string_view path) { return FileExistsW(path); }
bool ZAForceDirectories(std::u16string_view path) { return ForceFolder(path); }

bool ZAMatchesMask(std::u16string_view name, std::u16string_view mask, bool ignoreCase) {
  return WildcardMatch(name, mask, ignoreCase);
}

std::u16string ZAStringReplace(std::u16string_view text, std::u16string_view oldPattern,
                               std::u16string_view newPattern, uint32_t flags) {
  // An empty pattern would be found at every position without moving forward, so replacing all
  // would never end.
  if (oldPattern.empty()) return std::u16string(text);
  std::u16string out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(oldPattern, from);
    if (at == std::u16string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(newPattern);
    // The search goes on behind the match in the source text, so inserted text is not searched
    // again: "aa" to "a" in "aaa" gives "aa".
    from = at + oldPattern.size();
    if (!(flags & rfReplaceAll)) break;
  }
  out.append(text.substr(from));
  return out;
}

int64_t ZAByteLength(std::u16string_view s) { return static_cast<int64_t>(s.size()) * 2; }

bool ZADeleteFile(std::u16string_view path) {
  const std::u16string longPath = LongPathName(path);
  if (plat::DeleteFile(longPath)) return true;
  // Kept at once, because the attribute query below may set an error of its own.
  const uint32_t error = plat::GetLastError();
  const uint32_t attr = plat::GetFileAttributes(longPath);
  const uint32_t link = plat::FILE_ATTRIBUTE_DIRECTORY | plat::FILE_ATTRIBUTE_REPARSE_POINT;
  // Both bits must be set, so a link to a folder is removed as a directory while an ordinary
  // folder still makes the call fail.
  if (attr != plat::INVALID_FILE_ATTRIBUTES && (attr & link) == link) return plat::RemoveDirectory(longPath);
  // Puts back the reason why the deletion itself failed, for callers that read the last error.
  plat::SetLastError(error);
  return false;
}

bool ZARenameFile(std::u16string_view oldName, std::u16string_view newName) {
  return plat::MoveFile(LongPathName(oldName), LongPathName(newName), false);
}

bool ZACopyFile(std::u16string_view existingName, std::u16string_view newName, bool failIfExists) {
  plat::File in, out;
  if (in.Open(LongPathName(existingName), plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::Disposition::OpenExisting) != 0)
    return false;
  // CreateNew makes the open fail when the target exists; CreateAlways replaces its contents.
  const auto disposition = failIfExists ? plat::Disposition::CreateNew : plat::Disposition::CreateAlways;
  if (out.Open(LongPathName(newName), plat::GENERIC_WRITE, 0, disposition) != 0) return false;
  plat::PageAlignedBytes block(1 << 20);
  for (;;) {
    const int64_t n = in.Read(block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) break;
    // A short write counts as a failure, just like an error.
    if (out.Write(block.data(), static_cast<size_t>(n)) != n) return false;
  }
  return true;
}

int ZAFindFirst(std::u16string_view path, uint32_t attr, TZASearchRec& rec) { return FindFirstW(path, attr, rec); }
int ZAFindNext(TZASearchRec& rec) { return FindNextW(rec); }
void ZAFindClose(TZASearchRec& rec) { FindCloseW(rec); }

uint32_t ZAFileGetAttr(std::u16string_view path) {
  const uint32_t attr = FileGetAttrW(path);
  if (attr == plat::INVALID_FILE_ATTRIBUTES && ZAFileExists(path)) return 4;
  return attr;
}

bool ZAFileSetAttr(std::u16string_view path, uint32_t attr) { return FileSetAttrW(path, attr) == 0; }

std::u16string ZAExtractFileName(std::u16string_view path) {
  const size_t at = LastDelimiter(path);
  return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

std::u16string ZAExtractFilePath(std::u16string_view path) {
  const size_t at = LastDelimiter(path);
  return at == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, at + 1));
}

std::u16string ZAExtractFileExt(std::u16string_view path) {
  // Searching for "\" and ":" as well stops at the name part: in "C:\a.b\c" the last hit is "\",
  // so the dot of the folder does not count.
  const size_t at = path.find_last_of(u".\\:");
  if (at == std::u16string_view::npos || path[at] != u'.') return {};
  return std::u16string(path.substr(at));
}

std::u16string ZAExtractFileDrive(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':') return std::u16string(path.substr(0, 2));
  if (path.size() >= 2 && ZAIsSeparator(path[0]) && ZAIsSeparator(path[1])) {
    // \\server\share: up to the separator after the share name.
    size_t seps = 0;
    // Starts behind the two leading separators. In "\\srv\share\dir" the second one found is at
    // index 11, which leaves "\\srv\share".
    for (size_t i = 2; i < path.size(); ++i) {
      if (ZAIsSeparator(path[i]) && ++seps == 2) return std::u16string(path.substr(0, i));
    }
    // With fewer than two further separators the whole path is the root.
    return std::u16string(path);
  }
  return {};
}

std::u16string ZAGetCurrentDir() { return plat::GetCurrentFolder(); }

std::u16string ZAExpandFileName(std::u16string_view input) {
  if (input.empty()) return {};
  std::u16string name(input);
  for (char16_t& c : name)
    if (c == u'/') c = u'\\';
  std::u16string root, rest;
  // The long-path prefix has to be set aside first, since the next test would take it for a server
  // name. "\\?\C:\a\..\b" expands its inner part to "C:\b" and gets the prefix back.
  if (name.rfind(u"\\\\?\\", 0) == 0) {
    const size_t afterPrefix = name.rfind(u"\\\\?\\UNC\\", 0) == 0 ? 8 : 4;
    const std::u16string inner = ZAExpandFileName(name.substr(afterPrefix));
    return name.substr(0, afterPrefix) + (afterPrefix == 8 && inner.rfind(u"\\\\", 0) == 0 ? inner.substr(2) : inner);
  }
  if (name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\') {
    root = ZAExtractFileDrive(name);
    rest = name.substr(root.size());
  } else if (name.size() >= 2 && name[1] == u':') {
    root = name.substr(0, 2);
    rest = name.substr(2);
    if (rest.empty() || rest[0] != u'\\') {
      // Relative to the drive: its current folder is the current folder when that lies on
      // it, else its root.
      const std::u16string current = ZAGetCurrentDir();
      // With the current folder "C:\w", "C:x" becomes "C:\w\x"; with "D:\w" it becomes "C:\x". A
      // "\" doubled by the joining disappears in SplitFolders.
      if (current.size() >= 2 && plat::SameTextAZ(current.substr(0, 2), root))
        rest = current.substr(2) + u"\\" + rest;
      else
        rest = u"\\" + rest;
    }
  } else if (name[0] == u'\\') {
    const std::u16string current = ZAGetCurrentDir();
    root = ZAExtractFileDrive(current);
    rest = name;
  } else {
    std::u16string current = ZAGetCurrentDir();
    if (current.empty()) current = u"\\";
    // The second call sees a name with a root: "x" in "C:\w" arrives as "C:\w\x" and takes the
    // drive branch.
    return ZAExpandFileName(ZAAddBackslash(current) + name);
  }
  // Noted here because SplitFolders loses it.
  const bool trailing = !rest.empty() && rest.back() == u'\\';
  std::vector<std::u16string> parts;
  for (std::u16string& part : SplitFolders(rest)) {
    if (part == u".") continue;
    if (part == u"..") {
      // A ".." at the root is ignored, so "C:\a\..\..\b" gives "C:\b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::u16string out = root + u"\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += u'\\';
    out += parts[i];
  }
  // Without parts the result is the root, which already ends in "\".
  if (trailing && !parts.empty()) out += u'\\';
  return out;
}

// The base must end in "\" for its last folder to count, since anything behind the last delimiter
// is cut off as a file name. From "C:\a\b\" to "C:\a\c\f.txt" one folder is common, one "..\"
// climbs out of "b", and the result is "..\c\f.txt".
std::u16string ZAExtractRelativePath(std::u16string_view baseName, std::u16string_view destName) {
  const std::u16string basePath = ZAExtractFilePath(baseName);
  const std::u16string destPath = ZAExtractFilePath(destName);
  const std::u16string baseDrive = ZAExtractFileDrive(basePath);
  const std::u16string destDrive = ZAExtractFileDrive(destPath);
  if (!plat::SameTextAZ(baseDrive, destDrive)) return std::u16string(destName);
  const std::vector<std::u16string> base = SplitFolders(std::u16string_view(basePath).substr(baseDrive.size()));
  const std::vector<std::u16string> dest = SplitFolders(std::u16string_view(destPath).substr(destDrive.size()));
  size_t common = 0;
  while (common < base.size() && common < dest.size() && base[common] == dest[common]) ++common;
  std::u16string out;
  for (size_t i = common; i < base.size(); ++i) out += u"..\\";
  for (size_t i = common; i < dest.size(); ++i) {
    out += dest[i];
    out += u'\\';
  }
  out += ZAExtractFileName(destName);
  return out;
}

int32_t ZAFileAge(std::u16string_view path) { return FileAgeW(path); }

std::u16string ZAFindFileIgnoringCase(std::u16string_view path) {
  const std::u16string longPath = LongPathName(path);
  plat::FindData data;
  if (plat::GetFileInfo(longPath, data)) return std::u16string(path);
  const std::u16string folder = ZAExtractFilePath(path);
  const std::u16string wanted = ZAExtractFileName(path);
  if (wanted.empty()) return {};
  // Only the letters A to Z fold.
  const std::u16string pattern = folder + u"*";
  TSearchRecW rec;
  std::u16string found;
  for (int r = FindFirstW(pattern, 0x27, rec); r == 0; r = FindNextW(rec)) {
    if (plat::SameTextAZ(rec.Name, wanted)) {
      // The folder stays as the caller wrote it; only the name takes its stored spelling.
      found = folder + rec.Name;
      break;
    }
  }
  FindCloseW(rec);
  return found;
}

// The result ends in "\" in every case; when both arguments are empty it is just "\", which
// ComposePath checks for.
std::u16string DirOrDefault(std::u16string_view dir, std::u16string_view defaultDir) {
  return ZAAddBackslash(dir.empty() ? defaultDir : dir);
}

std::u16string ComposePath(std::u16string_view baseDir, std::u16string_view fileName, std::u16string_view currentDir) {
  std::u16string current(currentDir);
  if (current.empty()) current = ZAGetCurrentDir();
  const std::u16string dir = DirOrDefault(baseDir, current);
  // A name with a colon or a leading "\\" counts as complete and is returned as it is, without
  // resolving "." or "..".
  if (fileName.find(u':') != std::u16string_view::npos || fileName.rfind(u"\\\\", 0) == 0)
    return std::u16string(fileName);
  if (!fileName.empty()) {
    // A single leading "\" bypasses baseDir and takes its drive from the process's current folder,
    // even when currentDir was passed.
    if (fileName[0] == u'\\') return ZAExpandFileName(fileName);
    return ZAExpandFileName(dir + std::u16string(fileName));
  }
  // From here the file name is empty and the base folder itself is wanted. A base with a colon, or
  // one that does not exist, comes back unchanged, so the result need not end in "\".
  if (baseDir.find(u':') != std::u16string_view::npos) return std::u16string(baseDir);
  if (!ZADirectoryExists(dir) && !baseDir.empty()) return std::u16string(baseDir);
  if (dir == u"\\") return ZAAddBackslash(ZAGetCurrentDir());
  return ZAExpandFileName(dir);
}

void StoredEntryName(std::u16string_view fileName, std::u16string_view baseDir, TZAStorePathMode storePath,
                     std::u16string& name, std::u16string_view currentDir) {
  std::u16string current(currentDir);
  if (current.empty()) current = ZAGetCurrentDir();
  const std::u16string base = ComposePath(baseDir, u"", current);
  std::u16string p = ComposePath(base, fileName, current);
  // The separator goes before the dot, so that "a.\" loses both and becomes "a".
  if (!p.empty() && ZAIsSeparator(p.back())) p.pop_back();
  if (!p.empty() && p.back() == u'.') p.pop_back();
  switch (storePath) {
    case spNoPath:
      p = ZAExtractFileName(p);
      break;
    case spRelativePath: {
      // DirOrDefault adds the "\" that ZAExtractRelativePath needs to count the last base folder.
      const std::u16string r = ZAExtractRelativePath(DirOrDefault(base, current), p);
      // A file outside the base keeps its full path instead of a name with "..". With base "C:\w",
      // "C:\x\f" gives "..\x\f", is left alone, and is stored as "x/f" once the drive is cut
      // below.
      if (r.find(u"..\\") == std::u16string::npos && r.find(u"../") == std::u16string::npos) p = r;
      break;
    }
    case spFullPath:
      break;
    case spFullPathWithDrive:
      p = ZAExpandFileName(p);
      break;
  }
  // Start of the part that is stored. For "C:\w\f" the colon moves it to 2 and the separator to 3,
  // giving "w/f"; "\\srv\share\f" gives "share/f".
  size_t s = 0;
  if (storePath != spFullPathWithDrive) {
    const size_t colon = p.find(u':');
    if (colon != std::u16string::npos) {
      s = colon + 1;
    } else {
      for (size_t k = 0; k + 1 < p.size(); ++k) {
        if (ZAIsSeparator(p[k]) && ZAIsSeparator(p[k + 1])) {
          // A network path: the server name goes, the share stays.
          s = k + 2;
          while (s < p.size() && !ZAIsSeparator(p[s])) ++s;
          if (s < p.size()) ++s;
          break;
        }
      }
    }
  }
  if (s < p.size() && ZAIsSeparator(p[s])) ++s;
  // Nothing may be left, as for a bare drive root; the name is then empty.
  name = s < p.size() ? p.substr(s) : std::u16string();
  for (char16_t& c : name)
    if (c == u'\\') c = u'/';
}

bool NameToAnsiOrUtf8(std::u16string_view name, std::string& bytes) {
  const std::string ansi = plat::WideToAnsi(name);
  // Characters the code page cannot hold do not survive the way back, so a difference means ANSI
  // would lose part of the name.
  if (plat::AnsiToWide(ansi) == name) {
    bytes = ansi;
    return false;
  }
  std::string utf8 = plat::Utf16ToUtf8(name);
  size_t cut = 0;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t n = plat::DecodeUtf8Sequence(utf8, i, cp);
    // An undecodable byte counts as one, so that the loop moves on.
    if (n == 0) n = 1;
    // Stops before a character that would cross the limit: a two-byte one starting at 253 would
    // end at 255, so the cut stays at 253.
    if (i + n > 254) break;
    i += n;
    cut = i;
  }
  utf8.resize(cut);
  bytes = std::move(utf8);
  return true;
}

bool AnsiOrUtf8ToName(std::string_view bytes, std::u16string& name) {
  bool high = false;
  for (char c : bytes)
    if (static_cast<unsigned char>(c) > 127) high = true;
  // Both tests are needed: 7-bit text reports False although it is valid UTF-8, and an ANSI byte
  // such as E9 followed by a plain letter is not valid UTF-8 and goes to the code page.
  if (high && plat::IsValidUtf8(bytes)) {
    name = plat::Utf8ToUtf16(bytes);
    return true;
  }
  name = plat::AnsiToWide(bytes);
  return false;
}

}  // namespace kw
