// The service's settings in memory and their reader. Both programs read the settings of a
// computer with LoadRemoteServiceOptions; the control panel writes them back under the same
// value names.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RtlBase.h"

namespace kw {

// Key and value names under HKEY_LOCAL_MACHINE.
inline constexpr std::u16string_view RemoteServiceKey = u"Software\\Kestrowan";
inline constexpr std::u16string_view OlderRemoteServiceKey = u"Software\\Tamberlinq";
inline constexpr std::u16string_view RegWatchFolders = u"WatchFoldersForZIPPackages";
inline constexpr std::u16string_view RegRemoteServiceFlag = u"RemoteServiceFlag";
inline constexpr std::u16string_view RegWatchChecksumFolders = u"WatchFoldersForChecksumming";
inline constexpr std::u16string_view RegCPUUsage = u"RemoteServiceCPUUsage";
inline constexpr std::u16string_view RegMaxParallelListings = u"MaxParallelListings";
inline constexpr std::u16string_view RegMaxParallelMD5s = u"MaxParallelMD5s";
inline constexpr std::u16string_view RegThreadPriority = u"ThreadPriority";
inline constexpr std::u16string_view RegMaxFolderWatches = u"MaxFolderWatches";

struct TRemoteServiceOptions {
  std::u16string WatchFolders;  // ZIP watch folders, comma text
  bool CreateLogFile = false;
  bool DetailedLogFile = false;
  int32_t PollingInterval = 0;  // seconds, at least 1 once read
  std::u16string WatchChecksumFolders;  // request watch folders, comma text
  bool CheckSubfolders = false;
  int32_t CPUUsage = 0;
  int32_t MaxParallelListings = 0;
  int32_t MaxParallelMD5s = 0;
  int32_t ThreadPriority = 0;  // 0 idle, 1 lowest, 2 lower, 3 normal
  int32_t MaxFolderWatches = 0;  // inotify watches of all folder monitors; 0: a tenth of the limit

  friend bool operator==(const TRemoteServiceOptions&, const TRemoteServiceOptions&) = default;
};

// The program's one options record. Reads from other threads than the one that loads it go
// through CurrentRemoteServiceOptions (or hold RemoteServiceOptionsLock).
extern TRemoteServiceOptions RemoteServiceOptions;
std::mutex& RemoteServiceOptionsLock();
TRemoteServiceOptions CurrentRemoteServiceOptions();

// Fills RemoteServiceOptions from the registry of the computer ("" the local one). Raises
// Exception with "Unable to connect to computer NAME", "Unable to open config - must run
// as Administrator" (no rights) or "Unable to open config - <cause> (error N)" (a damaged
// hive, a lock that stayed taken ...); the record is then unchanged.
void LoadRemoteServiceOptions(std::u16string_view computerName);

// Reads the drive and share maps of platform.conf again; the service does so with every read
// of its options. A file that cannot be read leaves the maps in force, and says why in the
// service log (standard error outside service mode), once until the cause changes.
void ReloadPlatformMaps();

// The throttle level of the listing writer: CPUUsage, a value below 0 counting as 0.
int32_t ThrottleCPUUsage(const TRemoteServiceOptions& options);

// The packed "RemoteServiceFlag" value and its parts.
int32_t RemoteServiceFlagValue(const TRemoteServiceOptions& options);
void ApplyRemoteServiceFlag(int32_t flag, TRemoteServiceOptions& options);

// Comma text (entries separated by commas, an entry with blanks, commas or quotes in double
// quotes) split into its entries, and back.
std::vector<std::u16string> CommaTextToList(std::u16string_view text);
std::u16string ListToCommaText(const std::vector<std::u16string>& list);

}  // namespace kw
