#include "foundation/DBByteArray.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "foundation/QvFile.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "platform/fs/TempFiles.h"
#include "platform/system/Debugger.h"
#include "platform/text/Strings.h"

namespace kw {
namespace {

constexpr int32_t kMaxPiece = 1 << 30;  // largest single write of a window

[[noreturn]] void Fail(const char* text) { throw Exception(plat::W(text)); }

int64_t UnitCount(int64_t n) { return (n + DBAUnitSize - 1) / DBAUnitSize; }

void CheckLength(int64_t n) {
  if (n < 0) Fail("TDBByteArray offset/len error");
}

// One or more decimal digits at the start of s; consumed.
bool TakeNumber(std::u16string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= u'0' && s[n] <= u'9') ++n;
  s.remove_prefix(n);
  return n > 0;
}

}  // namespace

// ---- Spill files left behind ----

bool IsSpillFileName(std::u16string_view name) {
  if (!name.starts_with(TempFilePrefix) || !name.ends_with(DBASpillExtension)) return false;
  std::u16string_view rest = name.substr(TempFilePrefix.size());
  if (rest.size() < DBASpillExtension.size()) return false;
  rest.remove_suffix(DBASpillExtension.size());
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (rest.empty() || rest.front() != u'-') return false;
      rest.remove_prefix(1);
    }
    if (!TakeNumber(rest)) return false;
  }
  return rest.empty();
}

int RemoveLeftoverSpillFiles() noexcept {
  try {
    // The folder where new spill files go first; the fall-backs are tried only on failures.
    return plat::RemoveUnheldTempFiles(TempFolder(false), IsSpillFileName);
  } catch (const std::exception&) {
    return 0;  // no temp folder, nothing to clean
  }
}

// ---- TDBByteArray ----

TDBByteArray::TDBByteArray() : TDBByteArray(std::u16string()) {}

TDBByteArray::TDBByteArray(std::u16string name) : Name(std::move(name)) {
  if (Name.empty()) {
    if (plat::DebuggerAttached()) Fail("TDBByteArray name missing");
    Name = u"NN";
  }
}

TDBByteArray::~TDBByteArray() {
  DropSpillFile();
  DropWindow();
}

std::u16string TDBByteArray::SpillFileName() const { return F ? F->Name : std::u16string(); }

void TDBByteArray::DropWindow() noexcept {
  Data.reset();
  CurrentOffset = 0;
  CurrentLength = 0;
}

void TDBByteArray::DropSpillFile() noexcept {
  if (F) {
    F->Close();
    F->Delete();
    F.reset();
  }
  FileSize = 0;
}

void TDBByteArray::SetLength(int64_t n) {
  CheckLength(n);
  DropWindow();
  DropSpillFile();
  Total = n;
  UnitStates.assign(static_cast<size_t>(UnitCount(n)), tdbaZero);
}

void TDBByteArray::SetLengthRetaining(int64_t n) {
  CheckLength(n);
  SaveWindow();
  Total = n;
  if (CurrentOffset + CurrentLength > n) DropWindow();
  UnitStates.resize(static_cast<size_t>(UnitCount(n)), tdbaZero);
  if (n == 0) {
    DropSpillFile();
  } else if (F && FileSize > n) {
    // The bytes past the new end are stale: should the array grow again they must read as
    // zeros, also inside a partly kept unit. Loads never read past FileSize and saves fill
    // the gap up to a window with zeros.
    FileSize = n;
    if (F->Seek(n)) F->Truncate();
  }
}

uint8_t* TDBByteArray::AccessData(int64_t offset, int64_t length) {
  if (length >= 0 && offset >= CurrentOffset && offset - CurrentOffset <= CurrentLength - length) {
    if (!Data) Fail("TDBByteArray.AccessData is nil");
    return Data.get() + (offset - CurrentOffset);
  }
  if (offset < 0 || length < 0 || offset > Total - length) Fail("TDBByteArray offset/len error");

  int64_t newOffset = 0;
  int64_t newLength = Total;
  if (Total >= DBASmallLimit) {
    newOffset = offset / DBAUnitSize * DBAUnitSize;
    newLength = (offset + length - newOffset + DBAUnitSize - 1) / DBAUnitSize * DBAUnitSize;
    newLength = std::min(std::max(newLength, DBAMinLargeWindow), Total - newOffset);
  }
  // The window may hold bytes written through a pointer: it is saved before it goes, also
  // for a small array whose window was left short by SetLengthRetaining.
  SaveWindow();
  if (newLength != CurrentLength) {
    Data.reset();
    CurrentLength = 0;
    if (newLength > 0) Data.reset(static_cast<uint8_t*>(plat::AllocatePageAligned(static_cast<size_t>(newLength))));
  }
  CurrentOffset = newOffset;
  CurrentLength = newLength;
  LoadWindow();
  if (!Data) Fail("TDBByteArray.AccessData is nil");
  return Data.get() + (offset - CurrentOffset);
}

void TDBByteArray::CopyTo(TDBByteArray& dest) {
  if (&dest == this) return;
  if (dest.Length() != Total) dest.SetLength(Total);
  for (int64_t at = 0; at < Total; at += DBASmallLimit) {
    const int64_t n = std::min(DBASmallLimit, Total - at);
    const uint8_t* from = AccessData(at, n);
    std::memcpy(dest.AccessData(at, n), from, static_cast<size_t>(n));
  }
}

void TDBByteArray::CreateSpillFile() {
  auto file = NewWinFile64();
  for (int attempt = 1; attempt <= DBACreateTries; ++attempt) {
    if (attempt > 1) {
      if (IsTempFolderError(static_cast<uint64_t>(file->ErrorCode))) SwitchTempFolder();
      std::this_thread::sleep_for(std::chrono::milliseconds(DBACreateWaitMs));
    }
    NewTempFileName(false, DBASpillExtension, file->Name);
    // Exclusive: never an entry that is already there, never through a link.
    if (file->CreateNewExclusive()) {
      F = std::move(file);
      FileSize = 0;
      return;
    }
  }
  // The object is dropped: the name it holds is not ours to delete.
  throw Exception(u"Unable to create temp file " + file->Name);
}

void TDBByteArray::SaveWindow() {
  if (CurrentLength == 0) return;
  if (!F) CreateSpillFile();
  if (FileSize < CurrentOffset) {
    if (!F->Seek(FileSize)) Fail("Temp File Seek Problem");
    const size_t block = static_cast<size_t>(std::min(DBAZeroFillBlock, CurrentOffset - FileSize));
    const std::unique_ptr<uint8_t[], TPageAlignedFree> zeros(static_cast<uint8_t*>(plat::AllocatePageAligned(block)));
    std::memset(zeros.get(), 0, block);
    for (int64_t left = CurrentOffset - FileSize; left > 0;) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, DBAZeroFillBlock));
      if (F->Write(zeros.get(), n) != n) Fail("Temp File Write Problem");
      left -= n;
    }
  }
  if (!F->Seek(CurrentOffset)) Fail("Temp File Seek Problem");
  if (F->GetPosition() != CurrentOffset) Fail("Temp File Position Error");
  for (int64_t done = 0; done < CurrentLength;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(CurrentLength - done, kMaxPiece));
    if (F->Write(Data.get() + done, n) != n) Fail("Temp File Write Problem");
    done += n;
  }
  FileSize = std::max(FileSize, CurrentOffset + CurrentLength);
  const int64_t first = CurrentOffset / DBAUnitSize;
  const int64_t last = (CurrentOffset + CurrentLength - 1) / DBAUnitSize;
  if (last >= static_cast<int64_t>(UnitStates.size())) {
    throw Exception(u"TDBByteArray " + Name + plat::W(" error, co=" + std::to_string(CurrentOffset) +
                                                      ", cl=" + std::to_string(CurrentLength) +
                                                      ", tot=" + std::to_string(Total) +
                                                      ", l(u)=" + std::to_string(UnitStates.size())));
  }
  for (int64_t u = first; u <= last; ++u) UnitStates[static_cast<size_t>(u)] = tdbaUsed;
}

// The window reads as zeros where no unit of the spill file fills it. Only the bytes that no
// read fills are zeroed (a window is mostly read over), also when a read fails: the window is
// then left as if it had been zeroed whole first.
void TDBByteArray::LoadWindow() {
  const int64_t end = CurrentOffset + CurrentLength;
  int64_t filled = CurrentOffset;  // the bytes before it are read or zeroed
  auto zeroTo = [&](int64_t to) {
    if (to <= filled) return;
    std::memset(Data.get() + (filled - CurrentOffset), 0, static_cast<size_t>(to - filled));
    filled = to;
  };
  if (CurrentOffset % DBAUnitSize != 0) {
    zeroTo(end);
    Fail("TDBByteArray CurrentOffset incorrect");
  }
  for (int64_t pos = CurrentOffset; pos < end; pos = (pos / DBAUnitSize + 1) * DBAUnitSize) {
    const size_t unit = static_cast<size_t>(pos / DBAUnitSize);
    if (unit >= UnitStates.size() || UnitStates[unit] != tdbaUsed || !F) continue;
    const int64_t count = std::min({DBAUnitSize, Total - pos, FileSize - pos, end - pos});
    if (count <= 0) continue;
    if (!F->Seek(pos)) {
      zeroTo(end);
      Fail("Temp File Seek Problem");
    }
    zeroTo(pos);
    const int32_t n = static_cast<int32_t>(count);
    const int32_t got = F->Read(Data.get() + (pos - CurrentOffset), n);
    filled = pos + std::max(got, 0);  // exactly the bytes a read gives are written
    if (got != n) {
      zeroTo(end);
      Fail("Temp File Read Problem");
    }
  }
  zeroTo(end);
}

// ---- TReadCombiner ----

TReadCombiner::TReadCombiner(int64_t bufferSize, int64_t totalSize)
    : FData(static_cast<size_t>(std::max<int64_t>(bufferSize, 0))), FTotalSize(totalSize) {}

void TReadCombiner::SetBufSize(int64_t n) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  // Never claim more cached bytes than the buffer holds.
  FDataSize = std::min(FDataSize, BufferSize());
}

void TReadCombiner::Clear() {
  FDataPosition = 0;
  FDataSize = 0;
}

bool TReadCombiner::DataIsInCache(int64_t position, int64_t count) const {
  if (count < 0 || position < FDataPosition) return false;
  return position - FDataPosition <= FDataSize - count;
}

void TReadCombiner::PrepareToAddData(int64_t& size, int64_t position, int64_t count) {
  FDataPosition = position;
  if (BufferSize() < count) FData.resize(static_cast<size_t>(count));
  size = BufferSize();
  if (FTotalSize > 0 && FTotalSize > position) size = std::min(size, FTotalSize - position);
  FDataSize = size;
}

void TReadCombiner::ReadFromCache(void* buffer, int64_t position, int64_t count) const {
  if (!DataIsInCache(position, count)) Fail("TReadCombiner: Data is not in cache");
  if (count > 0) std::memcpy(buffer, FData.data() + (position - FDataPosition), static_cast<size_t>(count));
}

void TReadCombiner::SetDataSize(int64_t size) { FDataSize = std::clamp<int64_t>(size, 0, BufferSize()); }

uint8_t* TReadCombiner::DataBuffer() {
  if (FData.empty()) Fail("TReadCombiner.GetDataBuffer: no data");
  return FData.data();
}

}  // namespace kw
