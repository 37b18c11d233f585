// Answers a listing request for a folder tree: the whole request path (request read, walk,
// part written and renamed). The tree: $KW_LISTING_TREE (native absolute path), mapped as
// drive T: in the platform.conf below $KESTROWAN_ROOT (which must be set: the machine's own
// settings are never written); the request and its answer go to $KW_LISTING_WORK;
// $KW_POOL_THREADS, when set, is the number of threads that fetch the entries' metadata (1: the
// listing's own thread alone). Listing.sh makes the tree and times find and bfs on it.
// Every answer must list each entry of the tree and no error, else no figure is reported.
// With $KW_LISTING_KEEP set the answer stays in $KW_LISTING_WORK.
//   BM_Listing        no selection rules
//   BM_ListingMasks   include, exclude and folder masks that keep every folder
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "platform/text/Strings.h"
#include "platform/threads/WorkerPool.h"
#include "service/MakeListing.h"
#include "service/RemoteServiceConfig.h"

namespace {

bool Setup(benchmark::State& state, std::string& tree, std::string& work) {
  const char* t = std::getenv("KW_LISTING_TREE");
  const char* w = std::getenv("KW_LISTING_WORK");
  if (!t || t[0] != '/' || !w || w[0] != '/') {
    state.SkipWithError("set KW_LISTING_TREE and KW_LISTING_WORK to native absolute paths");
    return false;
  }
  tree = t;
  work = w;
  const char* root = std::getenv("KESTROWAN_ROOT");
  if (!root || !*root) {
    state.SkipWithError("set KESTROWAN_ROOT: the tree is mapped as drive T: in its platform.conf");
    return false;
  }
  // A rooted native path is in no one's reach: it would be answered as an unmapped drive.
  std::filesystem::create_directories(kw::plat::ConfigFolder());
  {
    std::ofstream conf(kw::plat::ConfigFolder() + "/platform.conf", std::ios::binary | std::ios::trunc);
    conf << "[Drives]\nT=" << tree << "\n";
  }
  kw::plat::ReloadSettings();
  if (const char* threads = std::getenv("KW_POOL_THREADS")) kw::plat::SetPoolThreads(std::atoi(threads));
  std::lock_guard<std::mutex> guard(kw::RemoteServiceOptionsLock());
  kw::RemoteServiceOptions.CPUUsage = 20;  // no throttle
  return true;
}

// The entries below the tree, as the listing should count them (links not entered).
int64_t TreeEntries(const std::string& tree) {
  int64_t n = 0;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// Empty when the answer lists every entry of the tree in one part, else what is wrong with it.
std::string CheckAnswer(const std::string& answerNative, int64_t entries) {
  std::ifstream answer(answerNative, std::ios::binary);
  if (!answer) return "no answer";
  std::string line, last;
  int64_t listed = 0;
  while (std::getline(answer, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("\"ERR\":", 0) == 0) return "the answer holds an error line: " + line;
    if (line.size() == 56 && line.rfind("A:", 0) == 0 && line.compare(10, 2, "S:") == 0) ++listed;
    last = line;
  }
  if (last != ":::END") return "the answer does not end in :::END";
  if (listed != entries)
    return "the answer lists " + std::to_string(listed) + " entries of " + std::to_string(entries);
  return "";
}

void RunListing(benchmark::State& state, const std::string& extraLines) {
  std::string tree, work;
  if (!Setup(state, tree, work)) return;
  const int64_t entries = TreeEntries(tree);
  const std::string requestNative = work + "/Kestrowan.listrequest$$$1";
  const std::string answerNative = work + "/Kestrowan.list$$$1";
  const std::u16string folder = kw::plat::NativePathToWindows(work) + u"\\";
  const std::u16string requestFile = folder + u"Kestrowan.listrequest$$$1";
  const std::string base = "T:\\";
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(answerNative.c_str());
    {
      std::ofstream request(requestNative, std::ios::binary | std::ios::trunc);
      request << "BASEPATH:" << base << "\r\n" << extraLines;
    }
    state.ResumeTiming();
    if (!kw::ProcessListingRequest(kw::TServiceLink{}, requestFile, folder)) {
      state.SkipWithError("the listing failed");
      return;
    }
    state.PauseTiming();
    // An error answered fast is no figure.
    if (const std::string wrong = CheckAnswer(answerNative, entries); !wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
    std::ifstream answer(answerNative, std::ios::binary | std::ios::ate);
    bytes = static_cast<uint64_t>(answer.tellg());
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  if (std::getenv("KW_LISTING_KEEP")) return;  // the answer stays, to compare two builds' answers
  std::remove(answerNative.c_str());
  std::remove(requestNative.c_str());
}

void BM_Listing(benchmark::State& state) { RunListing(state, ""); }

void BM_ListingMasks(benchmark::State& state) {
  // Every folder of the tree is named d...; the masks test every entry of the walk and keep
  // the same listing.
  RunListing(state,
             "INCLUDE:*.txt,*.dat,\"file?0*\"\r\n"
             "EXCLUDE:*.bak,Temp*,\"[x]*\",\\never\\*\r\n"
             "FOLDERMASKS:x*;d*;.none\r\n");
}

BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ListingMasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
