/*
 * Encrypts and decrypts byte streams with AES in counter mode and keeps a list of cipher classes
 * that can be looked up by name. A key goes through Init or InitKey, which wipe the old state,
 * expand the key into two schedules and set the start vector; until then coding calls throw. Data
 * then passes from EncodeBuffer to CodeCtr, which uses up the rest of the last key-stream block,
 * hands whole blocks to CtrXorBlocks and keeps what the final partial block leaves over. The
 * Rijndael class picks VAES, AES-NI or table code at run time, and all three must give the same
 * bytes and leave the same counter.
 */
#include "zip/DECCipher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/text/Strings.h"
#include "zip/ZACpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KW_AES_NI 1
#endif

namespace kw {

namespace {

// Decides what BeginKeySetup does with a key that is too long: throw when on, cut it when off.
// Relaxed access is enough, as no other data is published through the flag.
std::atomic<bool> gKeySizeCheck{false};

// Overwrites that the optimiser may not drop.
void Fill(std::vector<uint8_t>& bytes, uint8_t value) {
  // Writes through a volatile pointer count as observable, so they stay even when the buffer is
  // about to be freed.
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = value;
}

// Leaves the bytes at 0x55, not at zero; callers that go on using the buffer must fill it again,
// as Protect does.
void Scrub(std::vector<uint8_t>& bytes) {
  Fill(bytes, 0xAA);
  Fill(bytes, 0x55);
}

// ---- AES tables, computed at compile time from the field arithmetic of FIPS 197 ----

constexpr uint8_t XTime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Multiplies in GF(2^8) by shift and add: for each set bit of b, the matching doubling of a is
// XORed in. For example GMul(0x63, 3) is 0x63 ^ 0xC6 = 0xA5.
constexpr uint8_t GMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t Rol8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// S and Si are the S-box and its inverse. Te and Td merge the S-box step with the column mix, so
// that a round needs four look-ups and XORs per column.
struct AesTables {
  uint8_t S[256]{}, Si[256]{};
  uint32_t Te[4][256]{}, Td[4][256]{};
  uint8_t Rcon[10]{};
};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined. That is why the
// table loop treats k = 0 apart.
constexpr uint32_t Ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr AesTables MakeAesTables() {
  AesTables t{};
  for (int x = 0; x < 256; ++x) {
    // Multiplicative inverse as x^254 (0 stays 0), then the affine map.
    uint8_t inv = 1, base = static_cast<uint8_t>(x);
    // Square and multiply over the bits of 254. For x = 1 the inverse is 1, and the affine map
    // gives 0x01 ^ 0x02 ^ 0x04 ^ 0x08 ^ 0x10 ^ 0x63 = 0x7C, the value asserted below.
    for (int e = 254; e; e >>= 1) {
      if (e & 1) inv = GMul(inv, base);
      base = GMul(base, base);
    }
    if (x == 0) inv = 0;
    const uint8_t s = inv ^ Rol8(inv, 1) ^ Rol8(inv, 2) ^ Rol8(inv, 3) ^ Rol8(inv, 4) ^ 0x63;
    t.S[x] = s;
    t.Si[s] = static_cast<uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = t.S[x];
    // The column is packed with its first byte on top. For x = 0, s is 0x63, so the bytes are
    // 0xC6, 0x63, 0x63, 0xA5. The other three tables are this word rotated by 8, 16 and 24 bits,
    // one for each row.
    const uint32_t e = static_cast<uint32_t>(GMul(s, 2)) << 24 | static_cast<uint32_t>(s) << 16 |
                       static_cast<uint32_t>(s) << 8 | GMul(s, 3);
    const uint8_t si = t.Si[x];
    const uint32_t d = static_cast<uint32_t>(GMul(si, 14)) << 24 | static_cast<uint32_t>(GMul(si, 9)) << 16 |
                       static_cast<uint32_t>(GMul(si, 13)) << 8 | GMul(si, 11);
    for (int k = 0; k < 4; ++k) {
      t.Te[k][x] = k ? Ror32(e, 8 * k) : e;
      t.Td[k][x] = k ? Ror32(d, 8 * k) : d;
    }
  }
  uint8_t r = 1;
  // Powers of two in the field: 0x01 up to 0x80, then the reduction gives 0x1B and 0x36.
  for (int i = 0; i < 10; ++i) {
    t.Rcon[i] = r;
    r = XTime(r);
  }
  return t;
}

constexpr AesTables kAes = MakeAesTables();

// A slip in the arithmetic above stops the build instead of producing archives that no other tool
// can read.
static_assert(kAes.S[0x00] == 0x63 && kAes.S[0x01] == 0x7C && kAes.S[0x53] == 0xED && kAes.S[0xFF] == 0x16);
static_assert(kAes.Si[0x00] == 0x52 && kAes.Te[0][0] == 0xC66363A5u && kAes.Td[0][0] == 0x51F4A750u);
static_assert(kAes.Rcon[9] == 0x36);

inline uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t SubWord(uint32_t w) {
  return static_cast<uint32_t>(kAes.S[w >> 24]) << 24 | static_cast<uint32_t>(kAes.S[(w >> 16) & 0xFF]) << 16 |
         static_cast<uint32_t>(kAes.S[(w >> 8) & 0xFF]) << 8 | kAes.S[w & 0xFF];
}

// Td has the inverse S-box built in, so each byte goes through S first. The two cancel, which
// leaves the pure inverse column mix.
inline uint32_t InvMixColumn(uint32_t w) {
  return kAes.Td[0][kAes.S[w >> 24]] ^ kAes.Td[1][kAes.S[(w >> 16) & 0xFF]] ^ kAes.Td[2][kAes.S[(w >> 8) & 0xFF]] ^
         kAes.Td[3][kAes.S[w & 0xFF]];
}

// Key schedules are kept as bytes in FIPS order, 16 per round key: the encryption schedule,
// then the schedule of the equivalent inverse cipher (round keys reversed, the inner ones
// through InvMixColumns). Both the table code and the AES instructions use them as they are.
constexpr size_t kScheduleBytes = 240;

// Reads 16, 24 or 32 key bytes for 10, 12 or 14 rounds. enc and dec must each have room for 16 *
// (rounds + 1) bytes, at most 240.
void ExpandKey(const uint8_t* key32, int rounds, uint8_t* enc, uint8_t* dec) {
  // Key length in words: 10, 12 and 14 rounds give 4, 6 and 8, with 44, 52 and 60 schedule words.
  // The longest fills w exactly, and the shortest uses Rcon up to its last element (i = 40, 40 / 4
  // - 1 = 9).
  const int nk = rounds - 6;
  const int words = 4 * (rounds + 1);
  uint32_t w[60];
  for (int i = 0; i < nk; ++i) w[i] = LoadBe32(key32 + 4 * i);
  for (int i = nk; i < words; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0)
      temp = SubWord((temp << 8) | (temp >> 24)) ^ (static_cast<uint32_t>(kAes.Rcon[i / nk - 1]) << 24);
    else if (nk > 6 && i % nk == 4)
      temp = SubWord(temp);
    w[i] = w[i - nk] ^ temp;
  }
  for (int i = 0; i < words; ++i) PutBe32(enc + 4 * i, w[i]);
  for (int r = 0; r <= rounds; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Takes the round keys from the last to the first. The first and last of them stay unmixed,
      // because the outer key additions have no column mix next to them.
      uint32_t v = w[4 * (rounds - r) + c];
      if (r != 0 && r != rounds) v = InvMixColumn(v);
      PutBe32(dec + 16 * r + 4 * c, v);
    }
  }
  // The schedule on the stack reveals the key, so it is cleared with writes that the optimiser
  // must keep.
  volatile uint32_t* vw = w;
  for (int i = 0; i < 60; ++i) vw[i] = 0;
}

// Works in place on 16 bytes. Taking each byte of a new column from the next old column (s0, s1,
// s2, s3) does the row shift as part of the look-ups.
void EncryptTables(const uint8_t* rk, int rounds, uint8_t* block) {
  const auto& T = kAes.Te;
  uint32_t s0 = LoadBe32(block) ^ LoadBe32(rk), s1 = LoadBe32(block + 4) ^ LoadBe32(rk + 4);
  uint32_t s2 = LoadBe32(block + 8) ^ LoadBe32(rk + 8), s3 = LoadBe32(block + 12) ^ LoadBe32(rk + 12);
  for (int r = 1; r < rounds; ++r) {
    rk += 16;
    const uint32_t t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ LoadBe32(rk);
    const uint32_t t1 =
        T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ LoadBe32(rk + 4);
    const uint32_t t2 =
        T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ LoadBe32(rk + 8);
    const uint32_t t3 =
        T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ LoadBe32(rk + 12);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 16;
  const uint8_t* S = kAes.S;
  // The last round has no column mix, so it uses plain S-box bytes in place of Te.
  auto last = [S](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return static_cast<uint32_t>(S[a >> 24]) << 24 | static_cast<uint32_t>(S[(b >> 16) & 0xFF]) << 16 |
           static_cast<uint32_t>(S[(c >> 8) & 0xFF]) << 8 | S[d & 0xFF];
  };
  PutBe32(block, last(s0, s1, s2, s3) ^ LoadBe32(rk));
  PutBe32(block + 4, last(s1, s2, s3, s0) ^ LoadBe32(rk + 4));
  PutBe32(block + 8, last(s2, s3, s0, s1) ^ LoadBe32(rk + 8));
  PutBe32(block + 12, last(s3, s0, s1, s2) ^ LoadBe32(rk + 12));
}

// Expects the second schedule of ExpandKey, not the encryption one. The columns are picked in the
// opposite direction (s0, s3, s2, s1), which undoes the row shift.
void DecryptTables(const uint8_t* rk, int rounds, uint8_t* block) {
  const auto& T = kAes.Td;
  uint32_t s0 = LoadBe32(block) ^ LoadBe32(rk), s1 = LoadBe32(block + 4) ^ LoadBe32(rk + 4);
  uint32_t s2 = LoadBe32(block + 8) ^ LoadBe32(rk + 8), s3 = LoadBe32(block + 12) ^ LoadBe32(rk + 12);
  for (int r = 1; r < rounds; ++r) {
    rk += 16;
    const uint32_t t0 = T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ LoadBe32(rk);
    const uint32_t t1 =
        T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ LoadBe32(rk + 4);
    const uint32_t t2 =
        T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ LoadBe32(rk + 8);
    const uint32_t t3 =
        T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ LoadBe32(rk + 12);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 16;
  const uint8_t* S = kAes.Si;
  auto last = [S](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return static_cast<uint32_t>(S[a >> 24]) << 24 | static_cast<uint32_t>(S[(b >> 16) & 0xFF]) << 16 |
           static_cast<uint32_t>(S[(c >> 8) & 0xFF]) << 8 | S[d & 0xFF];
  };
  PutBe32(block, last(s0, s3, s2, s1) ^ LoadBe32(rk));
  PutBe32(block + 4, last(s1, s0, s3, s2) ^ LoadBe32(rk + 4));
  PutBe32(block + 8, last(s2, s1, s0, s3) ^ LoadBe32(rk + 8));
  PutBe32(block + 12, last(s3, s2, s1, s0) ^ LoadBe32(rk + 12));
}

#ifdef KW_AES_NI
// Lets these functions use the instructions without compiling the whole file for them. A processor
// lacking them would fault, so callers must test for support first.
#define KW_AESNI_TARGET __attribute__((target("aes,sse4.1")))

KW_AESNI_TARGET void EncryptAesNi(const uint8_t* rk, int rounds, uint8_t* block) {
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk)));
  for (int r = 1; r < rounds; ++r)
    b = _mm_aesenc_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
  b = _mm_aesenclast_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * rounds)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), b);
}

// The instruction performs rounds of the equivalent inverse cipher, so it needs the inner round
// keys already mixed, as ExpandKey leaves them in the second schedule.
KW_AESNI_TARGET void DecryptAesNi(const uint8_t* rk, int rounds, uint8_t* block) {
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk)));
  for (int r = 1; r < rounds; ++r)
    b = _mm_aesdec_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
  b = _mm_aesdeclast_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * rounds)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), b);
}

// Counter mode, eight blocks per step so that the AES units stay busy. The counter block is
// a little-endian 64-bit number in bytes 0-7; bytes 8-15 are carried along unchanged.
KW_AESNI_TARGET void CtrAesNi(const uint8_t* rk, int rounds, uint8_t* data, size_t blocks, uint8_t* counter) {
  __m128i k[15];
  // Round keys are loaded once for all blocks; 14 rounds need 15 of them, which is the size of k.
  for (int r = 0; r <= rounds; ++r) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
  uint64_t ctr, tail;
  std::memcpy(&ctr, counter, 8);
  std::memcpy(&tail, counter + 8, 8);
  const auto tailBits = static_cast<long long>(tail);
  while (blocks >= 8) {
    __m128i b[8];
#pragma GCC unroll 8
    // The counter is raised before use, so a stored value of 0 makes the first step use 1 to 8.
    // The stored counter is therefore the last one used, as in IncrementCounter.
    for (int i = 0; i < 8; ++i)
      b[i] = _mm_xor_si128(_mm_set_epi64x(tailBits, static_cast<long long>(ctr + 1 + i)), k[0]);
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], k[r]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      b[i] = _mm_aesenclast_si128(b[i], k[rounds]);
      auto* p = reinterpret_cast<__m128i*>(data + 16 * i);
      _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b[i]));
    }
    ctr += 8;
    data += 128;
    blocks -= 8;
  }
  while (blocks > 0) {
    ++ctr;
    __m128i b = _mm_xor_si128(_mm_set_epi64x(tailBits, static_cast<long long>(ctr)), k[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
    b = _mm_aesenclast_si128(b, k[rounds]);
    auto* p = reinterpret_cast<__m128i*>(data);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b));
    data += 16;
    --blocks;
  }
  // The high half was not changed, so writing back the low 8 bytes is enough for the next call to
  // continue.
  std::memcpy(counter, &ctr, 8);
}

// The same with four blocks per register: sixteen blocks per step; the rest as above.
__attribute__((target("vaes,avx512f,aes,sse4.1"))) void CtrVaes512(const uint8_t* rk, int rounds, uint8_t* data,
                                                                   size_t blocks, uint8_t* counter) {
  uint64_t ctr, tail;
  std::memcpy(&ctr, counter, 8);
  std::memcpy(&tail, counter + 8, 8);
  // Below sixteen blocks the wide key set-up is skipped and everything goes to CtrAesNi. With 40
  // blocks, two steps here take 32 and the remaining 8 go there.
  if (blocks >= 16) {
    __m512i k[15];
    uint8_t four[64];
    for (int r = 0; r <= rounds; ++r) {
      // The same round key is repeated in all four lanes, since each lane encrypts its own block
      // with it.
      for (int j = 0; j < 4; ++j) std::memcpy(four + 16 * j, rk + 16 * r, 16);
      k[r] = _mm512_loadu_si512(four);
    }
    volatile uint8_t* wipe = four;
    for (int j = 0; j < 64; ++j) wipe[j] = 0;
    const auto t = static_cast<long long>(tail);
    auto c = [ctr](uint64_t k) { return static_cast<long long>(ctr + k); };
    // Lane j of register i holds counter ctr + 1 + 4i + j; the low halves wrap at 2^64.
    __m512i next = _mm512_set_epi64(t, c(4), t, c(3), t, c(2), t, c(1));
    // Adds 4 to each counter half and 0 to each tail half. From counter 0 the four registers hold
    // 1-4, 5-8, 9-12 and 13-16.
    const __m512i step = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
    while (blocks >= 16) {
      __m512i b[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        b[i] = _mm512_xor_si512(next, k[0]);
        next = _mm512_add_epi64(next, step);
      }
      for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenc_epi128(b[i], k[r]);
      }
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        b[i] = _mm512_aesenclast_epi128(b[i], k[rounds]);
        void* p = data + 64 * i;
        _mm512_storeu_si512(p, _mm512_xor_si512(_mm512_loadu_si512(p), b[i]));
      }
      ctr += 16;
      data += 256;
      blocks -= 16;
    }
    // Must come before the call below, which carries on from the counter in memory.
    std::memcpy(counter, &ctr, 8);
  }
  if (blocks > 0) CtrAesNi(rk, rounds, data, blocks, counter);
}
#endif

// Puts the class name in place of the first "%s"; a text without one is returned unchanged.
std::u16string ClassText(const char* format, const char* className) {
  std::string text = format;
  const auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, className);
  return plat::W(text);
}

}  // namespace

// ---- ECipherException ----

ECipherException::ECipherException(int errorCode, std::u16string message)
    : Exception(std::move(message)), ErrorCode(errorCode) {}

// The switch is shared by the whole process, not held per cipher object.
bool CipherKeySizeCheck() { return gKeySizeCheck.load(std::memory_order_relaxed); }
void SetCipherKeySizeCheck(bool on) { gKeySizeCheck.store(on, std::memory_order_relaxed); }

// ---- TCipher ----

TCipher::TCipher(const TCipherSizes& sizes)
    : FKeySize(sizes.MaxKeySize),
      FBufSize(sizes.BlockSize),
      FBuffer(sizes.BlockSize),
      FVector(sizes.BlockSize),
      FFeedback(sizes.BlockSize),
      FUser(sizes.UserSize),
      ctrMode_Position(sizes.BlockSize),
      ctrMode_EncryptionBlock(sizes.BlockSize),
      ctrMode_Nonce(sizes.BlockSize) {
  Protect();
}

// The base destructor runs while the buffers still exist, so the key schedules in FUser are wiped
// for derived classes too.
TCipher::~TCipher() { Protect(); }

void TCipher::SetFlag(int index, bool value) {
  if (value)
    FFlags |= 1u << index;
  else
    FFlags &= ~(1u << index);
}

// Returns the object to its keyless state. The values left behind matter: FinishKeySetup encrypts
// the 0xFF bytes of FVector, and the zeroed ctrMode_Nonce is where counting starts.
void TCipher::Protect() {
  SetFlag(0, false);
  SetFlag(1, false);
  for (auto* b : {&FVector, &FFeedback, &FBuffer, &FUser, &ctrMode_EncryptionBlock}) Scrub(*b);
  Fill(FVector, 0xFF);
  Fill(FFeedback, 0xFF);
  Fill(FBuffer, 0);
  Fill(FUser, 0);
  Fill(ctrMode_Nonce, 0);
  // A new key starts a new key stream: nothing of the old key's last block may be used.
  Fill(ctrMode_EncryptionBlock, 0);
  // A position at the end of the block means that no key stream is left over, so the next call
  // makes a new block.
  ctrMode_Position = FBufSize;
}

// The first half of a key set-up: wipes the old key, then limits size, which is changed for the
// caller. InitKey has already cut its length, so the limit acts on direct calls of Init.
void TCipher::BeginKeySetup(size_t& size) {
  SetFlag(1, false);
  Protect();
  if (size > FKeySize) {
    if (CipherKeySizeCheck()) {
      std::string text = "Length from Encryptionkey is invalid.\r\nKeysize for ";
      text += ClassName();
      text += " must be to 0-" + std::to_string(FKeySize) + " bytes";
      throw ECipherException(2, plat::W(text));
    }
    size = FKeySize;
  }
}

// Call it after the schedule and round count are set, since a null iVector makes it encrypt the
// 0xFF block with the new key. A given vector must hold FBufSize bytes.
void TCipher::FinishKeySetup(const uint8_t* iVector) {
  if (iVector != nullptr) {
    std::memcpy(FVector.data(), iVector, FBufSize);
  } else {
    EncodeBlock(FVector.data());
  }
  FFeedback = FVector;
  SetFlag(1, true);
}

void TCipher::InitKey(std::vector<uint8_t>& key, size_t keyLength, const uint8_t* iVector) {
  // Never more than the caller's buffer holds.
  const size_t length = std::min(keyLength, key.size());
  Init(key.data(), std::min(length, FKeySize), iVector);
  // The caller's key is zeroed once the schedule exists, so a caller that needs the key again must
  // keep its own copy. If Init throws, this line is not reached.
  Fill(key, 0);
  Done();
  SetFlag(0, true);
}

void TCipher::Done() {
  // Puts the feedback back to the start vector and keeps the last value in FBuffer. Neither the
  // counter nor the key-stream position is reset, so coding goes on where it stopped.
  if (FFeedback != FVector) {
    FBuffer = FFeedback;
    FFeedback = FVector;
  }
}

void TCipher::CheckInitialized() const {
  if (!Initialized())
    throw ECipherException(3, ClassText("%s is not initialized call Init() or InitKey() before.", ClassName()));
  if (FMode != cmCTR)
    throw ECipherException(4, plat::W(std::string(ClassName()) + ": chaining mode " +
                                      std::to_string(static_cast<int>(FMode)) + " is not available."));
}

// Little-endian, lowest byte first: FF 01 becomes 00 02. A carry out of byte 7 is dropped, as in
// the 64-bit sums of the AES instruction code.
void TCipher::IncrementCounter(uint8_t* counter) {
  for (int i = 0; i < 8; ++i)
    if (++counter[i] != 0) break;
}

// The general version, built on EncodeBlock alone. An override must give the same bytes and leave
// counter at the last value used.
void TCipher::CtrXorBlocks(uint8_t* data, size_t blocks, uint8_t* counter) {
  std::vector<uint8_t> stream(FBufSize);
  for (size_t b = 0; b < blocks; ++b, data += FBufSize) {
    IncrementCounter(counter);
    std::memcpy(stream.data(), counter, FBufSize);
    EncodeBlock(stream.data());
    for (size_t i = 0; i < FBufSize; ++i) data[i] ^= stream[i];
  }
  Scrub(stream);
}

// Joins calls of any length into one key stream. With 16-byte blocks, 40 bytes after a new key use
// counters 1 and 2 in full and 8 bytes of block 3; the next call starts with the other 8. Cutting
// the data differently therefore gives the same result.
void TCipher::CodeCtr(uint8_t* data, size_t size) {
  uint8_t* block = ctrMode_EncryptionBlock.data();
  // What is left of the current key-stream block.
  while (size > 0 && ctrMode_Position < FBufSize) {
    *data++ ^= block[ctrMode_Position++];
    --size;
  }
  if (size >= FBufSize) {
    const size_t blocks = size / FBufSize;
    CtrXorBlocks(data, blocks, ctrMode_Nonce.data());
    data += blocks * FBufSize;
    size -= blocks * FBufSize;
  }
  if (size > 0) {
    IncrementCounter(ctrMode_Nonce.data());
    // The whole encrypted block is kept, since its unused end belongs to the next call.
    std::memcpy(block, ctrMode_Nonce.data(), FBufSize);
    EncodeBlock(block);
    for (ctrMode_Position = 0; ctrMode_Position < size; ++ctrMode_Position)
      data[ctrMode_Position] ^= block[ctrMode_Position];
  }
}

void TCipher::EncodeBuffer(const void* source, void* dest, size_t dataSize) {
  // Checked before the size, so that even an empty call on a cipher without a key throws.
  CheckInitialized();
  if (dataSize == 0) return;
  // The data is coded in place in dest; memmove allows the two ranges to overlap.
  if (source != dest) std::memmove(dest, source, dataSize);
  CodeCtr(static_cast<uint8_t*>(dest), dataSize);
}

// XOR with the same key stream undoes itself, so decoding is encoding. It must start from the same
// key and stream position as the encoding did.
void TCipher::DecodeBuffer(const void* source, void* dest, size_t dataSize) { EncodeBuffer(source, dest, dataSize); }

// ---- TCipher_Rijndael ----

TCipher_Rijndael::TCipher_Rijndael() : TCipher(CipherSizes()) {}

TCipher_Rijndael::TCipher_Rijndael(std::vector<uint8_t>& key, uint16_t keyLength) : TCipher(CipherSizes()) {
  // An empty key leaves the cipher without one, to be set later. Otherwise the caller's buffer is
  // zeroed by InitKey.
  if (!key.empty()) InitKey(key, keyLength);
}

TCipher_Rijndael::~TCipher_Rijndael() = default;

void TCipher_Rijndael::Init(const void* key, size_t size, const uint8_t* iVector) {
  BeginKeySetup(size);
  // Any length is accepted and padded with zeros to the next AES size: 5 bytes become a 16-byte
  // key with 10 rounds, 20 bytes a 24-byte key with 12.
  FRounds = size <= 16 ? 10 : size <= 24 ? 12 : 14;
  std::vector<uint8_t> block(32, 0);
  if (size > 0) std::memcpy(block.data(), key, size);
  // The user area holds both schedules, encryption first and decryption 240 bytes later, so it
  // needs 480 bytes.
  ExpandKey(block.data(), FRounds, User(), User() + kScheduleBytes);
  Scrub(block);
  FinishKeySetup(iVector);
}

void TCipher_Rijndael::EncodeBlock(uint8_t* block) {
#ifdef KW_AES_NI
  if (UseAesNi()) return EncryptAesNi(User(), FRounds, block);
#endif
  EncryptTables(User(), FRounds, block);
}

void TCipher_Rijndael::DecodeBlock(uint8_t* block) {
#ifdef KW_AES_NI
  if (UseAesNi()) return DecryptAesNi(User() + kScheduleBytes, FRounds, block);
#endif
  DecryptTables(User() + kScheduleBytes, FRounds, block);
}

void TCipher_Rijndael::CtrXorBlocks(uint8_t* data, size_t blocks, uint8_t* counter) {
#ifdef KW_AES_NI
  // The widest code is tried first; the order affects speed, not the result.
  if (UseVaes512()) return CtrVaes512(User(), FRounds, data, blocks, counter);
  if (UseAesNi()) return CtrAesNi(User(), FRounds, data, blocks, counter);
#endif
  uint8_t stream[16];
  for (size_t b = 0; b < blocks; ++b, data += 16) {
    IncrementCounter(counter);
    std::memcpy(stream, counter, 16);
    EncryptTables(User(), FRounds, stream);
    for (int i = 0; i < 16; ++i) data[i] ^= stream[i];
  }
  // Key stream left on the stack would reveal the data it was XORed with, so it is cleared.
  volatile uint8_t* v = stream;
  for (int i = 0; i < 16; ++i) v[i] = 0;
}

// ---- the list of cipher classes ----

namespace {

struct CipherList {
  std::mutex lock;
  std::deque<TCipherClass> classes;  // references stay valid as classes are added
};

// Built on first use, so classes can be registered from static initialisers whatever order they
// run in.
CipherList& Ciphers() {
  static CipherList list;
  return list;
}

std::unique_ptr<TCipher> NewRijndael() { return std::make_unique<TCipher_Rijndael>(); }

// The built-in classes, registered at start-up (and at the latest on the first look-up).
bool RegisterBuiltInCiphers() {
  // The static makes the registration happen once, even when several threads get here together.
  static const bool done = (RegisterCipher("TCipher_Rijndael", TCipher_Rijndael::CipherSizes(), &NewRijndael), true);
  return done;
}

const bool gCiphersRegistered = RegisterBuiltInCiphers();

}  // namespace

// Drops a leading T and then everything up to the first underscore: "TCipher_Rijndael" becomes
// "Rijndael".
std::string CipherShortName(std::string_view className) {
  std::string_view name = className;
  if (!name.empty() && (name[0] == 'T' || name[0] == 't')) name.remove_prefix(1);
  const auto underscore = name.find('_');
  if (underscore != std::string_view::npos) name.remove_prefix(underscore + 1);
  return std::string(name);
}

// Registering a name again, in whatever letter case, updates the existing entry in place, so
// pointers from CipherByName still lead to it.
void RegisterCipher(std::string_view className, TCipherSizes sizes, std::unique_ptr<TCipher> (*create)()) {
  auto& list = Ciphers();
  std::lock_guard<std::mutex> guard(list.lock);
  for (auto& c : list.classes)
    if (plat::SameTextAZ(c.ClassName, className)) {
      c.Sizes = sizes;
      c.Create = create;
      return;
    }
  list.classes.push_back({std::string(className), CipherShortName(className), sizes, create});
}

const TCipherClass* CipherByName(std::string_view name) {
  // Must run before the lock is taken: it may call RegisterCipher, which locks the same
  // non-recursive mutex.
  RegisterBuiltInCiphers();
  auto& list = Ciphers();
  std::lock_guard<std::mutex> guard(list.lock);
  // Matches the short or the full class name without regard to case. The pointer outlives the lock
  // because entries are not removed from the list; an unknown name gives null.
  for (const auto& c : list.classes)
    if (plat::SameTextAZ(c.ShortName, name) || plat::SameTextAZ(c.ClassName, name)) return &c;
  return nullptr;
}

std::vector<std::string> CipherNames() {
  RegisterBuiltInCiphers();
  auto& list = Ciphers();
  std::lock_guard<std::mutex> guard(list.lock);
  std::vector<std::string> names;
  // Names come in order of first registration, as copies that later registrations do not affect.
  for (const auto& c : list.classes) names.push_back(c.ShortName);
  return names;
}

}  // namespace kw
