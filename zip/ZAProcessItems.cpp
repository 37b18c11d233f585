// Entry selection (the mask tests, FindFirst / FindNext, tagging) and the loop that runs an
// operation over the tagged entries with its four steps: extract to a file, test, delete from
// the directory, refresh from the disk file.
//
// Extraction treats entry names as outside input: a relative name is resolved beneath the
// target folder held open by descriptor (no ".." above it, no link followed out of it), an
// absolute one (drive or share, as packages carry them) beneath the mapped drive or share
// root. Every file is written without a name (or, where the file system cannot do that, under
// a temporary name beside its target) and gets its name once it is whole and checked.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include "foundation/QvUtils.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/BeneathFiles.h"
#include "platform/fs/BeneathPaths.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/Errors.h"
#include "platform/system/Time.h"
#include "zip/ZABaseArchiver.h"
#include "zip/ZACompression.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZARecords.h"
#include "zip/ZAUtils.h"
#include "zip/ZAWildcard.h"

namespace kw {

namespace {

constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrDirectory = 0x10;

std::u16string WithBackslashes(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c == u'/') c = u'\\';
  return r;
}

// The directory attribute, a name ending in "/", or a Unix host's directory mode (the high
// half of the external attributes), as other readers judge a folder.
bool IsFolderEntry(const TDirItem& item) {
  const uint32_t attr = item.CentralDir.externalAttr;
  constexpr uint32_t kUnixHost = 3, kUnixTypeBits = 0170000, kUnixDirectory = 0040000;
  const bool unixFolder =
      (item.CentralDir.versionMadeBy >> 8) == kUnixHost && ((attr >> 16) & kUnixTypeBits) == kUnixDirectory;
  return (attr & kAttrDirectory) != 0 || unixFolder || (!item.Name.empty() && item.Name.back() == u'/');
}

bool SameFolderIgnoringCase(std::u16string_view entryName, std::u16string_view mask) {
  std::u16string n = WithBackslashes(entryName);
  while (!n.empty() && n.back() == u'\\') n.pop_back();
  return ZALowerCase(ExtractFilePathW(n)) == ZALowerCase(ExtractFilePathW(WithBackslashes(mask)));
}

// Takes what it is given and keeps nothing.
class TNullStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    position_ += count;
    size_ = std::max(size_, position_);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override { size_ = size; }

 private:
  int64_t position_ = 0;
  int64_t size_ = 0;
};

// A stream over a file the loop created itself (opened beneath its folder).
class TTargetStream : public TStream {
 public:
  explicit TTargetStream(plat::File& file) : file_(file) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = file_.Read(buffer, static_cast<size_t>(count));
    if (n < 0) throw EReadError(u"Stream read error");
    return n;
  }
  // A failed write counts as a full disk: the caller raises the disk-full event.
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = file_.Write(buffer, static_cast<size_t>(count));
    return n < 0 ? 0 : n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t p = file_.Seek(offset, origin == soBeginning ? 0 : origin == soCurrent ? 1 : 2);
    if (p < 0) throw EStreamError(u"Stream seek error");
    return p;
  }
  int64_t Size() override { return file_.Size(); }
  void SetSize(int64_t size) override {
    const int64_t keep = file_.Seek(0, 1);
    file_.Seek(size, 0);
    file_.Truncate();
    file_.Seek(std::min(keep, size), 0);
  }

 private:
  plat::File& file_;
};

// Where one extracted name goes: a folder held open (the target folder, or the mapped root of
// an absolute name) and the names below it, with every "." and ".." already taken out.
struct TExtractPlace {
  std::u16string RootPath;  // Windows path with a trailing backslash
  std::vector<std::u16string> Names;
  bool NamesFolder = false;  // the name ended with a separator
  bool Relative = false;     // beneath the target folder, not a mapped root
  std::u16string Path() const {
    std::u16string p = RootPath;
    for (size_t i = 0; i < Names.size(); ++i) {
      if (i) p += u'\\';
      p += Names[i];
    }
    std::u16string clean;
    CleanPath(p, u'\\', clean);
    return clean;
  }
  std::u16string Joined(size_t count) const {
    std::u16string r;
    for (size_t i = 0; i < count && i < Names.size(); ++i) {
      if (i) r += u'\\';
      r += Names[i];
    }
    return r;
  }
};

// False when the name would leave its root (a ".." above it), holds NUL, a control character
// or a ":" below the drive, or is absolute without a drive or share to map.
bool PlaceOf(std::u16string_view fileName, std::u16string_view destDir, TExtractPlace& place) {
  const bool absolute = fileName.find(u':') != std::u16string_view::npos || fileName.find(u"\\\\") != std::u16string_view::npos;
  std::u16string_view rest = fileName;
  if (absolute) {
    const std::u16string drive = ZAExtractFileDrive(fileName);
    const bool letter = drive.size() == 2 && drive[1] == u':';
    const bool share = drive.size() > 2;
    if (!letter && !share) return false;
    rest = fileName.substr(drive.size());
    // "X:name" is relative to a drive's current folder: nothing maps it.
    if (letter && (rest.empty() || !ZAIsSeparator(rest[0]))) return false;
    if (share && ZAExtractFileName(drive).empty()) return false;
    place.RootPath = drive + u"\\";
  } else {
    place.RootPath = ZAAddBackslash(destDir);
  }
  place.Relative = !absolute;
  place.Names.clear();
  place.NamesFolder = !rest.empty() && ZAIsSeparator(rest.back());
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !ZAIsSeparator(rest[j])) ++j;
    const std::u16string_view n = rest.substr(i, j - i);
    for (const char16_t c : n)
      if (c < 0x20 || c == 0x7F || c == u':') return false;
    if (n == u"..") {
      if (place.Names.empty()) return false;
      place.Names.pop_back();
    } else if (!n.empty() && n != u".") {
      place.Names.emplace_back(n);
    }
    i = j + 1;
  }
  return true;
}

// True when the hidden, system or archive bits of an entry tell more than a new file says
// without them (archive set, hidden and system clear): hidden or system set, or the archive
// bit cleared by a DOS or Windows writer (other hosts leave that byte empty).
bool StoredBitsSayMore(uint16_t versionMadeBy, uint32_t attr) {
  constexpr uint32_t kHiddenOrSystem = 0x06, kArchive = 0x20;
  if (attr & kHiddenOrSystem) return true;
  return !(attr & kArchive) && ZAIsOemHost(versionMadeBy);
}

// A fresh suffix for the file being written beside its target.
std::string TemporarySuffix(int attempt) {
  static std::atomic<uint32_t> counter{0};
  const uint32_t n = counter.fetch_add(1) ^ (static_cast<uint32_t>(plat::NowFileTime()) * 2654435761u);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".~kz%08x%02x", n, static_cast<unsigned>(attempt & 0xFF));
  return suffix;
}

}  // namespace

bool NameMatchesMask(std::u16string_view name, std::u16string_view mask) {
  if (mask.empty()) return false;
  std::u16string m(mask);
  const size_t star = m.find(u"*.*");
  if (star != std::u16string::npos) m.replace(star, 3, u"*");
  const bool noExtension = mask.back() == u'.';
  if (noExtension && !m.empty()) m.pop_back();
  if (name.empty()) return m == u"*";
  std::u16string_view n = name;
  if (n.back() == u'.') n.remove_suffix(1);
  if (!WildcardMatch(n, m, true)) return false;
  if (noExtension) {
    const std::u16string ext = ZAExtractFileExt(name);
    return ext.empty() || ext == u".";
  }
  return true;
}

bool AttributesMatch(uint32_t attr, int32_t searchAttr) {
  return (attr & ~static_cast<uint32_t>(searchAttr) & 30u) == 0;
}

// ---- selection ----

bool TZABaseArchiver::EntryMatchesSearch(int32_t index, const TZAArchiveItem& F) {
  const TDirItem& item = DMHandle->CDir->GetItem(index);
  const TInternalSearchRec& h = F.Handle;
  if (h.UseProperties) {
    const std::u16string n = WithBackslashes(item.Name);
    bool hit = false;
    for (const std::u16string& mask : FFileMasks) {
      // With Recurse off a mask only finds entries of its own folder.
      if (NameMatchesMask(n, mask) && (FOptions->Recurse || SameFolderIgnoringCase(item.Name, mask))) {
        hit = true;
        break;
      }
    }
    if (!hit) return false;
    for (const std::u16string& mask : FExclusionMasks)
      if (NameMatchesMask(n, mask)) return false;
    return true;
  }
  std::u16string n = item.Name;
  if (!n.empty() && ZAIsSeparator(n.back())) n.pop_back();
  bool selected = NameMatchesMask(n, h.CFindMask) || NameMatchesMask(ZAExtractFileName(WithBackslashes(n)), h.CFindMask);
  if (selected && !h.ExclusionMask.empty() && NameMatchesMask(n, h.ExclusionMask)) selected = false;
  return selected;
}

bool TZABaseArchiver::FindEntry(TZAArchiveItem& F) {
  if (!FActive || !DMHandle) return false;
  TZADirArray& dir = *DMHandle->CDir;
  TInternalSearchRec& h = F.Handle;
  int found = -1;
  if (h.UseProperties || h.FWildCards || FOptions->Recurse) {
    for (int i = std::max(0, h.ItemNo); i < dir.Count(); ++i) {
      const TDirItem& item = dir.GetItem(i);
      if (!h.UseProperties && !FOptions->Recurse && !SameFolderIgnoringCase(item.Name, h.CFindMask)) continue;
      if (EntryMatchesSearch(i, F) && AttributesMatch(item.CentralDir.externalAttr, h.FFindAttr)) {
        found = i;
        break;
      }
    }
  } else {
    int index = -1;
    if (dir.FileExists(h.CFindMask, index) && index >= h.ItemNo) found = index;
  }
  if (found < 0) return false;

  h.ItemNo = found;
  const TDirItem& item = dir.GetItem(found);
  const TZAZipCentralDir& cd = item.CentralDir;
  std::u16string n = WithBackslashes(item.Name);
  if (!n.empty() && n.back() == u'\\') n.pop_back();
  F.FileName = ZAExtractFileName(n);
  F.StoredPath = ZAExtractFilePath(n);
  F.CompressedSize = cd.compSize == ZASentinel32 ? static_cast<int64_t>(item.Zip64ExtInfo.compSize) : cd.compSize;
  F.UncompressedSize =
      cd.unCompSize == ZASentinel32 ? static_cast<int64_t>(item.Zip64ExtInfo.uncompSize) : cd.unCompSize;
  if (F.UncompressedSize > 0)
    F.CompressionRate =
        (1.0 - static_cast<double>(F.CompressedSize) / static_cast<double>(F.UncompressedSize)) * 100.0;
  else
    F.CompressionRate = 100.0;
  if (F.CompressionRate < 0) F.CompressionRate = 0;
  F.Encrypted = (cd.genPurposeFlag & 1) != 0;
  F.LastModFileDate = cd.lastModDate;
  F.LastModFileTime = cd.lastModTime;
  F.CRC = cd.crc32;
  F.ExternalFileAttributes = cd.externalAttr;
  F.Comment = item.Comment;
  return true;
}

bool TZABaseArchiver::FindFirst(TZAArchiveItem& F) {
  F.Handle = TInternalSearchRec();
  F.Handle.UseProperties = true;
  F.Handle.FFindAttr = FOptions->SearchAttr;
  F.Handle.ItemNo = 0;
  return FindEntry(F);
}

bool TZABaseArchiver::FindFirst(const std::u16string& FileMask, TZAArchiveItem& F, int32_t SearchAttr,
                                const std::u16string& ExclusionMask) {
  std::u16string mask = FileMask;
  if (FOptions->StorePath != spFullPathWithDrive) mask = mask.substr(ZAExtractFileDrive(mask).size());
  F.Handle = TInternalSearchRec();
  F.Handle.CFindMask = ZAWithSlashes(mask);
  // The exclusion mask meets the same "/" names as the search mask.
  F.Handle.ExclusionMask = ZAWithSlashes(ExclusionMask);
  F.Handle.UseProperties = false;
  F.Handle.FWildCards = mask.find_first_of(u"*?") != std::u16string::npos;
  F.Handle.FFindAttr = SearchAttr;
  F.Handle.ItemNo = 0;
  return FindEntry(F);
}

bool TZABaseArchiver::FindNext(TZAArchiveItem& F) {
  ++F.Handle.ItemNo;
  return FindEntry(F);
}

void TZABaseArchiver::TagEntries() {
  if (!DMHandle) return;
  DMHandle->CDir->ClearTags();
  TZAArchiveItem F;
  for (bool found = FindFirst(F); found; found = FindNext(F)) DMHandle->CDir->GetItem(F.Handle.ItemNo).Tagged = true;
}

void TZABaseArchiver::TagEntriesByMask(const std::u16string& FileMask, int32_t SearchAttr,
                                       const std::u16string& ExclusionMask) {
  if (!DMHandle) return;
  DMHandle->CDir->ClearTags();
  TZAArchiveItem F;
  for (bool found = FindFirst(FileMask, F, SearchAttr, ExclusionMask); found; found = FindNext(F))
    DMHandle->CDir->GetItem(F.Handle.ItemNo).Tagged = true;
}

// ---- the loop ----

void TZABaseArchiver::ProcessItems(TZAProcessOperation operation, int32_t itemIndex) {
  std::lock_guard<std::recursive_mutex> lock(ZAEngineLock());
  CheckOpen();
  // The folders written beneath are held for this run only.
  FHeldRoots.clear();
  FLastEntryFolder = {};
  FLastEntryHour = 0xFFFFFFFFu;
  struct ReleaseRoots {
    std::vector<std::pair<std::u16string, plat::BeneathFolder>>& roots;
    std::pair<std::u16string, plat::BeneathFolder>& last;
    ~ReleaseRoots() {
      roots.clear();
      last = {};
    }
  } releaseRoots{FHeldRoots, FLastEntryFolder};
  TZADirArray& dir = *DMHandle->CDir;
  FProcessedFileNo = 0;
  FTimeSkippedCount = 0;
  FProcessedFileCount = 0;
  FProgressCancel = false;
  FProgressEnabled = true;
  if (itemIndex != -1) {
    FProcessedFileCount = 1;
  } else {
    for (int i = 0; i < dir.Count(); ++i)
      if (dir.GetItem(i).Tagged) ++FProcessedFileCount;
  }
  const bool reading = operation == poExtract || operation == poTest;
  TZACoveredSpans covered;
  struct Covering {
    TZACoveredSpans*& current;
    TZACoveredSpans* saved;
    ~Covering() { current = saved; }
  } covering{FCovered, FCovered};
  if (reading) FCovered = &covered;
  bool stopped = false;
  bool aborted = false;
  if (reading) {
    DoOverallProgress(operation, ppStart, 0, FProgressCancel);
    stopped = FProgressCancel;
  }

  int32_t i = itemIndex != -1 ? itemIndex : 0;
  while (!stopped && i >= 0 && i < dir.Count()) {
    if (!dir.GetItem(i).Tagged) {
      if (itemIndex != -1) break;
      ++i;
      continue;
    }
    dir.GetItem(i).Operation = operation;
    const int countBefore = dir.Count();
    TZAAction action = fxaIgnore;
    do {
      action = fxaIgnore;
      const std::u16string entryName = dir.GetItem(i).Name;
      const std::u16string name = WithBackslashes(entryName);
      try {
        bool confirm = true;
        DoConfirmProcessFile(name, operation, confirm);
        if (confirm) {
          if (FCurrentDir.empty()) FCurrentDir = ZAGetCurrentDir();
          const std::u16string destDir = DirOrDefault(FBaseDir, FCurrentDir);
          bool go = true;
          if (reading) {
            bool cancel = false;
            DoFileProgress(entryName, operation, 0, ppStart, cancel);
            if (cancel) {
              FProgressCancel = true;
              stopped = true;
              go = false;
            }
          }
          if (go) {
            switch (operation) {
              case poDelete:
                DeleteEntry(i);
                break;
              case poUpdate:
                UpdateEntryFromFile(i, name, destDir);
                break;
              case poExtract:
                ExtractEntryToFile(i, name, destDir);
                break;
              case poTest:
                TestEntry(i, name);
                break;
              default:
                break;
            }
            if (reading) {
              // A cancel asked for during the entry stays asked for, whatever the event says.
              bool cancel = FProgressCancel;
              DoFileProgress(entryName, operation, 100, ppEnd, cancel);
              FProgressCancel = FProgressCancel || cancel;
            }
            if (FProgressCancel)
              stopped = true;
            else
              ++FProcessedFileNo;
          }
        }
      } catch (const EZAException& e) {
        // The handler learns the Windows error of the failure as the thread's last error; what
        // ran since (a partly written target removed, files closed) may have changed that.
        if (e.Win32Error != 0) plat::SetLastError(e.Win32Error);
        DoProcessFileFailure(name, operation, e.NativeError, e.ErrorCode, e.Message(), action);
      }
    } while (action == fxaRetry && !stopped);
    if (action == fxaAbort) aborted = true;
    if (aborted || FProgressCancel) break;
    if (itemIndex != -1) break;
    // A delete step that removed entry i moved the next one into its place; one that failed
    // or was refused did not, and the loop moves on.
    if (!(operation == poDelete && dir.Count() < countBefore)) ++i;
  }

  if (reading) {
    bool cancel = FProgressCancel;
    DoOverallProgress(operation, ppEnd, 100, cancel);
    FProgressCancel = FProgressCancel || cancel;
  }
  if (FProgressCancel || aborted) CancelUpdate();
}

// ---- the steps ----

void TZABaseArchiver::ExtractEntryToStream(int32_t index, TStream& dest, uint32_t count, int64_t startPosition) {
  CheckOpen();
  TZADirArray& dir = *DMHandle->CDir;
  if (index < 0 || index >= dir.Count()) throw EZAException(16, 0, Name());
  // The decoder works on a copy: nothing it meets in a damaged entry changes the directory.
  TDirItem item = dir.GetItem(index);
  if (item.DataCut && !FExtractCorruptedFiles) throw EZAException(8, 0, Name());
  if (FSpanningMode == smNone)
    FCompressedStream->SetPosition(static_cast<int64_t>(ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo)));
  FCoveringEntry = index;
  const bool ok = ExtractItem(*FCompressedStream, dest, item, count, startPosition);
  if (!ok && !FProgressCancel && !FExtractCorruptedFiles && !FSkipFile) throw EZAException(8, 0, Name());
}

void TZABaseArchiver::TestEntry(int32_t index, const std::u16string& name) {
  // A name that no extraction would take (NUL, a control character, a ".." above the target)
  // fails as it would there, so a test never passes an archive whose entry cannot come out.
  // The name is the one extraction would use: the extract event may rewrite it (or refuse it).
  const TDirItem& entry = DMHandle->CDir->GetItem(index);
  std::u16string fileName = name;
  uint32_t attr = entry.CentralDir.externalAttr;
  DoExtractFile(fileName, attr, entry.Comment);
  TExtractPlace place;
  if (!PlaceOf(fileName, u"", place)) throw EZAException(19, 0, Name(), {fileName});
  if (IsFolderEntry(entry)) return;
  TNullStream sink;
  ExtractEntryToStream(index, sink, 0, 0);
}

void TZABaseArchiver::ExtractEntryToFile(int32_t index, const std::u16string& name, const std::u16string& destDir) {
  const TDirItem& entry = DMHandle->CDir->GetItem(index);
  const bool folderEntry = IsFolderEntry(entry);
  const uint16_t versionMadeBy = entry.CentralDir.versionMadeBy;
  const int32_t entryTime = static_cast<int32_t>((static_cast<uint32_t>(entry.CentralDir.lastModDate) << 16) |
                                                 entry.CentralDir.lastModTime);
  std::u16string fileName = name;
  uint32_t attr = entry.CentralDir.externalAttr;
  DoExtractFile(fileName, attr, entry.Comment);

  TExtractPlace place;
  if (!PlaceOf(fileName, destDir, place)) {
    // The name as it came: a cleaned form would hide what was refused.
    const bool absolute = fileName.find(u':') != std::u16string::npos || fileName.find(u"\\\\") != std::u16string::npos;
    throw EZAException(19, 0, Name(), {absolute ? fileName : ZAAddBackslash(destDir) + fileName});
  }
  // A folder entry names a folder whether or not its name ends in a separator.
  if (folderEntry) place.NamesFolder = true;
  if (!FOptions->CreateDirs) {
    if (place.NamesFolder || place.Names.empty())
      place.Names.clear();
    else
      place.Names.erase(place.Names.begin(), place.Names.end() - 1);
    place.NamesFolder = false;
  }

  const size_t folders = place.NamesFolder ? place.Names.size() : (place.Names.empty() ? 0 : place.Names.size() - 1);
  std::u16string folderPath;
  CleanPath(place.RootPath + place.Joined(folders), u'\\', folderPath);
  // The entry's folder: walked on from the root held for the run, each level made and held in
  // turn, so no level is looked up by its path again and every level costs the same.
  // Entries of one folder mostly come together: the folder of the last one is held on.
  plat::BeneathFolder parent;
  if (FOptions->CreateDirs) {
    std::u16string key = place.RootPath;
    key += u'\0';
    key += place.Joined(folders);
    key += place.Relative ? u'r' : u'a';
    if (FLastEntryFolder.second.IsOpen() && FLastEntryFolder.first == key) {
      parent = FLastEntryFolder.second;
    } else {
      uint32_t e = 0;
      const plat::BeneathFolder root = HeldRoot(place.RootPath, place.Relative, true, e);
      if (e) throw EZAException(20, e, Name(), {folderPath});
      if (const uint32_t m = root.MakeBelow(place.Joined(folders), parent))
        throw EZAException(20, m, Name(), {folderPath});
      FLastEntryFolder = {std::move(key), parent};
    }
  }
  if (folderEntry) return;

  std::u16string target = place.Path();
  if (place.Names.empty() || place.NamesFolder) throw EZAException(19, 0, Name(), {target});
  if (!parent.IsOpen()) {
    uint32_t e = 0;
    parent = HeldRoot(place.RootPath, place.Relative, false, e);
    if (e) throw EZAException(19, e, Name(), {target});
  }
  plat::BeneathEntry targetEntry;
  // Below the entry's own folder only its name is left (without CreateDirs the name alone is).
  std::u16string targetRel = place.Names.back();
  if (const uint32_t e = parent.ResolveParent(targetRel, plat::LinkRule::FollowInside, targetEntry))
    throw EZAException(19, e, Name(), {target});

  // Replacing whatever is there, a look first tells nothing: a folder at the name fails the
  // rename (or link) as it would fail here.
  const bool lookFirst = FOptions->OverwriteMode != omAlways || !FOptions->ReplaceReadOnly;
  plat::EntryStatus status;
  if (lookFirst && plat::StatEntry(targetEntry, status) == 0) {
    if (status.folder) throw EZAException(19, plat::ERROR_ACCESS_DENIED, Name(), {target});
    // A link or other entry at the name is replaced as itself, never written through.
    // The read-only bit of the name beneath the held folder, not of whatever its path leads to now.
    if (!FOptions->ReplaceReadOnly && status.regular && status.readOnly) return;
    uint32_t dos = 0;
    const int32_t fileTime = plat::FileTimeToLocalDosDateTime(status.lastWrite, dos) ? static_cast<int32_t>(dos) : -1;
    switch (FOptions->OverwriteMode) {
      case omNever:
        return;
      case omPrompt: {
        bool confirm = true;
        std::u16string chosen = target;
        DoConfirmOverwrite(fileName, chosen, confirm);
        if (!confirm) return;
        if (chosen != target) {
          // The handler's name is placed like an extracted name: beneath its own root.
          TExtractPlace other;
          if (!PlaceOf(chosen, destDir, other) || other.Names.empty()) throw EZAException(19, 0, Name(), {chosen});
          target = other.Path();
          uint32_t held = 0;
          parent = HeldRoot(other.RootPath, other.Relative, false, held);
          if (held) throw EZAException(19, held, Name(), {target});
          targetRel = other.Joined(other.Names.size());
          if (const uint32_t e = parent.ResolveParent(targetRel, plat::LinkRule::FollowInside, targetEntry))
            throw EZAException(19, e, Name(), {target});
          if (plat::StatEntry(targetEntry, status) == 0 && status.folder)
            throw EZAException(19, plat::ERROR_ACCESS_DENIED, Name(), {target});
        }
        break;
      }
      case omIfNewer:
        if (fileTime >= entryTime) {
          ++FTimeSkippedCount;
          return;
        }
        break;
      case omIfOlder:
        if (fileTime <= entryTime) {
          ++FTimeSkippedCount;
          return;
        }
        break;
      case omAlways:
        break;
    }
  }

  // A name of its own beside the target, for a file not yet whole (or, once whole, to replace
  // what is at the target's name in one rename).
  auto nameBeside = [&](int attempt, plat::BeneathEntry& beside) {
    const std::string suffix = TemporarySuffix(attempt);
    if (targetEntry.Name().size() + suffix.size() <= 255) {
      beside = targetEntry.WithSuffix(suffix);
      return;
    }
    // A name too long for the suffix: the suffix alone, in the same folder.
    const std::u16string folder = targetRel.substr(0, targetRel.size() - ZAExtractFileName(targetRel).size());
    if (const uint32_t e = parent.ResolveParent(folder + std::u16string(suffix.begin(), suffix.end()),
                                              plat::LinkRule::FollowInside, beside))
      throw EZAException(19, e, Name(), {target});
  };

  // The new file has no name until it is whole and checked, so nothing of it outlives a process
  // killed meanwhile. Where the file system cannot make unnamed files it is written under a
  // name of its own beside the target instead.
  plat::File file;
  plat::BeneathEntry temp;
  const bool unnamed = file.CreateUnnamed(targetEntry) == 0;
  if (!unnamed) {
    uint32_t created = plat::ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && created == plat::ERROR_FILE_EXISTS; ++attempt) {
      nameBeside(attempt, temp);
      created = file.OpenEntry(temp, plat::GENERIC_READ | plat::GENERIC_WRITE, plat::FILE_SHARE_READ,
                               plat::Disposition::CreateNew);
    }
    if (created != 0) throw EZAException(19, created, Name(), {target});
  }

  std::exception_ptr failure;
  try {
    TTargetStream stream(file);
    ExtractEntryToStream(index, stream, 0, 0);
  } catch (...) {
    failure = std::current_exception();
  }
  plat::FileTime when = 0;
  if (EntryFileTime(static_cast<uint32_t>(entryTime), when)) file.SetTimes(nullptr, nullptr, &when);
  const bool keep = !failure && !FSkipFile && !FProgressCancel;
  if (keep && FOptions->SetAttributes) {
    // Through the descriptor: the name is never looked up again. A new file reads as a plain
    // one without the stored bits; they are written only when they say more.
    if (StoredBitsSayMore(versionMadeBy, attr)) file.SetStoredAttributes(attr);
    if (attr & kAttrReadOnly) plat::SetReadOnlyThroughDescriptor(file, true);
  }
  if (!keep) {
    file.Close();
    if (!unnamed) plat::DeleteEntry(temp);
    if (failure) std::rethrow_exception(failure);
    return;
  }
  if (unnamed) {
    uint32_t e = file.LinkAs(targetEntry);
    if (e == plat::ERROR_ALREADY_EXISTS) {
      // Something is at the name (the file of an earlier run, or whatever was planted there):
      // the whole file gets a name beside it and replaces it in one rename.
      for (int attempt = 0; attempt < 16 && e == plat::ERROR_ALREADY_EXISTS; ++attempt) {
        nameBeside(attempt, temp);
        e = file.LinkAs(temp);
      }
      if (e == 0 && (e = plat::RenameEntry(temp, targetEntry, true)) != 0) plat::DeleteEntry(temp);
    }
    file.Close();
    if (e) throw EZAException(19, e, Name(), {target});
    return;
  }
  file.Close();
  if (const uint32_t e = plat::RenameEntry(temp, targetEntry, true)) {
    plat::DeleteEntry(temp);
    throw EZAException(19, e, Name(), {target});
  }
}

bool TZABaseArchiver::EntryFileTime(uint32_t dos, plat::FileTime& when) {
  constexpr uint32_t kHourBits = 0xFFFFF800u;
  constexpr plat::FileTime kTicksPerSecond = 10000000;
  const uint32_t minute = (dos >> 5) & 0x3F, second = (dos & 0x1F) * 2;
  if (minute > 59) return false;
  if ((dos & kHourBits) != FLastEntryHour) {
    if (!plat::LocalDosDateTimeToFileTime(dos & kHourBits, FLastEntryHourTime)) return false;
    FLastEntryHour = dos & kHourBits;
  }
  when = FLastEntryHourTime + (minute * 60 + second) * kTicksPerSecond;
  return true;
}

plat::BeneathFolder TZABaseArchiver::HeldRoot(const std::u16string& rootPath, bool relative, bool create,
                                              uint32_t& error) {
  error = 0;
  // The caller's own descriptor of the base folder: its path is never opened.
  if (relative && FBaseFolder.IsOpen() && ZAAddBackslash(FBaseDir) == rootPath) return FBaseFolder;
  const std::u16string key = ZALowerCase(rootPath);
  for (const auto& [held, folder] : FHeldRoots)
    if (held == key) return folder;
  // The target folder itself, or a mapped root, is the caller's: it is made as it is named.
  if (create && !ZADirectoryExists(rootPath) && !ZAForceDirectories(rootPath)) {
    error = plat::GetLastError() ? plat::GetLastError() : plat::ERROR_PATH_NOT_FOUND;
    return {};
  }
  plat::BeneathFolder folder;
  if ((error = folder.Open(rootPath)) != 0) return {};
  FHeldRoots.emplace_back(key, folder);
  return folder;
}

void TZABaseArchiver::DeleteEntry(int32_t index) { RemoveEntry(index); }

void TZABaseArchiver::RemoveEntry(int32_t index) {
  CheckOpen();
  TZADirArray& dir = *DMHandle->CDir;
  if (index < 0 || index >= dir.Count()) throw EZAException(21, 0, Name());
  if (FUpdateCount <= 0) throw EZAException(22, 0, Name());
  dir.DeleteItem(index);
}

void TZABaseArchiver::UpdateEntryFromFile(int32_t index, const std::u16string& name, const std::u16string& destDir) {
  const TDirItem& entry = DMHandle->CDir->GetItem(index);
  if (IsFolderEntry(entry)) return;
  const std::u16string fullName = ComposePath(destDir, name, FCurrentDir);
  if (!ZAFileExists(fullName)) return;
  const int32_t entryTime = static_cast<int32_t>((static_cast<uint32_t>(entry.CentralDir.lastModDate) << 16) |
                                                 entry.CentralDir.lastModTime);
  if (!FOptions->ReplaceReadOnly && (entry.CentralDir.externalAttr & kAttrReadOnly)) return;
  switch (FOptions->OverwriteMode) {
    case omNever:
      return;
    case omPrompt: {
      bool confirm = true;
      std::u16string shown = name;
      DoConfirmOverwrite(fullName, shown, confirm);
      if (!confirm) return;
      break;
    }
    case omIfNewer:
      if (entryTime >= ZAFileAge(fullName)) {
        ++FTimeSkippedCount;
        return;
      }
      break;
    case omIfOlder:
      if (entryTime <= ZAFileAge(fullName)) {
        ++FTimeSkippedCount;
        return;
      }
      break;
    case omAlways:
      break;
  }
  // The entry is read relative to the base folder while it is refilled.
  const std::u16string savedDir = FCurrentDir;
  struct Restore {
    std::u16string& dir;
    const std::u16string saved;
    ~Restore() { dir = saved; }
  } restore{FCurrentDir, savedDir};
  FCurrentDir = ZARemoveBackslash(destDir);
  PrepareEntryUpdate(index, fullName);
}

}  // namespace kw
