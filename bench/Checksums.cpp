// Checksum files of one large data file through the checksum maker, as Checksums.sh times
// them against md5sum and openssl dgst -md5 on the same file:
//   BM_Slices/N:  version-5 checksums (".KestrowanMD5", 16 bytes per slice) on N hashing threads
//   BM_WholeFile: the whole-file form (".KestrowanMD5w", one digest)
// Each run removes the checksum file first, so that the data file is read and hashed whole.
// The file: $KW_CHECKSUM_FILE (a native absolute path, made by Checksums.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/PathMap.h"
#include "service/MakeChecksums.h"
#include "service/QvMD5Utils.h"

namespace {

std::string BenchFile() {
  const char* path = std::getenv("KW_CHECKSUM_FILE");
  if (!path || path[0] != '/') {
    std::fprintf(stderr, "KW_CHECKSUM_FILE must name the data file (a native absolute path)\n");
    std::exit(2);
  }
  return path;
}

void Checksums(benchmark::State& state, bool wholeFile, int threads) {
  kw::checksum_testing::Hooks().Threads = threads;
  const std::string native = BenchFile();
  const std::u16string path = kw::plat::NativePathToWindows(native);
  const std::string checksum = native + (wholeFile ? ".KestrowanMD5w" : ".KestrowanMD5");
  const auto size = static_cast<int64_t>(std::filesystem::file_size(native));
  const int64_t expected = wholeFile ? 16 : 16 * kw::CalcMD5SliceCount(size, kw::ChooseSliceSize(size));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(checksum);
    state.ResumeTiming();
    if (!kw::MakeFileChecksums(kw::TServiceLink{}, path, "bench", false, wholeFile, true)) {
      state.SkipWithError("no checksum file was made");
      break;
    }
    // A checksum file of another length describes no file: no figure for it.
    state.PauseTiming();
    std::error_code error;
    if (std::filesystem::file_size(checksum, error) != static_cast<uintmax_t>(expected)) {
      state.SkipWithError("the checksum file is not as long as the file's digests");
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
  std::filesystem::remove(checksum);
}

void BM_Slices(benchmark::State& state) { Checksums(state, false, static_cast<int>(state.range(0))); }
void BM_WholeFile(benchmark::State& state) { Checksums(state, true, 0); }

BENCHMARK(BM_Slices)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WholeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
