#include "zip/ZACrc32.h"

#include "zip/ZACpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KW_CRC_PCLMUL 1
#endif

namespace kw {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Slice-by-16 tables: row 0 is the byte table, row k advances a byte by k more zero bytes.
using SliceTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr SliceTables MakeTables() {
  SliceTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (int row = 1; row < 16; ++row)
    for (uint32_t i = 0; i < 256; ++i) t[row][i] = (t[row - 1][i] >> 8) ^ t[0][t[row - 1][i] & 0xFF];
  return t;
}

constexpr SliceTables kTables = MakeTables();

static_assert(kTables[0][1] == 0x77073096u && kTables[0][255] == 0x2D02EF8Du);

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t UpdatePortable(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 16) {
    const uint32_t a = Load32(p) ^ crc, b = Load32(p + 4), c = Load32(p + 8), d = Load32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][b & 0xFF] ^
          t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^
          t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^
          t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef KW_CRC_PCLMUL
#define KW_PCLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// x * k folded onto the next 128 bits: low half times k's low half, high half times its high half.
KW_PCLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i data) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), data);
}

// Carry-less multiplication folding: four 128-bit lanes over 64-byte steps, folded into one,
// then to 64 bits and by a Barrett reduction to 32. The constants are powers of x modulo the
// (bit-reflected) polynomial for each folding distance, and the reduction pair mu and P.
// Needs at least 64 bytes; the tail goes through the tables.
KW_PCLMUL_TARGET uint32_t UpdatePclmul(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128(static_cast<int>(crc)));
  p += 64;
  n -= 64;

  while (n >= 64) {
    x0 = Fold(x0, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x1 = Fold(x1, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x2 = Fold(x2, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x3 = Fold(x3, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    n -= 64;
  }
  x0 = Fold(x0, k3k4, x1);
  x0 = Fold(x0, k3k4, x2);
  x0 = Fold(x0, k3k4, x3);
  while (n >= 16) {
    x0 = Fold(x0, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }

  // 128 -> 64 bits.
  __m128i t = _mm_clmulepi64_si128(x0, k3k4, 0x10);
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), t);
  t = _mm_srli_si128(x0, 4);
  x0 = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k5, 0x00);
  x0 = _mm_xor_si128(x0, t);
  // Barrett reduction 64 -> 32 bits.
  t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  x0 = _mm_xor_si128(x0, t);
  crc = static_cast<uint32_t>(_mm_extract_epi32(x0, 1));
  return UpdatePortable(crc, p, n);
}
#endif

}  // namespace

constexpr std::array<uint32_t, 256> ZipCrc32Table = kTables[0];

uint32_t ZipCrc32Update(uint32_t crc, const void* buffer, int64_t length) {
  if (buffer == nullptr || length < 1) return crc;
  const auto* p = static_cast<const uint8_t*>(buffer);
  auto n = static_cast<size_t>(length);
#ifdef KW_CRC_PCLMUL
  if (n >= 256 && UsePclmul()) return UpdatePclmul(crc, p, n);
#endif
  return UpdatePortable(crc, p, n);
}

}  // namespace kw
