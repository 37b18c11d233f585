// The per-entry data path: the maps between compression mode, level, chunk size and zlib
// header bytes, the bounds the adding and extracting loops need, and the media routines of
// the archiver's loops. The coding routines themselves (CompressItem, ExtractItem) are
// members of the archiver, implemented in ZACompression.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "foundation/RtlBase.h"
#include "zip/ZAOptions.h"

namespace kw {

class ECompressionError : public Exception {
 public:
  using Exception::Exception;
};
class EDecompressionError : public Exception {
 public:
  using Exception::Exception;
};

// Chunk size of the extracting side (input and output buffers).
constexpr int64_t ZAExtractChunkSize = 1048576;
// Largest copy step of a stored entry on extracting.
constexpr int64_t ZAStoredCopyStep = 65535;

// Read-chunk size on writing, by compression mode.
int64_t BufferSizeForMode(uint8_t mode);
// The two zlib header bytes of a level, in stream order.
std::array<uint8_t, 2> ZlibHeaderForLevel(int level);
// Spanning archives are never kept in memory here.
bool UseMemoryTempForSpanning(std::u16string_view path);
// Removes, depth first, every subfolder of path that is empty once its own subfolders are
// gone, then path itself; True when path no longer exists. A file, or anything that is not a
// plain folder (a symbolic link is never followed nor removed), stops the walk there.
bool RemoveEmptyFolderTree(std::u16string_view path);

// Worst-case number of bytes CompressItem stores for a source of sourceSize bytes (data,
// encryption header and trailer included). The adding loop reserves the Zip64 field in the
// local header when this can reach 0xFFFFFFFF, since the header is written before the data.
uint64_t ZAMaxStoredDataSize(uint64_t sourceSize, uint8_t mode, uint16_t method, uint64_t encryptionOverhead);
// Whether an entry of that size needs room for Zip64 sizes in its local header.
bool ZAMayNeedZip64(uint64_t sourceSize, uint8_t mode, uint16_t method, uint64_t encryptionOverhead);

// The archive bytes that the entries decoded by one extract or test loop took, from each local
// header to the end of its data, per volume. No byte serves two entries: entries that share
// data (an overlap bomb: many central records on one deflated record) would expand the same
// bytes again and again. The entries' order in the directory plays no part.
class TZACoveredSpans {
 public:
  // Records [first, end) of volume for entry; false, recording nothing, when another entry
  // took any byte of it. The same entry again (a retry) is no overlap.
  bool Take(int32_t entry, int32_t volume, int64_t first, int64_t end);

 private:
  struct Span {
    int64_t end;
    int32_t entry;
  };
  std::map<std::pair<int32_t, int64_t>, Span> spans_;  // by volume and first byte; disjoint
};

}  // namespace kw
