/*
 * Reads, writes and seeks over files, owned memory and borrowed memory behind one stream
 * interface. The base class builds exact transfers, copying and a default size from the virtual
 * Read, Write and Seek, so they serve each kind of stream. A file opened by name for reading only
 * works in a buffered mode with a position of its own; other file streams use the position of the
 * platform file. Handle ends the buffered mode for good. Memory streams accept a position past
 * their end, where a read returns 0.
 */
#include "zip/ZAStreams.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/SysUtilsW.h"
#include "platform/fs/FileKind.h"
#include "platform/system/AlignedMemory.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

constexpr int64_t kCopyBlock = 1 << 20;

std::u16string OpenErrorText(const char* pattern, std::u16string_view name, uint32_t error) {
  std::u16string text = plat::W(pattern);
  text += name;
  text += u"\". ";
  text += plat::W(plat::WinErrorText(error));
  return text;
}

int64_t Clamp(int64_t position) { return position < 0 ? 0 : position; }

}  // namespace

// --- TStream ---

int64_t TStream::Size() {
  // The size is found by moving to the end, so the position is noted first and put back
  // afterwards.
  const int64_t here = Seek(0, soCurrent);
  const int64_t end = Seek(0, soEnd);
  Seek(here, soBeginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A short read raises only after the available bytes were taken, so the position has already
  // moved. A count of 0 never reaches Read.
  if (count < 0 || (count != 0 && Read(buffer, count) != count)) throw EReadError(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0 || (count != 0 && Write(buffer, count) != count)) throw EWriteError(u"Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Since 0 means the whole source, a caller with nothing to copy must skip the call, as
  // AddFromStream does.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // A copy of 2.5 MiB takes three rounds of 1, 1 and 0.5 MiB, while a copy of 3 bytes allocates
  // only 3.
  plat::PageAlignedBytes block(static_cast<size_t>(std::min(count, kCopyBlock)));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(block.size()));
    source.ReadBuffer(block.data(), n);
    WriteBuffer(block.data(), n);
    done += n;
  }
  return done;
}

// --- TFileStream ---

TFileStream::TFileStream(std::u16string_view fileName, uint16_t mode) : FFileName(fileName) {
  const std::u16string path = LongPathName(fileName);
  // The whole value is compared before its bits are taken apart: the low bits of fmCreate are 0
  // and would otherwise read as fmOpenRead.
  if (mode == fmCreate) {
    const uint32_t err = FFile.Open(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0,
                                    plat::Disposition::CreateAlways, plat::FILE_ATTRIBUTE_NORMAL);
    if (err != 0) throw EFCreateError(OpenErrorText("Cannot create file \"", fileName, err));
    return;
  }
  // A FIFO or device would block the open or never end a read.
  if (const uint32_t err = plat::ProbeOpenForReading(path, plat::ReadProbe::RegularFile); err != 0)
    throw EFOpenError(OpenErrorText("Cannot open file \"", fileName, err));
  uint32_t access = plat::GENERIC_READ;
  if ((mode & 3) == fmOpenWrite) access = plat::GENERIC_WRITE;
  if ((mode & 3) == fmOpenReadWrite) access = plat::GENERIC_READ | plat::GENERIC_WRITE;
  // No sharing stays in force for fmShareExclusive and for a mode without a sharing value.
  uint32_t share = 0;
  switch (mode & 0xF0) {
    case fmShareDenyWrite:
      share = plat::FILE_SHARE_READ;
      break;
    case fmShareDenyRead:
      share = plat::FILE_SHARE_WRITE;
      break;
    case fmShareDenyNone:
      share = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE;
      break;
    default:
      break;
  }
  const uint32_t err = FFile.Open(path, access, share, plat::Disposition::OpenExisting, plat::FILE_ATTRIBUTE_NORMAL);
  if (err != 0) throw EFOpenError(OpenErrorText("Cannot open file \"", fileName, err));
  // Only a stream that cannot write is buffered, so no write of its own can make the buffer stale.
  FBuffered = access == plat::GENERIC_READ;
}

// FBuffered stays false, so reading and writing go on from wherever the file's position already
// is.
TFileStream::TFileStream(plat::File&& file, std::u16string_view fileName)
    : FFile(std::move(file)), FFileName(fileName) {}

TFileStream::~TFileStream() = default;

plat::File& TFileStream::Handle() {
  if (FBuffered) {
    // Buffered reads track their place in FPosition alone, so the file is moved there before the
    // caller uses it.
    FFile.Seek(FPosition, 0);
    FBuffered = false;
    FBuffer = {};
  }
  return FFile;
}

int64_t TFileStream::BufferedRead(uint8_t* out, int64_t count) {
  constexpr int64_t kBufferSize = 128 * 1024;
  int64_t done = 0;
  while (done < count) {
    // The buffer covers FBufferLength bytes from FBufferStart. After a 30-byte read at 0 has
    // filled it, a 46-byte read at 30 is a plain memory copy. Seeking leaves it in place, so going
    // back a little costs no read either.
    if (FPosition >= FBufferStart && FPosition < FBufferStart + FBufferLength) {
      const int64_t n = std::min(count - done, FBufferStart + FBufferLength - FPosition);
      std::memcpy(out + done, FBuffer.data() + (FPosition - FBufferStart), static_cast<size_t>(n));
      FPosition += n;
      done += n;
      continue;
    }
    int64_t n;
    if (count - done >= kBufferSize) {
      // Large reads go straight to the caller.
      n = FFile.ReadAt(out + done, static_cast<size_t>(count - done), FPosition);
      if (n <= 0) break;
      FPosition += n;
      done += n;
      continue;
    }
    FBuffer.resize(static_cast<size_t>(kBufferSize));
    n = FFile.ReadAt(FBuffer.data(), FBuffer.size(), FPosition);
    // The range is recorded before the break, so a failed refill leaves an empty buffer instead of
    // old bounds over overwritten bytes.
    FBufferStart = FPosition;
    FBufferLength = std::max<int64_t>(n, 0);
    if (n <= 0) break;
  }
  return done;
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (FBuffered) return BufferedRead(static_cast<uint8_t*>(buffer), count);
  const int64_t n = FFile.Read(buffer, static_cast<size_t>(count));
  // A platform failure looks like the end of the stream here; ReadBuffer turns it into EReadError.
  return n < 0 ? 0 : n;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t n = FFile.Write(buffer, static_cast<size_t>(count));
  return n < 0 ? 0 : n;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (FBuffered) {
    // Only FPosition moves. A place past the end is accepted, but a negative one raises, where the
    // memory streams clamp to 0.
    const int64_t p = origin == soBeginning ? offset : origin == soCurrent ? FPosition + offset : Size() + offset;
    if (p < 0) throw EStreamError(plat::W(plat::WinErrorText(plat::ERROR_INVALID_PARAMETER)));
    return FPosition = p;
  }
  const int64_t p = FFile.Seek(offset, static_cast<int>(origin));
  if (p < 0) throw EStreamError(plat::W(plat::WinErrorText(FFile.LastError())));
  return p;
}

int64_t TFileStream::Size() {
  const int64_t s = FFile.Size();
  if (s < 0) throw EStreamError(plat::W(plat::WinErrorText(FFile.LastError())));
  return s;
}

void TFileStream::SetSize(int64_t size) {
  const int64_t here = Position();
  // Truncate cuts at the current position, so the stream goes there first. From position 500, a
  // new size of 200 leaves it at 200 and a size of 900 at 500.
  SetPosition(size);
  if (!FFile.Truncate()) throw EWriteError(u"Stream write error");
  SetPosition(std::min(here, size));
}

bool TFileStream::Flush() { return FFile.Flush(); }

// --- TMemoryStream ---

TMemoryStream::TMemoryStream(std::span<const uint8_t> bytes) : FBytes(bytes.begin(), bytes.end()) {}

TMemoryStream::~TMemoryStream() = default;

std::vector<uint8_t> TMemoryStream::BytesCopy() const { return {FBytes.begin(), FBytes.end()}; }

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = Size();
  if (count <= 0 || FPosition >= size) return 0;
  const int64_t n = std::min(count, size - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Writing past the end grows the bytes over the gap as well: with 10 bytes held and position 20,
  // writing 5 makes 25.
  const size_t end = static_cast<size_t>(FPosition + count);
  if (end > FBytes.size()) FBytes.resize(end);
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : Size();
  FPosition = Clamp(base + offset);
  return FPosition;
}

void TMemoryStream::SetSize(int64_t size) {
  FBytes.resize(static_cast<size_t>(Clamp(size)));
  FPosition = std::min(FPosition, Size());
}

void TMemoryStream::Clear() {
  // The swap hands the storage to a temporary that is destroyed at once.
  plat::PageAlignedBytes().swap(FBytes);
  FPosition = 0;
}

// All bytes are written whatever the position, which stays as it is.
void TMemoryStream::SaveToStream(TStream& target) { target.WriteBuffer(FBytes.data(), Size()); }

// --- TReadOnlyMemoryStream ---

int64_t TReadOnlyMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || FPosition >= FSize) return 0;
  const int64_t n = std::min(count, FSize - FPosition);
  std::memcpy(buffer, FData + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TReadOnlyMemoryStream::Write(const void*, int64_t count) {
  if (count <= 0) return 0;
  throw EWriteError(u"Stream write error");
}

int64_t TReadOnlyMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
  FPosition = Clamp(base + offset);
  return FPosition;
}

void TReadOnlyMemoryStream::SetSize(int64_t) { throw EWriteError(u"Stream write error"); }

}  // namespace kw
