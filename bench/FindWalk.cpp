// Walks a folder tree with the long-path search (FindFirstW/FindNextW), reading for every
// entry the fields that `find -printf '%y %s %T@ %f'` prints: kind, size, write time, name.
// The walk leaves "." and ".." out and fetches ahead (the search flags a walk like this one
// asks for), and names the sub-folders it will search next (FoldersAhead). The tree: $KW_FINDWALK_DIR (a native absolute path); $KW_POOL_THREADS, when set,
// is the number of threads that fetch the metadata. FindWalk.sh makes the tree and times find.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/SysUtilsW.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PathMap.h"
#include "platform/threads/WorkerPool.h"

namespace {

struct Totals {
  uint64_t entries = 0;
  uint64_t folders = 0;
  uint64_t sum = 0;  // sizes, times and name lengths, so that nothing is read for nothing
};

constexpr uint32_t kAll = 0x16;  // hidden, system and folders too

void Walk(std::u16string& folder, kw::TSearchRecW& rec, Totals& t) {
  const size_t length = folder.size();
  folder += u"\\*";
  int r = kw::FindFirstW(folder, kAll, rec, kw::fsSkipDots | kw::fsLargeFetch);
  folder.resize(length);
  if (r != 0) return;
  // The record is reused below; the sub-folders of this one are collected first.
  std::u16string subFolders;
  for (; r == 0; r = kw::FindNextW(rec)) {
    const std::u16string& name = rec.Name;
    ++t.entries;
    const char kind = (rec.Attr & kw::plat::FILE_ATTRIBUTE_REPARSE_POINT) ? 'l'
                      : (rec.Attr & kw::plat::FILE_ATTRIBUTE_DIRECTORY)   ? 'd'
                                                                           : 'f';
    t.sum += static_cast<uint64_t>(kind) + static_cast<uint64_t>(rec.Size) + rec.FindData.lastWriteTime +
             name.size();
    if (kind == 'd') {
      subFolders += name;
      subFolders += u'\0';
    }
  }
  kw::FindCloseW(rec);
  // The searches of the sub-folders, in the order they come: read ahead on the pool.
  std::vector<std::u16string> searches;
  for (size_t start = 0; start < subFolders.size();) {
    const size_t end = subFolders.find(u'\0', start);
    searches.push_back(folder + u'\\' + subFolders.substr(start, end - start) + u"\\*");
    start = end + 1;
  }
  const kw::plat::FoldersAhead ahead(searches);
  for (size_t start = 0; start < subFolders.size();) {
    const size_t end = subFolders.find(u'\0', start);
    ++t.folders;
    folder += u'\\';
    folder.append(subFolders, start, end - start);
    Walk(folder, rec, t);
    folder.resize(length);
    start = end + 1;
  }
}

void BM_FindWalk(benchmark::State& state) {
  const char* dir = std::getenv("KW_FINDWALK_DIR");
  if (!dir || dir[0] != '/') {
    state.SkipWithError("set KW_FINDWALK_DIR to the native absolute path of the tree");
    return;
  }
  if (const char* threads = std::getenv("KW_POOL_THREADS")) kw::plat::SetPoolThreads(std::atoi(threads));
  const std::u16string root = kw::plat::NativePathToWindows(dir);
  Totals t;
  for (auto _ : state) {
    t = Totals{};
    std::u16string folder = root;
    kw::TSearchRecW rec;
    Walk(folder, rec, t);
    benchmark::DoNotOptimize(t.sum);
  }
  state.counters["entries"] = static_cast<double>(t.entries);
  state.counters["folders"] = static_cast<double>(t.folders);
}

BENCHMARK(BM_FindWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
