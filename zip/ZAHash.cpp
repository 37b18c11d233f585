/*
 * Keeps a table of hash descriptors addressed by id and computes SHA-1, the one algorithm it
 * registers itself. A look-up first makes sure that this registration has run, then checks the
 * slot again before handing it out. A message goes through Sha1Init, any number of Sha1Update
 * calls and one Sha1Final; these cut it into 64-byte blocks, with the remainder waiting in the
 * caller's context, and Compress picks the CPU's SHA instructions or plain code. Both routes read
 * and leave the five chaining words in the same form. The slot table is shared by all threads,
 * while a context has no lock of its own.
 */
#include "zip/ZAHash.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/text/Strings.h"
#include "zip/ZACpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Compiles the instruction-based route in; whether it runs is still decided at run time in
// Compress.
#define KW_SHA_NI 1
#endif

namespace kw {

namespace {

// ---- registry ----

// Filled at start-up; atomic so that a late AddHashDesc never races a look-up.
std::atomic<const THashDesc*> gSlots[MaxHashAlgId + 1] = {};

bool Valid(const THashDesc* d, int id) { return d != nullptr && d->HSig == C_HashSig && d->HAlgNum == id; }

// ---- SHA-1 ----

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Fully unrolled; the message schedule lives in a 16-word ring and the five working
// variables rotate through the macro arguments instead of being moved.
#define KW_SHA1_W(t) (w[(t)&15] = Rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Picks c where b has a 1 bit and d where it has a 0; same result as (b & c) | (~b & d) without
// the complement.
#define KW_SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define KW_SHA1_F2(b, c, d) (b ^ c ^ d)
// Bitwise majority of the three words.
#define KW_SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))
// Only e and b change in a step. The next step names the variables one place further round, which
// stands in for shifting all five.
#define KW_SHA1_STEP(a, b, c, d, e, f, k, wt) \
  e += Rol(a, 5) + f(b, c, d) + k + (wt);     \
  b = Rol(b, 30);
#define KW_SHA1_FIVE(t, f, k, W)                \
  KW_SHA1_STEP(a, b, c, d, e, f, k, W((t) + 0)) \
  KW_SHA1_STEP(e, a, b, c, d, f, k, W((t) + 1)) \
  KW_SHA1_STEP(d, e, a, b, c, f, k, W((t) + 2)) \
  KW_SHA1_STEP(c, d, e, a, b, f, k, W((t) + 3)) \
  KW_SHA1_STEP(b, c, d, e, a, f, k, W((t) + 4))
// Rounds 0 to 15 take their words from the block, big-endian, and fill the ring that KW_SHA1_W
// reads from round 16 on.
#define KW_SHA1_LOAD(t) (w[t] = Be32(p + 4 * (t)))

void CompressPortable(uint32_t* h, const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    // Sixteen words are enough: round 16 combines w[13], w[8], w[2] and w[0], then overwrites
    // w[0], which no later round needs in its old form.
    uint32_t w[16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // After five steps each variable has its first role again, so every group can start with the
    // same names. Rounds 15 to 19 are written out singly because the word source changes between
    // 15 and 16.
    KW_SHA1_FIVE(0, KW_SHA1_F1, 0x5A827999u, KW_SHA1_LOAD)
    KW_SHA1_FIVE(5, KW_SHA1_F1, 0x5A827999u, KW_SHA1_LOAD)
    KW_SHA1_FIVE(10, KW_SHA1_F1, 0x5A827999u, KW_SHA1_LOAD)
    KW_SHA1_STEP(a, b, c, d, e, KW_SHA1_F1, 0x5A827999u, KW_SHA1_LOAD(15))
    KW_SHA1_STEP(e, a, b, c, d, KW_SHA1_F1, 0x5A827999u, KW_SHA1_W(16))
    KW_SHA1_STEP(d, e, a, b, c, KW_SHA1_F1, 0x5A827999u, KW_SHA1_W(17))
    KW_SHA1_STEP(c, d, e, a, b, KW_SHA1_F1, 0x5A827999u, KW_SHA1_W(18))
    KW_SHA1_STEP(b, c, d, e, a, KW_SHA1_F1, 0x5A827999u, KW_SHA1_W(19))
    KW_SHA1_FIVE(20, KW_SHA1_F2, 0x6ED9EBA1u, KW_SHA1_W)
    KW_SHA1_FIVE(25, KW_SHA1_F2, 0x6ED9EBA1u, KW_SHA1_W)
    KW_SHA1_FIVE(30, KW_SHA1_F2, 0x6ED9EBA1u, KW_SHA1_W)
    KW_SHA1_FIVE(35, KW_SHA1_F2, 0x6ED9EBA1u, KW_SHA1_W)
    KW_SHA1_FIVE(40, KW_SHA1_F3, 0x8F1BBCDCu, KW_SHA1_W)
    KW_SHA1_FIVE(45, KW_SHA1_F3, 0x8F1BBCDCu, KW_SHA1_W)
    KW_SHA1_FIVE(50, KW_SHA1_F3, 0x8F1BBCDCu, KW_SHA1_W)
    KW_SHA1_FIVE(55, KW_SHA1_F3, 0x8F1BBCDCu, KW_SHA1_W)
    KW_SHA1_FIVE(60, KW_SHA1_F2, 0xCA62C1D6u, KW_SHA1_W)
    KW_SHA1_FIVE(65, KW_SHA1_F2, 0xCA62C1D6u, KW_SHA1_W)
    KW_SHA1_FIVE(70, KW_SHA1_F2, 0xCA62C1D6u, KW_SHA1_W)
    KW_SHA1_FIVE(75, KW_SHA1_F2, 0xCA62C1D6u, KW_SHA1_W)
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

#undef KW_SHA1_W
#undef KW_SHA1_F1
#undef KW_SHA1_F2
#undef KW_SHA1_F3
#undef KW_SHA1_STEP
#undef KW_SHA1_FIVE
#undef KW_SHA1_LOAD

#ifdef KW_SHA_NI
// The SHA-1 round instructions work on four rounds at a time. Message words are kept in
// groups of four (X[g] = words 4g..4g+3, first word in the top lane); a new group is
// msg2(msg1(X[g-4], X[g-3]) ^ X[g-2], X[g-1]).
__attribute__((target("sha,sse4.1"))) void CompressShaNi(uint32_t* h, const uint8_t* p, size_t blocks) {
  // Reverses all 16 bytes, which makes each word big-endian and puts the first word in the top
  // lane.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, so h[0] sits at the top as the round instructions expect; the
  // same shuffle undoes it before the store.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);

  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
    __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byteSwap);
    __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byteSwap);
    __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byteSwap);
    __m128i prev = abcd;
    // The first group adds e as it stands. Later groups derive theirs from an earlier a, rotated
    // by 30, which sha1nexte does.
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, x0), 0);

// KW_SHA1_GROUP: four rounds over message group X with round function F.
// KW_SHA1_NEXT: builds, in A's register, the message group four places after A.
#define KW_SHA1_GROUP(X, F)                         \
  {                                                 \
    const __m128i e = _mm_sha1nexte_epu32(prev, X); \
    prev = abcd;                                    \
    abcd = _mm_sha1rnds4_epu32(abcd, e, F);         \
  }
#define KW_SHA1_NEXT(A, B, C, D) A = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(A, B), C), D)

    // prev holds the state from before the preceding four rounds, whose a becomes the new e. The
    // macro must therefore use prev before overwriting it. The second argument selects both round
    // function and constant, and changes every 20 rounds.
    KW_SHA1_GROUP(x1, 0)  // rounds 4-7
    KW_SHA1_GROUP(x2, 0)  // 8-11
    KW_SHA1_GROUP(x3, 0)  // 12-15
    KW_SHA1_NEXT(x0, x1, x2, x3);
    KW_SHA1_GROUP(x0, 0)  // 16-19
    KW_SHA1_NEXT(x1, x2, x3, x0);
    KW_SHA1_GROUP(x1, 1)  // 20-23
    KW_SHA1_NEXT(x2, x3, x0, x1);
    KW_SHA1_GROUP(x2, 1)
    KW_SHA1_NEXT(x3, x0, x1, x2);
    KW_SHA1_GROUP(x3, 1)
    KW_SHA1_NEXT(x0, x1, x2, x3);
    KW_SHA1_GROUP(x0, 1)
    KW_SHA1_NEXT(x1, x2, x3, x0);
    KW_SHA1_GROUP(x1, 1)  // 36-39
    KW_SHA1_NEXT(x2, x3, x0, x1);
    KW_SHA1_GROUP(x2, 2)  // 40-43
    KW_SHA1_NEXT(x3, x0, x1, x2);
    KW_SHA1_GROUP(x3, 2)
    KW_SHA1_NEXT(x0, x1, x2, x3);
    KW_SHA1_GROUP(x0, 2)
    KW_SHA1_NEXT(x1, x2, x3, x0);
    KW_SHA1_GROUP(x1, 2)
    KW_SHA1_NEXT(x2, x3, x0, x1);
    KW_SHA1_GROUP(x2, 2)  // 56-59
    KW_SHA1_NEXT(x3, x0, x1, x2);
    KW_SHA1_GROUP(x3, 3)  // 60-63
    KW_SHA1_NEXT(x0, x1, x2, x3);
    KW_SHA1_GROUP(x0, 3)
    KW_SHA1_NEXT(x1, x2, x3, x0);
    KW_SHA1_GROUP(x1, 3)
    KW_SHA1_NEXT(x2, x3, x0, x1);
    KW_SHA1_GROUP(x2, 3)
    KW_SHA1_NEXT(x3, x0, x1, x2);
    KW_SHA1_GROUP(x3, 3)  // 76-79
#undef KW_SHA1_GROUP
#undef KW_SHA1_NEXT

    e0 = _mm_sha1nexte_epu32(prev, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#endif

void Compress(uint32_t* h, const uint8_t* p, size_t blocks) {
#ifdef KW_SHA_NI
  // The accelerated function is built for instructions the CPU may lack, so it must stay behind
  // this test.
  if (UseShaNi()) return CompressShaNi(h, p, blocks);
#endif
  CompressPortable(h, p, blocks);
}

const uint32_t kSha1Oid[6] = {1, 3, 14, 3, 2, 26};

const THashDesc kSha1Desc = {
    C_HashSig,   C_HashDescSize, C_HashVers, 64,       20, &Sha1Init, &Sha1Final,
    &Sha1Update, HashIdSHA1,     "SHA1",     kSha1Oid, 6,  {},
};

// The built-in descriptors, registered at start-up (and at the latest on the first look-up).
bool RegisterBuiltInHashes() {
  // A function-local static runs its initialiser once, even with several threads arriving
  // together. AddHashDesc must not call a look-up, as that would re-enter this initialiser.
  static const bool done = (AddHashDesc(HashIdSHA1, &kSha1Desc), true);
  return done;
}

// Forces registration during start-up; look-ups made earlier, from another static initialiser,
// trigger it themselves.
const bool gHashesRegistered = RegisterBuiltInHashes();

}  // namespace

void AddHashDesc(int id, const THashDesc* desc) {
  if (id < 0 || id > MaxHashAlgId || desc == nullptr) return;
  if (desc->HAlgNum != id || desc->HSig != C_HashSig || desc->HDVersion != C_HashVers || desc->HDSize != C_HashDescSize)
    return;
  // Stores the pointer, not a copy, so the descriptor must outlive its use through the table. A
  // later valid descriptor replaces the earlier one. Release pairs with the acquire in
  // HashDescById, making the descriptor's contents visible to the reader.
  gSlots[id].store(desc, std::memory_order_release);
}

const THashDesc* HashDescById(int id) {
  RegisterBuiltInHashes();
  if (id < 0 || id > MaxHashAlgId) return nullptr;
  const THashDesc* d = gSlots[id].load(std::memory_order_acquire);
  return Valid(d, id) ? d : nullptr;
}

const THashDesc* HashDescByName(std::string_view name) {
  // HName has 20 bytes, one of them for the terminator, so longer names are compared by their
  // first 19 characters.
  if (name.size() > 19) name = name.substr(0, 19);
  for (int id = 0; id <= MaxHashAlgId; ++id) {
    const THashDesc* d = HashDescById(id);
    if (d == nullptr) continue;
    // The bounded length keeps the read inside HName even when no terminator is present.
    const std::string_view own(d->HName, strnlen(d->HName, sizeof d->HName));
    if (plat::SameTextAZ(own, name)) return d;
  }
  return nullptr;
}

// The address matters as well as the contents: DeriveKeyPbkdf2 compares it to choose its SHA-1
// loop, so a copy of the descriptor would take the general route.
const THashDesc& Sha1HashDesc() { return kSha1Desc; }

void Sha1CompressBlocks(uint32_t* hash, const uint8_t* blocks, size_t count) { Compress(hash, blocks, count); }

void Sha1Init(THashContext& context) {
  std::memset(&context, 0, sizeof context);
  context.Hash[0] = 0x67452301u;
  context.Hash[1] = 0xEFCDAB89u;
  context.Hash[2] = 0x98BADCFEu;
  context.Hash[3] = 0x10325476u;
  context.Hash[4] = 0xC3D2E1F0u;
}

// Between calls Index stays within 0..63. With 60 bytes waiting and 200 arriving, 4 complete the
// buffered block, 192 are compressed as three blocks and the last 4 wait in Buffer.
void Sha1Update(THashContext& context, const void* message, size_t length) {
  const auto* p = static_cast<const uint8_t*>(message);
  // Returning here lets a null message pass when the length is 0, as can happen with an empty
  // salt.
  if (length == 0) return;
  context.Length += length;
  if (context.Index > 0) {
    const size_t take = std::min<size_t>(64 - context.Index, length);
    std::memcpy(context.Buffer + context.Index, p, take);
    context.Index += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (context.Index < 64) return;
    Compress(context.Hash, context.Buffer, 1);
    context.Index = 0;
  }
  if (length >= 64) {
    // Whole blocks are hashed straight from the caller's memory, without a copy through Buffer.
    Compress(context.Hash, p, length / 64);
    p += length / 64 * 64;
    length %= 64;
  }
  if (length > 0) {
    std::memcpy(context.Buffer, p, length);
    context.Index = static_cast<uint32_t>(length);
  }
}

void Sha1Final(THashContext& context, uint8_t* digest) {
  // Length counts message bytes only; the padding below goes directly into Buffer and does not
  // alter it.
  const uint64_t bits = context.Length * 8;
  uint8_t* b = context.Buffer;
  size_t i = context.Index;
  b[i++] = 0x80;
  // The bit count needs bytes 56..63. With 55 bytes waiting, the marker ends at 56 and one block
  // suffices; with 56 it ends at 57, so this block is zero-filled and compressed, and the count
  // goes into a second one.
  if (i > 56) {
    std::memset(b + i, 0, 64 - i);
    Compress(context.Hash, b, 1);
    i = 0;
  }
  std::memset(b + i, 0, 56 - i);
  for (int k = 0; k < 8; ++k) b[56 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  Compress(context.Hash, b, 1);
  // Shifts write each word high byte first whatever the machine's byte order. The context now
  // holds a finished state and needs Sha1Init before another message.
  for (int w = 0; w < 5; ++w)
    for (int k = 0; k < 4; ++k) digest[4 * w + k] = static_cast<uint8_t>(context.Hash[w] >> (24 - 8 * k));
}

}  // namespace kw
