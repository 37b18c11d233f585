// Processor instructions the ZIP engine's crypto and checksum code can use, and a
// process-wide mask that restricts their use (the portable table code then runs). The
// results are identical whichever code runs.
#pragma once

namespace kw {

enum CpuFeature : unsigned {
  cfAesNi = 1,    // AES round instructions (with SSE4.1)
  cfVaes512 = 2,  // AES rounds on four blocks at once (VAES with AVX-512)
  cfShaNi = 4,    // SHA-1 round instructions (with SSE4.1)
  cfPclmul = 8,   // carry-less multiply (with SSE4.1)
  cfAll = 15,
};

// What the processor offers.
bool CpuHas(CpuFeature feature);

// The features allowed to be used; all by default.
unsigned CpuFeaturesAllowed();
void SetCpuFeaturesAllowed(unsigned mask);
// All or none.
inline void SetCpuAccelerationEnabled(bool enabled) { SetCpuFeaturesAllowed(enabled ? unsigned{cfAll} : 0u); }

// Offered and allowed.
bool CpuUse(CpuFeature feature);
inline bool UseAesNi() { return CpuUse(cfAesNi); }
inline bool UseVaes512() { return CpuUse(cfVaes512); }
inline bool UseShaNi() { return CpuUse(cfShaNi); }
inline bool UsePclmul() { return CpuUse(cfPclmul); }

}  // namespace kw
