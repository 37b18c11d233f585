/*
 * The byte count alone decides between operator new and a block aligned for huge pages, so
 * FreeLarge needs the very size given to AllocateLarge to pick the matching release.
 */
#include "platform/system/LargeMemory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace kw::plat {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeFrom = size_t{4} << 20;

// Rounds up to whole 2 MiB units, as aligned_alloc wants: 5 MiB becomes 6.
size_t Rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocateLarge(size_t bytes) {
  if (bytes < kLargeFrom) return ::operator new(bytes);
  void* block = std::aligned_alloc(kHugePage, Rounded(bytes));
  if (!block) throw std::bad_alloc();
  // Advice only: without transparent huge pages the block is ordinary memory.
  ::madvise(block, Rounded(bytes), MADV_HUGEPAGE);
  return block;
}

void FreeLarge(void* block, size_t bytes) noexcept {
  if (bytes < kLargeFrom)
    ::operator delete(block);
  else
    std::free(block);
}

}  // namespace kw::plat
