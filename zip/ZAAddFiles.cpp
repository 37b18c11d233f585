// Adding entries: finding the files of the add masks on disk and turning each into an entry
// of the open transaction (stored name, attributes, time, method, flags). Nothing is written
// here; the commit stores the entries.
#include <mutex>

#include "foundation/SysUtilsW.h"
#include "platform/fs/FileIdentity.h"
#include "platform/system/Time.h"
#include "zip/ZABaseArchiver.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"
#include "zip/ZAWildcard.h"

namespace kw {

namespace {

// Windows attribute bits, in the form that directory searches report and that entries keep in
// externalAttr.
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kReparsePoint = 0x400;
constexpr uint32_t kPlainFileBits = 0x27;  // archive, read-only, hidden, system

bool HasWildcards(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }
bool HasSeparator(std::u16string_view s) { return s.find_first_of(u"\\/") != std::u16string_view::npos; }

// Compares plain text, so a folder passed as head must end in a separator. Without one, "C:\ab"
// would count as lying under "C:\a". An empty head matches every text.
bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view head) {
  return text.size() >= head.size() && ZALowerCase(text.substr(0, head.size())) == ZALowerCase(head);
}

std::u16string WithoutTrailingBackslash(std::u16string_view s) {
  std::u16string r(s);
  if (!r.empty() && r.back() == u'\\') r.pop_back();
  return r;
}

// Zero means now, and a time that the DOS format cannot hold also becomes now. The result has the
// date in the high 16 bits and the time in the low 16, which is how FillEntryFromSource splits it.
uint32_t DosDateTimeOf(double dateTime) {
  const plat::FileTime ft = dateTime == 0 ? plat::NowFileTime() : plat::LocalDateTimeToFileTime(dateTime);
  uint32_t dos = 0;
  if (!plat::FileTimeToLocalDosDateTime(ft, dos)) plat::FileTimeToLocalDosDateTime(plat::NowFileTime(), dos);
  return dos;
}

// The stored name of a source: a disk file's name by the store-path rule, any other name with
// "/" separators and no trailing separator.
std::u16string SourceEntryName(std::u16string_view fileName, std::u16string_view baseDir, TZAStorePathMode storePath,
                               std::u16string_view currentDir, bool fromDisk) {
  std::u16string name;
  if (fromDisk) {
    StoredEntryName(fileName, baseDir, storePath, name, currentDir);
    return name;
  }
  name = WithoutTrailingBackslash(fileName);
  return ZAWithSlashes(name);
}

}  // namespace

// Sets up the FCollect fields that SearchFiles and CheckFoundFile read, then walks each mask in
// turn. Each find goes through SearchFiles, CheckFoundFile, AddFoundFile and AddEntry. The engine
// lock is recursive, so an event handler may call back into the engine on the same thread.
void TZABaseArchiver::CollectFilesToAdd(const std::vector<std::u16string>& masks, int32_t searchAttr,
                                        const std::vector<std::u16string>& exclusions, bool move, bool recurse) {
  std::lock_guard<std::recursive_mutex> lock(ZAEngineLock());
  const std::u16string saved = FCurrentDir;
  // Puts the state back on every way out, including an exception from a handler. It is declared
  // after the lock and so is destroyed before the lock is released.
  struct Restore {
    TZABaseArchiver& a;
    std::u16string dir;
    ~Restore() {
      a.FCurrentDir = dir;
      a.FCollectExclusions.clear();
      a.FCollectArchiveId.reset();
    }
  } restore{*this, saved};
  uint64_t device = 0, inode = 0;
  // When the archive has no file on disk yet, the identity stays unset and CheckFoundFile has only
  // the names to go by.
  if (!FFileName.empty() && plat::GetFileIdentity(LongPathName(FFileName), device, inode))
    FCollectArchiveId.emplace(device, inode);
  // Masks and exclusions are both resolved against FCurrentDir, so it has to be set before the
  // first search.
  FCurrentDir = ComposePath(FBaseDir, u"", FCurrentDir);
  FCollectMove = move;
  FCollectSearchAttr = searchAttr;
  FCollectExclusions = exclusions;
  const std::u16string base = FCurrentDir;
  // The second argument is the folder that stored names are made from. It stays the same through
  // the recursion, while the first moves down the tree.
  for (const std::u16string& mask : masks) SearchFiles(base, base, mask, base, recurse);
}

// Turns a mask into a full path. With b as "C:\src\", the mask "*.txt" gives "C:\src\*.txt" and is
// relative, ".\a.txt" and "\a.txt" both give "C:\src\a.txt" but are not relative, and "D:\x\*"
// stays as it is. An empty mask leaves full empty, which SearchFiles takes as nothing to do.
void TZABaseArchiver::ResolveAddMask(const std::u16string& mask, const std::u16string& baseDir, std::u16string& full,
                                     bool& isRelative) {
  full.clear();
  isRelative = false;
  if (mask.empty()) return;
  const std::u16string b = ZAAddBackslash(ComposePath(baseDir, u"", FCurrentDir));
  if (ZAIsSeparator(mask[0])) {
    if (mask.size() == 1)
      full = ComposePath(baseDir, u"", FCurrentDir);
    else if (ZAIsSeparator(mask[1]))
      full = mask;
    else if (StartsWithIgnoringCase(mask, b))
      // Here an absolute path starts with one separator: one that already lies in the base
      // folder (as the archive's own name does) is taken as it is.
      full = mask;
    else
      full = b + mask.substr(1);
    return;
  }
  if (mask.rfind(u".\\", 0) == 0) {
    full = b + mask.substr(2);
    return;
  }
  if (mask.find(u':') != std::u16string::npos || mask.find(u"..\\") != std::u16string::npos ||
      mask.find(u"../") != std::u16string::npos) {
    full = mask;
    return;
  }
  // Only this path sets isRelative, and FileMatchesMask treats such masks more broadly. The
  // exclusion "*.obj" takes a.obj in any subfolder, while ".\*.obj" takes it only directly in the
  // base folder.
  isRelative = true;
  full = b + mask;
}

// Handles one folder in two passes: first the files that fit the mask, then the subfolders, which
// may be added as entries themselves, walked into, or both.
void TZABaseArchiver::SearchFiles(const std::u16string& dir, const std::u16string& startDir, const std::u16string& mask,
                                  const std::u16string& currentDir, bool recurse) {
  std::u16string full;
  bool isRelative = false;
  ResolveAddMask(mask, dir, full, isRelative);
  if (full.empty()) return;
  const uint32_t searchAttr = static_cast<uint32_t>(FCollectSearchAttr);
  TZASearchRec sr;
  struct Close {
    TZASearchRec& r;
    ~Close() { ZAFindClose(r); }
  };
  // A name that resolved to itself and has no wildcards is looked up once. Nothing below it is
  // walked, even with recurse set.
  if (full == mask && !HasWildcards(full)) {
    Close close{sr};
    if (ZAFindFirst(full, searchAttr, sr) == 0) CheckFoundFile(sr, ZAExtractFilePath(full), startDir, currentDir);
    return;
  }
  // Folders are left to the second pass, so their bit is taken out here.
  const uint32_t a = searchAttr & ~kDirectory;
  {
    // The block ends the file search before the recursion starts, so each level of a deep tree
    // keeps just its folder search open.
    Close close{sr};
    for (int r = ZAFindFirst(full, a, sr); r == 0; r = ZAFindNext(sr)) {
      if (sr.Attr & kDirectory) continue;
      // A file must share a bit with the wanted attributes. With searchAttr 0x37, a is 0x27 and a
      // file with 0x20 passes. A file with no bits at all shares none, so it is taken only when
      // all four plain bits are wanted.
      if ((sr.Attr & a) || (sr.Attr == 0 && (a & kPlainFileBits) == kPlainFileBits))
        CheckFoundFile(sr, ZAExtractFilePath(full), startDir, currentDir);
    }
  }
  if (!(searchAttr & kDirectory) && !recurse) return;
  std::u16string f = ZAExtractFilePath(full);
  if (ComposePath(f, u"", currentDir).find(dir) == std::u16string::npos && isRelative) f = ZAAddBackslash(dir);
  TZASearchRec fr;
  Close close{fr};
  // 22 is 0x16, kDirectory with the hidden and system bits, so hidden and system folders are
  // walked too. Whatever else the search reports is dropped by the next test.
  for (int r = ZAFindFirst(f + u"*", 22, fr); r == 0; r = ZAFindNext(fr)) {
    if (!(fr.Attr & kDirectory) || fr.Name == u"." || fr.Name == u"..") continue;
    // A link to a folder is never walked into: no cycles, nothing from outside the tree.
    if (fr.Attr & kReparsePoint) continue;
    // Exclusions are tested before the folder is entered, so an excluded folder takes its whole
    // subtree with it.
    const std::u16string folder = f + fr.Name;
    bool excluded = false;
    for (const std::u16string& x : FCollectExclusions)
      if (FileMatchesMask(folder, x, true)) {
        excluded = true;
        break;
      }
    if (excluded) continue;
    if (searchAttr & kDirectory) {
      // The second test adds a dot so that a mask such as "*." also takes a folder whose name has
      // no extension.
      if (ZAMatchesMask(folder, full, true) || ZAMatchesMask(folder + u".", full, true)) {
        // A folder that was accepted is walked with recurse set, whatever the caller passed, using
        // the name part of the mask. One that CheckFoundFile turns down is not entered.
        if (CheckFoundFile(fr, f, startDir, currentDir))
          SearchFiles(folder, startDir, ZAExtractFileName(mask), currentDir, true);
        continue;
      }
    }
    if (!recurse) continue;
    // A mask with a folder part applies its name part further down: "docs\*.txt" goes on as
    // "*.txt" in the folders below docs. Without wildcards, "docs\a.txt" names one place and is
    // not looked for deeper.
    if (HasSeparator(mask)) {
      if (HasWildcards(mask)) SearchFiles(folder, startDir, ZAExtractFileName(full), currentDir, true);
    } else {
      SearchFiles(folder, startDir, mask, currentDir, true);
    }
  }
}

// Answers whether the find passed the exclusion and self-inclusion tests, not whether an entry was
// made. A folder that the confirm handler refuses still gives true, so SearchFiles goes on into
// it.
bool TZABaseArchiver::CheckFoundFile(const TZASearchRec& sr, const std::u16string& folder,
                                     const std::u16string& startDir, const std::u16string& currentDir) {
  const bool isFolder = (sr.Attr & kDirectory) != 0;
  std::u16string name = ZAAddBackslash(ComposePath(folder, u"", currentDir)) + sr.Name;
  // The trailing backslash marks the name as a folder for AddEntry.
  if (isFolder) name += u'\\';
  for (const std::u16string& x : FCollectExclusions)
    if (FileMatchesMask(name, x, isFolder)) return false;
  // The archive being written (or its volume) is never one of its own entries.
  const std::u16string expanded = ZAExpandFileName(WithoutTrailingBackslash(name));
  if (!FFileName.empty() && expanded == ZAExpandFileName(FFileName)) return false;
  if (!VolumeFileName.empty() && expanded == ZAExpandFileName(VolumeFileName)) return false;
  // The two tests above compare names as exact text. This one catches the archive under another
  // spelling or through a link. A file whose identity cannot be read is accepted.
  if (FCollectArchiveId && !isFolder) {
    uint64_t device = 0, inode = 0;
    if (plat::GetFileIdentity(LongPathName(expanded), device, inode) &&
        std::make_pair(device, inode) == *FCollectArchiveId)
      return false;
  }
  AddFoundFile(name, startDir, sr);
  return true;
}

// Tests a path against one mask, for exclusions and for the no-compression list. A bare "*.*"
// takes everything. Relative masks are compared with the path below FCurrentDir, others with the
// full path.
bool TZABaseArchiver::FileMatchesMask(const std::u16string& fileName, const std::u16string& mask, bool isDir) {
  if (mask == u"*.*") return true;
  std::u16string file = fileName, m = mask;
  // Folders are compared with a trailing backslash on both sides, so the mask "obj" becomes "obj\"
  // and meets "C:\src\obj\". A mask ending in "*" is left alone, since the star already covers the
  // backslash.
  if (isDir) {
    file = ZAAddBackslash(file);
    if (m.empty() || m.back() != u'*') m = ZAAddBackslash(m);
  }
  std::u16string full;
  bool isRelative = false;
  if (m.find(u':') != std::u16string::npos)
    full = m;
  else
    ResolveAddMask(m, FCurrentDir, full, isRelative);
  if (isRelative) {
    std::u16string n = ZAExtractRelativePath(ZAAddBackslash(FCurrentDir), file);
    if (!HasSeparator(m)) n = ZAExtractFileName(n);
    // Reached for a folder against a mask such as "obj*": "obj\" has no file name after its
    // backslash, so the folder's own name "obj" is used instead.
    if (n.empty()) n = ZAExtractFileName(WithoutTrailingBackslash(file));
    const std::u16string name = ZAExtractFileName(full);
    if (ZAMatchesMask(n, name, true)) return true;
    // The name part alone did not fit, so the mask is compared with its folder part: "docs\a.txt"
    // against "docs\*.txt".
    const std::u16string base =
        ZAAddBackslash(FBaseDir.empty() ? FCurrentDir : ComposePath(FBaseDir, u"", FCurrentDir));
    return ZAMatchesMask(n, ZAExtractRelativePath(base, full), true);
  }
  if (ZALowerCase(ZAExtractFilePath(file)) == ZALowerCase(ZAExtractFilePath(full)))
    return ZAMatchesMask(file, full, true);
  // Outside the mask's own folder only "*.*" still matches, and it covers every depth: "D:\x\*.*"
  // takes "D:\x\y\a".
  if (ZAExtractFileName(full) != u"*.*") return false;
  return StartsWithIgnoringCase(ZAExtractFilePath(file), ZAExtractFilePath(full));
}

void TZABaseArchiver::AddFoundFile(const std::u16string& fileName, const std::u16string& startDir,
                                   const TZASearchRec& sr) {
  const TZAProcessOperation op = FCollectMove ? poMove : poAdd;
  bool confirm = true;
  // Asked before the entry list is touched, so a refusal leaves no trace.
  DoConfirmProcessFile(fileName, op, confirm);
  if (!confirm) return;
  // The zeros are placeholders: for a disk source AddEntry reads the time and the attributes
  // itself.
  const int32_t index = AddEntry(fileName, startDir, 0, 0, true);
  if (index < 0) return;
  TDirItem& item = DMHandle->CDir->GetItem(index);
  // Replaces the poAdd or poUpdate that AddEntry set, so an entry that was overwritten by a move
  // is also marked as moved.
  if (FCollectMove) item.Operation = poMove;
  const bool isFolder = (sr.Attr & kDirectory) != 0;
  for (const std::u16string& m : FNoCompressionMasks)
    if (FileMatchesMask(fileName, m, isFolder)) {
      item.CompressionMode = 0;
      // Method 0 or 8 becomes plain storing, any other value 255. With the 0xFFFF that
      // UpdateCompressionMethod sets, the result is therefore 255. The item and its central record
      // must carry the same method.
      const uint16_t method = (FCompressionMethod == 0 || FCompressionMethod == 8) ? 0 : 255;
      item.CompressionMethod = method;
      item.CentralDir.compMethod = method;
      break;
    }
  const uint64_t size = static_cast<uint64_t>(sr.Size);
  // The sentinel in the 32-bit field tells readers to look in the Zip64 record, so a size equal to
  // it cannot be held there either. A file of 5,000,000,000 bytes takes the second branch, and
  // zmAlways sends small files there as well.
  if (size < ZASentinel32 && FZip64Mode != zmAlways) {
    item.CentralDir.unCompSize = static_cast<uint32_t>(size);
  } else {
    item.bHugeFile = true;
    item.CentralDir.unCompSize = ZASentinel32;
    item.Zip64ExtInfo.uncompSize = size;
  }
}

// Works out the stored name, lets the store handler change it, and looks for an entry it would
// replace. It then reuses that slot or appends a new one, has FillEntryFromSource reset it, and
// finally puts the handler's name, attributes and comment on top.
int32_t TZABaseArchiver::AddEntry(const std::u16string& fileName, const std::u16string& baseDir, double dateTime,
                                  uint32_t attr, bool fromDisk) {
  CheckOpen();
  std::u16string name = SourceEntryName(fileName, baseDir, FOptions->StorePath, FCurrentDir, fromDisk);
  const bool folder = fromDisk ? (!fileName.empty() && fileName.back() == u'\\') || ZADirectoryExists(fileName)
                               : (attr & kDirectory) != 0;
  if (fromDisk && folder && !name.empty() && name.back() != u'/') name += u'/';
  if (fromDisk) {
    // For a disk source the attr argument is ignored. Attributes that cannot be read count as a
    // plain archive file.
    attr = ZAFileGetAttr(WithoutTrailingBackslash(fileName));
    if (attr == 0xFFFFFFFFu) attr = kArchive;
  }
  std::string comment;
  // Runs before the lookup, so the duplicate test sees the name the handler chose. A handler that
  // empties the name keeps the file out.
  DoStoreFile(name, attr, comment, fileName);
  if (name.empty()) return -1;

  TZADirArray& list = *DMHandle->CDir;
  int32_t index = -1;
  bool exists = list.FindName(name, index);
  // "./a.txt" (as tar-like writers store it) and "/a.txt" extract to where "a.txt" does: the
  // add replaces that entry instead of adding a second one of the same path.
  for (const char16_t* prefix : {u"./", u"/"})
    if (!exists && !name.empty() && name[0] != u'/' && !name.starts_with(u"./"))
      exists = list.FindName(prefix + name, index);
  if (exists && list.GetItem(index).Name != name) {
    // Without regard to case a name finds an entry the archive had; a file of this same add
    // whose name differs only in case (both exist side by side here) is an entry of its own.
    const TDirItem& other = list.GetItem(index);
    if (other.Modified && (other.Operation == poAdd || other.Operation == poMove || other.Operation == poUpdate))
      exists = false;
  }
  if (exists) {
    const TDirItem& existing = list.GetItem(index);
    // Packed with the date in the high half to match the form of the source time.
    const int32_t entryTime =
        static_cast<int32_t>((uint32_t{existing.CentralDir.lastModDate} << 16) | existing.CentralDir.lastModTime);
    const int32_t sourceTime = fromDisk ? ZAFileAge(fileName) : static_cast<int32_t>(DosDateTimeOf(dateTime));
    bool replace = true;
    switch (FOptions->OverwriteMode) {
      case omAlways:
        break;
      case omNever:
        replace = false;
        break;
      case omPrompt: {
        std::u16string dest = name;
        DoConfirmOverwrite(fileName, dest, replace);
        break;
      }
      // Equal times are skipped both here and under omIfOlder, so adding an unchanged file again
      // only raises FTimeSkippedCount.
      case omIfNewer:
        if (entryTime >= sourceTime) {
          ++FTimeSkippedCount;
          replace = false;
        }
        break;
      case omIfOlder:
        if (entryTime <= sourceTime) {
          ++FTimeSkippedCount;
          replace = false;
        }
        break;
    }
    // The entry has not been changed up to here, so a refusal leaves it as it was.
    if (!replace) return -1;
    TDirItem& item = list.GetItem(index);
    item.Modified = true;
    item.SrcFileName = fromDisk ? fileName : std::u16string();
    // The replaced entry keeps its index and with it its place in the list.
    item.Operation = poUpdate;
  } else {
    index = list.Count();
    list.SetCount(index + 1);
    list.GetItem(index).Operation = poAdd;
  }
  FillEntryFromSource(index, fileName, dateTime, attr, fromDisk);
  TDirItem& item = list.GetItem(index);
  // FillEntryFromSource derived the name and attributes from the source again, so the handler's
  // versions have to be written after it.
  list.SetItemName(index, name);
  // Capped because the field has 16 bits: a length of 65,536 would otherwise wrap to 0.
  item.CentralDir.nameLength = static_cast<uint16_t>(std::min<size_t>(name.size(), 0xFFFF));
  item.CentralDir.externalAttr = attr;
  item.Comment = comment;
  item.CentralDir.commentLength = static_cast<uint16_t>(std::min<size_t>(comment.size(), 0xFFFF));
  item.UseOldRijndael = false;
  item.ExtraFields.clear();
  return index;
}

// Resets the entry to a fresh state for its source. Operation, Comment and ExtraFields are not
// touched, so the caller has to set them. An empty stored name leaves the whole entry unchanged.
void TZABaseArchiver::FillEntryFromSource(int32_t index, const std::u16string& fileName, double dateTime, uint32_t attr,
                                          bool fromDisk) {
  TZADirArray& list = *DMHandle->CDir;
  std::u16string name = SourceEntryName(fileName, FCurrentDir, FOptions->StorePath, FCurrentDir, fromDisk);
  const std::u16string path = WithoutTrailingBackslash(fileName);
  const bool folder = fromDisk ? ZADirectoryExists(path) : (attr & kDirectory) != 0;
  if (name.empty()) return;
  uint32_t dos = 0;
  if (fromDisk) {
    const int32_t age = ZAFileAge(path);
    // An age of -1 means the file's time could not be had, and the current time stands in.
    dos = age == -1 ? DosDateTimeOf(0) : static_cast<uint32_t>(age);
    attr = ZAFileGetAttr(path);
    if (attr == 0xFFFFFFFFu) attr = kArchive;
    if (folder && name.back() != u'/') name += u'/';
  } else {
    dos = DosDateTimeOf(dateTime);
  }
  list.SetItemName(index, name);
  TDirItem& item = list.GetItem(index);
  item.Modified = true;
  item.Password = FPassword;
  item.SrcFileName = fromDisk ? fileName : std::u16string();
  item.CompressionMode = folder ? 0 : FCompressionMode;
  item.bHugeFile = false;
  item.Zip64ExtInfo = TZAZip64ExtendedInfo{};
  item.Stream.reset();
  item.bDestroyStream = false;
  item.Position = 0;
  item.BytesToCopy = -1;
  if (!FPassword.empty()) item.ZAEncryptionAlgorithm = FZACryptoAlgorithm;

  TZAZipCentralDir& cd = item.CentralDir;
  // Clears the sizes and flags of a replaced entry. AddFoundFile must therefore set the
  // uncompressed size after this, not before.
  cd = TZAZipCentralDir{};
  cd.signature = ZACentralDirSignature;
  cd.compMethod = FCompressionMethod;
  item.CompressionMethod = FCompressionMethod;
  cd.versionMadeBy = cd.extractVersion = ZAEntryVersion(false, FOptions->OEMFileNames);
  if (!FPassword.empty()) cd.genPurposeFlag |= ZAFlagEncrypted;
  // A dos value of 0x5A216C00 gives the time 0x6C00 and the date 0x5A21.
  cd.lastModTime = static_cast<uint16_t>(dos & 0xFFFF);
  cd.lastModDate = static_cast<uint16_t>(dos >> 16);
  // Stands in until the data has been read, as the real checksum is not known before.
  cd.crc32 = 0xFFFFFFFF;
  cd.nameLength = static_cast<uint16_t>(std::min<size_t>(name.size(), 0xFFFF));
  cd.externalAttr = attr;
  // A folder has no data, so it is stored with the checksum of zero bytes. The flags are assigned,
  // not added to, which drops the encrypted flag set above when there is a password.
  if (folder) {
    cd.compMethod = 0;
    item.CompressionMethod = 0;
    cd.crc32 = 0;
    cd.genPurposeFlag = 2;
  }
}

}  // namespace kw
