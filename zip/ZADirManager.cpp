/*
 * Loads, rebuilds and writes the central directory of a ZIP archive. LoadDir finds the end record
 * from the back of the stream, follows the Zip64 records when there are some, and has ReadEntries
 * fill CDir. When that cannot work, RebuildFromLocalHeaders makes the entries from the local
 * headers instead. StubSize and CentralDirOffset describe the file layout; SaveDir cuts the stream
 * at CentralDirOffset and writes the directory and end records from there. In a multi-volume
 * archive a read or write may change the volume, so FCompressedStream is taken again from the
 * archiver afterwards.
 */
#include "zip/ZADirManager.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/system/AlignedMemory.h"
#include "platform/text/Strings.h"
#include "zip/ZABaseArchiver.h"
#include "zip/ZAErrors.h"
#include "zip/ZAStreams.h"
#include "zip/ZAUtils.h"

namespace kw {

namespace {

// Room for the 22-byte end record and the longest comment, 22 + 65,535 = 65,557 bytes.
constexpr int64_t kEndWindow = 65600;
constexpr int64_t kLocalScanChunk = 65535;
constexpr int64_t kStubScanChunk = 10000;
constexpr int64_t kWriteBlock = 1 << 20;
// Keeps the number of rebuilt entries within the int that the directory counts with.
constexpr uint32_t kMaxRebuiltEntries = INT_MAX - 1;

// Scans a stream for a 4-byte signature in chunks that overlap by 3 bytes, keeping the last
// chunk, so that the many short reads of a rebuild cost one pass over the stream.
class TChunkScanner {
 public:
  TChunkScanner(TStream& stream, int64_t chunk) : FStream(stream), FSize(stream.Size()), FChunk(chunk) {}

  int64_t StreamSize() const { return FSize; }

  // First position at or after from where the signature starts and at least minAfter bytes
  // remain to the end of the stream; -1 when there is none.
  int64_t Find(uint32_t signature, int64_t from, int64_t minAfter) {
    uint8_t sig[4];
    ZAPutLE32(sig, signature);
    int64_t p = std::max<int64_t>(from, 0);
    // Loads a chunk only when the four bytes at p are not buffered, so searches that move forward
    // read the stream about once.
    while (p + 4 <= FSize) {
      if (p < FStart || p + 4 > FStart + static_cast<int64_t>(FBuf.size())) Load(p, FChunk);
      const uint8_t* b = FBuf.data();
      // The last place where all four bytes still lie in the buffer; it bounds memchr so that the
      // comparison below never reads past the end.
      const int64_t last = static_cast<int64_t>(FBuf.size()) - 4;
      int64_t i = p - FStart;
      while (i <= last) {
        const void* hit = std::memchr(b + i, sig[0], static_cast<size_t>(last - i + 1));
        if (!hit) break;
        i = static_cast<const uint8_t*>(hit) - b;
        if (b[i + 1] == sig[1] && b[i + 2] == sig[2] && b[i + 3] == sig[3]) {
          const int64_t at = FStart + i;
          if (FSize - at >= minAfter) return at;
          return -1;  // every later hit is nearer the end
        }
        ++i;
      }
      if (FStart + static_cast<int64_t>(FBuf.size()) >= FSize) break;
      // The next chunk begins with the last three bytes of this one, for a signature cut by the
      // border: a 10,000-byte chunk from 0 is followed by one from 9997.
      p = FStart + last + 1;
    }
    return -1;
  }

  // count bytes at position; false when they do not all exist.
  bool Read(int64_t position, int64_t count, std::vector<uint8_t>& out) {
    // Subtracts instead of adding, so a large count cannot overflow. On false, out keeps its
    // former contents, and the caller must clear it.
    if (position < 0 || count < 0 || position > FSize || count > FSize - position) return false;
    if (position < FStart || position + count > FStart + static_cast<int64_t>(FBuf.size()))
      Load(position, std::max(FChunk, count));
    out.assign(FBuf.begin() + (position - FStart), FBuf.begin() + (position - FStart + count));
    return true;
  }

 private:
  void Load(int64_t position, int64_t wanted) {
    const int64_t n = std::min(wanted, FSize - position);
    FBuf.resize(static_cast<size_t>(n));
    FStream.SetPosition(position);
    FStream.ReadBuffer(FBuf.data(), n);
    FStart = position;
  }

  TStream& FStream;
  // Taken once at construction; the stream must not change its size while it is scanned.
  int64_t FSize;
  int64_t FChunk;
  plat::PageAlignedBytes FBuf;
  // Stream position of the first byte in FBuf.
  int64_t FStart = 0;
};

// Decides whether the bytes at p are a real end record or only look like one, for example inside a
// comment. Volume numbers, entry counts, directory size, offset and comment length must fit each
// other and the stream.
bool CandidatePasses(const TZAZipCentralDirEnd& r, int64_t p, int64_t size) {
  if (size - p < 22) return false;
  if (r.startDiskNumber > r.diskNumber || r.entriesOnDisk > r.entriesCentralDir) return false;
  // A directory that starts on an earlier volume may be larger than what precedes the record.
  const bool sameVolume = r.startDiskNumber >= r.diskNumber;
  if (sameVolume && r.centralDirSize != ZASentinel32 && static_cast<int64_t>(r.centralDirSize) >= p + 22) return false;
  if (sameVolume && r.offsetStartDir != ZASentinel32 &&
      static_cast<int64_t>(r.offsetStartDir) >= p + 22 - static_cast<int64_t>(r.centralDirSize))
    return false;
  // The comment may end before the stream does, so bytes appended behind the archive do not hide
  // the record.
  return static_cast<int64_t>(r.commentLength) <= size - (p + 22);
}

uint64_t EffectiveOffset(const TDirItem& item) { return ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo); }

// 0xFFFFFFFF in the 32-bit field means that the Zip64 value counts, so that number itself must go
// to the Zip64 info. An entry that already uses Zip64 stays there, even with a small offset.
void SetOffset(TDirItem& item, uint64_t offset) {
  if (offset < ZASentinel32 && item.CentralDir.relOffsetLH != ZASentinel32) {
    item.CentralDir.relOffsetLH = static_cast<uint32_t>(offset);
    return;
  }
  item.CentralDir.relOffsetLH = ZASentinel32;
  item.Zip64ExtInfo.relOffsetLH = offset;
  item.bHugeFile = true;
}

bool EndsInSeparator(std::u16string_view name) {
  return !name.empty() && (name.back() == u'/' || name.back() == u'\\');
}

}  // namespace

// Opening only empties the directory here; LoadDir reads it. Creating puts the self-extractor
// stub, if one is set, at the start of the stream.
TZADirManager::TZADirManager(TStream* stream, TZABaseArchiver* archiver, bool create)
    : FCompressedStream(stream),
      FCreate(create),
      FIsCustomStream(stream != archiver->FCompressedStream),
      FArc(archiver),
      RBCDir(std::make_unique<TZADirArray>()),
      CDir(std::make_unique<TZADirArray>()) {
  ResetDir();
  if (!create) return;
  FArc->FVolumeNumberInfo->SetFirstVolume(true);
  if (!FArc->FSFXStub.empty()) {
    TFileStream stub(FArc->FSFXStub, fmOpenRead | fmShareDenyWrite);
    const int64_t stubLength = stub.Size();
    if (FArc->FSpanningMode == smSpanning) {
      // In a spanned archive the stub has to fit on the first volume; a limit of 0 or less is not
      // checked.
      const int64_t limit = FArc->FSpanningOptions->GetVolumeSize(*FArc->FVolumeNumberInfo);
      if (limit > 0 && stubLength > limit) throw EZAException(47, 0, FArc->Name());
    }
    FCompressedStream->SetSize(0);
    FCompressedStream->SetPosition(0);
    if (stubLength > 0) FCompressedStream->CopyFrom(stub, 0);
    StubSize = stubLength;
  }
  // The directory of the new, still empty archive belongs right behind the stub.
  CentralDirOffset = StubSize;
}

TZADirManager::~TZADirManager() = default;

// Leaves StubSize, CentralDirOffset and Rebuilt alone. SetCount(0) after Clear also frees the
// slots, which Clear keeps.
void TZADirManager::ResetDir() {
  CDir->Clear();
  CDir->SetCount(0);
  CentralDirEnd = TZAZipCentralDirEnd{};
  Zip64CentralDirEnd = TZAZip64CentralDirEnd{};
  Zip64CentralDirEndLocator = TZAZip64CentralDirEndLocator{};
  ArchiveComment.clear();
  FZip64 = false;
}

bool TZADirManager::Multivolume() const { return FArc->FSpanningMode != smNone; }

void TZADirManager::ReadExact(int64_t position, void* buffer, int64_t count) {
  FCompressedStream->SetPosition(position);
  FCompressedStream->ReadBuffer(buffer, count);
}

// Searches backwards, so of several plausible records the one nearest the end wins. Returns its
// position or -1, and puts the stream back where it stood.
int64_t TZADirManager::FindCentralDirEnd(TStream& stream, TZAZipCentralDirEnd& record, std::string& comment) {
  comment.clear();
  record = TZAZipCentralDirEnd{};
  const int64_t here = stream.Position();
  const int64_t size = stream.Size();
  const int64_t length = std::min(size, kEndWindow);
  const int64_t start = size - length;
  plat::PageAlignedBytes window(static_cast<size_t>(length));
  stream.SetPosition(start);
  stream.ReadBuffer(window.data(), length);
  int64_t found = -1;
  for (int64_t i = length - 4; i >= 0; --i) {
    if (window[i] != 0x50 || window[i + 1] != 0x4B || window[i + 2] != 0x05 || window[i + 3] != 0x06) continue;
    const int64_t p = start + i;
    // Also keeps the 22-byte read below inside the window, which reaches to the end of the stream.
    if (size - p < 22) continue;
    const TZAZipCentralDirEnd r =
        TZAZipCentralDirEnd::Read(std::span<const uint8_t>(window.data() + i, TZAZipCentralDirEnd::Size));
    if (!CandidatePasses(r, p, size)) continue;
    record = r;
    // CandidatePasses has checked that the comment ends within the stream, so it lies whole in the
    // window.
    comment.assign(reinterpret_cast<const char*>(window.data() + i + 22), r.commentLength);
    found = p;
    break;
  }
  stream.SetPosition(here);
  return found;
}

// When damaged archives may be opened the answer is true even without a record; CentralDirEnd and
// ArchiveComment are then left as they were.
bool TZADirManager::HasCentralDirEnd() {
  TZAZipCentralDirEnd record;
  std::string comment;
  const bool found = FindCentralDirEnd(*FCompressedStream, record, comment) >= 0;
  if (found) {
    CentralDirEnd = record;
    ArchiveComment = comment;
  }
  return FArc->FOpenCorruptedArchives || found;
}

// Judged by the first entry alone: anything in front of its local header counts as a stub. An
// archive without entries gives false, even behind a stub.
bool TZADirManager::IsSFXArchive() const {
  return CDir->Count() > 0 && EffectiveOffset(CDir->GetItem(0)) > 0;
}

bool TZADirManager::IsEncrypted() const {
  return CDir->Count() > 0 && (CDir->GetItem(0).CentralDir.genPurposeFlag & ZAFlagEncrypted);
}

// Must run at most once per load, as a second run would shift the offsets again. With a stub of
// 5000 bytes, offset 0 becomes 5000.
void TZADirManager::ApplyStubOffset() {
  for (int i = 0; i < CDir->Count(); ++i) {
    TDirItem& item = CDir->GetItem(i);
    SetOffset(item, EffectiveOffset(item) + static_cast<uint64_t>(StubSize));
  }
}

// Tags are copied with the entries and tell which of them need a new offset. Data of a tagged
// entry is taken to start where this archive's directory does: offset 100 becomes CentralDirOffset
// + 100. Neither the data nor CentralDirOffset is moved here.
void TZADirManager::MergeWith(TZADirManager& other) {
  CDir->ClearTags();
  const int first = CDir->Count();
  CDir->Append(*other.CDir);
  for (int i = first; i < CDir->Count(); ++i) {
    TDirItem& item = CDir->GetItem(i);
    if (!item.Tagged) continue;
    item.Tagged = false;
    const uint64_t shifted = EffectiveOffset(item) + static_cast<uint64_t>(CentralDirOffset);
    SetOffset(item, shifted);
  }
}

// From here on, e marks where the end records begin: it steps back from the classic record over
// the Zip64 locator to the Zip64 record. In a single-volume archive the directory ends at e.
void TZADirManager::LoadDir() {
  ResetDir();
  StubSize = 0;
  Rebuilt = false;
  TZAZipCentralDirEnd end;
  std::string comment;
  int64_t e = FindCentralDirEnd(*FCompressedStream, end, comment);
  if (e < 0) {
    RebuildFromLocalHeaders(false);
    return;
  }
  CentralDirEnd = end;
  ArchiveComment = comment;

  // The Zip64 locator, when present, takes the 20 bytes directly in front of the end record.
  if (e > 20) {
    uint8_t raw[TZAZip64CentralDirEndLocator::Size];
    ReadExact(e - 20, raw, sizeof raw);
    const auto locator = TZAZip64CentralDirEndLocator::Read(raw);
    if (locator.signature == ZAZip64CentralDirEndLocatorSignature) {
      FZip64 = true;
      Zip64CentralDirEndLocator = locator;
      e -= 20;
    }
  }
  if (FZip64) {
    bool ok = false;
    uint8_t raw[TZAZip64CentralDirEnd::Size];
    const uint64_t recorded = Zip64CentralDirEndLocator.offsetStartDirEnd;
    // The record takes 56 bytes and must end at or before the locator.
    if (e > 56 && recorded <= static_cast<uint64_t>(e - 56)) {
      ReadExact(static_cast<int64_t>(recorded), raw, sizeof raw);
      if (ZAGetLE32(raw) == ZAZip64CentralDirEndSignature) {
        ok = true;
        e = static_cast<int64_t>(recorded);
      }
    }
    // Behind a stub that was not adjusted the recorded offset misses; the record then lies
    // just before its locator.
    if (!ok && e > 56) {
      ReadExact(e - 56, raw, sizeof raw);
      if (ZAGetLE32(raw) == ZAZip64CentralDirEndSignature) {
        ok = true;
        e -= 56;
      }
    }
    // A locator without its record is an error here and does not lead to a rebuild.
    if (!ok) throw EZAException(40, 0, FArc->Name());
    // raw holds the record from whichever of the two places had the signature.
    Zip64CentralDirEnd = TZAZip64CentralDirEnd::Read(raw);
  }

  const bool countUnknown = !FZip64 && end.entriesCentralDir == ZASentinel16;
  uint32_t startVolume = end.startDiskNumber;
  if (startVolume == ZASentinel16) startVolume = FZip64 ? Zip64CentralDirEnd.startDiskNumber : 0;
  uint32_t lastVolume = end.diskNumber;
  if (lastVolume == ZASentinel16)
    lastVolume = FZip64 && Zip64CentralDirEndLocator.totalNumberOfDisks > 0
                     ? Zip64CentralDirEndLocator.totalNumberOfDisks - 1
                     : 0;
  const uint64_t dirSize = FZip64 ? Zip64CentralDirEnd.centralDirSize : end.centralDirSize;
  const uint64_t count = FZip64 ? Zip64CentralDirEnd.entriesCentralDir : end.entriesCentralDir;

  int64_t position = 0;
  if (Multivolume()) {
    if (startVolume > lastVolume || lastVolume > static_cast<uint32_t>(INT_MAX)) throw EZAException(48, 0, FArc->Name());
    TZAVolumeNumberInfo start;
    start.SetVolumeNumber(static_cast<int32_t>(startVolume));
    start.SetLastVolumeNumber(static_cast<int32_t>(lastVolume));
    // The directory may start on another volume than the end record; the request may replace the
    // archiver's stream, so the pointer is fetched again.
    FArc->RequestVolume(start);
    FCompressedStream = FArc->FCompressedStream;
    position = static_cast<int64_t>(FZip64 ? Zip64CentralDirEnd.offsetStartDir : end.offsetStartDir);
  } else {
    if (dirSize > static_cast<uint64_t>(e)) {
      RebuildFromLocalHeaders(true);
      return;
    }
    // Counted back from the end records, not taken from the recorded offset, so a stub put in
    // front does no harm: with e = 10,000 and 300 bytes of directory it starts at 9700, whatever
    // was recorded.
    position = e - static_cast<int64_t>(dirSize);
  }

  // A directory whose count and size do not fit together is rebuilt in any mode. An exception
  // leads to a rebuild only when damaged archives may be opened, and otherwise reaches the caller.
  bool rebuild = false;
  try {
    if (!ReadEntries(position, count, dirSize, countUnknown)) {
      if (Multivolume()) throw EZAException(48, 0, FArc->Name());
      rebuild = true;
    }
  } catch (const EZAException& e) {
    // A volume that was refused stays refused: a rebuild could not read a set anyway.
    if (e.NativeError == 45 || !FArc->FOpenCorruptedArchives) throw;
    rebuild = true;
  } catch (const std::exception&) {
    if (!FArc->FOpenCorruptedArchives) throw;
    rebuild = true;
  }
  if (rebuild) {
    RebuildFromLocalHeaders(true);
    return;
  }

  if (!FArc->FOpenCorruptedArchives && !Multivolume()) {
    const uint64_t size = static_cast<uint64_t>(FCompressedStream->Size());
    // Compared with what is left, never summed past it: Zip64 sizes near 2^64 would wrap.
    uint64_t sum = 0;
    for (int i = 0; i < CDir->Count(); ++i) {
      const TDirItem& item = CDir->GetItem(i);
      const uint64_t compSize = ZAEntryCompSize(item.CentralDir, item.Zip64ExtInfo);
      // sum never exceeds size, so the subtraction cannot wrap. In a file of 1000 bytes, entries
      // of 600 and 500 fail at the second, because 500 is more than the 400 left.
      if (compSize > size - sum) throw EZAException(57, 0, FArc->Name());
      sum += compSize;
    }
  }
  if (lastVolume == 0) {
    // Passed on beside the real position; the difference between the two shows how far the archive
    // was displaced.
    const uint64_t recorded = FZip64 ? Zip64CentralDirEnd.offsetStartDir : end.offsetStartDir;
    DetectStub(position, static_cast<int64_t>(recorded));
  }
}

// False means that count, size and stream do not fit together; a damaged record raises an
// exception instead.
bool TZADirManager::ReadEntries(int64_t position, uint64_t count, uint64_t dirSize, bool countUnknown) {
  CDir->SetCount(0);
  CDir->Clear();
  const bool oem = FArc->FOptions->OEMFileNames;
  if (Multivolume()) {
    // Every header takes 46 bytes at least; the count must fit the recorded size.
    if (count > dirSize / TZAZipCentralDir::Size || count > static_cast<uint64_t>(INT_MAX) || countUnknown) return false;
    ReadEntriesFromVolumes(position, static_cast<int>(count));
    return true;
  }
  const int64_t streamSize = FCompressedStream->Size();
  if (position < 0 || static_cast<uint64_t>(streamSize - position) < dirSize) return false;
  // Read in one piece; the size was checked against the stream above.
  const ZAPageAlignedBlock bytes = ZANewPageAlignedBlock(static_cast<size_t>(dirSize));
  ReadExact(position, bytes.get(), static_cast<int64_t>(dirSize));
  const std::span<const uint8_t> all(bytes.get(), static_cast<size_t>(dirSize));
  if (countUnknown) {
    // 65,535 entries (or more, saturated) without Zip64 records: the directory itself says
    // how many headers it holds when they fill it exactly.
    uint64_t walked = 0;
    size_t at = 0;
    while (at + TZAZipCentralDir::Size <= all.size() && ZAGetLE32(all.data() + at) == ZACentralDirSignature) {
      const uint8_t* p = all.data() + at;
      // The lengths of name, extra area and comment stand at offsets 28, 30 and 32 of the header;
      // together with its 46 bytes they lead to the next one.
      at += TZAZipCentralDir::Size + size_t{ZAGetLE16(p + 28)} + ZAGetLE16(p + 30) + ZAGetLE16(p + 32);
      ++walked;
    }
    // A walk that stops early, runs past the end or finds fewer than 65,535 headers contradicts
    // the recorded count.
    if (at != all.size() || walked < ZASentinel16 || walked > static_cast<uint64_t>(INT_MAX)) return false;
    count = walked;
  }
  // Checked before SetCount, so a false count cannot claim memory: 460 bytes of directory hold ten
  // headers at most.
  if (count > dirSize / TZAZipCentralDir::Size || count > static_cast<uint64_t>(INT_MAX)) return false;
  const int n = static_cast<int>(count);
  CDir->SetCount(n);
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    if (i == 0) CentralDirOffset = position;
    // A record that runs past the end throws inside ReadCentralItem, so at never passes the end of
    // the buffer.
    at += CDir->ReadCentralItem(i, all.subspan(at), oem);
  }
  if (n == 0) CentralDirOffset = position;
  return true;
}

// Fills the buffer completely or throws. A short read means that the volume is used up, and
// reading goes on in the next one.
void TZADirManager::ReadAcrossVolumes(void* buffer, int64_t count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = FCompressedStream->Read(out, count);
    out += n;
    count -= n;
    if (count == 0) break;
    // Info-ZIP cuts its directory anywhere; the rest follows at the start of the next volume.
    const TZAVolumeNumberInfo& now = *FArc->FVolumeNumberInfo;
    const int32_t last = now.LastVolumeNumber();
    // A negative last number means the last volume is not known yet, and the next one is then
    // simply asked for.
    if (now.VolumeNumber() < 0 || (last >= 0 && now.VolumeNumber() >= last)) throw EZAException(48, 0, FArc->Name());
    TZAVolumeNumberInfo next;
    next.SetVolumeNumber(now.VolumeNumber() + 1);
    next.SetLastVolumeNumber(last);
    FArc->RequestVolume(next);
    FCompressedStream = FArc->FCompressedStream;
    FCompressedStream->SetPosition(0);
  }
}

// The records are read one by one, since a single read cannot span volumes. The header comes first
// because its lengths tell how much still follows.
void TZADirManager::ReadEntriesFromVolumes(int64_t position, int count) {
  const bool oem = FArc->FOptions->OEMFileNames;
  FCompressedStream->SetPosition(position);
  std::vector<uint8_t> record;
  for (int i = 0; i < count; ++i) {
    record.resize(TZAZipCentralDir::Size);
    ReadAcrossVolumes(record.data(), TZAZipCentralDir::Size);
    if (i == 0) CentralDirOffset = FCompressedStream->Position() - static_cast<int64_t>(TZAZipCentralDir::Size);
    const TZAZipCentralDir cd = TZAZipCentralDir::Read(record);
    const size_t rest = size_t{cd.nameLength} + cd.extraLength + cd.commentLength;
    record.resize(TZAZipCentralDir::Size + rest);
    ReadAcrossVolumes(record.data() + TZAZipCentralDir::Size, static_cast<int64_t>(rest));
    // Grown in doubling steps up to the recorded count: the count alone allocates nothing.
    if (i == CDir->Count()) CDir->SetCount(std::min(count, std::max(1000, 2 * i)));
    CDir->ReadCentralItem(i, record, oem);
  }
  CDir->SetCount(count);
}

// Searches from the first entry's recorded offset for a local header that matches its central
// record, and returns the position or 0 when there is none. A header at position 0 is accepted
// without comparing the fields.
int64_t TZADirManager::FirstLocalHeaderPosition() {
  const TZAZipCentralDir& cd = CDir->GetItem(0).CentralDir;
  TChunkScanner scan(*FCompressedStream, kStubScanChunk);
  const int64_t size = scan.StreamSize();
  const uint64_t from = EffectiveOffset(CDir->GetItem(0));
  if (from >= static_cast<uint64_t>(size)) return 0;
  std::vector<uint8_t> raw;
  for (int64_t p = scan.Find(ZALocalFileHeaderSignature, static_cast<int64_t>(from), 30); p >= 0;
       p = scan.Find(ZALocalFileHeaderSignature, p + 1, 30)) {
    scan.Read(p, TZALocalFileHeader::Size, raw);
    const TZALocalFileHeader lh = TZALocalFileHeader::Read(raw);
    // The header's name must lie within the file; chance bytes that look like a signature often
    // fail here.
    if (p + 30 + lh.nameLength > size) continue;
    if (p != 0) {
      if (lh.versionNeeded != cd.extractVersion || lh.compMethod != cd.compMethod || lh.lastModTime != cd.lastModTime ||
          lh.lastModDate != cd.lastModDate)
        continue;
      // A header with a data descriptor or Zip64 sizes keeps its values elsewhere.
      const bool sizesElsewhere = (lh.genPurposeFlag & ZAFlagDataDescriptor) || lh.compSize == ZASentinel32 ||
                                  lh.unCompSize == ZASentinel32;
      if (!sizesElsewhere && (lh.crc32 != cd.crc32 || lh.compSize != cd.compSize || lh.unCompSize != cd.unCompSize))
        continue;
    }
    return p;
  }
  return 0;
}

void TZADirManager::DetectStub(int64_t dirPosition, int64_t recordedDirOffset) {
  // Without entries there is no header to look for, so whatever precedes the directory counts as
  // the stub.
  StubSize = CDir->Count() > 0 ? FirstLocalHeaderPosition() : dirPosition;
  if (StubSize == 0 && CDir->Count() > 0 && dirPosition > recordedDirOffset) {
    // No header matched the first entry field by field (a local header may carry another
    // version or its sizes elsewhere); the directory's own displacement names the stub, when
    // a local header stands where it points.
    const int64_t at = static_cast<int64_t>(EffectiveOffset(CDir->GetItem(0))) + (dirPosition - recordedDirOffset);
    uint8_t sig[4];
    if (at >= 0 && at + 30 <= FCompressedStream->Size()) {
      ReadExact(at, sig, 4);
      if (ZAGetLE32(sig) == ZALocalFileHeaderSignature) StubSize = at;
    }
  }
  // The first entry that has data decides for the whole directory. With a stub of 5000, a recorded
  // 0 shows that the offsets ignore the stub and are shifted; a recorded 5000 shows that they
  // include it already.
  for (int i = 0; i < CDir->Count(); ++i) {
    const TDirItem& item = CDir->GetItem(i);
    if (ZAEntryCompSize(item.CentralDir, item.Zip64ExtInfo) == 0) continue;
    if (EffectiveOffset(item) < static_cast<uint64_t>(StubSize)) ApplyStubOffset();
    break;
  }
}

// Makes one central record from each acceptable local header. hasEndRecord only affects how names
// are decoded: the OEM option counts only when there was an end record.
void TZADirManager::RebuildFromLocalHeaders(bool hasEndRecord) {
  CDir->Clear();
  CDir->SetCount(0);
  Rebuilt = true;
  if (Multivolume()) throw EZAException(44, 0, FArc->Name());
  TChunkScanner scan(*FCompressedStream, kLocalScanChunk);
  // A scanner of its own, because a descriptor may lie far ahead and fetching it would push the
  // header chunk out of the buffer.
  TChunkScanner descriptors(*FCompressedStream, kLocalScanChunk);
  const int64_t size = scan.StreamSize();
  const bool oem = FArc->FOptions->OEMFileNames;
  int64_t p = scan.Find(ZALocalFileHeaderSignature, 0, 30);
  if (p < 0) throw EZAException(35, 0, FArc->Name());
  // The first descriptor at or after the last position asked for (-2: not searched yet,
  // -1: none to the end); positions only grow, so one pass over the stream serves all.
  int64_t nextDescriptor = -2;
  int64_t descriptorFrom = 0;
  std::vector<uint8_t> raw, name, extra;
  // Collected first and put into the directory at once, so that growing it costs no copies.
  struct TFound {
    TDirItem item;
    std::u16string name;
  };
  std::vector<TFound> found;
  // The search goes on 4 bytes after the signature, not behind the entry's data, so it does not
  // depend on the sizes in the header.
  for (; p >= 0; p = scan.Find(ZALocalFileHeaderSignature, p + 4, 30)) {
    if (found.size() >= kMaxRebuiltEntries) break;
    scan.Read(p, TZALocalFileHeader::Size, raw);
    const TZALocalFileHeader lh = TZALocalFileHeader::Read(raw);
    if (lh.extraLength >= 261) continue;
    TZAZipCentralDir cd;
    cd.signature = ZACentralDirSignature;
    // A local header has no field for the version that made it, so the version needed stands in.
    cd.versionMadeBy = lh.versionNeeded;
    cd.extractVersion = lh.versionNeeded;
    cd.genPurposeFlag = lh.genPurposeFlag;
    cd.compMethod = lh.compMethod;
    cd.lastModTime = lh.lastModTime;
    cd.lastModDate = lh.lastModDate;
    cd.crc32 = lh.crc32;
    cd.compSize = lh.compSize;
    cd.unCompSize = lh.unCompSize;
    cd.nameLength = lh.nameLength;
    cd.extraLength = lh.extraLength;
    // From 4 GiB on the field holds the sentinel, and the real position goes into the Zip64 info
    // further down.
    cd.relOffsetLH = p < static_cast<int64_t>(ZASentinel32) ? static_cast<uint32_t>(p) : ZASentinel32;
    const bool wholeName = scan.Read(p + 30, lh.nameLength, name);
    // A failed Read leaves the buffer as it was, so the previous entry's name would otherwise be
    // taken over.
    if (!wholeName) name.clear();
    if (name.empty() || !scan.Read(p + 30 + lh.nameLength, lh.extraLength, extra)) extra.clear();
    // The file ends inside this entry's data (a package copied in part): the entry is there and
    // fails when it is read, instead of vanishing from the directory.
    bool dataCut = false;
    if (lh.genPurposeFlag & ZAFlagDataDescriptor) {
      // A descriptor found at 900 for a header at 100 also serves a header at 500, while one at
      // 950 starts a new search. After a result of -1, later headers need no search at all.
      if (nextDescriptor == -2 || (nextDescriptor >= 0 && nextDescriptor < p) || descriptorFrom > p) {
        nextDescriptor = descriptors.Find(ZADataDescriptorSignature, p, TZADataDescriptor::Size);
        descriptorFrom = p;
      }
      if (nextDescriptor >= 0) {
        std::vector<uint8_t> dd;
        descriptors.Read(nextDescriptor, TZADataDescriptor::Size, dd);
        const TZADataDescriptor d = TZADataDescriptor::Read(dd);
        // The descriptor's checksum and sizes replace those of the local header, which need not be
        // filled in when the descriptor flag is set.
        cd.crc32 = d.crc32;
        cd.compSize = d.compSize;
        cd.unCompSize = d.unCompSize;
      } else {
        dataCut = true;  // the sizes come after the data, which has no end in the file
      }
    }
    std::u16string entryName;
    TDirItem item;
    TZACentralItemNames names;
    try {
      const std::string_view bytes(reinterpret_cast<const char*>(name.data()), name.size());
      // A name flagged as UTF-8 is UTF-8 whatever the code pages say; bytes that are not
      // UTF-8 read as the central reader reads them, so the name survives a commit.
      if (lh.genPurposeFlag & ZAFlagUtf8)
        entryName = ZADecodeNameByContent(bytes);
      else
        entryName = ZADecodeRebuiltName(bytes, hasEndRecord && oem);
      if (extra.empty()) cd.extraLength = 0;
      // Name and comment are passed empty, because the name was decoded above under the rules for
      // a rebuild; of the returned names only the Unicode one is used.
      names = ZALoadCentralItem(cd, {}, extra, {}, oem, item);
    } catch (const EZAException&) {
      continue;  // a broken extra area: not an entry
    }
    const uint64_t dataStart = static_cast<uint64_t>(p) + 30 + lh.nameLength + lh.extraLength;
    const uint64_t compSize = ZAEntryCompSize(item.CentralDir, item.Zip64ExtInfo);
    // The data start is capped at the file size, so the subtraction cannot wrap. In a file of 1000
    // bytes, 700 bytes of data from 400 on exceed the 600 left, and the entry is marked as cut.
    if (compSize > static_cast<uint64_t>(size) - std::min<uint64_t>(dataStart, static_cast<uint64_t>(size)))
      dataCut = true;
    // Bytes that only look like a header (inside other data) claim more than the file holds
    // and carry no whole name: passed over, as before.
    if (compSize >= static_cast<uint64_t>(size) && (!wholeName || name.empty())) continue;
    item.DataCut = dataCut;
    if (names.UnicodeName) entryName = *names.UnicodeName;
    if (p >= static_cast<int64_t>(ZASentinel32)) {
      item.Zip64ExtInfo.relOffsetLH = static_cast<uint64_t>(p);
      item.bHugeFile = true;
    }
    // Local headers carry no attributes, so the name decides: DOS directory (0x10) with a
    // separator at its end, otherwise the archive bit (0x20).
    item.CentralDir.externalAttr = EndsInSeparator(entryName) ? 0x10 : 0x20;
    item.Name.clear();
    found.push_back(TFound{std::move(item), std::move(entryName)});
  }
  const int n = static_cast<int>(found.size());
  CDir->SetCount(n);
  // Ascending order is required: each name is appended to the name list at exactly its slot's
  // index.
  for (int i = 0; i < n; ++i) {
    CDir->GetItem(i) = std::move(found[static_cast<size_t>(i)].item);
    CDir->SetItemName(i, found[static_cast<size_t>(i)].name);
  }
  // The next SaveDir thus appends its directory at the end and cuts nothing off the existing file.
  CentralDirOffset = size;
}

// The write may go on to another volume; the stream it ends on becomes the current one.
void TZADirManager::WriteAll(const void* data, int64_t count, int64_t keepTogether) {
  TStream* stream = FCompressedStream;
  FArc->VolumeWriteAll(data, count, nullptr, keepTogether, *FArc->FVolumeNumberInfo, stream);
  FCompressedStream = stream;
}

// Writes the directory and end records at the end of the stream when noSearch is set, otherwise at
// CentralDirOffset.
void TZADirManager::SaveDir(TStream* stream, bool noSearch) {
  if (stream) FCompressedStream = stream;
  const int64_t size = FCompressedStream->Size();
  int64_t c = noSearch ? size : std::min(CentralDirOffset, size);
  if (c < 0) c = size;
  FCompressedStream->SetPosition(c);
  // Drops the old directory and end records, so that no remains stand behind a shorter new
  // directory.
  FCompressedStream->SetSize(c);
  const bool multi = Multivolume();
  // Read before anything is written, as writing the directory may lead to later volumes.
  const uint32_t startVolume = static_cast<uint32_t>(std::max(0, FArc->FVolumeNumberInfo->VolumeNumber()));
  CentralDirOffset = c;

  const bool oem = FArc->FOptions->OEMFileNames;
  const int count = CDir->Count();
  plat::PageAlignedBytes out;
  uint64_t dirSize = 0;
  auto flush = [&] {
    if (out.empty()) return;
    WriteAll(out.data(), static_cast<int64_t>(out.size()), -1);
    out.clear();
  };
  for (int i = 0; i < count; ++i) {
    TDirItem& item = CDir->GetItem(i);
    TZAZipCentralDir& cd = item.CentralDir;
    TZAEncodedName name;
    if (item.StoredName && item.StoredName->size() <= 0xFFFF) {
      name.bytes = *item.StoredName;  // taken over as it was, flags included
    } else {
      // An entry without stored bytes gets its name encoded now, and its flags must then match the
      // encoding chosen.
      name = ZAEncodeEntryName(item.Name, oem);
      cd.genPurposeFlag = ZAFlagsForName(cd.genPurposeFlag, name);
    }
    cd.nameLength = static_cast<uint16_t>(name.bytes.size());
    // Built before the header is written, because the header carries the length of this area.
    const std::vector<uint8_t> extra = ZABuildCentralExtra(cd, item.Zip64ExtInfo, item.ExtraFields);
    cd.extraLength = static_cast<uint16_t>(extra.size());
    // The length field has 16 bits, so a longer comment is cut at 65,535 bytes.
    const size_t commentLength = std::min<size_t>(item.Comment.size(), 0xFFFF);
    cd.commentLength = static_cast<uint16_t>(commentLength);
    const size_t at = out.size();
    out.resize(at + TZAZipCentralDir::Size + name.bytes.size() + extra.size() + commentLength);
    uint8_t* p = out.data() + at;
    cd.Write(p);
    p += TZAZipCentralDir::Size;
    std::memcpy(p, name.bytes.data(), name.bytes.size());
    p += name.bytes.size();
    if (!extra.empty()) std::memcpy(p, extra.data(), extra.size());
    p += extra.size();
    if (commentLength) std::memcpy(p, item.Comment.data(), commentLength);
    dirSize += out.size() - at;
    if (multi) {
      // A header never leaves its name and extra fields on another volume.
      WriteAll(out.data(), static_cast<int64_t>(out.size()),
               static_cast<int64_t>(TZAZipCentralDir::Size + name.bytes.size() + extra.size()));
      out.clear();
    } else if (static_cast<int64_t>(out.size()) >= kWriteBlock) {
      flush();
    }
  }
  flush();

  const std::string& comment = ArchiveComment;
  const uint16_t commentLength = static_cast<uint16_t>(std::min<size_t>(comment.size(), 0xFFFF));
  // The end records stay together on the volume where they start.
  if (multi)
    WriteAll(nullptr, 0,
             static_cast<int64_t>(TZAZip64CentralDirEnd::Size + TZAZip64CentralDirEndLocator::Size +
                                  TZAZipCentralDirEnd::Size + commentLength));
  // Read after the request above, which may have started a new volume for the end records.
  const uint32_t endVolume = static_cast<uint32_t>(std::max(0, FArc->FVolumeNumberInfo->VolumeNumber()));
  CentralDirEnd = ZAMakeCentralDirEnd(static_cast<uint64_t>(count), dirSize, static_cast<uint64_t>(c), endVolume,
                                      startVolume, commentLength);
  // The Zip64 record is written first, so this is the position that its locator must name.
  const int64_t afterDir = FCompressedStream->Position();
  FZip64 = ZANeedsZip64EndRecords(static_cast<uint64_t>(count), static_cast<uint64_t>(afterDir));
  if (FZip64) {
    Zip64CentralDirEnd = ZAMakeZip64CentralDirEnd(static_cast<uint64_t>(count), dirSize, static_cast<uint64_t>(c), endVolume);
    Zip64CentralDirEnd.startDiskNumber = startVolume;
    Zip64CentralDirEndLocator = ZAMakeZip64CentralDirEndLocator(endVolume, static_cast<uint64_t>(afterDir));
    const auto z64 = Zip64CentralDirEnd.Bytes();
    const auto loc = Zip64CentralDirEndLocator.Bytes();
    // The order is fixed: Zip64 record, locator, classic end record, comment. LoadDir relies on it
    // when it steps back from the classic record.
    out.insert(out.end(), z64.begin(), z64.end());
    out.insert(out.end(), loc.begin(), loc.end());
  }
  const auto endBytes = CentralDirEnd.Bytes();
  out.insert(out.end(), endBytes.begin(), endBytes.end());
  out.insert(out.end(), comment.begin(), comment.begin() + commentLength);
  WriteAll(out.data(), static_cast<int64_t>(out.size()), -1);
  if (multi) {
    FArc->FinishLastVolume();
    // Finishing the last volume may change the archiver's stream, so the pointer is taken again.
    FCompressedStream = FArc->FCompressedStream;
  }
}

}  // namespace kw
