// Adds $KW_ZIPUPDATE_FILE (a native absolute path) to the existing archive
// $KW_ZIPUPDATE_ARCHIVE, as one commit (AddFiles of one file). ZipUpdate.sh makes the archive
// and times zip adding the same file to a copy of it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "zip/ZipArchiver.h"

namespace {

void BM_ZipUpdate(benchmark::State& state) {
  const char* file = std::getenv("KW_ZIPUPDATE_FILE");
  const char* archive = std::getenv("KW_ZIPUPDATE_ARCHIVE");
  if (!file || file[0] != '/' || !archive || archive[0] != '/') {
    state.SkipWithError("set KW_ZIPUPDATE_FILE and KW_ZIPUPDATE_ARCHIVE to native absolute paths");
    return;
  }
  const std::filesystem::path source(file);
  for (auto _ : state) {
    kw::TZipArchiver arc;
    arc.SetFileName(kw::plat::NativePathToWindows(archive));
    arc.SetBaseDir(kw::plat::NativePathToWindows(source.parent_path().string()));
    // zip leaves the new archive in the page cache; KW_ZIPUPDATE_FLUSH=1 adds our flush to disk.
    const char* flush = std::getenv("KW_ZIPUPDATE_FLUSH");
    arc.Options().FlushBuffers = flush && flush[0] == '1';
    arc.OpenArchive();
    arc.AddFiles(kw::plat::W(source.filename().string()), 0x28BF, u"");
    arc.CloseArchive();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(archive));
}
BENCHMARK(BM_ZipUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
