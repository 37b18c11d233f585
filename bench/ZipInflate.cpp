// Extracts the first entry of $KW_ZIPINFLATE_ARCHIVE (a native absolute path) into a stream
// that drops the bytes, as unzip -p ... >/dev/null does. ZipInflate.sh makes the archive and
// times unzip on it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/fs/PathMap.h"
#include "zip/ZADirManager.h"
#include "zip/ZipArchiver.h"

namespace {

class NullStream : public kw::TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    written += count;
    return count;
  }
  int64_t Seek(int64_t offset, kw::TSeekOrigin) override { return offset; }
  void SetSize(int64_t) override {}
  int64_t written = 0;
};

void BM_ZipInflate(benchmark::State& state) {
  const char* path = std::getenv("KW_ZIPINFLATE_ARCHIVE");
  if (!path || path[0] != '/') {
    state.SkipWithError("set KW_ZIPINFLATE_ARCHIVE to the native absolute path of the archive");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    kw::TZipArchiver arc;
    arc.SetFileName(kw::plat::NativePathToWindows(path));
    arc.SetArchiveFileOpenMode(kw::ZAModeReadOnly);
    arc.InternalOpenArchive();
    kw::TDirItem& item = arc.DirManager()->CDir->GetItem(0);
    NullStream out;
    arc.ArchiveStream()->SetPosition(
        static_cast<int64_t>(kw::ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo)));
    if (!arc.ExtractItem(*arc.ArchiveStream(), out, item, 0, 0)) state.SkipWithError("the entry failed its checks");
    bytes = out.written;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ZipInflate)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
