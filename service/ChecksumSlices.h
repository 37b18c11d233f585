// The slice digests of one open data file: the MD5 of each slice, or one running digest of
// the whole file, read in large page-aligned blocks. The slices of a large file are hashed on
// several threads at once; their digests come back in file order on the calling thread, the
// same bytes whatever the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kw::plat {
class File;
}

namespace kw {

// Read size of the data file (a whole number of pages).
constexpr int64_t ChecksumBlockBytes = 1048576;
// A hashing thread's unit of work: as many whole slices as fit (at least one slice).
constexpr int64_t ChecksumChunkBytes = 1048576;
// Hashing threads of one file at most.
constexpr int MaxChecksumThreads = 4;

struct TSliceHashing {
  plat::File* File = nullptr;  // read at offsets only: its position does not matter
  int64_t Size = 0;            // the bytes to hash: the file's size when it was opened
  int64_t SliceSize = 0;
  int64_t Count = 0;           // CalcMD5SliceCount(Size, SliceSize)
  bool WholeFile = false;      // one digest of all slices (always on one thread)
  int Threads = 1;             // hashing threads at most (no more than there are chunks)
  // The calling thread's step label, set as one thread's work advances (none: not kept).
  std::string* Step = nullptr;
  // Asked before each block but the file's first, from whichever thread reads it: true ends
  // the work there.
  std::function<bool()> Stop;
  // The 1-based slices that are multiples of ProgressEvery (0: none), in order, on the
  // calling thread, each before its digest is stored.
  int64_t ProgressEvery = 0;
  std::function<void(int64_t slice)> Progress;
  // The digests in file order, on the calling thread: n digests of 16 bytes from the 0-based
  // slice first on. Whole file: one digest, first 0.
  std::function<void(int64_t first, const uint8_t* digests, int64_t n)> Store;
  // For tests: asked before each block is read, with its offset; non-zero fails the read with
  // that error.
  std::function<uint32_t(int64_t offset)> ReadFault;
};

// 0 when every digest was stored; the Windows error of the first block in file order that
// could not be read whole (ERROR_HANDLE_EOF when the file ended early); or
// ERROR_OPERATION_ABORTED with stopped set after Stop. On failure only some digests were
// stored. An exception of any hashing thread reaches the caller once every thread has ended.
uint32_t HashSlices(const TSliceHashing& job, bool& stopped);

}  // namespace kw
