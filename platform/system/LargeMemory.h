// Memory for large in-memory tables (an archive's directory of hundreds of thousands of
// entries): blocks of several MiB are asked to be backed by huge pages, so that filling them
// does not take one page fault per 4 KiB.
#pragma once

#include <cstddef>

namespace kw::plat {

// Throws std::bad_alloc when the memory is not there.
void* AllocateLarge(size_t bytes);
// bytes: the size given to AllocateLarge.
void FreeLarge(void* block, size_t bytes) noexcept;

// An allocator for standard containers over AllocateLarge.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kw::plat
