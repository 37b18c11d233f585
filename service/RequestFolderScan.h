// The search part of a folder check: the request files of one folder, with the exclusions
// applied. Header-only, so that the folder check's own code can be timed on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QvAnsiStrings.h"
#include "foundation/QvUtils.h"
#include "foundation/SysUtilsW.h"
#include "platform/system/Time.h"

namespace kw {

inline constexpr std::u16string_view RequestFileMask = u"Kestrowan.*request*$$$*";
inline constexpr std::u16string_view RequestExclusion = u".$KESTROWAN";

// UTC days since 1899-12-30 of a FILETIME.
inline double FileTimeToUtcDateTime(plat::FileTime ft) {
  int64_t s = 0, ns = 0;
  plat::FileTimeToUnix(ft, s, ns);
  return static_cast<double>(s) / 86400.0 + 25569.0 + static_cast<double>(ns) / 8.64e13;
}

// True when a name that matches the request mask is still no request (".$KESTROWAN" in any case).
inline bool IsExcludedRequestName(std::u16string_view name) {
  return UpperCaseW(name).find(RequestExclusion) != std::u16string::npos;
}

// Calls onRequest(path, rec) for every request file of Folder (normalised, one trailing "\")
// and returns the last search result (0 when a stop ended the search; 2 or 18 at its end).
// The search ends after the entry in hand once stop is set.
template <class OnRequest>
int ScanRequestFolder(const std::u16string& Folder, OnRequest&& onRequest, const std::atomic<bool>* stop) {
  constexpr uint32_t faAnyFile = 0x3F;
  constexpr uint32_t faDirectory = 0x10;
  TSearchRecW rec;
  int result = FindFirstW(Folder + std::u16string(RequestFileMask), faAnyFile, rec);
  std::u16string path;
  while (result == 0) {
    if ((rec.Attr & faDirectory) == 0 && !IsExcludedRequestName(rec.Name)) {
      CleanPath(Folder + rec.Name, u'\\', path);
      onRequest(path, rec);
    }
    if (stop && stop->load()) break;
    result = FindNextW(rec);
  }
  FindCloseW(rec);
  return result;
}

}  // namespace kw
