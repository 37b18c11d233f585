// Opens the archive $KW_ZIPLIST_ARCHIVE (a native absolute path) and lists it: one line per
// entry (name, size, packed size, DOS date and time), as unzip -l prints them. ZipList.sh
// makes the archive and times unzip -l and python's zipfile on it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "zip/ZADirManager.h"
#include "zip/ZipArchiver.h"

namespace {

void BM_ZipOpenList(benchmark::State& state) {
  const char* path = std::getenv("KW_ZIPLIST_ARCHIVE");
  if (!path || path[0] != '/') {
    state.SkipWithError("set KW_ZIPLIST_ARCHIVE to the native absolute path of the archive");
    return;
  }
  const std::u16string name = kw::plat::NativePathToWindows(path);
  int64_t entries = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    kw::TZipArchiver arc;
    arc.SetFileName(name);
    arc.SetArchiveFileOpenMode(kw::ZAModeReadOnly);
    arc.InternalOpenArchive();
    const kw::TZADirArray& dir = *arc.DirManager()->CDir;
    std::string listing;
    listing.reserve(static_cast<size_t>(dir.Count()) * 64);
    char line[64];
    for (int i = 0; i < dir.Count(); ++i) {
      const kw::TDirItem& item = dir.GetItem(i);
      const kw::TZAZipCentralDir& cd = item.CentralDir;
      const int n = std::snprintf(line, sizeof line, "%10llu %10llu %04x %04x  ",
                                  static_cast<unsigned long long>(kw::ZAEntryUncompSize(cd, item.Zip64ExtInfo)),
                                  static_cast<unsigned long long>(kw::ZAEntryCompSize(cd, item.Zip64ExtInfo)),
                                  cd.lastModDate, cd.lastModTime);
      listing.append(line, static_cast<size_t>(n));
      listing += kw::plat::U8(item.Name);
      listing += '\n';
    }
    entries = dir.Count();
    bytes = listing.size();
    benchmark::DoNotOptimize(listing.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ZipOpenList)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
