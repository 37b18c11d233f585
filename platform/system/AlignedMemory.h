// I/O buffers that begin on a page boundary. A read from the page cache into a buffer a few
// bytes past a page boundary is several times slower than into an aligned one, and the
// allocator gives exactly such blocks (page + 16) for every block of 128 KiB or more; so every
// buffer that file data passes through comes from here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kw::plat {

// The machine's page size in bytes.
size_t PageSize();

// A block of at least bytes (0 is taken as 1) starting on a page boundary; throws
// std::bad_alloc when the memory is not there.
void* AllocatePageAligned(size_t bytes);
void FreePageAligned(void* block) noexcept;

// An allocator for standard containers over AllocatePageAligned.
template <class T>
struct PageAlignedAllocator {
  using value_type = T;
  PageAlignedAllocator() = default;
  template <class U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocatePageAligned(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { FreePageAligned(p); }
  template <class U>
  bool operator==(const PageAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// Byte buffers whose data() is page-aligned (once they hold more than a string's small buffer).
using PageAlignedBytes = std::vector<unsigned char, PageAlignedAllocator<unsigned char>>;
using PageAlignedString = std::basic_string<char, std::char_traits<char>, PageAlignedAllocator<char>>;

}  // namespace kw::plat
