// What the service's threads hand their work to: the listing and checksum request processors,
// the incoming-package unpacker of a ZIP watch folder, and the folder change monitors. The
// service reaches them only through these slots, which the program file fills with the
// processors bound to its service object, and tests fill with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs/BeneathPaths.h"

namespace kw {

class TKestrowan_RemoteService;

// The folder in which a request was found: its path with a trailing separator, as the folder
// check found it, and the folder itself, held open since then (reached from its watch folder
// with no link followed). Every file the request makes, renames or deletes is taken beneath
// Held, never by the path, which others can point elsewhere meanwhile.
struct TRequestFolder {
  std::u16string Path;
  plat::BeneathFolder Held;
  operator const std::u16string&() const { return Path; }
};

// RequestFile: the request's full path as the folder check found it; Folder: the folder in
// which it was found. True when the request was answered completely.
using TRequestProcessor = std::function<bool(const std::u16string& RequestFile, const TRequestFolder& Folder)>;
using TListingRequestProcessor = TRequestProcessor;
using TChecksumRequestProcessor = TRequestProcessor;
// One ZIP watch folder (as configured, trimmed) of a scan cycle.
using TIncomingPackageProcessor = std::function<bool(TKestrowan_RemoteService& Service, const std::u16string& Folder)>;

// A folder change monitor: a thread that records the names of changed request files below
// its folder until the scan cycle consumes them.
class TFolderMonitor {
 public:
  virtual ~TFolderMonitor() = default;  // stops the thread and waits for it
  virtual void SetParameters(const std::u16string& Path, int32_t IntervalSeconds) = 0;
  virtual void StartMonitoring() = 0;
  virtual void StopMonitoring() = 0;
  virtual bool HasThread() const = 0;
  virtual int32_t ChangeCount() const = 0;
  // A copy of the changed file's path relative to the folder.
  virtual std::u16string ChangedItem(int32_t Index) const = 0;
  virtual void DeleteChangesUpTo(int32_t Count) = 0;
};
using TFolderMonitorFactory = std::function<std::unique_ptr<TFolderMonitor>()>;

struct TRequestProcessors {
  TListingRequestProcessor Listing;    // not set: listing requests fail
  TChecksumRequestProcessor Checksum;  // not set: checksum requests fail
  TIncomingPackageProcessor Packages;  // not set: package folders are not looked at
  TFolderMonitorFactory Monitors;      // not set: no monitors, requests found by folder checks only
};

// The process's slots; fill them before the service object starts.
TRequestProcessors& RequestProcessors();

}  // namespace kw
