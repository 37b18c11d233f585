// The archiver's transactions and the operations that change an archive: adding, moving,
// deleting, refreshing and renaming entries, attribute and comment changes, entries from
// streams and buffers, the self-extractor, merging another archive and the repair.
#include <algorithm>
#include <memory>

#include "foundation/QvGlobal.h"
#include "platform/system/AlignedMemory.h"
#include "platform/text/Strings.h"
#include "zip/ZABaseArchiver.h"
#include "zip/ZACommitUpdate.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"
#include "zip/ZAWildcard.h"
#include "zip/ZipArchiver.h"

namespace kw {

namespace {

constexpr int64_t kAppendBlock = 1048576;
constexpr int32_t kAllEntries = 0x28BF;

// Runs body inside the archiver's transaction: committed at its end, cancelled when it raises.
template <typename Body>
void InTransaction(TZABaseArchiver& a, Body body) {
  // BeginUpdate stands outside the try: when it raises, this call has opened nothing, and a cancel
  // would throw away a transaction the caller already had open. EndUpdate is inside, so a failed
  // commit is cancelled as well.
  a.BeginUpdate();
  try {
    body();
    a.EndUpdate();
  } catch (...) {
    a.CancelUpdate();
    throw;
  }
}

// The bytes of one local record: header, name, extra field, data and a data descriptor.
uint64_t LocalRecordLength(TStream& stream, uint64_t offset, const TDirItem& item) {
  uint8_t raw[TZALocalFileHeader::Size];
  stream.SetPosition(static_cast<int64_t>(offset));
  stream.ReadBuffer(raw, sizeof raw);
  const TZALocalFileHeader lh = TZALocalFileHeader::Read(raw);
  if (lh.signature != ZALocalFileHeaderSignature) throw EZAException(48, 0);
  // Each part is measured against what the stream has left: a Zip64 size near 2^64 would
  // wrap the sum into a short record.
  const uint64_t size = static_cast<uint64_t>(stream.Size());
  // The packed size comes from the directory, because a local header followed by a data descriptor
  // may hold zeros instead.
  const uint64_t compSize = ZAEntryCompSize(item.CentralDir, item.Zip64ExtInfo);
  uint64_t length = TZALocalFileHeader::Size + uint64_t{lh.nameLength} + lh.extraLength;
  // The tests run in this order so that no subtraction falls below zero. A 30-byte header with an
  // 8-byte name and no extra field makes 38; with 100 packed bytes the record needs 138 bytes from
  // offset on.
  if (offset > size || length > size - offset || compSize > size - offset - length) throw EZAException(48, 0);
  length += compSize;
  if (lh.genPurposeFlag & ZAFlagDataDescriptor) {
    // Its sizes are wide when the local header (not the central record) has a Zip64 field.
    std::vector<uint8_t> extra(lh.extraLength);
    stream.SetPosition(static_cast<int64_t>(offset + TZALocalFileHeader::Size + lh.nameLength));
    if (!extra.empty()) stream.ReadBuffer(extra.data(), static_cast<int64_t>(extra.size()));
    bool zip64 = false;
    // An extra field that cannot be split counts as one without Zip64 and does not fail the
    // record.
    try {
      for (const TZAExtraFieldDataBlock& f : ZASplitExtraFields(extra)) zip64 = zip64 || f.headerID == ZAExtraZip64;
    } catch (const EZAException&) {
    }
    uint8_t d[24];
    stream.SetPosition(static_cast<int64_t>(offset + length));
    // A plain Read is used because the descriptor may be shorter than 24 bytes and end the stream.
    // 24 is its longest form: signature, CRC-32 and two 8-byte sizes.
    const int64_t n = stream.Read(d, sizeof d);
    length += ZADataDescriptorLength({d, static_cast<size_t>(std::max<int64_t>(n, 0))},
                                     ZAEntryCompSize(item.CentralDir, item.Zip64ExtInfo),
                                     ZAEntryUncompSize(item.CentralDir, item.Zip64ExtInfo), zip64);
  }
  // The descriptor was added after the first bounds test, so the total is tested once more.
  if (length > size - offset) throw EZAException(48, 0);
  return length;
}

// A read-only view of the first limit bytes of a stream.
class TZAStreamHead : public TStream {
 public:
  // The base is held by reference and has to outlive the view. Because Size and soEnd answer with
  // the limit, a search from the end stays within the first part.
  TZAStreamHead(TStream& base, int64_t limit) : FBase(base), FLimit(limit) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || FPosition >= FLimit) return 0;
    // The base is moved before each read, since other code may have used it in between; the view's
    // own position is the one that counts.
    FBase.SetPosition(FPosition);
    const int64_t n = FBase.Read(buffer, std::min(count, FLimit - FPosition));
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw EWriteError(u"Stream write error"); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FLimit;
    FPosition = std::max<int64_t>(0, base + offset);
    return FPosition;
  }
  int64_t Size() override { return FLimit; }
  void SetSize(int64_t) override { throw EWriteError(u"Stream write error"); }

 private:
  TStream& FBase;
  int64_t FLimit;
  int64_t FPosition = 0;
};

// Copies the local records of the listed entries from source into out, one after the other,
// and writes the directory of the new offsets behind them.
void WriteRecordsAndDirectory(TZABaseArchiver& a, TStream& source, TZADirArray& entries, TStream& out,
                              const std::string& comment) {
  for (int i = 0; i < entries.Count(); ++i) {
    TDirItem& item = entries.GetItem(i);
    // The old offset is read first, because the lines below overwrite it with the new one.
    const uint64_t offset = ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo);
    const uint64_t length = LocalRecordLength(source, offset, item);
    const uint64_t position = static_cast<uint64_t>(out.Position());
    // An offset that already was in the Zip64 field stays there even if it would now fit 32 bits,
    // so the marker and the field keep agreeing. Otherwise the new place goes into the record: the
    // first entry behind a 50000-byte stub gets offset 50000.
    if (position < ZASentinel32 && item.CentralDir.relOffsetLH != ZASentinel32) {
      item.CentralDir.relOffsetLH = static_cast<uint32_t>(position);
    } else {
      item.CentralDir.relOffsetLH = ZASentinel32;
      item.Zip64ExtInfo.relOffsetLH = position;
      item.bHugeFile = true;
    }
    // The output is a single file, so a volume number from the source no longer applies.
    item.CentralDir.diskNumberStart = 0;
    source.SetPosition(static_cast<int64_t>(offset));
    // The length includes at least the local header, so it is never the 0 that makes CopyFrom take
    // the whole source.
    out.CopyFrom(source, static_cast<int64_t>(length));
  }
  TZADirManager dm(&out, &a, false);
  dm.CDir->Assign(entries);
  dm.ArchiveComment = comment;
  // The directory starts where the last copied record ended, so this is read after the loop.
  dm.CentralDirOffset = out.Position();
  dm.SaveDir(&out, true);
}

}  // namespace

// --- transactions ---

void TZABaseArchiver::BeginUpdate() {
  if (FSpanningMode != smNone && FUpdated) throw EZAException(62, 0, Name());
  // Only the outermost call opens the archive and takes the snapshot; nested calls just raise the
  // count.
  if (FUpdateCount == 0) {
    if (!FActive) OpenArchive();
    // In terms of the fm values, fmCreate and fmOpenReadWrite pass this mask, while fmOpenRead and
    // fmOpenWrite leave 0 whatever sharing value is added. A custom stream is exempt.
    if ((FileOpenMode & 0xFF02) == 0 && !IsCustomStream) throw EZAException(32, 0, Name());
    TZADirArray& list = *DMHandle->CDir;
    for (int i = 0; i < list.Count(); ++i) {
      list.GetItem(i).Modified = false;
      // OldIndex ties each entry to its place before the transaction, even after the list has
      // changed.
      list.GetItem(i).OldIndex = i;
    }
    // This copy is what CancelUpdate restores. It is taken after the loop, so restored entries are
    // unmodified and carry their own index.
    DMHandle->RBCDir->Assign(list);
  }
  // The count rises last, so a refusal above leaves no transaction open.
  ++FUpdateCount;
}

void TZABaseArchiver::EndUpdate() {
  if (FUpdateCount <= 0) return;
  if (FUpdateCount > 1) {
    // A nested end writes nothing: its changes wait for the outermost one.
    --FUpdateCount;
    return;
  }
  FUpdated = true;
  // This method does not lower the count itself on the outermost call. CancelUpdate does nothing
  // at a count of 0, and it has to work when the commit raises.
  CommitUpdate();
  if (FSpanningMode != smNone && FileOpenMode == ZAModeCreate) FileOpenMode = ZAModeReadWrite;
}

void TZABaseArchiver::CancelUpdate() {
  if (FUpdateCount <= 0) return;
  // The whole nest is dropped at once, not one level. An outer EndUpdate or CancelUpdate that
  // follows finds 0 and returns.
  FUpdateCount = 0;
  // Nothing of the cancelled operation stays pending.
  if (DMHandle) DMHandle->CDir->Assign(*DMHandle->RBCDir);
}

// --- adding and moving ---

namespace {

void CheckMultiVolumeChange(const TZABaseArchiver& a, bool inUpdate, int count, TZASpanningMode mode) {
  // A multi-volume archive that already has entries refuses new ones, unless a transaction is
  // already open; in that case BeginUpdate makes its own test.
  if (!inUpdate && count > 0 && mode != smNone) throw EZAException(52, 0, a.Name());
}

}  // namespace

void TZABaseArchiver::AddFiles(const std::u16string& fileMask, int32_t searchAttr,
                               const std::u16string& exclusionMask) {
  // This comes first because the next line already reads the directory.
  CheckOpen();
  CheckMultiVolumeChange(*this, FUpdateCount > 0, DMHandle->CDir->Count(), FSpanningMode);
  FTimeSkippedCount = 0;
  if (ThreadLogFile())
    WriteThreadLogLine("Adding files to ZIP: " + plat::U8(fileMask) + " (" + plat::U8(FCurrentDir) + ")");
  const std::vector<std::u16string> masks{fileMask};
  std::vector<std::u16string> exclusions;
  if (!exclusionMask.empty()) exclusions.push_back(exclusionMask);
  // The archive itself may match the mask, so its full path is excluded to keep it from being
  // packed into itself. The volume file is excluded too when it has another name.
  if (!FFileName.empty()) exclusions.push_back(ComposePath(u"", FFileName, FCurrentDir));
  if (!VolumeFileName.empty() && VolumeFileName != FFileName) exclusions.push_back(VolumeFileName);
  InTransaction(*this, [&] { CollectFilesToAdd(masks, searchAttr, exclusions, false, FOptions->Recurse); });
}

void TZABaseArchiver::AddFiles() {
  CheckOpen();
  CheckMultiVolumeChange(*this, FUpdateCount > 0, DMHandle->CDir->Count(), FSpanningMode);
  if (ThreadLogFile())
    WriteThreadLogLine("Adding files to ZIP: " + plat::U8(FFileName) + " (" + plat::U8(FCurrentDir) + ")");
  // This overload works from the archiver's own masks, exclusions and options in place of
  // arguments.
  std::vector<std::u16string> exclusions = FExclusionMasks;
  if (!FFileName.empty()) exclusions.push_back(ComposePath(u"", FFileName, FCurrentDir));
  InTransaction(*this,
                [&] { CollectFilesToAdd(FFileMasks, FOptions->SearchAttr, exclusions, false, FOptions->Recurse); });
}

void TZABaseArchiver::MoveFiles(const std::u16string& fileMask, int32_t searchAttr,
                                const std::u16string& exclusionMask) {
  CheckOpen();
  CheckMultiVolumeChange(*this, FUpdateCount > 0, DMHandle->CDir->Count(), FSpanningMode);
  FTimeSkippedCount = 0;
  std::vector<std::u16string> exclusions;
  if (!exclusionMask.empty()) exclusions.push_back(exclusionMask);
  if (!FFileName.empty()) exclusions.push_back(ComposePath(u"", FFileName, FCurrentDir));
  if (!VolumeFileName.empty() && VolumeFileName != FFileName) exclusions.push_back(VolumeFileName);
  // The true passed here, where AddFiles passes false, is what turns adding into moving.
  InTransaction(*this, [&] { CollectFilesToAdd({fileMask}, searchAttr, exclusions, true, FOptions->Recurse); });
}

void TZABaseArchiver::MoveFiles() {
  CheckOpen();
  CheckMultiVolumeChange(*this, FUpdateCount > 0, DMHandle->CDir->Count(), FSpanningMode);
  std::vector<std::u16string> exclusions = FExclusionMasks;
  if (!FFileName.empty()) exclusions.push_back(ComposePath(u"", FFileName, FCurrentDir));
  InTransaction(*this,
                [&] { CollectFilesToAdd(FFileMasks, FOptions->SearchAttr, exclusions, true, FOptions->Recurse); });
}

// --- deleting and refreshing ---

void TZABaseArchiver::DeleteFiles(const std::u16string& fileMask, int32_t searchAttr,
                                  const std::u16string& exclusionMask) {
  CheckOpen();
  InTransaction(*this, [&] {
    // The selection reaches ProcessItems through the tags on the entries, so tagging comes first.
    // Both steps run inside the transaction, and a failure in either restores the directory.
    TagEntriesByMask(fileMask, searchAttr, exclusionMask);
    ProcessItems(poDelete, -1);
  });
}

void TZABaseArchiver::DeleteFiles() {
  CheckOpen();
  InTransaction(*this, [&] {
    TagEntries();
    ProcessItems(poDelete, -1);
  });
}

void TZABaseArchiver::UpdateFiles(const std::u16string& fileMask, int32_t searchAttr,
                                  const std::u16string& exclusionMask) {
  CheckOpen();
  InTransaction(*this, [&] {
    // The selection works as in DeleteFiles; only the operation differs.
    TagEntriesByMask(fileMask, searchAttr, exclusionMask);
    ProcessItems(poUpdate, -1);
  });
}

void TZABaseArchiver::UpdateFiles() {
  CheckOpen();
  InTransaction(*this, [&] {
    TagEntries();
    ProcessItems(poUpdate, -1);
  });
}

void TZABaseArchiver::PrepareEntryUpdate(int32_t index, const std::u16string& fileName) {
  if (!DMHandle || index < 0 || index >= DMHandle->CDir->Count()) throw EZAException(24, 0, Name());
  // Unlike the operations above, this one opens no transaction: the caller must have called
  // BeginUpdate and must end it.
  if (FUpdateCount <= 0) throw EZAException(25, 0, Name());
  FillEntryFromSource(index, fileName, 0, 0, true);
  TDirItem& item = DMHandle->CDir->GetItem(index);
  item.Operation = poUpdate;
  TZASearchRec rec;
  // When the file is not found, the entry keeps the size FillEntryFromSource left in it.
  if (ZAFindFirst(fileName, 0x27, rec) == 0) {
    const uint64_t size = static_cast<uint64_t>(rec.Size);
    // A file of 5,000,000,000 bytes does not fit 32 bits, so its size goes to the Zip64 field and
    // the record gets the marker. A size equal to the marker also takes the wide form, since it
    // could not be told from it.
    if (size < ZASentinel32 && FZip64Mode != zmAlways) {
      item.CentralDir.unCompSize = static_cast<uint32_t>(size);
    } else {
      item.bHugeFile = true;
      item.CentralDir.unCompSize = ZASentinel32;
      item.Zip64ExtInfo.uncompSize = size;
    }
  }
  ZAFindClose(rec);
}

// --- entries from memory ---

void TZABaseArchiver::AddFromStream(const std::u16string& fileName, TStream* stream, bool copyToBuffer,
                                    int64_t position, int64_t count, uint32_t attr, double dateTime) {
  CheckOpen();
  if (!stream) throw EZAException(6, 0, Name());
  InTransaction(*this, [&] {
    const int32_t index = AddEntry(fileName, FBaseDir, dateTime, attr, false);
    // This leaves only the lambda: the transaction still ends normally, without this entry.
    if (index < 0) return;
    TDirItem& item = DMHandle->CDir->GetItem(index);
    // For a stream of 100 bytes and position 40, 60 are available: a count of -1 takes these 60,
    // and so does a count of 80. A position past the end gives an empty entry.
    const int64_t available = std::max<int64_t>(0, stream->Size() - position);
    const int64_t size = count < 0 ? available : std::min(count, available);
    if (copyToBuffer) {
      auto copy = std::make_shared<TMemoryStream>();
      stream->SetPosition(position);
      // A size of 0 must not reach CopyFrom, which would copy the stream from its start.
      if (size > 0) copy->CopyFrom(*stream, size);
      item.Stream = copy;
      item.bDestroyStream = true;
      item.Position = 0;
    } else {
      // The empty deleter leaves ownership with the caller. The stream must stay alive until the
      // outermost transaction has ended, which can be well after this call returns.
      item.Stream = std::shared_ptr<TStream>(stream, [](TStream*) {});
      item.bDestroyStream = false;
      item.Position = position;
    }
    item.BytesToCopy = size;
    if (static_cast<uint64_t>(size) < ZASentinel32 && FZip64Mode != zmAlways) {
      item.CentralDir.unCompSize = static_cast<uint32_t>(size);
    } else {
      item.bHugeFile = true;
      item.CentralDir.unCompSize = ZASentinel32;
      item.Zip64ExtInfo.uncompSize = static_cast<uint64_t>(size);
    }
  });
}

void TZABaseArchiver::AddFromBuffer(const std::u16string& fileName, const void* buffer, int32_t count, uint32_t attr,
                                    double dateTime) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  TMemoryStream memory(std::span<const uint8_t>(bytes, static_cast<size_t>(std::max(0, count))));
  // The bytes have to be copied into the entry, because memory is gone when this method returns
  // while an outer transaction may still be open.
  AddFromStream(fileName, &memory, true, 0, -1, attr, dateTime);
}

void TZABaseArchiver::AddFromString(const std::u16string& fileName, const std::u16string& text, uint32_t attr,
                                    double dateTime) {
  const std::string utf8 = plat::U8(text);
  AddFromBuffer(fileName, utf8.data(), static_cast<int32_t>(utf8.size()), attr, dateTime);
}

// --- renaming and changing records ---

void TZABaseArchiver::RenameFile(const std::u16string& oldName, const std::u16string& newName) {
  CheckOpen();
  const std::u16string from = ZAWithSlashes(oldName), to = ZAWithSlashes(newName);
  // A bad new name is refused before the transaction begins, so one that is already open survives.
  if (to.empty() || !ZAIsAcceptableEntryName(to)) throw EZAException(30, 0, Name(), {newName});
  InTransaction(*this, [&] {
    TZADirArray& list = *DMHandle->CDir;
    auto rename = [&](int i, const std::u16string& name) {
      int other = -1;
      // Two entries of one name would make the archive ambiguous.
      if (list.FileExists(name, other) && other != i) throw EZAException(23, 0, Name(), {name});
      TDirItem& item = list.GetItem(i);
      // OldName and the operation are set by what is pending. An untouched entry becomes a rename.
      // A pending attribute or comment change becomes a rename too and keeps its changed fields.
      // An entry already renamed keeps its first OldName: after a to b to c it is still a.
      if (!item.Modified) {
        item.OldName = item.Name;
        item.Modified = true;
        item.Operation = poRename;
      } else if (item.Operation != poRename && item.Operation != poChangeAttr && item.Operation != poChangeComment) {
        // An entry that is stored anew anyway just takes the new name.
      } else if (item.Operation != poRename) {
        item.OldName = item.Name;
        item.Operation = poRename;
      }
      list.SetItemName(i, name);
      item.StoredName.reset();
      item.CentralDir.nameLength = static_cast<uint16_t>(std::min<size_t>(name.size(), 0xFFFF));
      // A Unicode name field is rebuilt as well, since a reader that prefers it would still show
      // the former name.
      for (TZAExtraFieldDataBlock& f : item.ExtraFields)
        if (f.headerID == ZAExtraUnicodeName) {
          TUnicodeExtendedInfo info;
          info.SetName(name);
          f = info.ToExtraField();
        }
    };
    int index = -1;
    int renamed = 0;
    // A folder goes with what is below it, whether its name was given with the "/" or not.
    if (list.FindName(from, index) && !list.GetItem(index).Name.ends_with(u'/')) {
      rename(index, to);
      ++renamed;
    } else {
      const std::u16string prefix = from.empty() || from.back() == u'/' ? from : from + u'/';
      const std::u16string target = to.back() == u'/' ? to : to + u'/';
      const std::u16string lowerPrefix = ZALowerCase(prefix);
      // An empty prefix would match each entry, so the loop does not run and the call ends in the
      // error below.
      for (int i = 0; i < list.Count() && !prefix.empty(); ++i) {
        // The name is copied, because rename changes the entry it comes from.
        const std::u16string name = list.GetItem(i).Name;
        if (name.size() < prefix.size() || ZALowerCase(name.substr(0, prefix.size())) != lowerPrefix) continue;
        // When a later entry clashes, the exception cancels the transaction and the entries
        // renamed so far get their names back.
        rename(i, target + name.substr(prefix.size()));
        ++renamed;
      }
    }
    if (renamed == 0) throw EZAException(30, 0, Name(), {oldName});
  });
}

namespace {

template <typename Change>
void ChangeTagged(TZABaseArchiver& a, TZADirArray& list, TZAProcessOperation op, int code, Change change) {
  int changed = 0;
  for (int i = 0; i < list.Count(); ++i) {
    TDirItem& item = list.GetItem(i);
    if (!item.Tagged) continue;
    change(item);
    // The change is made in either case, but an operation already pending is kept: turning a
    // pending update into a mere attribute change would lose the new data.
    if (!item.Modified) {
      item.Modified = true;
      item.Operation = op;
    }
    ++changed;
  }
  // A mask that selects nothing is an error with the caller's code. It is raised inside the
  // transaction, which is then cancelled.
  if (changed == 0) throw EZAException(code, 0, a.Name());
}

}  // namespace

void TZABaseArchiver::ChangeFilesAttr(const std::u16string& fileMask, uint32_t newAttr) {
  CheckOpen();
  InTransaction(*this, [&] {
    TagEntriesByMask(fileMask, kAllEntries, u"");
    ChangeTagged(*this, *DMHandle->CDir, poChangeAttr, 31,
                 [&](TDirItem& item) { item.CentralDir.externalAttr = newAttr; });
  });
}

void TZABaseArchiver::ChangeFilesIntAttr(const std::u16string& fileMask, uint32_t newAttr) {
  CheckOpen();
  InTransaction(*this, [&] {
    TagEntriesByMask(fileMask, kAllEntries, u"");
    ChangeTagged(*this, *DMHandle->CDir, poChangeAttr, 38,
                 [&](TDirItem& item) { item.CentralDir.internalAttr = static_cast<uint16_t>(newAttr); });
  });
}

void TZABaseArchiver::ChangeFilesComment(const std::u16string& fileMask, const std::string& newComment) {
  CheckOpen();
  // The length field has 16 bits. Without the cut, a comment of 65536 bytes would be recorded with
  // length 0.
  const std::string comment = newComment.substr(0, 0xFFFF);
  InTransaction(*this, [&] {
    TagEntriesByMask(fileMask, kAllEntries, u"");
    ChangeTagged(*this, *DMHandle->CDir, poChangeComment, 31, [&](TDirItem& item) {
      item.Comment = comment;
      item.CentralDir.commentLength = static_cast<uint16_t>(comment.size());
    });
  });
}

// --- self-extractor, repair, merge ---

bool TZABaseArchiver::FastFileAppend(TFileStream& outFileStream, TFileStream& inFileStream,
                                     const std::u16string& fileName) {
  bool cancel = false;
  DoFileProgress(fileName, poMakeSFX, 0, ppStart, cancel);
  if (!cancel) DoOverallProgress(poMakeSFX, ppStart, 0, cancel);
  const int64_t total = inFileStream.Size();
  inFileStream.SetPosition(0);
  outFileStream.Seek(0, soEnd);
  // The block has at least one byte, even for an empty input, and at most 1 MiB, so progress is
  // reported and a cancel noticed at least once per MiB.
  plat::PageAlignedBytes block(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(total, 1), kAppendBlock)));
  int64_t done = 0;
  while (!cancel && done < total) {
    const int64_t n = std::min<int64_t>(total - done, static_cast<int64_t>(block.size()));
    inFileStream.ReadBuffer(block.data(), n);
    outFileStream.WriteBuffer(block.data(), n);
    done += n;
    // With 4 MiB in all, the first block reports 25. The loop does not run for an empty input, so
    // total is not 0 here.
    const double progress = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    DoFileProgress(fileName, poMakeSFX, progress, ppProcess, cancel);
    if (!cancel) DoOverallProgress(poMakeSFX, ppProcess, progress, cancel);
  }
  if (!cancel) DoFileProgress(fileName, poMakeSFX, 100, ppEnd, cancel);
  if (!cancel) DoOverallProgress(poMakeSFX, ppEnd, 100, cancel);
  // True means cancelled, even when the wish came with the last notification and all bytes were
  // copied. The output is left as it is; the caller discards it.
  return cancel;
}

void TZABaseArchiver::MakeSFX(const std::u16string& sfxFileName) {
  CheckOpen();
  if (FSFXStub.empty()) throw EZAException(17, 0, Name());
  if (!ZAFileExists(FSFXStub)) throw EZAException(18, 0, Name(), {FSFXStub});
  if (FSpanningMode != smNone) throw EZAException(49, 0, Name());
  if (DMHandle->StubSize > 0) throw EZAException(50, 0, Name());
  // Pending changes exist only in the directory, while the records are copied from the archive's
  // stream, so the two must agree first.
  if (FUpdateCount > 0) throw EZAException(26, 0, Name());
  // The result is built in a file next to the target, and the target is replaced only once it is
  // complete.
  const std::u16string temp = ZANewFileBeside(sfxFileName);
  try {
    {
      // This mode opens an existing file, so ZANewFileBeside must already have created it.
      TFileStream out(temp, fmOpenReadWrite | fmShareExclusive);
      TFileStream stub(FSFXStub, fmOpenRead | fmShareDenyWrite);
      if (FastFileAppend(out, stub, FSFXStub)) {
        ZADeleteFile(temp);
        return;
      }
      // Entries keep their bytes; their offsets move by the stub.
      TZADirArray entries;
      // The offsets are changed in a copy; the open archive goes on using its own.
      entries.Assign(*DMHandle->CDir);
      WriteRecordsAndDirectory(*this, *FCompressedStream, entries, out, DMHandle->ArchiveComment);
      if (FOptions->FlushBuffers) out.Flush();
    }
    // Both streams are closed by the end of the inner block, before the file is put in place.
    ZAReplaceFile(temp, sfxFileName);
  } catch (const EZAException&) {
    ZADeleteFile(temp);
    throw;
  } catch (const std::exception&) {
    ZADeleteFile(temp);
    throw EZAException(56, 0, Name());
  }
}

void TZABaseArchiver::RepairArchive(const std::u16string& outputFileName) {
  std::unique_ptr<TFileStream> opened;
  // An open archive is read through its own stream. Otherwise opened holds the file, and it must
  // last until the records are copied.
  TStream* source = FActive ? FCompressedStream : nullptr;
  if (!source) {
    if (!ZAFileExists(FFileName)) throw EZAException(12, 0, Name(), {FFileName});
    opened = std::make_unique<TFileStream>(FFileName, fmOpenRead | fmShareDenyNone);
    source = opened.get();
  }
  // The entries are found from their local headers alone: the view ends before the end record.
  TZAZipCentralDirEnd end;
  std::string comment;
  // A negative result means that no end record was found, and the whole stream is then searched. A
  // comment found here goes into the repaired archive.
  const int64_t endAt = TZADirManager::FindCentralDirEnd(*source, end, comment);
  TZAStreamHead head(*source, endAt >= 0 ? endAt : source->Size());
  TZipArchiver scratch;
  // This has to be set before OpenArchive, since the view has no end record to offer.
  scratch.SetOpenCorruptedArchives(true);
  scratch.Options().OEMFileNames = FOptions->OEMFileNames;
  scratch.OpenArchive(&head, false);
  TZADirArray entries;
  // The entries are copied out before scratch is closed. Their offsets hold for source too,
  // because the view starts at its byte 0.
  entries.Assign(*scratch.DirManager()->CDir);
  scratch.CloseArchive();
  const std::u16string temp = ZANewFileBeside(outputFileName);
  try {
    {
      TFileStream out(temp, fmOpenReadWrite | fmShareExclusive);
      WriteRecordsAndDirectory(*this, *source, entries, out, comment);
      if (FOptions->FlushBuffers) out.Flush();
    }
    ZAReplaceFile(temp, outputFileName);
  } catch (...) {
    ZADeleteFile(temp);
    throw;
  }
}

void TZipArchiver::MergeWith(const std::u16string& archiveFileName) {
  CheckOpen();
  TZipArchiver other;
  other.SetFileName(archiveFileName);
  other.Options().OEMFileNames = FOptions->OEMFileNames;
  other.Options().OverwriteMode = FOptions->OverwriteMode;
  other.OpenArchive(ZAModeReadOnly);
  if (other.SpanningMode() != smNone || FSpanningMode != smNone) throw EZAException(49, 0, Name());
  // The merged entries share this stream, separate from the one other uses. It stays open as long
  // as an entry refers to it, even when an outer transaction commits after this method has
  // returned.
  auto source = std::make_shared<TFileStream>(archiveFileName, fmOpenRead | fmShareDenyWrite);
  InTransaction(*this, [&] {
    TZADirArray& list = *DMHandle->CDir;
    const TZADirArray& theirs = *other.DirManager()->CDir;
    for (int k = 0; k < theirs.Count(); ++k) {
      // A copy is taken because the fields below are rewritten for this archive.
      TDirItem item = theirs.GetItem(k);
      int index = -1;
      if (list.FileExists(item.Name, index)) {
        const TZAZipCentralDir& mine = list.GetItem(index).CentralDir;
        // The date fills the high 16 bits and the time the low ones, so the date decides and the
        // time matters only on equal dates: 0x5821 and 0x6000 give 0x58216000.
        const int32_t ours = static_cast<int32_t>((uint32_t{mine.lastModDate} << 16) | mine.lastModTime);
        const int32_t their =
            static_cast<int32_t>((uint32_t{item.CentralDir.lastModDate} << 16) | item.CentralDir.lastModTime);
        bool replace = true;
        switch (FOptions->OverwriteMode) {
          case omAlways:
            break;
          case omNever:
            replace = false;
            break;
          case omPrompt: {
            // The handler gets a copy of the name, so nothing it does to dest reaches the entry.
            // The answer starts out as replace.
            std::u16string dest = item.Name;
            DoConfirmOverwrite(archiveFileName, dest, replace);
            break;
          }
          case omIfNewer:
            // Equal times replace nothing, here or under omIfOlder.
            replace = ours < their;
            break;
          case omIfOlder:
            replace = ours > their;
            break;
        }
        if (!replace) {
          ++FTimeSkippedCount;
          continue;
        }
      } else {
        index = list.Count();
        // A new name gets a fresh slot at the end, so the code below can fill a slot in both
        // cases.
        list.SetCount(index + 1);
      }
      // This is read before SetItem overwrites the slot. The index item brought along belongs to
      // the other archive and would point at an unrelated entry here.
      item.OldIndex = list.GetItem(index).OldIndex;  // the entry it replaces, if any
      const uint64_t offset = ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo);
      // The range covers the whole local record, header and descriptor included, whereas in
      // AddFromStream it covers only the entry's data. A damaged record raises here and cancels
      // the entire merge.
      item.BytesToCopy = static_cast<int64_t>(LocalRecordLength(*source, offset, item));
      item.Position = static_cast<int64_t>(offset);
      item.Stream = source;
      item.bDestroyStream = true;
      item.Modified = true;
      item.Operation = poMerge;
      item.Tagged = false;
      list.SetItem(index, item);
    }
  });
}

}  // namespace kw
