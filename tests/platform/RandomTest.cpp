#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/system/Random.h"

namespace {

TEST(RandomBytes, FillsEveryByte) {
  // Large requests come back from the kernel in pieces; every byte must still be written.
  std::vector<uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  kw::plat::RandomBytes(a.data(), a.size());
  kw::plat::RandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  // Each byte value occurs about 4096 times in a MiB; a byte left at zero would show as a
  // vast excess of zeros. Bounds far beyond chance.
  size_t counts[256] = {};
  for (uint8_t v : a) ++counts[v];
  for (size_t c : counts) {
    EXPECT_GT(c, 3000u);
    EXPECT_LT(c, 5200u);
  }
}

TEST(RandomBytes, SmallAndEmptyRequests) {
  uint8_t guard[18] = {};
  kw::plat::RandomBytes(guard + 1, 0);
  EXPECT_EQ(guard[1], 0);
  kw::plat::RandomBytes(guard + 1, 16);
  EXPECT_EQ(guard[0], 0);
  EXPECT_EQ(guard[17], 0);
}

}  // namespace
