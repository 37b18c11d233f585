// Reads of one open file at given offsets, for several threads reading the same descriptor at
// once: the file position is neither used nor moved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw::plat {

class File;

// Reads count bytes at offset into buffer. Bytes read (fewer only at the end of the file), or
// -1 with error set to the Windows error (5 when the file is not open for reading). A failure
// after some bytes gives those bytes, as File::Read does.
int64_t ReadFileAt(const File& file, int64_t offset, void* buffer, size_t count, uint32_t& error);

// Tells the system that the file will be read from front to back, so that it reads further
// ahead. Only advice: nothing fails.
void AdviseSequentialReading(const File& file);

}  // namespace kw::plat
