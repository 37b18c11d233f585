// The folder check's search: the request files of one folder (mask "Kestrowan.*request*$$$*",
// folders and ".$KESTROWAN" names left out), with each request's path and age worked out as
// the folder check does. The folder: $KW_FOLDERCHECK_DIR (a native absolute path);
// FolderCheck.sh makes it and times find on it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/QvUtils.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "service/RequestFolderScan.h"

namespace {

void BM_FolderCheck(benchmark::State& state) {
  const char* dir = std::getenv("KW_FOLDERCHECK_DIR");
  if (!dir || dir[0] != '/') {
    state.SkipWithError("set KW_FOLDERCHECK_DIR to the native absolute path of the folder");
    return;
  }
  // A native absolute path is a Windows path from the root: "/srv/x" is "\srv\x".
  std::u16string folder = kw::plat::W(dir);
  for (char16_t& c : folder)
    if (c == u'/') c = u'\\';
  kw::CleanPath(folder + u"\\", u'\\', folder);
  int64_t requests = 0, old = 0;
  for (auto _ : state) {
    requests = 0;
    old = 0;
    const double now = kw::plat::NowUtcDateTime();
    const int result = kw::ScanRequestFolder(
        folder,
        [&](const std::u16string& path, const kw::TSearchRecW& rec) {
          const double local = kw::FileTimeToLocalDateTime(rec.FindData.lastWriteTime);
          const double utc = kw::FileTimeToUtcDateTime(rec.FindData.lastWriteTime);
          benchmark::DoNotOptimize(local);
          benchmark::DoNotOptimize(path.size());
          ++requests;
          if (now - utc > 1.0 / 24) ++old;
        },
        nullptr);
    if (result != 18 && result != 2) {
      state.SkipWithError("the search failed");
      return;
    }
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["old"] = static_cast<double>(old);
}
BENCHMARK(BM_FolderCheck)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
