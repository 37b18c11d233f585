// MD5 digest routines of the checksum maker.
#pragma once

#include <cstdint>

namespace kw {

constexpr int64_t MD5DigestSize = 16;
// Smallest slice size that CalcMD5SliceCount accepts.
constexpr int64_t MinMD5SliceSize = 512;

// MD5 of a buffer into a 16-byte area; raises "CalcMD5: PMD5 is nil" without an area.
void CalcMD5(const void* buffer, int64_t length, uint8_t* digest);
// Number of slices: (fileSize + sliceSize - 1) div sliceSize; raises
// "Error: CalcMD5SliceCount called with no slice size" for a slice size below 512.
int64_t CalcMD5SliceCount(int64_t fileSize, int64_t sliceSize);

}  // namespace kw
