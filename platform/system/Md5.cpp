#include "platform/system/Md5.h"

// The digest routines without the provider layer: per small slice, EVP's dispatch costs a
// few percent of the hashing itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <immintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace kw::plat {

namespace {

MD5_CTX* Ctx(void* p) { return static_cast<MD5_CTX*>(p); }

// ---- 16 slices at once (AVX-512) ----------------------------------------------------------
// Each of the 16 lanes of a vector runs the RFC 1321 rounds of its own slice; the slices have
// one length, a multiple of 64, so that they share their padding block.

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
// The round's boolean function as a ternary-logic table of (b, c, d): F, G, H, I.
constexpr int kLogic[4] = {0xCA, 0xE4, 0x96, 0x39};

constexpr int Word(int i) {
  return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

template <int I>
__attribute__((target("avx512f"), always_inline)) inline void Step(__m512i (&v)[4], const __m512i (&m)[16]) {
  constexpr int a = (4 - I % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
  // Immediates as plain constants: unoptimised builds take the intrinsics as macros.
  constexpr int logic = kLogic[I / 16], shift = kShift[(I / 16) * 4 + I % 4];
  const __m512i f = _mm512_ternarylogic_epi32(v[b], v[c], v[d], logic);
  const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(v[a], f),
                                       _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kK[I])), m[Word(I)]));
  // The zero-masked forms: GCC 12 takes the plain ones' undefined source for uninitialised.
  v[a] = _mm512_add_epi32(v[b], _mm512_maskz_rol_epi32(0xFFFF, sum, shift));
}

template <size_t... I>
__attribute__((target("avx512f"), always_inline)) inline void Rounds(__m512i (&v)[4], const __m512i (&m)[16],
                                                                     std::index_sequence<I...>) {
  (Step<static_cast<int>(I)>(v, m), ...);
}

__attribute__((target("avx512f"))) void Compress(__m512i (&state)[4], const __m512i (&m)[16]) {
  __m512i v[4] = {state[0], state[1], state[2], state[3]};
  Rounds(v, m, std::make_index_sequence<64>{});
  for (int k = 0; k < 4; ++k) state[k] = _mm512_add_epi32(state[k], v[k]);
}

// 16 slices of sliceSize bytes (a multiple of 64, below 2^31 / 4) from data.
__attribute__((target("avx512f"))) void Md5x16(const uint8_t* data, size_t sliceSize, uint8_t* digests) {
  __m512i state[4] = {_mm512_set1_epi32(0x67452301), _mm512_set1_epi32(static_cast<int>(0xefcdab89)),
                      _mm512_set1_epi32(static_cast<int>(0x98badcfe)), _mm512_set1_epi32(0x10325476)};
  // Word j of the block at the base, for lane k: base + (k * sliceSize / 4 + j) * 4.
  const __m512i lanes = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(static_cast<int>(sliceSize / 4)));
  __m512i m[16];
  for (size_t at = 0; at < sliceSize; at += 64) {
    const uint8_t* base = data + at;
    for (int j = 0; j < 16; ++j)
      m[j] = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, _mm512_add_epi32(lanes, _mm512_set1_epi32(j)),
                                         base, 4);
    Compress(state, m);
  }
  // The shared padding block: 0x80, zeros, the length in bits.
  const uint64_t bits = static_cast<uint64_t>(sliceSize) * 8;
  for (int j = 0; j < 16; ++j) m[j] = _mm512_setzero_si512();
  m[0] = _mm512_set1_epi32(0x80);
  m[14] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits)));
  m[15] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits >> 32)));
  Compress(state, m);
  alignas(64) uint32_t words[4][16];
  for (int k = 0; k < 4; ++k) _mm512_store_si512(words[k], state[k]);
  for (int lane = 0; lane < 16; ++lane)
    for (int k = 0; k < 4; ++k) std::memcpy(digests + lane * 16 + k * 4, &words[k][lane], 4);
}

// ---- 8 slices at once (AVX2) --------------------------------------------------------------
// The same rounds in 8 lanes, for processors without AVX-512. AVX2 has neither the ternary
// logic nor the rotate, and its gathers are slow on some processors: the round functions are
// written out, the rotate is two shifts, and each block's words come in as two loads per
// slice, put into lanes by an 8 x 8 transpose.

template <int I>
__attribute__((target("avx2"), always_inline)) inline void Step8(__m256i (&v)[4], const __m256i (&m)[16]) {
  constexpr int a = (4 - I % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
  constexpr int shift = kShift[(I / 16) * 4 + I % 4];
  __m256i f;
  if constexpr (I < 16) {
    f = _mm256_xor_si256(v[d], _mm256_and_si256(v[b], _mm256_xor_si256(v[c], v[d])));  // F: b ? c : d
  } else if constexpr (I < 32) {
    f = _mm256_xor_si256(v[c], _mm256_and_si256(v[d], _mm256_xor_si256(v[b], v[c])));  // G: d ? b : c
  } else if constexpr (I < 48) {
    f = _mm256_xor_si256(_mm256_xor_si256(v[b], v[c]), v[d]);  // H
  } else {
    f = _mm256_xor_si256(v[c], _mm256_or_si256(v[b], _mm256_xor_si256(v[d], _mm256_set1_epi32(-1))));  // I
  }
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(v[a], f),
                                       _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(kK[I])), m[Word(I)]));
  v[a] = _mm256_add_epi32(v[b], _mm256_or_si256(_mm256_slli_epi32(sum, shift), _mm256_srli_epi32(sum, 32 - shift)));
}

template <size_t... I>
__attribute__((target("avx2"), always_inline)) inline void Rounds8(__m256i (&v)[4], const __m256i (&m)[16],
                                                                   std::index_sequence<I...>) {
  (Step8<static_cast<int>(I)>(v, m), ...);
}

__attribute__((target("avx2"))) void Compress8(__m256i (&state)[4], const __m256i (&m)[16]) {
  __m256i v[4] = {state[0], state[1], state[2], state[3]};
  Rounds8(v, m, std::make_index_sequence<64>{});
  for (int k = 0; k < 4; ++k) state[k] = _mm256_add_epi32(state[k], v[k]);
}

// r[k] holds 8 words of lane k; afterwards r[j] holds word j of every lane.
__attribute__((target("avx2"), always_inline)) inline void Transpose8(__m256i (&r)[8]) {
  __m256i t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);      // words 0 1 | 4 5 of lanes k, k+1
    t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);  // words 2 3 | 6 7
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);      // word 0 | 4 of lanes k to k+3
    u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);  // word 1 | 5
    u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);  // word 2 | 6
    u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);  // word 3 | 7
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
    r[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
  }
}

// 8 slices of sliceSize bytes (a multiple of 64) from data.
__attribute__((target("avx2"))) void Md5x8(const uint8_t* data, size_t sliceSize, uint8_t* digests) {
  __m256i state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xefcdab89)),
                      _mm256_set1_epi32(static_cast<int>(0x98badcfe)), _mm256_set1_epi32(0x10325476)};
  __m256i m[16];
  for (size_t at = 0; at < sliceSize; at += 64) {
    __m256i low[8], high[8];
    for (int k = 0; k < 8; ++k) {
      const auto* block = reinterpret_cast<const __m256i*>(data + k * sliceSize + at);
      low[k] = _mm256_loadu_si256(block);
      high[k] = _mm256_loadu_si256(block + 1);
    }
    Transpose8(low);
    Transpose8(high);
    for (int j = 0; j < 8; ++j) {
      m[j] = low[j];
      m[j + 8] = high[j];
    }
    Compress8(state, m);
  }
  const uint64_t bits = static_cast<uint64_t>(sliceSize) * 8;
  for (int j = 0; j < 16; ++j) m[j] = _mm256_setzero_si256();
  m[0] = _mm256_set1_epi32(0x80);
  m[14] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits)));
  m[15] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits >> 32)));
  Compress8(state, m);
  alignas(32) uint32_t words[4][8];
  for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(words[k]), state[k]);
  for (int lane = 0; lane < 8; ++lane)
    for (int k = 0; k < 4; ++k) std::memcpy(digests + lane * 16 + k * 4, &words[k][lane], 4);
}

constexpr size_t kMaxGatherSlice = size_t{1} << 26;  // AVX-512 lane offsets stay within 32-bit indices

bool CpuHas(Md5Path path) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return path == Md5Path::Scalar || (path == Md5Path::Avx2 && avx2) || (path == Md5Path::Avx512 && avx512);
}

Md5Path StartingPath() {
  const char* named = std::getenv("KESTROWAN_MD5_LANES");
  return Md5PathCappedBy(named ? named : "");
}

std::atomic<Md5Path>& PathInUse() {
  static std::atomic<Md5Path> path{StartingPath()};
  return path;
}

}  // namespace

Md5::Md5() {
  ctx_ = new MD5_CTX;
  Init();
}

Md5::~Md5() { delete Ctx(ctx_); }

void Md5::Init() { MD5_Init(Ctx(ctx_)); }

void Md5::Update(const void* data, size_t length) {
  if (length > 0) MD5_Update(Ctx(ctx_), data, length);
}

void Md5::Final(uint8_t* digest) {
  MD5_Final(digest, Ctx(ctx_));
  Init();
}

void Md5OneShot(const void* data, size_t length, uint8_t* digest) {
  thread_local Md5 md5;
  md5.Init();
  md5.Update(data, length);
  md5.Final(digest);
}

Md5Path Md5PathInUse() { return PathInUse().load(std::memory_order_relaxed); }

bool Md5PathAvailable(Md5Path path) { return CpuHas(path); }

Md5Path Md5PathCappedBy(std::string_view name) {
  Md5Path widest = Md5Path::Avx512;
  if (name == "scalar") widest = Md5Path::Scalar;
  if (name == "avx2") widest = Md5Path::Avx2;
  for (const Md5Path p : {Md5Path::Avx512, Md5Path::Avx2})
    if (p <= widest && CpuHas(p)) return p;
  return Md5Path::Scalar;
}

bool UseMd5Path(Md5Path path) {
  if (!CpuHas(path)) return false;
  PathInUse().store(path);
  return true;
}

void Md5Slices(const void* data, size_t sliceSize, size_t count, uint8_t* digests) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  const Md5Path path = Md5PathInUse();
  if (sliceSize % 64 == 0 && sliceSize > 0 && path != Md5Path::Scalar) {
    if (path == Md5Path::Avx512 && sliceSize <= kMaxGatherSlice)
      for (; done + 16 <= count; done += 16) Md5x16(p + done * sliceSize, sliceSize, digests + done * 16);
    // The rest of the AVX-512 path, 8 at a time too: a processor with AVX-512 has AVX2.
    for (; done + 8 <= count; done += 8) Md5x8(p + done * sliceSize, sliceSize, digests + done * 16);
  }
  thread_local Md5 md5;
  for (; done < count; ++done) {
    md5.Init();
    md5.Update(p + done * sliceSize, sliceSize);
    md5.Final(digests + done * 16);
  }
}

}  // namespace kw::plat
