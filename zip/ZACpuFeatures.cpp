#include "zip/ZACpuFeatures.h"

#include <atomic>

namespace kw {

namespace {

std::atomic<unsigned> gAllowed{cfAll};

unsigned Detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();  // may run before the compiler's own start-up code did
  if (!__builtin_cpu_supports("sse4.1")) return 0;
  unsigned f = 0;
  if (__builtin_cpu_supports("aes")) {
    f |= cfAesNi;
    if (__builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx512f")) f |= cfVaes512;
  }
  if (__builtin_cpu_supports("sha")) f |= cfShaNi;
  if (__builtin_cpu_supports("pclmul")) f |= cfPclmul;
  return f;
#else
  return 0;
#endif
}

unsigned Offered() {
  static const unsigned features = Detect();
  return features;
}

}  // namespace

bool CpuHas(CpuFeature feature) { return (Offered() & feature) != 0; }

unsigned CpuFeaturesAllowed() { return gAllowed.load(std::memory_order_relaxed); }

void SetCpuFeaturesAllowed(unsigned mask) { gAllowed.store(mask & cfAll, std::memory_order_relaxed); }

bool CpuUse(CpuFeature feature) { return (Offered() & gAllowed.load(std::memory_order_relaxed) & feature) != 0; }

}  // namespace kw
