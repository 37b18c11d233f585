#include "zip/ZAKeyDerivation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/system/Random.h"

namespace kw {

namespace {

// Clears key material; the optimiser may not drop it.
void Wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

void WipeString(std::string& s) {
  if (!s.empty()) Wipe(s.data(), s.size());
}

// Fuzzing builds trace every comparison for coverage; the branches of these loops never depend
// on the input, and tracing them took most of a key derivation's time there.
#if defined(__clang__)
#define KW_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define KW_UNTRACED
#endif

// One HMAC-SHA-1 hash of the 20-byte digest in block[0..19], from a keyed state; the digest
// replaces it.
KW_UNTRACED void Sha1HashDigestBlock(const THashContext& start, uint8_t* block) {
  uint32_t h[5];
  std::memcpy(h, start.Hash, sizeof h);
  Sha1CompressBlocks(h, block, 1);
  for (int w = 0; w < 5; ++w)
    for (int k = 0; k < 4; ++k) block[4 * w + k] = static_cast<uint8_t>(h[w] >> (24 - 8 * k));
}

// The iterations 2..n of one PBKDF2 block with HMAC-SHA-1: u = HMAC(u), t ^= u. Every message
// is a 20-byte digest behind one 64-byte key block, so each hash is a single block of a fixed
// shape, compressed straight from the keyed states without the general update and padding.
KW_UNTRACED void Sha1Iterate(const THashContext& innerStart, const THashContext& outerStart, int iterations,
                             uint8_t* u, uint8_t* t) {
  constexpr size_t kDigest = 20;
  uint8_t block[64] = {};
  std::memcpy(block, u, kDigest);
  block[kDigest] = 0x80;
  const uint64_t bits = (64 + kDigest) * 8;
  for (int k = 0; k < 8; ++k) block[56 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  for (int j = 1; j < iterations; ++j) {
    Sha1HashDigestBlock(innerStart, block);
    Sha1HashDigestBlock(outerStart, block);
    for (size_t i = 0; i < kDigest; ++i) t[i] ^= block[i];
  }
  std::memcpy(u, block, kDigest);
  Wipe(block, sizeof block);
}

}  // namespace

void HmacBegin(THMAC_Context& context, const THashDesc* desc, const void* key, size_t keyLength) {
  context.PHashDesc = desc;
  const size_t block = desc->HBlockLen;
  std::memset(context.HashBlock, 0, sizeof context.HashBlock);
  if (keyLength > block) {
    desc->HInit(context.HashCtx);
    desc->HUpdateXL(context.HashCtx, key, keyLength);
    desc->HFinal(context.HashCtx, context.HashBlock);
  } else if (keyLength > 0) {
    std::memcpy(context.HashBlock, key, keyLength);
  }
  for (size_t i = 0; i < block; ++i) context.HashBlock[i] ^= 0x36;
  desc->HInit(context.HashCtx);
  desc->HUpdateXL(context.HashCtx, context.HashBlock, block);
}

void HmacFeed(THMAC_Context& context, const void* data, size_t length) {
  context.PHashDesc->HUpdateXL(context.HashCtx, data, length);
}

void HmacEnd(THMAC_Context& context, uint8_t* digest) {
  const THashDesc* desc = context.PHashDesc;
  uint8_t inner[MaxHashDigestLen];
  desc->HFinal(context.HashCtx, inner);
  // 0x36 xor 0x6A = 0x5C: the inner pad becomes the outer one.
  for (size_t i = 0; i < desc->HBlockLen; ++i) context.HashBlock[i] ^= 0x6A;
  desc->HInit(context.HashCtx);
  desc->HUpdateXL(context.HashCtx, context.HashBlock, desc->HBlockLen);
  desc->HUpdateXL(context.HashCtx, inner, desc->HDigestlen);
  desc->HFinal(context.HashCtx, digest);
  Wipe(inner, sizeof inner);
}

int DeriveKeyPbkdf2(const THashDesc* desc, const void* password, size_t passwordLength, const void* salt,
                    size_t saltLength, int iterations, void* key, size_t keyLength) {
  if (desc == nullptr) return 1;
  const size_t digestLength = desc->HDigestlen;
  if (digestLength == 0) return 2;
  if (iterations < 1) iterations = 1;

  // The hash states after the inner and the outer key block are the same for every HMAC of
  // the derivation: take them once and start each HMAC from copies.
  THMAC_Context keyed;
  HmacBegin(keyed, desc, password, passwordLength);
  const THashContext innerStart = keyed.HashCtx;
  THashContext outerStart;
  for (size_t i = 0; i < desc->HBlockLen; ++i) keyed.HashBlock[i] ^= 0x6A;
  desc->HInit(outerStart);
  desc->HUpdateXL(outerStart, keyed.HashBlock, desc->HBlockLen);

  auto mac = [&](const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength, uint8_t* out) {
    THashContext ctx = innerStart;
    desc->HUpdateXL(ctx, first, firstLength);
    if (secondLength > 0) desc->HUpdateXL(ctx, second, secondLength);
    uint8_t inner[MaxHashDigestLen];
    desc->HFinal(ctx, inner);
    ctx = outerStart;
    desc->HUpdateXL(ctx, inner, digestLength);
    desc->HFinal(ctx, out);
  };

  const bool sha1 = desc == &Sha1HashDesc();
  auto* out = static_cast<uint8_t*>(key);
  uint8_t u[MaxHashDigestLen], t[MaxHashDigestLen];
  for (uint32_t blockIndex = 1; keyLength > 0; ++blockIndex) {
    const uint8_t counter[4] = {static_cast<uint8_t>(blockIndex >> 24), static_cast<uint8_t>(blockIndex >> 16),
                                static_cast<uint8_t>(blockIndex >> 8), static_cast<uint8_t>(blockIndex)};
    mac(static_cast<const uint8_t*>(salt), saltLength, counter, 4, u);
    std::memcpy(t, u, digestLength);
    if (sha1) {
      Sha1Iterate(innerStart, outerStart, iterations, u, t);
    } else {
      for (int j = 1; j < iterations; ++j) {
        mac(u, digestLength, nullptr, 0, u);
        for (size_t i = 0; i < digestLength; ++i) t[i] ^= u[i];
      }
    }
    const size_t take = std::min(keyLength, digestLength);
    std::memcpy(out, t, take);
    out += take;
    keyLength -= take;
  }
  Wipe(u, sizeof u);
  Wipe(t, sizeof t);
  Wipe(&keyed, sizeof keyed);
  return 0;
}

TPBKDF2::TPBKDF2(const std::string& password, size_t saltSize, int iterations)
    : FIterationNumber(iterations), FSaltValue(saltSize), FPassword(password) {
  if (saltSize > 0) plat::RandomBytes(FSaltValue.data(), saltSize);
}

TPBKDF2::TPBKDF2(const std::string& password, const uint8_t* salt, size_t saltLength, int iterations)
    : FIterationNumber(iterations), FSaltValue(salt, salt + saltLength), FPassword(password) {}

TPBKDF2::~TPBKDF2() { WipeString(FPassword); }

std::vector<uint8_t> TPBKDF2::GetKeyBytes(size_t cb) const {
  std::vector<uint8_t> key(cb);
  if (DeriveKeyPbkdf2(HashDescById(HashIdSHA1), FPassword.data(), FPassword.size(), FSaltValue.data(),
                      FSaltValue.size(), FIterationNumber, key.data(), cb) != 0)
    throw std::logic_error("SHA1 is not registered");
  return key;
}

}  // namespace kw
