// The ZIP engine's SHA-1, AES-256 counter mode, CRC-32 and PBKDF2 beside the same work done by
// libraries in the same program, over the same page-aligned buffer of KW_ZIPCRYPTO_MIB MiB
// (default 1024) of pseudo-random bytes, fed in the same 1 MiB chunks:
//   SHA-1        ours (Sha1Update)              vs OpenSSL EVP_DigestUpdate (EVP_sha1)
//   AES-256 CTR  ours (TCipher_Rijndael, cmCTR) vs OpenSSL EVP_EncryptUpdate (EVP_aes_256_ctr), in place
//   CRC-32       ours (ZipCrc32Update)          vs zlib crc32_z and libdeflate_crc32, whole buffer
//   PBKDF2       ours (DeriveKeyPbkdf2, SHA-1)  vs OpenSSL PKCS5_PBKDF2_HMAC (EVP_sha1), with the
//                iteration count and the 66 key bytes of an AES-256 entry
// ZipCrypto.sh runs one benchmark per process, ours and theirs in turn. With ZIPCRYPTO_PORTABLE
// set, our code does not use the processor's crypto instructions. Before anything is timed,
// each pair is checked to give the same result.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/AlignedMemory.h"
#include "zip/DECCipher.h"
#include "zip/ZAAES.h"
#include "zip/ZACpuFeatures.h"
#include "zip/ZACrc32.h"
#include "zip/ZAHash.h"
#include "zip/ZAKeyDerivation.h"

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr int kIterations = kw::TAESCryptoTransform::KeyIterations;
constexpr size_t kAes256KeyBytes = 2 * 32 + 2;  // encryption key, authentication key, verifier
const std::string kPassword = "password";
const std::string kSalt = "0123456789abcdef";  // 16 bytes, as an AES-256 entry's

size_t Bytes() {
  const char* mib = std::getenv("KW_ZIPCRYPTO_MIB");
  const long long n = mib ? std::atoll(mib) : 1024;
  return static_cast<size_t>(n > 0 ? n : 1) << 20;
}

// Made once per process, outside the timed part (xorshift, which every algorithm here takes as
// well as real data).
kw::plat::PageAlignedBytes& Data() {
  static kw::plat::PageAlignedBytes data = [] {
    kw::plat::PageAlignedBytes d(Bytes());
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(d.data() + i, &x, 8);
    }
    return d;
  }();
  return data;
}

template <class Code>
void ForEachChunk(kw::plat::PageAlignedBytes& data, Code code) {
  for (size_t at = 0; at < data.size(); at += kChunk) code(data.data() + at, std::min(kChunk, data.size() - at));
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data().size()));
}

// --- SHA-1 ---

void Sha1Ours(uint8_t digest[20]) {
  kw::THashContext ctx;
  kw::Sha1Init(ctx);
  ForEachChunk(Data(), [&](const uint8_t* p, size_t n) { kw::Sha1Update(ctx, p, n); });
  kw::Sha1Final(ctx, digest);
}

void Sha1Evp(uint8_t digest[20]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  ForEachChunk(Data(), [&](const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx, p, n); });
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
}

void BM_Sha1_Ours(benchmark::State& state) {
  Data();
  for (auto _ : state) {
    uint8_t digest[20];
    Sha1Ours(digest);
    benchmark::DoNotOptimize(digest);
  }
  SetBytes(state);
}

void BM_Sha1_Evp(benchmark::State& state) {
  Data();
  for (auto _ : state) {
    uint8_t digest[20];
    Sha1Evp(digest);
    benchmark::DoNotOptimize(digest);
  }
  SetBytes(state);
}

// --- AES-256 in counter mode, in place, as the engine codes its chunks ---

const std::vector<uint8_t> kAesKey(32, 0x5A);

// The WinZip counter starts at 1, little-endian in the first 8 bytes; OpenSSL counts the whole
// block big-endian. From an IV of 01 00 .. 00 both give the same first key-stream block; the
// later blocks differ in the counter's layout only, which costs the same.
void Aes256CtrOurs(kw::plat::PageAlignedBytes& data) {
  std::vector<uint8_t> key = kAesKey;
  kw::TCipher_Rijndael aes(key, 32);
  aes.SetMode(kw::cmCTR);
  ForEachChunk(data, [&](uint8_t* p, size_t n) { aes.EncodeBuffer(p, p, n); });
}

void Aes256CtrEvp(kw::plat::PageAlignedBytes& data) {
  uint8_t iv[16] = {1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, kAesKey.data(), iv);
  ForEachChunk(data, [&](uint8_t* p, size_t n) {
    int out = 0;
    EVP_EncryptUpdate(ctx, p, &out, p, static_cast<int>(n));
  });
  int out = 0;
  EVP_EncryptFinal_ex(ctx, nullptr, &out);
  EVP_CIPHER_CTX_free(ctx);
}

void BM_Aes256Ctr_Ours(benchmark::State& state) {
  Data();
  for (auto _ : state) Aes256CtrOurs(Data());
  benchmark::DoNotOptimize(Data().data());
  SetBytes(state);
}

void BM_Aes256Ctr_Evp(benchmark::State& state) {
  Data();
  for (auto _ : state) Aes256CtrEvp(Data());
  benchmark::DoNotOptimize(Data().data());
  SetBytes(state);
}

// --- CRC-32 over the whole buffer in one call ---

uint32_t Crc32Ours() { return ~kw::ZipCrc32Update(0xFFFFFFFFu, Data().data(), static_cast<int64_t>(Data().size())); }
uint32_t Crc32Zlib() { return static_cast<uint32_t>(crc32_z(0, Data().data(), Data().size())); }
uint32_t Crc32Libdeflate() { return libdeflate_crc32(0, Data().data(), Data().size()); }

template <uint32_t (*Crc)()>
void BM_Crc32(benchmark::State& state) {
  Data();
  for (auto _ : state) {
    uint32_t crc = Crc();
    benchmark::DoNotOptimize(crc);
  }
  SetBytes(state);
}

// --- PBKDF2-HMAC-SHA1, one AES-256 entry's key derivation ---

void Pbkdf2Ours(uint8_t* key) {
  kw::DeriveKeyPbkdf2(kw::HashDescById(kw::HashIdSHA1), kPassword.data(), kPassword.size(), kSalt.data(),
                      kSalt.size(), kIterations, key, kAes256KeyBytes);
}

void Pbkdf2Evp(uint8_t* key) {
  PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                    reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()), kIterations,
                    EVP_sha1(), static_cast<int>(kAes256KeyBytes), key);
}

template <void (*Derive)(uint8_t*)>
void BM_Pbkdf2(benchmark::State& state) {
  uint8_t key[kAes256KeyBytes];
  for (auto _ : state) {
    Derive(key);
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_Sha1_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sha1_Evp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Aes256Ctr_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Aes256Ctr_Evp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Crc32, Crc32Ours)->Name("BM_Crc32_Ours")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Crc32, Crc32Zlib)->Name("BM_Crc32_Zlib")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Crc32, Crc32Libdeflate)
    ->Name("BM_Crc32_Libdeflate")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Pbkdf2, Pbkdf2Ours)->Name("BM_Pbkdf2_Ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Pbkdf2, Pbkdf2Evp)->Name("BM_Pbkdf2_Evp")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both sides of each pair must compute the same thing, or the times compare nothing.
bool SameResults() {
  bool same = true;
  auto check = [&](const char* what, bool ok) {
    if (!ok) std::fprintf(stderr, "%s: ours and theirs differ\n", what);
    same = same && ok;
  };
  uint8_t a[20], b[20];
  Sha1Ours(a);
  Sha1Evp(b);
  check("SHA-1", std::memcmp(a, b, 20) == 0);
  check("CRC-32 (zlib)", Crc32Ours() == Crc32Zlib());
  check("CRC-32 (libdeflate)", Crc32Ours() == Crc32Libdeflate());
  uint8_t k1[kAes256KeyBytes], k2[kAes256KeyBytes];
  Pbkdf2Ours(k1);
  Pbkdf2Evp(k2);
  check("PBKDF2", std::memcmp(k1, k2, sizeof k1) == 0);
  kw::plat::PageAlignedBytes x(16, 0), y(16, 0);  // the first block, where the counters agree
  Aes256CtrOurs(x);
  Aes256CtrEvp(y);
  check("AES-256 CTR", x == y);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ZIPCRYPTO_PORTABLE")) kw::SetCpuFeaturesAllowed(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (std::getenv("ZIPCRYPTO_CHECK")) return SameResults() ? 0 : 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
