// The folder change monitor: one per request watch folder while subfolders are checked. Its
// thread watches the folder's whole tree and records the changed files that look like request
// files, until the scan cycle consumes them. Where events may have been lost (the kernel's
// queue overflowed, no watch was left, the folder went away) the monitor starts over, and its
// start is a full check: every request file already in the tree is recorded once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/QvThreads.h"
#include "platform/threads/Threads.h"
#include "service/RequestProcessors.h"

namespace kw {

struct TNotifyRec {
  std::u16string FileName;  // relative to the watched folder
  double when = 0;          // local time of the record
};

class TCheckNetworkThread : public TQvThread {
 public:
  TCheckNetworkThread();
  ~TCheckNetworkThread() override;

  int32_t NumberOfChanges() const;
  // A copy of entry Index's name; outside 0 to count - 1: "Incorrect changed item index".
  std::u16string ChangedItem(int32_t Index) const;
  void DeleteChangesUpTo(int32_t N);

  // Starts watching, or ends the thread.
  void StartSignal();
  void StopSignal();

  std::u16string Path1;
  int32_t IntervalSeconds = 1;
  std::atomic<bool> Waiting{false};
  // Times the watch was set up (each one a full check); for tests.
  std::atomic<int32_t> Starts{0};

 protected:
  void Execute() override;

 private:
  // Appends a change (native path relative to the folder) unless its folder is queued
  // already: what is queued is the set of folders to check, however many events come. Names
  // the scan never acts on are not queued.
  void Record(const std::vector<std::string>& relativePaths);
  // Sleeps, cut short by the stop signal.
  void Rest(int32_t seconds);

  mutable std::mutex ChangesCrit;
  std::deque<TNotifyRec> ChangedItems;
  std::unordered_set<std::u16string> QueuedFolders;  // the folder part of each queued change
  std::atomic<bool> Destroyed{false};
  plat::Event NotifyEvent{true, false};
  bool LimitReported = false;
};

class TdmCheckNetwork : public TFolderMonitor {
 public:
  TdmCheckNetwork();
  ~TdmCheckNetwork() override;  // stops the thread and waits for its end

  void SetParameters(const std::u16string& Path, int32_t IntervalSeconds) override;
  void StartMonitoring() override;
  void StopMonitoring() override;
  bool HasThread() const override { return Thread != nullptr; }
  int32_t ChangeCount() const override;
  std::u16string ChangedItem(int32_t Index) const override;
  void DeleteChangesUpTo(int32_t Count) override;

  TCheckNetworkThread* Thread = nullptr;
};

}  // namespace kw
