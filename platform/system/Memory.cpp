/*
 * Limits glibc malloc to four arenas and maps requests from 256 KiB separately, so freeing one
 * unmaps it.
 */
#include "platform/system/Memory.h"

#include <malloc.h>

namespace kw::plat {

namespace {
constexpr int kArenas = 4;
constexpr int kMapThreshold = 256 * 1024;
}  // namespace

void ConfigureAllocator() {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace kw::plat
