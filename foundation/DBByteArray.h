// TDBByteArray: a byte array of any 64-bit length of which only a window lives in memory;
// the rest is kept in a temporary ".$$$" spill file. TReadCombiner: the read-ahead cache behind
// tQvFile::ReadCached. Failures raise kw::Exception with fixed English texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/AlignedMemory.h"

namespace kw {

class tWinFile64;

constexpr int64_t DBAUnitSize = 524288;          // 512 KiB
constexpr int64_t DBASmallLimit = 1048576;       // arrays below stay wholly in memory
constexpr int64_t DBAMinLargeWindow = 1048576;   // smallest window of a large array
constexpr int64_t DBAZeroFillBlock = 1048576;
constexpr int DBACreateTries = 100;
constexpr int DBACreateWaitMs = 50;
inline constexpr std::u16string_view DBASpillExtension = u".$$$";

// True for a file name (no folder) of the form the spill file gets: the temp-name prefix,
// three decimal numbers joined by "-", and ".$$$".
bool IsSpillFileName(std::u16string_view name);
// Removes the spill files in the temp folder that no process holds open, as a killed process
// leaves them. Never raises; the number of files removed.
int RemoveLeftoverSpillFiles() noexcept;

enum tDBAUnitState : uint8_t { tdbaZero, tdbaUsed };

// The owner of a block of plat::AllocatePageAligned.
struct TPageAlignedFree {
  void operator()(uint8_t* block) const noexcept { plat::FreePageAligned(block); }
};

class TDBByteArray {
 public:
  // An array without a name is named "NN"; while a debugger is attached that raises
  // "TDBByteArray name missing".
  TDBByteArray();
  explicit TDBByteArray(std::u16string name);
  ~TDBByteArray();
  TDBByteArray(const TDBByteArray&) = delete;
  TDBByteArray& operator=(const TDBByteArray&) = delete;

  int64_t Length() const { return Total; }
  // Drops all content; the array then reads as N zero bytes.
  void SetLength(int64_t n);
  // Keeps the content up to the new length; bytes added read as zeros.
  void SetLengthRetaining(int64_t n);
  // Pointer to the byte at offset, valid for length bytes until the next AccessData,
  // SetLength, SetLengthRetaining or destruction.
  uint8_t* AccessData(int64_t offset, int64_t length);
  void CopyTo(TDBByteArray& dest);

  // The spill file's name, "" while there is none.
  std::u16string SpillFileName() const;

  // Read them; they change only through the operations above.
  int64_t Total = 0;
  int64_t CurrentOffset = 0;
  int64_t CurrentLength = 0;
  std::unique_ptr<uint8_t[], TPageAlignedFree> Data;  // page-aligned: the spill file is read into it
  std::vector<tDBAUnitState> UnitStates;
  std::unique_ptr<tWinFile64> F;
  int64_t FileSize = 0;
  std::u16string Name;

 private:
  void SaveWindow();
  void LoadWindow();
  void CreateSpillFile();
  void DropSpillFile() noexcept;
  void DropWindow() noexcept;
};

class TReadCombiner {
 public:
  TReadCombiner(int64_t bufferSize, int64_t totalSize);

  void SetBufSize(int64_t n);
  void Clear();
  bool DataIsInCache(int64_t position, int64_t count) const;
  // Plans a read of up to size bytes at position into DataBuffer(); the caller then sets
  // DataSize to the bytes actually read.
  void PrepareToAddData(int64_t& size, int64_t position, int64_t count);
  // Raises "TReadCombiner: Data is not in cache" when the range is not cached whole.
  void ReadFromCache(void* buffer, int64_t position, int64_t count) const;

  int64_t DataPosition() const { return FDataPosition; }
  int64_t DataSize() const { return FDataSize; }
  void SetDataSize(int64_t size);
  // Raises "TReadCombiner.GetDataBuffer: no data" while the buffer is empty.
  uint8_t* DataBuffer();
  int64_t BufferSize() const { return static_cast<int64_t>(FData.size()); }

 private:
  plat::PageAlignedBytes FData;  // the file is read into it
  int64_t FTotalSize = 0;
  int64_t FDataPosition = 0;
  int64_t FDataSize = 0;
};

}  // namespace kw
