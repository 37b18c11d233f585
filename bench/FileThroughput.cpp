// Writes and reads one file in 1 MiB blocks through a tWinFile64, as dd bs=1M does:
//   BM_Write: OpenForWriting (the file is not emptied, like conv=notrunc), KW_FILE_MIB blocks
//             of zeros, Close.
//   BM_Read:  OpenForReading (sharing writers), blocks until the end, Close.
// The file: $KW_FILE_PATH (a native absolute path, made by FileThroughput.sh); the block
// count: $KW_FILE_MIB (default 2048, i.e. 2 GiB).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/QvFile.h"
#include "platform/fs/PathMap.h"

namespace {

constexpr int32_t kBlock = 1 << 20;

// A page-aligned block buffer, as dd uses.
struct Block {
  Block() : data(static_cast<char*>(std::aligned_alloc(4096, kBlock))) { std::memset(data, 0, kBlock); }
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* data;
};

std::u16string BenchFile() {
  const char* path = std::getenv("KW_FILE_PATH");
  if (!path || path[0] != '/') {
    std::fprintf(stderr, "KW_FILE_PATH must name the file (a native absolute path)\n");
    std::exit(2);
  }
  return kw::plat::NativePathToWindows(path);
}

int64_t Blocks() {
  const char* mib = std::getenv("KW_FILE_MIB");
  return mib ? std::atoll(mib) : 2048;
}

void BM_Write(benchmark::State& state) {
  const std::u16string name = BenchFile();
  const int64_t blocks = Blocks();
  Block zeros;
  for (auto _ : state) {
    auto f = kw::NewWinFile64();
    f->Name = name;
    if (!f->OpenForWriting()) {
      state.SkipWithError(("open failed, error " + std::to_string(f->ErrorCode)).c_str());
      return;
    }
    for (int64_t i = 0; i < blocks; ++i) {
      if (f->Write(zeros.data, kBlock) != kBlock) {
        state.SkipWithError(("write failed, error " + std::to_string(f->ErrorCode)).c_str());
        return;
      }
    }
    f->Close();
  }
  state.SetBytesProcessed(state.iterations() * blocks * kBlock);
}

void BM_Read(benchmark::State& state) {
  const std::u16string name = BenchFile();
  Block buffer;
  int64_t total = 0;
  for (auto _ : state) {
    auto f = kw::NewWinFile64();
    f->Name = name;
    if (!f->OpenForReading(false)) {
      state.SkipWithError(("open failed, error " + std::to_string(f->ErrorCode)).c_str());
      return;
    }
    int32_t n;
    while ((n = f->Read(buffer.data, kBlock)) > 0) total += n;
    benchmark::DoNotOptimize(buffer.data);
    f->Close();
  }
  state.SetBytesProcessed(total);
}

BENCHMARK(BM_Write)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
