// Committing a transaction: every entry from the first changed one on is copied from the old
// archive or stored anew, then the directory is written. An archive file is written as a new
// file beside it and renamed into place, so the old archive stays whole until the new one is;
// a caller's stream or an archive in memory is changed in place with its tail saved first.
// Any failure restores the old state.
#include "zip/ZACommitUpdate.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "foundation/SysUtilsW.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/TempFiles.h"
#include "platform/system/AlignedMemory.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "zip/ZABaseArchiver.h"
#include "zip/ZACompression.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"

namespace kw {

namespace {

constexpr int64_t kUpdateCopyBlock = 1 << 20;
constexpr int kDiskFullCode = 66;
constexpr uint16_t kAesVendorId = 0x4541;  // "AE"

uint8_t AesStrength(TZACryptoAlgorithm a) { return a == caAES_128 ? 1 : a == caAES_192 ? 2 : 3; }

// Bytes that encryption adds to the data of an entry.
uint64_t EncryptionOverhead(bool encrypted, TZACryptoAlgorithm a) {
  if (!encrypted) return 0;
  if (!ZAIsAes(a)) return 12;
  return (a == caAES_128 ? 8 : a == caAES_192 ? 12 : 16) + 2 + 10;
}

uint16_t ShareModeFlags(TZAFileShareMode mode) {
  switch (mode) {
    case smShareCompat:
      return 0;
    case smShareExclusive:
      return fmShareExclusive;
    case smShareDenyWrite:
      return fmShareDenyWrite;
    case smShareDenyRead:
      return fmShareDenyRead;
    case smShareDenyNone:
      break;
  }
  return fmShareDenyNone;
}

bool IsFolderName(std::u16string_view name) { return !name.empty() && name.back() == u'/'; }

void SetEntryOffset(TDirItem& item, uint64_t position, bool forceZip64) {
  if (position < ZASentinel32 && !forceZip64) {
    item.CentralDir.relOffsetLH = static_cast<uint32_t>(position);
    item.Zip64ExtInfo.relOffsetLH = position;
    return;
  }
  item.bHugeFile = true;
  item.CentralDir.relOffsetLH = ZASentinel32;
  item.Zip64ExtInfo.relOffsetLH = position;
}

// The local extra area: the Zip64 sizes first when asked for, then the given fields.
std::vector<uint8_t> LocalExtra(const TDirItem& item, bool zip64, const std::vector<TZAExtraFieldDataBlock>& fields) {
  std::vector<uint8_t> out;
  if (zip64) ZAAppendExtraField(out, ZAExtraZip64, ZABuildZip64LocalData(item.Zip64ExtInfo));
  for (const TZAExtraFieldDataBlock& f : fields) {
    if (f.headerID == ZAExtraZip64) continue;
    static const std::vector<uint8_t> none;
    ZAAppendExtraField(out, f.headerID, f.pData ? *f.pData : none);
  }
  return out;
}

}  // namespace

std::u16string ZANewFileBeside(std::u16string_view target) {
  const std::u16string folder = ZAExtractFilePath(ZAExpandFileName(target));
  static thread_local std::mt19937 random{std::random_device{}()};
  static const char16_t kHex[] = u"0123456789ABCDEF";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string name = folder + u"FC";
    uint32_t r = random();
    for (int i = 0; i < 8; ++i, r >>= 4) name += kHex[r & 15];
    name += u".tmp";
    // A new file (never through a link), with the permissions new files get here.
    plat::File file;
    if (file.Open(LongPathName(name), plat::GENERIC_WRITE, 0, plat::Disposition::CreateNew,
                  plat::FILE_ATTRIBUTE_NORMAL) == 0)
      return name;
  }
  throw EZAException(23, 0, {}, {std::u16string(target)});
}

namespace {

std::u16string NewPrivateFile(std::u16string_view folder) {
  static thread_local std::mt19937 random{std::random_device{}()};
  static const char16_t kHex[] = u"0123456789ABCDEF";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string name = ZAAddBackslash(folder) + u"FC";
    uint32_t r = random();
    for (int i = 0; i < 8; ++i, r >>= 4) name += kHex[r & 15];
    name += u".tmp";
    if (plat::CreateNewFileExclusive(LongPathName(name)) == 0) return name;
  }
  throw EZAException(23, 0, {}, {std::u16string(folder)});
}

}  // namespace

void ZAReplaceFile(std::u16string_view from, std::u16string_view to) {
  if (!plat::ReplaceFile(LongPathName(to), LongPathName(from))) throw EZAException(23, 0, {}, {std::u16string(to)});
}

std::u16string ZALinkedArchiveName(std::u16string_view fileName) {
  const std::u16string linked = plat::FinalPathName(LongPathName(fileName));
  return linked == LongPathName(fileName) ? std::u16string(fileName) : linked;
}

void ZAKeepOwnerAndMode(plat::File& written, std::u16string_view target) {
  // Opened for its attributes only: no read right is needed to learn them.
  plat::File old;
  const uint32_t error =
      old.Open(LongPathName(target), 0, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
               plat::Disposition::OpenExisting);
  if (error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND) return;  // a new archive
  if (error != 0 || !written.TakeOwnerAndModeOf(old)) throw EZAException(23, 0, {}, {std::u16string(target)});
}

// The state of one commit.
struct TZACommitState {
  // An archive file: the new archive is written to outName beside it; old records are read
  // from the archive itself.
  bool fileMode = false;
  bool splitting = false;
  std::u16string outName;
  std::u16string targetName;  // the file the archive's name leads to
  std::unique_ptr<TStream> outOwned;
  TStream* out = nullptr;
  // Where the old records are read: byte 0 of source is file position sourceBase.
  TStream* source = nullptr;
  int64_t sourceBase = 0;
  // In place: the saved tail of the archive from tailStart on.
  std::unique_ptr<TStream> backup;
  std::u16string backupName;
  int64_t tailStart = 0;
  bool diskFull = false;
  std::optional<EZAException> firstFailure;
  // The directory manager's view of the old archive, put back by a rollback.
  int64_t centralDirOffset = 0;
  TZAZipCentralDirEnd centralDirEnd{};
  TZAZip64CentralDirEnd zip64End{};
  TZAZip64CentralDirEndLocator zip64Locator{};
  bool zip64 = false;
};

// The commit's helpers that reach into the archiver.
struct ZACommit {
  // Copies count bytes through the disk-full retry; False when the copy was cancelled.
  static bool CopyBytes(TZABaseArchiver& a, TStream& from, TStream& to, uint64_t count) {
    plat::PageAlignedBytes block(static_cast<size_t>(std::min<uint64_t>(count, kUpdateCopyBlock)));
    while (count > 0) {
      const int64_t n = static_cast<int64_t>(std::min<uint64_t>(count, block.size()));
      from.ReadBuffer(block.data(), n);
      if (!Write(a, to, block.data(), n)) return false;
      count -= static_cast<uint64_t>(n);
    }
    return true;
  }

  // A write of the commit: a full disk without a handler cancels, as one whose handler
  // said cancel does.
  static bool Write(TZABaseArchiver& a, TStream& to, const void* data, int64_t count) {
    try {
      if (a.WriteWithRetry(to, data, count)) return true;
      if (a.FCommit) a.FCommit->diskFull = true;
    } catch (const EZAException& e) {
      if (e.NativeError != kDiskFullCode) throw;
      a.FProgressCancel = true;
      if (a.FCommit) a.FCommit->diskFull = true;
    }
    return false;
  }

  // An entry taken over from another archive: its local record as it is.
  static void CopyRecord(TZABaseArchiver& a, TDirItem& item) {
    if (a.FCommit->splitting || !item.Stream) throw EZAException(49, 0, a.Name());
    TStream& out = *a.FCommit->out;
    SetEntryOffset(item, static_cast<uint64_t>(out.Position()), item.CentralDir.unCompSize == ZASentinel32);
    item.CentralDir.diskNumberStart = 0;
    item.Stream->SetPosition(item.Position);
    CopyBytes(a, *item.Stream, out, static_cast<uint64_t>(item.BytesToCopy));
  }

  static void DeleteVolumes(TZABaseArchiver& a) {
    const int32_t last = a.FVolumeNumberInfo->VolumeNumber();
    a.FreeArchiveStream();
    a.FActive = false;
    for (int32_t n = 0; n <= last; ++n) {
      const std::u16string name = a.ExistingVolumeFile(a.GetVolumeFileName(a.FFileName, n, false));
      if (!name.empty()) ZADeleteFile(name);
    }
  }
};

std::u16string TZABaseArchiver::MakeTempArchiveName() {
  // Saved archive tails are private (mode 0600).
  return NewPrivateFile(FTempDir.empty() ? plat::PrivateTempFolderW() : FTempDir);
}

// Where the rewritten tail begins when the entries from start on are rewritten: before the
// record of every old entry from start on and of every entry there in the new list, whatever
// the order of the directory against the order of the data. An entry before start whose
// record is not wholly before that point is rewritten too (start moves back to it).
int64_t TZABaseArchiver::TailStart(int& start) const {
  const TZADirArray& list = *DMHandle->CDir;
  const TZADirArray& old = *DMHandle->RBCDir;
  auto offsetOf = [](const TDirItem& item) {
    return static_cast<int64_t>(std::min<uint64_t>(ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo),
                                                   uint64_t{INT64_MAX}));
  };
  for (;;) {
    int64_t tail = old.Count() > 0 ? DMHandle->CentralDirOffset : DMHandle->StubSize;
    for (int k = start; k < old.Count(); ++k) tail = std::min(tail, offsetOf(old.GetItem(k)));
    for (int i = start; i < list.Count(); ++i) {
      const int j = list.GetItem(i).OldIndex;
      if (j >= 0 && j < old.Count()) tail = std::min(tail, offsetOf(old.GetItem(j)));
    }
    int before = start;
    for (int k = 0; k < start && k < old.Count(); ++k) {
      const TDirItem& item = old.GetItem(k);
      const uint64_t end = static_cast<uint64_t>(offsetOf(item)) + TZALocalFileHeader::Size +
                           ZAEntryCompSize(item.CentralDir, item.Zip64ExtInfo);
      if (end > static_cast<uint64_t>(std::max<int64_t>(tail, 0))) {
        before = k;
        break;
      }
    }
    if (before == start) return tail;
    start = before;
  }
}

void TZABaseArchiver::CommitUpdate() {
  if (FUpdateCount <= 0) return;
  FUpdateCount = 0;
  FProcessedFileNo = 0;
  FProcessedFileCount = 0;
  FProcessedFilesTotalSize = 0;
  FProcessedFilesSize = 0;
  FProgressCancel = false;
  FProgressEnabled = true;
  if (!DMHandle || !FCompressedStream) return;
  TZADirArray& list = *DMHandle->CDir;
  TZADirArray& old = *DMHandle->RBCDir;

  // An entry whose data the file does not hold (an archive cut short) cannot be carried into
  // the new archive: the update is refused and the archive stays as it was.
  for (int i = 0; i < list.Count(); ++i)
    if (list.GetItem(i).DataCut) {
      list.Assign(old);
      throw EZAException(8, 0, Name());
    }

  int firstModified = -1;
  for (int i = 0; i < list.Count(); ++i) {
    const TDirItem& item = list.GetItem(i);
    if (!item.Modified) continue;
    FProcessedFilesTotalSize += static_cast<int64_t>(ZAEntryUncompSize(item.CentralDir, item.Zip64ExtInfo));
    ++FProcessedFileCount;
    if (firstModified < 0) firstModified = i;
  }
  const TZAProcessOperation op = firstModified >= 0 ? list.GetItem(firstModified).Operation : poDelete;
  // The first entry that is not the old one at its place.
  int start = std::min(list.Count(), old.Count());
  for (int i = 0; i < std::min(list.Count(), old.Count()); ++i)
    if (list.GetItem(i).Modified || list.GetItem(i).OldIndex != i) {
      start = i;
      break;
    }
  if (firstModified >= 0) start = std::min(start, firstModified);

  DoOverallProgress(op, ppStart, 0, FProgressCancel);
  if (FProgressCancel) {
    list.Assign(old);
    return;
  }

  TZACommitState state;
  state.centralDirOffset = DMHandle->CentralDirOffset;
  state.centralDirEnd = DMHandle->CentralDirEnd;
  state.zip64End = DMHandle->Zip64CentralDirEnd;
  state.zip64Locator = DMHandle->Zip64CentralDirEndLocator;
  state.zip64 = DMHandle->FZip64;
  state.splitting = FSpanningMode != smNone;
  state.fileMode = !IsCustomStream && !FInMemory && !state.splitting &&
                   (FPendingCreate || dynamic_cast<TFileStream*>(FCompressedStream) != nullptr);
  state.tailStart = std::clamp<int64_t>(TailStart(start), 0, FCompressedStream->Size());

  FCommit = &state;
  // A disk-full answer of the caller's handler cancels the commit; it is reported afterwards.
  struct ClearCommit {
    TZABaseArchiver& a;
    TZAOnDiskFullEvent saved;
    ~ClearCommit() {
      a.FCommit = nullptr;
      a.OnDiskFull = saved;
    }
  } clearCommit{*this, OnDiskFull};
  if (clearCommit.saved)
    OnDiskFull = [&state, handler = clearCommit.saved](TZABaseArchiver* sender, int32_t volume,
                                                       const std::u16string& name, bool& cancel) {
      handler(sender, volume, name, cancel);
      if (cancel) state.diskFull = true;
    };

  // Each outcome of the loop, to report once the archive is in order again.
  bool stopped = false;
  try {
    if (state.fileMode) {
      // Through a link the archive is the file the link names: the new one goes beside it.
      state.targetName = ZALinkedArchiveName(FFileName);
      state.outName = ZANewFileBeside(state.targetName);
      auto out = std::make_unique<TFileStream>(state.outName, fmOpenReadWrite | fmShareExclusive);
      state.out = out.get();
      state.outOwned = std::move(out);
      state.source = FCompressedStream;
      state.sourceBase = 0;
      FCompressedStream->SetPosition(0);
      int64_t copied = 0;
      if (auto* old = dynamic_cast<TFileStream*>(FCompressedStream)) {
        // The new archive keeps what the user set on the old one.
        TFileStream& to = static_cast<TFileStream&>(*state.out);
        if (!to.Handle().TakeOwnerAndModeOf(old->Handle())) throw EZAException(23, 0, Name(), {FFileName});
        // The unchanged head is copied in the kernel (shared where the file system can).
        copied = std::max<int64_t>(0, to.Handle().CopyRangeFrom(old->Handle(), state.tailStart));
        FCompressedStream->SetPosition(copied);
        state.out->SetPosition(copied);
      }
      if (!ZACommit::CopyBytes(*this, *FCompressedStream, *state.out,
                               static_cast<uint64_t>(state.tailStart - copied)))
        stopped = true;
    } else {
      // In place: the whole tail is saved, so that a rollback puts back the very bytes.
      if (!state.splitting) {
        state.backupName = MakeTempArchiveName();
        state.backup = std::make_unique<TFileStream>(state.backupName, fmOpenReadWrite | fmShareExclusive);
        FCompressedStream->SetPosition(state.tailStart);
        // A count of 0 would copy the whole stream, which a rollback would then append.
        const int64_t tail = FCompressedStream->Size() - state.tailStart;
        if (tail > 0) state.backup->CopyFrom(*FCompressedStream, tail);
        state.source = state.backup.get();
        state.sourceBase = state.tailStart;
      }
      FCompressedStream->SetPosition(state.tailStart);
      FCompressedStream->SetSize(state.tailStart);
      state.out = FCompressedStream;
    }
    FVolumeNumberInfo->SetFirstVolume(true);

    TZAAction action = fxaIgnore;
    for (int i = start; !stopped && i < list.Count() && !FProgressCancel;) {
      bool stored = true;
      do {
        action = fxaIgnore;
        stored = true;
        TDirItem& item = list.GetItem(i);
        const bool copy = !item.Modified || item.Operation == poRename || item.Operation == poChangeAttr ||
                          item.Operation == poChangeComment;
        if (copy)
          CopyEntry(i, *state.source, state.sourceBase);
        else if (item.Operation == poMerge)
          ZACommit::CopyRecord(*this, item);
        else
          stored = StoreEntry(i, action);
      } while (action == fxaRetry && !FProgressCancel);
      if (action == fxaAbort || FProgressCancel) {
        stopped = true;
        break;
      }
      if (stored) {
        ++FProcessedFileNo;
        ++i;
        continue;
      }
      const TDirItem& item = list.GetItem(i);
      if (!state.source || item.OldIndex < 0) {
        list.DeleteItem(i);  // a new entry: left out, the next one moves up
      } else {
        CopyEntry(i, *state.source, state.sourceBase);
        ++i;
      }
    }
    if (FProgressCancel) stopped = true;

    if (!stopped) {
      if (state.splitting) {
        DMHandle->SaveDir(FCompressedStream, true);
      } else {
        DMHandle->SaveDir(state.out, true);
        if (FOptions->FlushBuffers)
          if (auto* file = dynamic_cast<TFileStream*>(state.out)) file->Flush();
      }
      if (state.fileMode) {
        // The new archive takes the name; the old one is gone only now. Our own handle of
        // the old file would refuse the replacement, so it is closed first.
        state.outOwned.reset();
        state.out = nullptr;
        const bool wasPending = FPendingCreate;
        if (!wasPending) {
          delete FCompressedStream;
          FCompressedStream = nullptr;
          DMHandle->FCompressedStream = nullptr;
        }
        try {
          ZAReplaceFile(state.outName, state.targetName);
        } catch (...) {
          if (!wasPending) {
            FCompressedStream = new TFileStream(FFileName, FileOpenMode);
            DMHandle->FCompressedStream = FCompressedStream;
          }
          throw;
        }
        if (wasPending) {
          delete FCompressedStream;
          FCompressedStream = nullptr;
          DMHandle->FCompressedStream = nullptr;
        }
        state.outName.clear();
        FPendingCreate = false;
        if (FileOpenMode == ZAModeCreate) FileOpenMode = ZAModeReadWrite;
        FCompressedStream = new TFileStream(FFileName, FileOpenMode);
        DMHandle->FCompressedStream = FCompressedStream;
      }
      if (state.backup) {
        state.backup.reset();
        ZADeleteFile(state.backupName);
        state.backupName.clear();
      }
    }
  } catch (...) {
    RollbackUpdate();
    throw;
  }

  if (stopped) {
    RollbackUpdate();
    if (state.diskFull) throw EZAException(kDiskFullCode, 0, Name());
    return;
  }

  // Sources of a move go once their entries are in the archive. A stop here only ends the
  // deleting: the archive already holds everything.
  bool endDeleting = false;
  for (int pass = 0; pass < 2 && !endDeleting; ++pass) {
    for (int i = 0; i < list.Count() && !endDeleting; ++i) {
      const TDirItem& item = list.GetItem(i);
      if (!item.Modified || item.Operation != poMove || item.SrcFileName.empty()) continue;
      const bool folder = IsFolderName(item.Name);
      if (folder != (pass == 1)) continue;
      TZAAction action;
      do {
        action = fxaIgnore;
        const std::u16string source = item.SrcFileName;
        bool gone;
        if (folder) {
          gone = RemoveEmptyFolderTree(source);
        } else {
          gone = ZADeleteFile(source) || !ZAFileExists(source);
          if (!gone) {
            ZAFileSetAttr(source, 0);
            gone = ZADeleteFile(source);
          }
        }
        if (gone) break;
        try {
          throw EZAException(folder ? 60 : 27, 0, Name(), {source});
        } catch (const EZAException& e) {
          DoProcessFileFailure(source, poMove, e.NativeError, e.ErrorCode, e.Message(), action);
        }
      } while (action == fxaRetry);
      if (action == fxaAbort) endDeleting = true;
    }
  }

  // The sources are consumed: a caller's stream is no longer read, another archive no longer held.
  for (int i = 0; i < list.Count(); ++i) list.GetItem(i).Stream.reset();
  bool ignored = false;
  DoOverallProgress(op, ppEnd, 100, ignored);
  if (state.firstFailure && !OnProcessFileFailure) throw *state.firstFailure;
}

void TZABaseArchiver::RollbackUpdate() {
  if (!DMHandle) return;
  DMHandle->CDir->Assign(*DMHandle->RBCDir);
  TZACommitState* state = FCommit;
  if (!state) return;
  DMHandle->CentralDirOffset = state->centralDirOffset;
  DMHandle->CentralDirEnd = state->centralDirEnd;
  DMHandle->Zip64CentralDirEnd = state->zip64End;
  DMHandle->Zip64CentralDirEndLocator = state->zip64Locator;
  DMHandle->FZip64 = state->zip64;
  if (state->fileMode) {
    // The old archive was never touched: the new file goes.
    state->outOwned.reset();
    state->out = nullptr;
    if (!state->outName.empty()) ZADeleteFile(state->outName);
    state->outName.clear();
    if (FCompressedStream) DMHandle->FCompressedStream = FCompressedStream;
    return;
  }
  if (state->splitting) {
    ZACommit::DeleteVolumes(*this);
    return;
  }
  if (!state->backup) throw EZAException(6, 0, Name());
  FCompressedStream->SetPosition(state->tailStart);
  FCompressedStream->SetSize(state->tailStart);
  state->backup->SetPosition(0);
  const int64_t saved = state->backup->Size();
  if (saved > 0) FCompressedStream->CopyFrom(*state->backup, saved);
  state->backup.reset();
  ZADeleteFile(state->backupName);
  state->backupName.clear();
  DMHandle->FCompressedStream = FCompressedStream;
}

void TZABaseArchiver::CopyEntry(int32_t index, TStream& backup, int64_t tailStart) {
  TZADirArray& list = *DMHandle->CDir;
  TZADirArray& old = *DMHandle->RBCDir;
  TDirItem& item = list.GetItem(index);
  const bool renamed = item.Modified && item.Operation == poRename;
  // The entry's own old record, whatever its name and whatever others are called.
  const int j = item.OldIndex;
  if (j < 0 || j >= old.Count()) throw EZAException(7, 0, Name());
  const TDirItem& was = old.GetItem(j);
  if (item.Modified && item.Operation == poUpdate) {
    // Its refresh failed: the entry describes its old data again.
    const std::u16string name = item.Name;
    TDirItem back = was;
    back.Name = name;
    back.Modified = false;
    item = back;
  }
  TStream& out = *FCommit->out;
  const uint64_t oldOffset = ZAEntryLocalHeaderOffset(was.CentralDir, was.Zip64ExtInfo);
  if (oldOffset < static_cast<uint64_t>(tailStart)) throw EZAException(7, 0, Name());
  const int64_t at = static_cast<int64_t>(oldOffset) - tailStart;
  uint8_t raw[TZALocalFileHeader::Size];
  backup.SetPosition(at);
  backup.ReadBuffer(raw, sizeof raw);
  TZALocalFileHeader lh = TZALocalFileHeader::Read(raw);
  if (lh.signature != ZALocalFileHeaderSignature) throw EZAException(48, 0, Name());

  const uint64_t position = static_cast<uint64_t>(out.Position());
  item.bHugeFile =
      was.bHugeFile && (was.CentralDir.compSize == ZASentinel32 || was.CentralDir.unCompSize == ZASentinel32);
  SetEntryOffset(item, position, was.CentralDir.unCompSize == ZASentinel32);
  item.CentralDir.diskNumberStart = 0;
  const uint64_t compSize = ZAEntryCompSize(was.CentralDir, was.Zip64ExtInfo);

  // The old local name and extra area: whether the local header carries Zip64 sizes is its
  // own affair (another tool may give them to a small entry), not the central record's.
  std::vector<uint8_t> localName(lh.nameLength), localExtra(lh.extraLength);
  if (!localName.empty()) backup.ReadBuffer(localName.data(), static_cast<int64_t>(localName.size()));
  if (!localExtra.empty()) backup.ReadBuffer(localExtra.data(), static_cast<int64_t>(localExtra.size()));
  std::vector<TZAExtraFieldDataBlock> localFields;
  try {
    localFields = ZASplitExtraFields(localExtra);
  } catch (const EZAException&) {
    localFields.clear();  // a torn area: no Zip64 field is taken from it
  }
  const auto localZip64 = std::find_if(localFields.begin(), localFields.end(),
                                       [](const TZAExtraFieldDataBlock& f) { return f.headerID == ZAExtraZip64; });
  const bool localZip64Field = localZip64 != localFields.end();
  const bool localZip64Sizes = lh.compSize == ZASentinel32 || lh.unCompSize == ZASentinel32;

  if (renamed) {
    TZAEncodedName name = ZAEncodeEntryName(item.Name, FOptions->OEMFileNames);
    // Readers take a name without the UTF-8 flag in the code page of the host that made the
    // entry: an entry of a Unix (or other) host gets a new name beyond ASCII as UTF-8, which
    // every reader reads alike; its host and attributes stay. (Native bytes stay bytes.)
    const bool ascii = std::all_of(item.Name.begin(), item.Name.end(), [](char16_t c) { return c < 0x80; });
    const bool nativeBytes =
        std::any_of(item.Name.begin(), item.Name.end(), [](char16_t c) { return plat::IsNameByteStandIn(c); });
    if (!name.utf8 && !ascii && !nativeBytes && !ZAIsOemHost(item.CentralDir.versionMadeBy)) {
      name.bytes = plat::Utf16ToUtf8(item.Name);
      name.utf8 = true;
    }
    std::vector<uint8_t> extra;
    if (localZip64Field)
      ZAAppendExtraField(extra, ZAExtraZip64, *localZip64->pData);  // as it was
    else if (localZip64Sizes)
      ZAAppendExtraField(extra, ZAExtraZip64, ZABuildZip64LocalData(was.Zip64ExtInfo));
    const std::vector<uint8_t> rest = LocalExtra(was, false, item.ExtraFields);
    extra.insert(extra.end(), rest.begin(), rest.end());
    if (extra.size() > 0xFFFF) throw EZAException(46, 0, Name());
    lh.genPurposeFlag = ZAFlagsForName(lh.genPurposeFlag, name);
    item.CentralDir.genPurposeFlag = ZAFlagsForName(item.CentralDir.genPurposeFlag, name);
    item.StoredName = name.bytes;  // the central record names it as the local header does
    lh.nameLength = static_cast<uint16_t>(name.bytes.size());
    lh.extraLength = static_cast<uint16_t>(extra.size());
    std::vector<uint8_t> head(TZALocalFileHeader::Size);
    lh.Write(head.data());
    head.insert(head.end(), name.bytes.begin(), name.bytes.end());
    head.insert(head.end(), extra.begin(), extra.end());
    if (!ZACommit::Write(*this, out, head.data(), static_cast<int64_t>(head.size()))) return;
    if (!ZACommit::CopyBytes(*this, backup, out, compSize)) return;
  } else {
    if (!item.StoredName) {
      // A record rebuilt from its local header: the central record takes the local name.
      item.StoredName.emplace(localName.begin(), localName.end());
      item.CentralDir.genPurposeFlag =
          static_cast<uint16_t>((item.CentralDir.genPurposeFlag & ~ZAFlagUtf8) | (lh.genPurposeFlag & ZAFlagUtf8));
    }
    backup.SetPosition(at);
    const uint64_t record = TZALocalFileHeader::Size + uint64_t{lh.nameLength} + lh.extraLength + compSize;
    if (!ZACommit::CopyBytes(*this, backup, out, record)) return;
  }
  if (lh.genPurposeFlag & ZAFlagDataDescriptor) {
    // A descriptor written by another tool goes with its entry, whole.
    uint8_t d[24];
    const int64_t here = backup.Position();
    const int64_t n = backup.Read(d, sizeof d);
    const size_t length = ZADataDescriptorLength({d, static_cast<size_t>(std::max<int64_t>(n, 0))}, compSize,
                                                 ZAEntryUncompSize(was.CentralDir, was.Zip64ExtInfo), localZip64Field);
    backup.SetPosition(here);
    if (length > 0) ZACommit::CopyBytes(*this, backup, out, length);
  }
}

bool TZABaseArchiver::StoreEntry(int32_t index, TZAAction& action) {
  TDirItem& item = DMHandle->CDir->GetItem(index);
  UpdateCompressionMethod();
  const bool fromSourceName = item.Operation == poAdd || item.Operation == poMove;
  const std::u16string shown = fromSourceName && !item.SrcFileName.empty() ? item.SrcFileName : item.Name;
  DoFileProgress(shown, item.Operation, 0, ppStart, FProgressCancel);
  if (FProgressCancel) return false;

  TZACommitState& state = *FCommit;
  // While splitting, the entry is made in a temporary file and then cut into volumes.
  std::unique_ptr<TStream> staging;
  std::u16string stagingName;
  TStream* dest = state.out;
  std::unique_ptr<TStream> opened;
  TStream* source = nullptr;
  int64_t savedPosition = 0;
  const int64_t entryStart = dest ? dest->Position() : 0;
  const TDirItem before = item;
  auto release = [&] {
    if (opened) {
      opened.reset();
    } else if (source && item.Stream) {
      try {
        source->SetPosition(savedPosition);
      } catch (...) {
      }
    }
    source = nullptr;
    if (staging) {
      staging.reset();
      ZADeleteFile(stagingName);
    }
  };
  try {
    if (state.splitting) {
      stagingName = MakeTempArchiveName();
      staging = std::make_unique<TFileStream>(stagingName, fmOpenReadWrite | fmShareExclusive);
      dest = staging.get();
    }
    const TZAEncodedName name = ZAEncodeEntryName(item.Name, FOptions->OEMFileNames);
    TZAZipCentralDir& cd = item.CentralDir;
    cd.genPurposeFlag = ZAFlagsForName(cd.genPurposeFlag, name);
    item.StoredName.reset();
    item.bHugeFile = false;

    const bool folder = IsFolderName(item.Name);
    int64_t position = 0, size = 0;
    if (item.Stream) {
      source = item.Stream.get();
      savedPosition = source->Position();
      position = item.Position;
      size = item.BytesToCopy >= 0 ? item.BytesToCopy : std::max<int64_t>(0, source->Size() - position);
    } else if (!folder) {
      try {
        opened = std::make_unique<TFileStream>(item.SrcFileName, fmOpenRead | ShareModeFlags(FOptions->ShareMode));
      } catch (const EStreamError&) {
        throw EZAException(33, 0, Name(), {item.SrcFileName});
      }
      source = opened.get();
      size = source->Size();
    }
    const bool encrypted = !folder && !item.Password.empty();
    const bool aes = encrypted && isZIPFormat && ZAIsAes(FZACryptoAlgorithm);
    if (folder) {
      cd.genPurposeFlag = static_cast<uint16_t>((cd.genPurposeFlag & ~ZAFlagEncrypted) | 2);
      item.CompressionMethod = ZAMethodStored;
    }
    const uint64_t usize = static_cast<uint64_t>(size);
    const bool huge = usize >= ZASentinel32;
    if (huge && FZip64Mode == zmDisabled) {
      release();
      throw EZAException(43, 0, Name(), {item.SrcFileName.empty() ? item.Name : item.SrcFileName});
    }
    // The header goes out before the data: room for Zip64 sizes is kept whenever the stored
    // data could reach 4 GiB.
    const bool zip64 = FZip64Mode == zmAlways || huge ||
                       (FZip64Mode != zmDisabled && ZAMayNeedZip64(usize, item.CompressionMode, item.CompressionMethod,
                                                                   EncryptionOverhead(encrypted, FZACryptoAlgorithm)));
    const uint64_t headerPosition = static_cast<uint64_t>(dest->Position());
    SetEntryOffset(item, headerPosition, FZip64Mode == zmAlways);
    const uint16_t version = ZAEntryVersion(zip64, FOptions->OEMFileNames);
    cd.versionMadeBy = version;
    cd.extractVersion = version;

    // Fields of this entry: its Unicode name, and for AES the AES field.
    item.ExtraFields.clear();
    TUnicodeExtendedInfo unicode;
    unicode.SetName(item.Name);
    item.ExtraFields.push_back(unicode.ToExtraField());
    std::vector<TZAExtraFieldDataBlock> localFields = item.ExtraFields;
    if (aes) {
      TZAAesFieldInfo info{2, kAesVendorId, AesStrength(FZACryptoAlgorithm), item.CompressionMethod};
      TZAExtraFieldDataBlock field;
      field.headerID = ZAExtraAES;
      field.pData = ZABuildAesFieldData(info);
      field.dataSize = static_cast<uint16_t>(field.pData->size());
      localFields.push_back(field);
    }
    TZALocalFileHeader lh;
    lh.versionNeeded = version;
    lh.genPurposeFlag = static_cast<uint16_t>(cd.genPurposeFlag | (encrypted ? ZAFlagEncrypted : 0));
    lh.compMethod = aes ? ZAMethodAES : item.CompressionMethod;
    lh.lastModTime = cd.lastModTime;
    lh.lastModDate = cd.lastModDate;
    lh.crc32 = cd.crc32;
    lh.compSize = zip64 ? ZASentinel32 : cd.compSize;
    lh.unCompSize = zip64 ? ZASentinel32 : cd.unCompSize;
    lh.nameLength = static_cast<uint16_t>(name.bytes.size());
    auto headerBytes = [&](const std::vector<TZAExtraFieldDataBlock>& fields) {
      const std::vector<uint8_t> extra = LocalExtra(item, zip64, fields);
      if (extra.size() > 0xFFFF) throw EZAException(46, 0, Name());
      lh.extraLength = static_cast<uint16_t>(extra.size());
      std::vector<uint8_t> head(TZALocalFileHeader::Size);
      lh.Write(head.data());
      head.insert(head.end(), name.bytes.begin(), name.bytes.end());
      head.insert(head.end(), extra.begin(), extra.end());
      return head;
    };
    const std::vector<uint8_t> head = headerBytes(localFields);
    bool ok = ZACommit::Write(*this, *dest, head.data(), static_cast<int64_t>(head.size()));

    if (ok && folder) {
      cd.compMethod = ZAMethodStored;
      cd.crc32 = 0;
      cd.compSize = cd.unCompSize = 0;
      item.Zip64ExtInfo.compSize = item.Zip64ExtInfo.uncompSize = 0;
    } else if (ok) {
      const bool hugeOffset = item.bHugeFile;
      ok = CompressItem(*source, *dest, item, size, position);
      item.bHugeFile = item.bHugeFile || hugeOffset;
    }
    if (ok) {
      if (zip64) {
        item.bHugeFile = true;
        cd.compSize = cd.unCompSize = ZASentinel32;
      }
      // The header again, with the final values.
      lh.genPurposeFlag = cd.genPurposeFlag;
      lh.compMethod = cd.compMethod;
      lh.crc32 = cd.crc32;
      lh.compSize = zip64 ? ZASentinel32 : cd.compSize;
      lh.unCompSize = zip64 ? ZASentinel32 : cd.unCompSize;
      std::vector<TZAExtraFieldDataBlock> finalFields;
      finalFields.push_back(item.ExtraFields.front());
      for (const TZAExtraFieldDataBlock& f : item.ExtraFields)
        if (f.headerID == ZAExtraAES) finalFields.push_back(f);
      const std::vector<uint8_t> again = headerBytes(finalFields);
      const int64_t end = dest->Position();
      dest->SetPosition(static_cast<int64_t>(headerPosition));
      dest->WriteBuffer(again.data(), static_cast<int64_t>(again.size()));
      dest->SetPosition(end);
      if (state.splitting) {
        // The header stays on one volume; the entry starts where the header lands.
        TStream* stream = FCompressedStream;
        VolumeWriteAll(nullptr, 0, nullptr, static_cast<int64_t>(again.size()), *FVolumeNumberInfo, stream);
        SetEntryOffset(item, static_cast<uint64_t>(stream->Position()), FZip64Mode == zmAlways);
        const int32_t volume = std::max(0, FVolumeNumberInfo->VolumeNumber());
        cd.diskNumberStart = static_cast<uint16_t>(std::min<int32_t>(volume, ZASentinel16));
        item.Zip64ExtInfo.diskNumberStart = static_cast<uint32_t>(volume);
        VolumeCopyFrom(*staging, 0, false, *FVolumeNumberInfo, stream);
        FCompressedStream = stream;
        DMHandle->FCompressedStream = stream;
        state.out = stream;
      }
    }
    release();
    if (!ok) {
      if (!state.splitting && state.out) {
        state.out->SetPosition(entryStart);
        state.out->SetSize(entryStart);
      }
      return false;
    }
    DoFileProgress(shown, item.Operation, 100, ppEnd, FProgressCancel);
    return true;
  } catch (const EZAException& e) {
    release();
    if (!state.splitting && state.out) {
      state.out->SetPosition(entryStart);
      state.out->SetSize(entryStart);
    }
    if (e.NativeError == kDiskFullCode) {
      FProgressCancel = true;
      state.diskFull = true;
      action = fxaAbort;
      return false;
    }
    // The entry keeps what it described before this attempt.
    const TZAProcessOperation operation = item.Operation;
    item = before;
    if (!state.firstFailure) state.firstFailure = e;
    if (!FCompressedStream) {
      action = fxaAbort;
      return false;
    }
    DoProcessFileFailure(operation == poUpdate || item.SrcFileName.empty() ? item.Name : item.SrcFileName, operation,
                         e.NativeError, e.ErrorCode, e.Message(), action);
    return false;
  } catch (...) {
    release();
    throw;
  }
}

}  // namespace kw
