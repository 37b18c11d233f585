// The byte streams the engine reads and writes archives through: an abstract stream, a file
// stream over the platform's file (opened through the long-path form) and a growable memory
// stream. Failures of the stream itself raise the stream exceptions below.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RtlBase.h"
#include "platform/fs/File.h"
#include "platform/system/AlignedMemory.h"

namespace kw {

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// Open modes of a file stream: access in the low two bits, sharing in bits 4 to 7, or create.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Bytes transferred; fewer than count only at the end of the stream.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  // Cuts or extends the stream; the position is kept unless it lies beyond the new end.
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  // All count bytes, or EReadError / EWriteError.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from the source's position; count 0 copies the whole source from its
  // start. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A file opened through the long-path layer. Existing files are opened only when they are
// regular files: a folder, FIFO or device planted under an archive's name fails like a
// missing file instead of blocking the reader.
class TFileStream : public TStream {
 public:
  // mode: fmCreate, or an access value combined with a sharing value.
  TFileStream(std::u16string_view fileName, uint16_t mode);
  // Takes over a file the caller opened (such as one made new beneath a folder held open):
  // it is never looked up by name again. fileName only names it in messages.
  TFileStream(plat::File&& file, std::u16string_view fileName);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  bool Flush();

  const std::u16string& FileName() const { return FFileName; }
  // The file itself: its position is the stream's from here on (the read buffer is dropped).
  plat::File& Handle();

 private:
  int64_t BufferedRead(uint8_t* buffer, int64_t count);

  plat::File FFile;
  std::u16string FFileName;
  // A stream opened for reading only reads through a buffer, at a position of its own: an
  // archive of many small entries costs no seek and about no read for each.
  bool FBuffered = false;
  int64_t FPosition = 0;
  std::vector<uint8_t> FBuffer;
  int64_t FBufferStart = 0;
  int64_t FBufferLength = 0;
};

// A stream in memory; it owns its bytes.
// Its bytes are page-aligned: a new archive is built here and written out in one piece.
// Its copying members are out of line, in the optimised library: inline, a caller built without
// optimisation (the tests) would copy and destroy the bytes one at a time.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::span<const uint8_t> bytes);
  ~TMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }
  void SetSize(int64_t size) override;

  const plat::PageAlignedBytes& Bytes() const { return FBytes; }
  std::vector<uint8_t> BytesCopy() const;
  void Clear();
  void SaveToStream(TStream& target);

 private:
  plat::PageAlignedBytes FBytes;
  int64_t FPosition = 0;
};

// A read-only stream over bytes the caller keeps alive (for reading an archive held in
// memory without a copy). Writing raises EWriteError.
class TReadOnlyMemoryStream : public TStream {
 public:
  TReadOnlyMemoryStream(const void* data, size_t size)
      : FData(static_cast<const uint8_t*>(data)), FSize(static_cast<int64_t>(size)) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t size) override;

 private:
  const uint8_t* FData;
  int64_t FSize;
  int64_t FPosition = 0;
};

}  // namespace kw
