// Packs $KW_ZIPDEFLATE_FILE (a native absolute path) into a new archive $KW_ZIPDEFLATE_ARCHIVE
// at compression mode 1, as the listing packer does (AddFiles of one file into a new
// archive). ZipDeflate.sh makes the file and times zip -1 -q on it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "zip/ZipArchiver.h"

namespace {

void BM_ZipDeflate(benchmark::State& state) {
  const char* file = std::getenv("KW_ZIPDEFLATE_FILE");
  const char* archive = std::getenv("KW_ZIPDEFLATE_ARCHIVE");
  if (!file || file[0] != '/' || !archive || archive[0] != '/') {
    state.SkipWithError("set KW_ZIPDEFLATE_FILE and KW_ZIPDEFLATE_ARCHIVE to native absolute paths");
    return;
  }
  const std::filesystem::path source(file);
  for (auto _ : state) {
    std::filesystem::remove(archive);
    kw::TZipArchiver arc;
    arc.SetFileName(kw::plat::NativePathToWindows(archive));
    arc.SetBaseDir(kw::plat::NativePathToWindows(source.parent_path().string()));
    arc.SetCompressionMode(1);
    arc.OpenArchive();
    arc.AddFiles(kw::plat::W(source.filename().string()), 0x28BF, u"");
    arc.CloseArchive();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(archive));
}
BENCHMARK(BM_ZipDeflate)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
