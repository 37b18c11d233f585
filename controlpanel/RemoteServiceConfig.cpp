/*
 * Saves the process-wide service options to the registry and turns decimal text into integers. The
 * save takes a copy of the options, packs three switches and the polling interval into one number,
 * and opens the key only when that number fits. The values are then written one after another, so
 * a write that throws leaves the later ones unwritten.
 */
#include "controlpanel/RemoteServiceConfig.h"

#include <limits>
#include <string>

#include "foundation/RtlRegistry.h"
#include "foundation/UserIO.h"
#include "platform/registry/Registry.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw {

// Leading blanks and one sign are accepted, trailing blanks are not: " -12" gives -12, while "12 "
// and "-" give def.
int32_t IntegerTextOr(std::u16string_view text, int32_t def) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  if (i >= text.size()) return def;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return def;
    value = value * 10 + (text[i] - u'0');
    // Testing after each digit keeps value far from the int64 limit. The bound is one above the
    // int32 maximum so that -2147483648 can pass; the range check below turns away the positive
    // 2147483648.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return def;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return def;
  return static_cast<int32_t>(value);
}

void SaveRemoteServiceOptions(std::u16string_view computerName) {
  const TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  // The flag value first: an interval it cannot hold stops the save before anything is written.
  const int64_t flag = (o.CreateLogFile ? 1 : 0) + 2 * (o.DetailedLogFile ? 1 : 0) + 4 * (o.CheckSubfolders ? 1 : 0) +
                       65536 * static_cast<int64_t>(o.PollingInterval);
  // With CreateLogFile and CheckSubfolders on and an interval of 10, the flag is 1 + 4 + 655360 =
  // 655365. The highest interval that fits is 32767.
  if (flag < std::numeric_limits<int32_t>::min() || flag > std::numeric_limits<int32_t>::max())
    throw Exception(u"Integer overflow");

  TRegistry reg(plat::KEY_ALL_ACCESS);
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  if (!computerName.empty() && !reg.RegistryConnect(computerName))
    throw Exception(u"Unable to connect to computer " + std::u16string(computerName));
  if (!reg.OpenKey(RemoteServiceKey, true)) {
    // Missing rights are what the warning has always said; any other cause (a hive whose lock
    // never came free, a damaged hive) is named as it is.
    const uint32_t err = reg.LastError();
    if (err == plat::ERROR_ACCESS_DENIED || err == 0) {
      ESCWarning("Could not save config - must run as Administrator");
      return;
    }
    throw Exception(u"Could not save config - " + plat::W(plat::WinErrorText(err)) + u" (error " +
                    IntToStr(err) + u")");
  }
  reg.WriteString(RegWatchFolders, o.WatchFolders);
  // The flag is stored as decimal text, unlike the numbers below; its characters are ASCII, so
  // widening them one by one is enough.
  const std::string flagText = std::to_string(flag);
  reg.WriteString(RegRemoteServiceFlag, std::u16string(flagText.begin(), flagText.end()));
  reg.WriteString(RegWatchChecksumFolders, o.WatchChecksumFolders);
  reg.WriteInteger(RegCPUUsage, o.CPUUsage);
  reg.WriteInteger(RegMaxParallelListings, o.MaxParallelListings);
  reg.WriteInteger(RegMaxParallelMD5s, o.MaxParallelMD5s);
  reg.WriteInteger(RegThreadPriority, o.ThreadPriority);
  reg.CloseKey();
}

}  // namespace kw
