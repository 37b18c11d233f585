// Wildcard matching: TWideMask against glibc fnmatch(FNM_CASEFOLD) on the same names and
// masks (masks and names in UTF-8 for fnmatch), 10 million matches each, in one run.
// Prints both times and the ratio ours / fnmatch.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WideMasks.h"
#include "platform/text/Strings.h"

namespace {

const char* const kMasks[] = {
    "*.txt",        "*.TXT",          "*.doc*",          "report*",       "*2023*",
    "???.log",      "a*b*c*",         "*[0-9].bak",      "[a-m]*.cpp",    "[!.]*",
    "*.tar.gz",     "*~",             "Thumbs.db",       "*.tmp",         "backup_*_v?.zip",
    "*s*e*t*u*p*",  "[A-Z][a-z]*.pdf", "data??.csv",      "*.[ch]",        "*/*",
};

const char* const kNames[] = {
    "readme.txt",           "README.TXT",          "notes.doc",             "letter.docx",
    "report 2023 final.pdf", "Report_2024.xlsx",    "img_0001.jpg",          "abc.log",
    "abcd.log",             "archive.tar.gz",      "main.cpp",              "zeta.cpp",
    "Makefile",             "setup.exe",           "s.e.t.u.p",             "file.bak~",
    "Thumbs.db",            "thumbs.DB",           "~lock.tmp",             "backup_2023_v1.zip",
    "backup_2023_v12.zip",  "data01.csv",          "data1.csv",             "main.c",
    "main.h",               "src/main.cc",         ".hidden",               "photo9.bak",
    "a very long file name with many words in it and no extension at all",
    "Invoice.pdf",          "x",                   "",
};

// One pair in both encodings, converted beforehand so that no conversion is timed. The wide
// pointer is borrowed from Cases::masks, and mask8 points at a string literal.
struct Case {
  const kw::TWideMask* wide;
  std::u16string name16;
  const char* mask8;
  std::string name8;
};

// The masks sit behind unique_ptr so that their addresses, which the entries of all hold, survive
// growth of the vector and a move of the whole struct.
struct Cases {
  std::vector<std::unique_ptr<kw::TWideMask>> masks;
  std::vector<Case> all;
};

// Built once, on the first call. main makes that call before any benchmark runs, so building the
// masks stays out of the timings.
const Cases& TheCases() {
  static const Cases cases = [] {
    Cases c;
    for (const char* m : kMasks) c.masks.push_back(std::make_unique<kw::TWideMask>(kw::plat::W(m), true));
    for (size_t i = 0; i < std::size(kMasks); ++i) {
      for (const char* n : kNames) c.all.push_back({c.masks[i].get(), kw::plat::W(n), kMasks[i], n});
    }
    return c;
  }();
  return cases;
}

constexpr int64_t kMatches = 10'000'000;

// Rounds up so that at least kMatches are made: 640 pairs give (10,000,000 + 639) / 640 = 15,625
// passes, here exactly 10 million matches.
int64_t PassesFor(size_t casesPerPass) { return (kMatches + static_cast<int64_t>(casesPerPass) - 1) / static_cast<int64_t>(casesPerPass); }

void BM_TWideMask(benchmark::State& state) {
  const auto& cases = TheCases().all;
  int64_t hits = 0;
  for (auto _ : state) {
    for (const Case& c : cases) hits += c.wide->Matches(c.name16);
  }
  // Keeps the compiler from dropping the matching as unused work.
  benchmark::DoNotOptimize(hits);
  state.counters["hits/pass"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_fnmatch(benchmark::State& state) {
  const auto& cases = TheCases().all;
  int64_t hits = 0;
  for (auto _ : state) {
    for (const Case& c : cases) hits += fnmatch(c.mask8, c.name8.c_str(), FNM_CASEFOLD) == 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hits/pass"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// Keeps the total time of every run.
class TotalsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The accumulated time is in seconds over all iterations, not per iteration. The key is the
    // bare function name, without the iteration suffix, so main can look it up by its registered
    // name.
    for (const Run& r : runs) totals[r.run_name.function_name] = r.real_accumulated_time;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> totals;
};

}  // namespace

int main(int argc, char** argv) {
  const auto& cases = TheCases().all;
  int disagree = 0;
  // Untimed comparison of every pair. A difference is reported and makes the exit code 1, but the
  // timings still run.
  for (const Case& c : cases) {
    const bool ours = c.wide->Matches(c.name16);
    const bool theirs = fnmatch(c.mask8, c.name8.c_str(), FNM_CASEFOLD) == 0;
    if (ours != theirs) {
      ++disagree;
      std::fprintf(stderr, "differs: mask %s name %s: ours %d fnmatch %d\n", c.mask8, c.name8.c_str(), ours, theirs);
    }
  }
  const int64_t passes = PassesFor(cases.size());
  benchmark::RegisterBenchmark("BM_TWideMask", BM_TWideMask)->Iterations(passes)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_fnmatch", BM_fnmatch)->Iterations(passes)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  TotalsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.totals["BM_TWideMask"], theirs = reporter.totals["BM_fnmatch"];
  std::printf("\n%lld matches each (%zu mask and name pairs per pass, %d answers differ)\n",
              static_cast<long long>(passes * static_cast<int64_t>(cases.size())), cases.size(), disagree);
  std::printf("TWideMask: %.3f s\nfnmatch:   %.3f s\n", ours, theirs);
  // A benchmark left out by a command-line filter reads as 0 from the map, so the division is
  // guarded. The ratio does not affect the exit code.
  if (theirs > 0) std::printf("ratio TWideMask / fnmatch: %.2f (target at most 1.50)\n", ours / theirs);
  return disagree == 0 ? 0 : 1;
}
