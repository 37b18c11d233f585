/*
 * Checks the CRC-32 register update against zlib, published answers and its own results on split
 * input. The parameterised suite runs the same data through each code path that AllCodePaths
 * supplies, while the plain tests cover the table, the single-byte step and empty input. The
 * update works on a raw register: callers start it at all ones and invert it at the end, so only
 * the raw value may be carried from one piece to the next.
 */
#include <gtest/gtest.h>

#include "tests/zip/CryptoTestSupport.h"
#include "zip/ZACrc32.h"

namespace kwcrypto {
namespace {

using namespace kw;

// The update neither seeds nor inverts, so both are done here. With n = 0 the two inversions
// cancel and the result is 0.
uint32_t Crc(const uint8_t* p, int64_t n) { return ZipCrc32Update(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu; }

class ZipCrc32 : public CodePaths {};

// Slices of odd offsets and lengths around the block sizes of both code paths, against zlib.
TEST_P(ZipCrc32, AgreesWithZlib) {
  kwtest::ScratchRoot root;
  const Bytes data = Pattern(300000, 7);
  const std::string file = root.Path() + "/data";
  kwtest::WriteFile(file, AsString(data));
  const struct {
    size_t offset, length;
  } slices[] = {{0, 1},     {3, 7},       {1, 8},      {5, 15},     {0, 63},     {1, 64},   {2, 65},
                {7, 255},   {0, 256},     {9, 257},    {13, 1000},  {1, 4095},   {3, 4096}, {11, 65537},
                {0, 99999}, {17, 200001}, {0, 300000}, {299999, 1}, {123, 54321}};
  std::string args = kwtest::Quote(file);
  for (const auto& s : slices) args += " " + std::to_string(s.offset) + ":" + std::to_string(s.length);
  const auto expected = Words(Oracle("crc32 " + args));
  // The loop indexes both lists by i, so a short oracle answer must stop the test here.
  ASSERT_EQ(expected.size(), std::size(slices));
  for (size_t i = 0; i < std::size(slices); ++i) {
    char mine[9];
    // Leading zeros are kept so that the text matches the oracle's word digit for digit.
    snprintf(mine, sizeof mine, "%08x", Crc(data.data() + slices[i].offset, static_cast<int64_t>(slices[i].length)));
    EXPECT_EQ(mine, expected[i]) << "offset " << slices[i].offset << " length " << slices[i].length;
  }
}

// A register carried over pieces of any size gives the CRC of the whole.
TEST_P(ZipCrc32, PiecesGiveTheWhole) {
  const Bytes data = Pattern(70000, 3);
  const uint32_t whole = Crc(data.data(), static_cast<int64_t>(data.size()));
  for (size_t piece : {1u, 3u, 16u, 255u, 256u, 1000u, 4097u, 65536u}) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t at = 0; at < data.size(); at += piece)
      crc = ZipCrc32Update(crc, data.data() + at, static_cast<int64_t>(std::min(piece, data.size() - at)));
    // The last piece is usually short: 70000 bytes in pieces of 4097 end with one of 351.
    EXPECT_EQ(crc ^ 0xFFFFFFFFu, whole) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ZipCrc32, AllCodePaths(), PathName);

TEST(ZipCrc32Table, KnownValues) {
  EXPECT_EQ(ZipCrc32Table[0], 0u);
  EXPECT_EQ(ZipCrc32Table[1], 0x77073096u);
  // Index 128 has only its top bit set: seven shifts bring it to the bottom and the eighth folds
  // in the reflected polynomial, so this entry is the polynomial itself.
  EXPECT_EQ(ZipCrc32Table[128], 0xEDB88320u);
  EXPECT_EQ(ZipCrc32Table[255], 0x2D02EF8Du);
  const std::string check = "123456789";
  EXPECT_EQ(Crc(reinterpret_cast<const uint8_t*>(check.data()), 9), 0xCBF43926u);
  EXPECT_EQ(ZipCrc32Byte(0xFFFFFFFFu, '1'), ZipCrc32Update(0xFFFFFFFFu, "1", 1));
}

TEST(ZipCrc32Table, NullBufferOrLengthBelowOneLeavesTheRegister) {
  const uint8_t byte = 0x5A;
  EXPECT_EQ(ZipCrc32Update(0x12345678u, nullptr, 10), 0x12345678u);
  EXPECT_EQ(ZipCrc32Update(0x12345678u, &byte, 0), 0x12345678u);
  EXPECT_EQ(ZipCrc32Update(0x12345678u, &byte, -5), 0x12345678u);
  EXPECT_EQ(Crc(&byte, 0), 0u);  // the CRC of no bytes
}

}  // namespace
}  // namespace kwcrypto
