// A first read of a registry hive after it changed: open a key and read one value, which
// reads and parses the whole hive. The hive is the machine's, below $KESTROWAN_ROOT;
// $KW_REGISTRY_KEY and $KW_REGISTRY_VALUE name what is read ($KW_REGISTRY_LEVELS more levels
// "\\a" are added to the key: a path too long for the environment). Before each read (outside the
// timing) the last byte of the file is flipped between two comment letters, so that every
// read parses afresh. RegistryLoad.sh makes the hives and times python3's configparser on them.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"

namespace {

void BM_RegistryLoad(benchmark::State& state) {
  const char* key = std::getenv("KW_REGISTRY_KEY");
  const char* value = std::getenv("KW_REGISTRY_VALUE");
  if (!key || !value) {
    state.SkipWithError("set KW_REGISTRY_KEY and KW_REGISTRY_VALUE");
    return;
  }
  std::string path = key;
  if (const char* levels = std::getenv("KW_REGISTRY_LEVELS"))
    for (long i = std::atol(levels); i > 0; --i) path += "\\a";
  const std::string hive = kw::plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg";
  const int fd = ::open(hive.c_str(), O_WRONLY);
  const off_t last = fd >= 0 ? ::lseek(fd, -2, SEEK_END) : -1;  // the letter before the final line end
  if (last < 0) {
    state.SkipWithError("no hive with a final comment line");
    return;
  }
  char letter = 'a';
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    letter = letter == 'a' ? 'b' : 'a';
    if (::pwrite(fd, &letter, 1, last) != 1) state.SkipWithError("cannot change the hive");
    state.ResumeTiming();
    kw::plat::HKEY k = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (kw::plat::RegOpenKeyEx(kw::plat::HKEY_LOCAL_MACHINE, kw::plat::W(path), kw::plat::KEY_READ, k) != 0 ||
        kw::plat::RegQueryValueEx(k, kw::plat::W(value), type, data) != 0) {
      state.SkipWithError("the value cannot be read");
      break;
    }
    kw::plat::RegCloseKey(k);
    bytes = data.size();
  }
  ::close(fd);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RegistryLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
