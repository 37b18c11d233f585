// The ZIP engine's crypto and checksum routines over one big file (ZIPCRYPTO_FILE), for
// bench/ZipCrypto.sh to compare with openssl and Python on the same data. With
// ZIPCRYPTO_PORTABLE set, the processor's crypto instructions are not used.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zip/DECCipher.h"
#include "zip/ZACpuFeatures.h"
#include "zip/ZACrc32.h"
#include "zip/ZAHash.h"
#include "zip/ZAKeyDerivation.h"

namespace {

const char* File() {
  const char* f = std::getenv("ZIPCRYPTO_FILE");
  return f ? f : "";
}

constexpr size_t kChunk = 1 << 20;

// Reads the file in chunks, as the command-line tools do, handing each chunk to code.
template <class Code>
bool ForEachChunk(Code code) {
  FILE* f = std::fopen(File(), "rb");
  if (!f) return false;
  std::vector<uint8_t> buffer(kChunk);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) code(buffer.data(), n);
  std::fclose(f);
  return true;
}

void BM_Sha1File(benchmark::State& state) {
  for (auto _ : state) {
    kw::THashContext ctx;
    kw::Sha1Init(ctx);
    if (!ForEachChunk([&](const uint8_t* p, size_t n) { kw::Sha1Update(ctx, p, n); })) state.SkipWithError("no file");
    uint8_t digest[20];
    kw::Sha1Final(ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
}

// Encrypts the file's chunks and writes them to /dev/null, as `openssl enc -out /dev/null`.
void BM_Aes256CtrFile(benchmark::State& state) {
  std::vector<uint8_t> key(32, 0x5A);
  for (auto _ : state) {
    kw::TCipher_Rijndael aes(key, 32);
    key.assign(32, 0x5A);
    aes.SetMode(kw::cmCTR);
    FILE* sink = std::fopen("/dev/null", "wb");
    if (!ForEachChunk([&](uint8_t* p, size_t n) {
          aes.EncodeBuffer(p, p, n);
          std::fwrite(p, 1, n, sink);
        }))
      state.SkipWithError("no file");
    std::fclose(sink);
  }
}

// The whole file in memory, as Python's zlib.crc32(data) sees it; the read is not timed.
void BM_Crc32Memory(benchmark::State& state) {
  std::vector<uint8_t> data;
  if (!ForEachChunk([&](const uint8_t* p, size_t n) { data.insert(data.end(), p, p + n); })) {
    state.SkipWithError("no file");
    return;
  }
  for (auto _ : state) {
    uint32_t crc = kw::ZipCrc32Update(0xFFFFFFFFu, data.data(), static_cast<int64_t>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
}

// One AES-256 entry key derivation: 1000 iterations, 66 bytes.
void BM_Pbkdf2Sha1(benchmark::State& state) {
  const std::string password = "password";
  const std::string salt = "0123456789abcdef";
  uint8_t key[66];
  for (auto _ : state) {
    kw::DeriveKeyPbkdf2(kw::HashDescById(kw::HashIdSHA1), password.data(), password.size(), salt.data(), salt.size(),
                        1000, key, sizeof key);
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_Sha1File)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Aes256CtrFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Crc32Memory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Pbkdf2Sha1)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ZIPCRYPTO_PORTABLE")) kw::SetCpuFeaturesAllowed(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
