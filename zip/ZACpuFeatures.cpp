/*
 * Finds out which AES, SHA and carry-less multiply instructions the processor offers and lets a
 * process-wide mask narrow their use. Detection runs once, on the first query, and its result is
 * kept; the mask can change at any time. CpuUse combines both, while CpuHas ignores the mask. On
 * processors other than x86 nothing is offered.
 */
#include "zip/ZACpuFeatures.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kw {

namespace {

std::atomic<unsigned> gAllowed{cfAll};

#if defined(__x86_64__) || defined(__i386__)
// Processor state the operating system saves (XCR0), needed before wide registers are used.
uint64_t SavedState() {
  uint32_t lo = 0, hi = 0;
  // This instruction faults unless the system has enabled XSAVE, so Detect tests the OSXSAVE bit
  // before calling here.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

unsigned Detect() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  const unsigned ecx1 = ecx;
  // Without SSE4.1 no feature is reported, whatever the other bits say.
  if (!(ecx1 & bit_SSE4_1)) return 0;
  unsigned ebx7 = 0, ecx7 = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    ebx7 = ebx;
    ecx7 = ecx;
  }
  // AVX-512 needs the opmask, upper ZMM and high ZMM state enabled by the kernel.
  const bool zmmSaved = (ecx1 & bit_OSXSAVE) && (SavedState() & 0xE6) == 0xE6;
  unsigned f = 0;
  if (ecx1 & bit_AES) {
    f |= cfAesNi;
    if ((ecx7 & bit_VAES) && (ebx7 & bit_AVX512F) && zmmSaved) f |= cfVaes512;
  }
  if (ebx7 & bit_SHA) f |= cfShaNi;
  if (ecx1 & bit_PCLMUL) f |= cfPclmul;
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
