// Page-aligned I/O buffers: every block and every container's data starts on a page boundary,
// whatever its size, and odd sizes are usable to their last byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/system/AlignedMemory.h"

namespace kw::plat {
namespace {

bool OnPage(const void* p) { return reinterpret_cast<uintptr_t>(p) % PageSize() == 0; }

TEST(AlignedMemoryTest, BlocksOfEverySizeStartOnAPage) {
  ASSERT_GE(PageSize(), 4096u);
  ASSERT_EQ(PageSize() & (PageSize() - 1), 0u);
  for (const size_t bytes : {size_t{0}, size_t{1}, size_t{16}, size_t{4095}, size_t{4097}, size_t{128} << 10,
                             (size_t{1} << 20) + 3}) {
    void* block = AllocatePageAligned(bytes);
    EXPECT_TRUE(OnPage(block)) << bytes;
    if (bytes) std::memset(block, 0xA5, bytes);  // the sanitizers see every byte written
    FreePageAligned(block);
  }
  EXPECT_THROW(AllocatePageAligned(SIZE_MAX - 10), std::bad_alloc);
}

TEST(AlignedMemoryTest, ContainersKeepTheirDataOnAPage) {
  PageAlignedBytes bytes(256 << 10);
  EXPECT_TRUE(OnPage(bytes.data()));
  bytes.resize(3 << 20);
  EXPECT_TRUE(OnPage(bytes.data()));
  PageAlignedString text;
  text.reserve(200000);
  text.append(150000, 'x');
  EXPECT_TRUE(OnPage(text.data()));
  EXPECT_EQ(text.size(), 150000u);
}

}  // namespace
}  // namespace kw::plat
