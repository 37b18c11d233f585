// The foundation's file objects: tQvFile (abstract), tHandleFile (data operations on a file
// handle through the long-path layer) and tWinFile64 (attributes, times, status).
// Windows failures are reported through results and ErrorCode, never by exceptions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs/File.h"
#include "platform/system/Time.h"

namespace kw {

class TReadCombiner;

// A file handle of the foundation: 0 is never a handle, INVALID_HANDLE_VALUE is a failure.
using THandle = uint32_t;
constexpr THandle INVALID_HANDLE_VALUE = 0xFFFFFFFF;

using plat::FILE_FLAG_NO_BUFFERING;
using plat::FILE_FLAG_SEQUENTIAL_SCAN;
// Block size that no-buffering reads and writes are rounded up to.
constexpr int32_t NoBufferingBlock = 8192;
// The attribute value that stands for "unknown".
constexpr uint32_t UnknownAttr = 65535;

// The abstract status record.
class tQvFileStat {
 public:
  virtual ~tQvFileStat() = default;
  virtual std::unique_ptr<tQvFileStat> Clone() const = 0;
};

class tWinFile64Stat : public tQvFileStat {
 public:
  plat::FileTime CreationTime = 0;
  plat::FileTime LastAccessTime = 0;
  plat::FileTime LastWriteTime = 0;
  uint32_t Attr = 0;  // Windows attribute bits; UnknownAttr when unknown
  std::unique_ptr<tQvFileStat> Clone() const override {
    return std::make_unique<tWinFile64Stat>(*this);
  }
};

enum TAttrTypes {
  attrOSAttr,
  attrOwner,
  attrGroup,
  attrPerm,
  attrACLs,
  attrXAttr,
  attrCatInfo,
  attrOSAttrUnlessDefault
};

class TAttrSet {
 public:
  constexpr TAttrSet() = default;
  constexpr TAttrSet(std::initializer_list<TAttrTypes> kinds) {
    for (TAttrTypes k : kinds) bits_ |= 1u << k;
  }
  constexpr bool Contains(TAttrTypes kind) const { return (bits_ >> kind) & 1u; }
  // The first seven kinds.
  static constexpr TAttrSet All() {
    return {attrOSAttr, attrOwner, attrGroup, attrPerm, attrACLs, attrXAttr, attrCatInfo};
  }

 private:
  uint32_t bits_ = 0;
};

class tQvFile {
 public:
  tQvFile();
  virtual ~tQvFile();
  tQvFile(const tQvFile&) = delete;
  tQvFile& operator=(const tQvFile&) = delete;

  int64_t ErrorCode = 0;        // Windows error of the last failed operation
  std::u16string Name;          // as the caller gave it
  int64_t TrackedPosition = 0;  // -1 after a failed seek
  bool DontFollowLink = false;
  std::unique_ptr<TReadCombiner> ReadCombiner;  // created by OpenCache

  virtual std::unique_ptr<tQvFileStat> CreateNewReadOnlyFileStatFrom(const tQvFileStat& status) = 0;
  virtual std::unique_ptr<tQvFileStat> CreateNewReadWriteFileStatFrom(const tQvFileStat& status) = 0;
  virtual bool isReadOnlyForMe(const tQvFileStat& status) = 0;
  virtual bool isReadOnlyForAll(const tQvFileStat& status) = 0;
  virtual std::unique_ptr<tQvFileStat> GetStat(bool unused = false) = 0;
  virtual bool GetTimes(tQvFileStat& status) = 0;
  virtual bool SetTimes(const tQvFileStat& status) = 0;
  virtual bool SetAttr(const tQvFileStat& status, TAttrSet kinds) = 0;
  virtual bool UndoSetReadWriteAttr(const tQvFileStat& status);
  virtual int64_t GetSize() = 0;
  virtual int64_t GetPosition() = 0;
  virtual bool OpenForReading(bool denyWriters) = 0;
  virtual bool CreateNew() = 0;
  virtual bool OpenForWriting() = 0;
  virtual bool Close() = 0;
  virtual bool Delete() = 0;
  virtual bool isOpen() = 0;
  virtual bool Rename(std::u16string_view newName) = 0;
  virtual bool RenameFolder(std::u16string_view newName);
  // Bytes transferred, -1 on failure.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual bool Seek(int64_t position) = 0;
  virtual bool CanTruncate();
  virtual bool Truncate();
  virtual void OpenCache(int64_t bufferSize, int64_t totalSize);
  virtual int32_t ReadCached(void* buffer, int32_t count, int64_t position);

  bool UsesCache() const { return ReadCombiner != nullptr; }
  // Values outside 0..65535 / 0..4294967295 raise the range error ("Range check error").
  bool WriteTwoBytesMSBFirst(int64_t value);
  bool WriteFourBytesMSBFirst(int64_t value);
  bool ReadTwoBytesMSBFirst(uint16_t& value);
  bool ReadFourBytesMSBFirst(uint32_t& value);
};

class tHandleFile : public tQvFile {
 public:
  tHandleFile() = default;
  ~tHandleFile() override;

  THandle Handle = 0;  // 0 when closed
  uint32_t ExtraOpeningFlags = 0;

  int64_t GetSize() override;
  int64_t GetPosition() override;
  bool OpenForReading(bool denyWriters) override;
  bool CreateNew() override;
  bool OpenForWriting() override;
  bool Close() override;
  bool Delete() override;
  bool isOpen() override { return Handle != 0; }
  bool Rename(std::u16string_view newName) override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  bool Seek(int64_t position) override;
  bool CanTruncate() override { return true; }
  bool Truncate() override;

  // Opens a file, folder or link itself for its attributes and times (read only: no write
  // access; otherwise read and write).
  bool OpenForAttributes(bool readOnly);
  // Creates a file that must not exist yet (no link is followed) for reading and writing,
  // readable by its owner only; for temporary and spill files.
  bool CreateNewExclusive();

 protected:
  bool AfterOpen(THandle handle, bool createOrAttributes);
};

class tWinFile64 : public tHandleFile {
 public:
  tWinFile64() = default;
  ~tWinFile64() override;

  std::unique_ptr<tQvFileStat> CreateNewReadOnlyFileStatFrom(const tQvFileStat& status) override;
  std::unique_ptr<tQvFileStat> CreateNewReadWriteFileStatFrom(const tQvFileStat& status) override;
  bool isReadOnlyForMe(const tQvFileStat& status) override;
  bool isReadOnlyForAll(const tQvFileStat& status) override;
  std::unique_ptr<tQvFileStat> GetStat(bool unused = false) override;
  bool GetTimes(tQvFileStat& status) override;
  bool SetTimes(const tQvFileStat& status) override;
  bool SetAttr(const tQvFileStat& status, TAttrSet kinds) override;
  bool SetReadWriteAttr(const tQvFileStat& status);
};

// mode: access in the low 2 bits (0 read, 1 write, 2 both), sharing in bits 4..7 (0x00 and
// 0x10 none, 0x20 read, 0x30 write, 0x40 read and write). Opens an existing file.
THandle FileOpenLong(std::u16string_view name, uint32_t mode, uint32_t extraFlags);
// Creates or empties a file for reading and writing, without sharing.
THandle FileCreateLong(std::u16string_view name, uint32_t extraFlags);
// Closes a handle of FileOpenLong/FileCreateLong; false with the thread's last error.
bool FileCloseLong(THandle handle);
// Moves a handle's position; origin 0 begin, 1 current, 2 end. The new position; on failure
// the offset with its low 32 bits all set, the thread's last error telling why. A position
// whose low 32 bits are all set leaves last error 0, so that callers can tell the two apart.
int64_t FileSeek64(THandle handle, int64_t offset, int origin);

std::unique_ptr<tWinFile64> NewWinFile64();

}  // namespace kw
