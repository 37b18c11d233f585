#include "service/RemoteServiceConfig.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "foundation/QvAnsiStrings.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/system/Errors.h"
#include "platform/system/PlatformSettings.h"
#include "platform/text/Strings.h"
#include "service/InterProcessNames.h"
#include "service/ServiceJournal.h"

namespace kw {

TRemoteServiceOptions RemoteServiceOptions;

namespace {

// Every foundation setting of the program lives under the service's own key, and its ini
// file has the product's names. Set here, in a unit every program links, before any setting
// is read.
struct RemoteServiceConfigLife {
  RemoteServiceConfigLife() {
    SetRegistryRootKey(plat::HKEY_LOCAL_MACHINE);
    SetRegistryKey(RemoteServiceKey);
    SetIniBaseName(ProgramIniBaseName());
    SetHomeIniPath(ProgramHomeIniPath());
  }
} gRemoteServiceConfigLife;

}  // namespace

std::mutex& RemoteServiceOptionsLock() {
  static std::mutex lock;
  return lock;
}

TRemoteServiceOptions CurrentRemoteServiceOptions() {
  std::lock_guard<std::mutex> guard(RemoteServiceOptionsLock());
  return RemoteServiceOptions;
}

int32_t ThrottleCPUUsage(const TRemoteServiceOptions& options) {
  return options.CPUUsage < 0 ? 0 : options.CPUUsage;
}

int32_t RemoteServiceFlagValue(const TRemoteServiceOptions& options) {
  // Unsigned arithmetic: an interval beyond 32767 seconds wraps instead of overflowing.
  uint32_t flag = static_cast<uint32_t>(options.PollingInterval) << 16;
  if (options.CreateLogFile) flag += 1;
  if (options.DetailedLogFile) flag += 2;
  if (options.CheckSubfolders) flag += 4;
  return static_cast<int32_t>(flag);
}

void ApplyRemoteServiceFlag(int32_t flag, TRemoteServiceOptions& options) {
  // Bits are counted after truncating division, as the stored value has always been read.
  options.CreateLogFile = flag % 2 != 0;
  options.DetailedLogFile = (flag / 2) % 2 != 0;
  options.CheckSubfolders = (flag / 4) % 2 != 0;
  options.PollingInterval = flag / 65536;
  if (options.PollingInterval < 1) options.PollingInterval = 1;
}

std::vector<std::u16string> CommaTextToList(std::u16string_view text) {
  // The 8-bit list splits on ASCII characters only, so UTF-8 passes through it unharmed.
  TAnsiStringList list;
  list.SetCommaText(plat::U8(text));
  std::vector<std::u16string> result;
  result.reserve(static_cast<size_t>(list.Count()));
  for (int32_t i = 0; i < list.Count(); ++i) result.push_back(plat::W(list.Get(i)));
  return result;
}

std::u16string ListToCommaText(const std::vector<std::u16string>& entries) {
  TAnsiStringList list;
  for (const auto& e : entries) list.Add(plat::U8(e));
  return plat::W(list.GetCommaText());
}

void ReloadPlatformMaps() {
  static std::mutex lock;
  static std::string said;  // the cause last said, until a read succeeds or the cause changes
  std::lock_guard<std::mutex> guard(lock);
  std::string why;
  if (plat::ReloadPathMaps(why) == 0) {
    said.clear();
    return;
  }
  if (why == said) return;
  said = why;
  if (ServiceJournal().Enabled())
    ServiceJournal().Note(plat::LogPriority::Warning, u"platform.conf: " + plat::Utf8ToUtf16(why));
  else
    std::fprintf(stderr, "platform.conf: %s\n", why.c_str());
}

void LoadRemoteServiceOptions(std::u16string_view computerName) {
  TRegistry reg(plat::KEY_ALL_ACCESS);
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  if (!computerName.empty() && !reg.RegistryConnect(computerName))
    throw Exception(u"Unable to connect to computer " + std::u16string(computerName));

  std::u16string key(RemoteServiceKey);
  if (!reg.KeyExists(key) && reg.KeyExists(OlderRemoteServiceKey)) key = OlderRemoteServiceKey;
  if (!reg.OpenKey(key, true)) {
    // Missing rights are what the message has always said; any other cause is named as it is
    // (the registry layer has already reported the details of a damaged hive).
    const uint32_t err = reg.LastError();
    if (err == plat::ERROR_ACCESS_DENIED) throw Exception(u"Unable to open config - must run as Administrator");
    throw Exception(u"Unable to open config - " + plat::W(plat::RegHiveFile(reg.RootKey())) + u": " +
                    plat::W(plat::WinErrorText(err)) + u" (error " + IntToStr(err) + u")");
  }

  // Values that cannot be read keep what the record held before.
  TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  try {
    o.WatchFolders = reg.ReadString(RegWatchFolders);
  } catch (const std::exception&) {
  }
  int32_t flag = 0;
  try {
    flag = StrToIntDefA(plat::U8(reg.ReadString(RegRemoteServiceFlag)), 65537);
  } catch (const std::exception&) {
    flag = 0;
  }
  ApplyRemoteServiceFlag(flag, o);
  try {
    o.WatchChecksumFolders = reg.ReadString(RegWatchChecksumFolders);
  } catch (const std::exception&) {
  }
  o.CPUUsage = 20;
  try {
    o.CPUUsage = reg.ReadInteger(RegCPUUsage);
  } catch (const std::exception&) {
  }
  auto readLimit = [&reg](std::u16string_view name) {
    int32_t value = 5;
    try {
      if (reg.ValueExists(name)) value = reg.ReadInteger(name);
    } catch (const std::exception&) {
      value = 5;
    }
    return value < 1 ? 1 : value;
  };
  o.MaxParallelListings = readLimit(RegMaxParallelListings);
  o.MaxParallelMD5s = readLimit(RegMaxParallelMD5s);
  o.ThreadPriority = 3;
  try {
    if (reg.ValueExists(RegThreadPriority)) o.ThreadPriority = reg.ReadInteger(RegThreadPriority);
  } catch (const std::exception&) {
    o.ThreadPriority = 3;
  }
  if (o.ThreadPriority < 0 || o.ThreadPriority > 3) o.ThreadPriority = 3;
  try {
    if (reg.ValueExists(RegMaxFolderWatches)) o.MaxFolderWatches = std::max(reg.ReadInteger(RegMaxFolderWatches), 0);
  } catch (const std::exception&) {
    o.MaxFolderWatches = 0;
  }
  reg.CloseKey();

  std::lock_guard<std::mutex> guard(RemoteServiceOptionsLock());
  RemoteServiceOptions = o;
}

}  // namespace kw
