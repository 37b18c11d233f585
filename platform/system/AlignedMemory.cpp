/*
 * Hands out heap blocks that start on a page boundary and fill whole pages, asking the system for
 * the page size just once.
 */
#include "platform/system/AlignedMemory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace kw::plat {

size_t PageSize() {
  static const size_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return page;
}

void* AllocatePageAligned(size_t bytes) {
  const size_t page = PageSize();
  // aligned_alloc wants a multiple of the alignment.
  const size_t want = bytes == 0 ? 1 : bytes;
  // Keeps the rounding below from wrapping around; with 4096-byte pages, 4097 bytes become 8192.
  if (want > SIZE_MAX - page) throw std::bad_alloc();
  const size_t rounded = (want + page - 1) / page * page;
  void* block = std::aligned_alloc(page, rounded);
  if (!block) throw std::bad_alloc();
  return block;
}

void FreePageAligned(void* block) noexcept { std::free(block); }

}  // namespace kw::plat
