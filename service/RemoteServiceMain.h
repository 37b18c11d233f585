// The service object: its lifecycle handlers, the scan cycle that finds request files and
// incoming packages, the action thread that runs the cycles, and the task threads (one per
// admitted request) with the process-wide task list and its admission limits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QvThreads.h"
#include "platform/system/Time.h"
#include "service/RemoteServiceComm.h"
#include "service/RequestFolderScan.h"
#include "service/RequestProcessors.h"
#include "service/ServiceLink.h"

namespace kw {

inline constexpr std::u16string_view ServiceName = u"Kestrowan_RemoteService";
inline constexpr std::u16string_view ServiceDisplayName = u"Kestrowan Remote Service";
inline constexpr std::u16string_view CommPipeName = u"KestrowanRemoteServiceCommPipe";
inline constexpr std::u16string_view ChecksumRequestPrefix = u"Kestrowan.checksumrequest";

// Raised at the beginning of a stop, cleared at start and continue; long work ends early.
extern std::atomic<bool> StopRequested;
// True when the program runs as a service (not in window mode).
extern std::atomic<bool> RunningAsService;

// The debug window's lines: whoever shows them subscribes. A line (label, time and text) goes
// out only while a subscriber and an action thread exist, and reaches the subscribers on the
// main thread, while its sender waits. Subscribe and unsubscribe on the main thread.
using TDebugLineSubscriber = std::function<void(TDebugLabel label, std::u16string_view text)>;
// A token for UnsubscribeDebugLines.
uint64_t SubscribeDebugLines(TDebugLineSubscriber subscriber);
void UnsubscribeDebugLines(uint64_t token);

class TKestrowan_RemoteService;
class TPipeServer;

class TActionThread : public TQvThread {
 public:
  TActionThread(bool CreateSuspended, TKestrowan_RemoteService* Service);

  // Hands Text (8-bit) for a label to the debug line subscribers on the main thread and waits
  // until they had it.
  void Report(TDebugLabel Label, std::string_view Text);

  TKestrowan_RemoteService* TheService;

 protected:
  void Execute() override;

 private:
  // Sleeps, cut short once the thread is asked to end and no task is left.
  void Pause(int32_t milliseconds);
};

class TdmTaskThread;

class TTaskThread : public TQvThread {
 public:
  TTaskThread();

  TdmTaskThread* theDM = nullptr;
  double ReqFileTime = 0;     // last write of the request, local time
  double ReqFileTimeUtc = 0;  // the same in UTC, for the age rule
  std::atomic<double> CompletedAt{0};
  std::u16string TaskFileName;
  std::u16string TaskPath;
  plat::BeneathFolder TaskFolder;  // TaskPath held open since the folder check found the request
  std::atomic<bool> Go{false};
  bool isMD5 = false;
  bool isListing = false;
  std::atomic<bool> JustStarted{false};

  bool Unfinished() const;

 protected:
  void Execute() override;
};

// One job: a request and its task thread, which it owns.
class TdmTaskThread {
 public:
  TdmTaskThread() = default;
  ~TdmTaskThread();  // frees the thread, waiting for its end
  TdmTaskThread(const TdmTaskThread&) = delete;
  TdmTaskThread& operator=(const TdmTaskThread&) = delete;

  // Held: the folder as the folder check holds it open (not open: the processors open it).
  bool RunTask(const std::u16string& RequestFile, const std::u16string& Folder, double FileTime, double FileTimeUtc,
               const plat::BeneathFolder& Held = {});

  TTaskThread* Thread = nullptr;
  bool isMD5 = false;
  bool isListing = false;
};

// The task list: jobs queued, running or finished, guarded by one lock.
bool IsRequestQueued(const std::u16string& RequestFile, const std::u16string& Folder);
int32_t RunningTaskCount();
void PurgeFinishedTasks();
int32_t RunningListingCount();
int32_t RunningChecksumCount();
// Jobs in the list, finished or not.
size_t TaskListCount();
// Waits until every task has ended, then frees its job.
void WaitForAllTasks();

// A request name (without folder) that begins "Kestrowan.checksumrequest" (case-sensitive).
bool IsChecksumRequestName(std::u16string_view fileName);
// "YYYY-MM-DD hh:mm:ss" of the local time, the start of every debug window line.
std::u16string NowText();

// The pipe server as the service object uses it.
struct TPipeServerLink {
  std::function<void(bool active)> SetActive;  // PipeServer1.Active
  TStatusBroadcast Broadcast;                  // PipeServer1.Broadcast
};

using TServiceController = void (*)(uint32_t CtrlCode);
void ServiceController(uint32_t CtrlCode);

class TKestrowan_RemoteService {
 public:
  TKestrowan_RemoteService();
  // Runs ServiceDestroy when the owner has not.
  ~TKestrowan_RemoteService();
  TKestrowan_RemoteService(const TKestrowan_RemoteService&) = delete;
  TKestrowan_RemoteService& operator=(const TKestrowan_RemoteService&) = delete;

  // Another pipe server than the own PipeServer1 (set before ServiceCreate; tests capture
  // the records this way). Without one, ServiceCreate makes PipeServer1.
  void ConnectPipeServer(TPipeServerLink link);
  // The own named-pipe server, or nullptr.
  TPipeServer* PipeServer1() const { return FPipeServer1; }

  // Lifecycle handlers.
  void ServiceCreate();
  void ServiceDestroy();
  void ServiceStart(bool& Started);  // also continue
  void ServiceStop(bool& Stopped);
  void ServicePause(bool& Paused);
  bool DoCustomControl(uint32_t CtrlCode);
  TServiceController GetServiceController();
  // What the framework's controller does with a code: the handler of a stop, pause, continue
  // or custom code.
  bool Controller(uint32_t CtrlCode);
  // Any message of a pipe client: one scan cycle now, unless one is running.
  void PipeServer1PipeMessage();

  // Every status line goes through here; callable from any thread.
  void NotifyPipe(int32_t ActionRow, std::u16string_view Msg);
  void SetLastSuccess(std::u16string_view text) { StatusRecord.SetLastSuccess(text); }
  tStatusRecord StatusSnapshot() const { return StatusRecord.Snapshot(); }
  // A line of the debug window (after the time), when a subscriber and an action thread exist.
  void DebugReport(TDebugLabel label, std::u16string_view text);
  // The request processors' link to this object: its status lines, LastSuccess and debug
  // lines, the stop flag and the throttle level of the options. Valid while the object lives
  // (it waits for every task before it goes).
  TServiceLink ProcessorLink();

  // Scan cycle; false when it was skipped because another one runs.
  bool Timer1Timer(void* Sender);
  void GetWatchFolders();
  void CreateMonitors();
  bool CheckChecksumFolder(const std::u16string& Folder);
  bool RunInThread(const std::u16string& RequestFile, const std::u16string& Folder, double FileTime,
                   double FileTimeUtc, const plat::BeneathFolder& Held = {});
  bool ProcessIncomingPackages(const std::u16string& Folder);

  // Read-only views for callers and tests.
  int32_t TimerInterval() const { return FTimerInterval.load(); }
  bool NeedUpdate() const { return FNeedUpdate.load(); }
  bool InTimer() const { return FInTimer.load(); }
  bool HasActionThread() const { return FActionThread.load() != nullptr; }
  std::vector<std::u16string> WatchFolders() const;
  std::vector<std::u16string> WatchChecksumFolders() const;
  size_t MonitorCount() const;

  // Delay before the action thread's first cycle (1500 ms; tests shorten it).
  static void SetActionThreadStartDelay(int32_t milliseconds);
  static int32_t ActionThreadStartDelay();

 private:
  friend class TActionThread;

  // The one lock of scan cycles, option re-reads and monitor builds. Not re-entrant; a
  // blocking wait on the main thread keeps its call queue served.
  class TCycleLock {
   public:
    bool TryAcquire();
    void Acquire();
    void Release();

   private:
    std::mutex FMutex;
    std::condition_variable FFree;
    bool FHeld = false;
  };
  struct THold {
    explicit THold(TCycleLock& l) : lock(l) { lock.Acquire(); }
    ~THold() { lock.Release(); }
    TCycleLock& lock;
  };

  // The options re-read a control code asked for (and everything read with them): the folder
  // lists and the monitors. One that fails stays asked for; its failure is reported once per
  // control code, or again when it changes.
  void UpdateOptionsLocked();
  // quiet: without the "Getting Prefs From Registry" line.
  void GetWatchFoldersLocked(bool quiet = false);
  void CreateMonitorsLocked();
  void FreeMonitorsLocked();
  void EndActionThread();
  void ScanCycle();
  // A folder check; *leftRequests (when given) tells whether a request stayed in the folder.
  bool CheckFolder(const std::u16string& Folder, bool* leftRequests);
  // The watch folder of the settings whose path begins Folder's (the longest; empty when none
  // does), with a trailing separator.
  std::u16string WatchRootOf(const std::u16string& Folder) const;

  void CreatePipeServer1();

  TPipeServerLink FPipeServer;
  TPipeServer* FPipeServer1 = nullptr;
  bool FCreated = false;
  bool FDestroyed = false;
  mutable std::mutex FListLock;  // the folder lists (also changed under the cycle lock)
  std::vector<std::u16string> FWatchFolders;
  std::vector<std::u16string> FWatchChecksumFolders;
  std::atomic<int32_t> FTimerInterval{60000};
  std::atomic<TActionThread*> FActionThread{nullptr};
  std::mutex FActionThreadLock;  // start and end of the action thread
  std::atomic<bool> FNeedUpdate{false};
  std::atomic<bool> FPausing{false};  // a pause waits for the running tasks: no new one is admitted
  std::atomic<uint64_t> FUpdateRequests{0};  // control codes that asked for a re-read
  // The failure of the last re-read, when it failed, and the request it was reported for
  // (under the cycle lock).
  std::optional<std::u16string> FReportedFailure;
  uint64_t FReportedFailureRequest = 0;
  std::atomic<bool> FInTimer{false};
  TStatusNotifier StatusRecord;
  std::vector<std::unique_ptr<TFolderMonitor>> FMonitors;
  // With monitors: folders whose last check left a request in place (not admitted, or still
  // worked on and perhaps failing young). The next cycle checks them again, so no request
  // waits for a change that may never come. Under the cycle lock.
  std::vector<std::u16string> FRecheckFolders;
  TCycleLock FCycleLock;
};

// The program's service object (none outside the program and tests).
extern std::atomic<TKestrowan_RemoteService*> Kestrowan_RemoteService;

// The service object's status line, LastSuccess and debug window line, for the workers that
// have no link of their own (task threads, package unpacker); nothing happens without a
// service object.
void NotifyPipe(int32_t ActionRow, std::u16string_view Msg);
void SetLastSuccess(std::u16string_view text);
void DebugReport(TDebugLabel label, std::u16string_view text);

}  // namespace kw
