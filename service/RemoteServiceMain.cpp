#include "service/RemoteServiceMain.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cmath>
#include <thread>

#include "foundation/DBByteArray.h"
#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvAnsiStrings.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/BeneathPaths.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/FolderChanges.h"
#include "platform/fs/InputReach.h"
#include "platform/fs/PathMap.h"
#include "platform/services/ServiceManager.h"
#include "platform/system/Errors.h"
#include "platform/system/Memory.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "service/Pipes.h"
#include "service/RemoteServiceConfig.h"
#include "service/RequestFiles.h"
#include "service/RequestFolderScan.h"
#include "service/ServiceJournal.h"

namespace kw {

std::atomic<bool> StopRequested{false};
std::atomic<bool> RunningAsService{false};
std::atomic<TKestrowan_RemoteService*> Kestrowan_RemoteService{nullptr};

namespace {

constexpr double kOneHour = 1.0 / 24;
constexpr double kOneMinute = 1.0 / 1440;
constexpr int32_t kGoPollMs = 250;

std::atomic<int32_t> gStartDelay{1500};

// The task list and its counters. Never destroyed: task threads may still end after main().
struct TTaskList {
  std::mutex Lock;       // TaskListLock: the list and the counters
  std::mutex PurgeLock;  // one purge at a time (the list lock is let go while a job is freed)
  std::vector<TdmTaskThread*> List;
  int32_t Listings = 0;
  int32_t Checksums = 0;
};

TTaskList& TaskList() {
  static TTaskList* list = new TTaskList;
  return *list;
}

}  // namespace

// ---- helpers ----

bool IsChecksumRequestName(std::u16string_view fileName) { return fileName.starts_with(ChecksumRequestPrefix); }

std::u16string NowText() { return plat::W(DateTimeText(plat::NowLocalDateTime())); }

// ---- task list ----

bool IsRequestQueued(const std::u16string& RequestFile, const std::u16string& Folder) {
  TTaskList& t = TaskList();
  std::lock_guard<std::mutex> guard(t.Lock);
  for (TdmTaskThread* job : t.List) {
    if (!job || !job->Thread) continue;
    if (job->Thread->TaskFileName == RequestFile && job->Thread->TaskPath == Folder) return job->Thread->Unfinished();
  }
  return false;
}

void PurgeFinishedTasks() {
  TTaskList& t = TaskList();
  std::lock_guard<std::mutex> purge(t.PurgeLock);
  std::unique_lock<std::mutex> lock(t.Lock);
  int32_t listings = 0, checksums = 0;
  bool freed = false;
  try {
    size_t i = 0;
    while (i < t.List.size()) {
      TdmTaskThread* job = t.List[i];
      if (job && job->Thread && job->Thread->CompletedAt.load() > 0) {
        t.List.erase(t.List.begin() + static_cast<std::ptrdiff_t>(i));
        lock.unlock();
        delete job;  // waits for the thread's end
        freed = true;
        lock.lock();
        continue;
      }
      if (job && job->Thread) {
        if (job->isMD5) ++checksums;
        if (job->isListing) ++listings;
      }
      ++i;
    }
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
  }
  t.Listings = listings;
  t.Checksums = checksums;
  // What the ended tasks allocated goes back to the system.
  if (freed) plat::ReturnFreeMemory();
}

int32_t RunningTaskCount() {
  PurgeFinishedTasks();
  TTaskList& t = TaskList();
  std::lock_guard<std::mutex> guard(t.Lock);
  int32_t n = 0;
  for (TdmTaskThread* job : t.List)
    if (job && job->Thread && job->Thread->Unfinished()) ++n;
  return n;
}

int32_t RunningListingCount() {
  TTaskList& t = TaskList();
  std::lock_guard<std::mutex> guard(t.Lock);
  return t.Listings;
}

int32_t RunningChecksumCount() {
  TTaskList& t = TaskList();
  std::lock_guard<std::mutex> guard(t.Lock);
  return t.Checksums;
}

size_t TaskListCount() {
  TTaskList& t = TaskList();
  std::lock_guard<std::mutex> guard(t.Lock);
  return t.List.size();
}

void WaitForAllTasks() {
  TTaskList& t = TaskList();
  // No lock is held while a task is waited for: a job taken out of the list is ours alone.
  for (;;) {
    TdmTaskThread* job = nullptr;
    {
      std::lock_guard<std::mutex> guard(t.Lock);
      if (t.List.empty()) {
        t.Listings = 0;
        t.Checksums = 0;
        return;
      }
      job = t.List.front();
      t.List.erase(t.List.begin());
    }
    // Each task runs to its end (a stop has already asked the processors to end early).
    if (job && job->Thread) job->Thread->WaitFor();
    delete job;
  }
}

// ---- task threads ----

TTaskThread::TTaskThread() : TQvThread(false, u"TaskThread") {}

bool TTaskThread::Unfinished() const {
  return JustStarted.load() || (!Suspended() && CompletedAt.load() == 0);
}

namespace {
// The go signal: set once the job has filled the thread's fields.
struct TGoSignals {
  std::mutex Lock;
  std::condition_variable Changed;
};
TGoSignals& GoSignals() {
  static TGoSignals* s = new TGoSignals;
  return *s;
}

// Ends the action thread's sleep: set when it is asked to end and whenever a task ends, so an
// idle service wakes once per polling interval. Never destroyed: tasks may end after main().
plat::Event& ActionWake() {
  static plat::Event* e = new plat::Event(false, false);
  return *e;
}
}  // namespace

namespace {
// The debug line subscribers. Never destroyed: a line may be delivered after main().
struct TDebugLineSubscribers {
  std::mutex Lock;
  uint64_t Next = 1;
  std::vector<std::pair<uint64_t, TDebugLineSubscriber>> List;
};
TDebugLineSubscribers& DebugLineSubscribers() {
  static auto* s = new TDebugLineSubscribers;
  return *s;
}

bool HasDebugLineSubscriber() {
  TDebugLineSubscribers& s = DebugLineSubscribers();
  std::lock_guard<std::mutex> guard(s.Lock);
  return !s.List.empty();
}

// On the main thread.
void DeliverDebugLine(TDebugLabel label, std::u16string_view text) {
  std::vector<TDebugLineSubscriber> subscribers;
  {
    TDebugLineSubscribers& s = DebugLineSubscribers();
    std::lock_guard<std::mutex> guard(s.Lock);
    for (const auto& entry : s.List) subscribers.push_back(entry.second);
  }
  for (const TDebugLineSubscriber& subscriber : subscribers) subscriber(label, text);
}
}  // namespace

uint64_t SubscribeDebugLines(TDebugLineSubscriber subscriber) {
  TDebugLineSubscribers& s = DebugLineSubscribers();
  std::lock_guard<std::mutex> guard(s.Lock);
  const uint64_t token = s.Next++;
  if (subscriber) s.List.emplace_back(token, std::move(subscriber));
  return token;
}

void UnsubscribeDebugLines(uint64_t token) {
  TDebugLineSubscribers& s = DebugLineSubscribers();
  std::lock_guard<std::mutex> guard(s.Lock);
  std::erase_if(s.List, [token](const auto& entry) { return entry.first == token; });
}

void TTaskThread::Execute() {
  {
    TGoSignals& g = GoSignals();
    std::unique_lock<std::mutex> lock(g.Lock);
    while (!Go.load()) {
      if (Terminated()) return;
      g.Changed.wait_for(lock, std::chrono::milliseconds(kGoPollMs));
    }
  }
  // COM initialisation and security have no counterpart here.
  try {
    JustStarted.store(false);
    // Only the file answered here is deleted at the end, not a next request put under its name
    // nor the same one grown since: the identity is what the processor read, as the descriptor
    // told it once read. A request never read (no regular file, a link out) is judged by what
    // its name held when it was taken up.
    const plat::BeneathFolder* held = TaskFolder.IsOpen() ? &TaskFolder : nullptr;
    const TRequestIdentity atStart = RequestFileIdentity(TaskFileName, held);
    RequestIdentityRead() = TRequestIdentity{};
    bool ok = false;
    const TRequestProcessors& p = RequestProcessors();
    if (isMD5) {
      if (p.Checksum) ok = p.Checksum(TaskFileName, TRequestFolder{TaskPath, TaskFolder});
    } else {
      if (p.Listing) ok = p.Listing(TaskFileName, TRequestFolder{TaskPath, TaskFolder});
    }
    // A request cut short by a stop stays for the next start; a young failed one for the next
    // cycle.
    const bool old = plat::NowUtcDateTime() - ReqFileTimeUtc > kOneMinute;
    if (ok || (old && !StopRequested.load())) {
      const TRequestIdentity read = RequestIdentityRead();
      // Said only of a request that is gone.
      if (DeleteRequestFile(TaskFileName, read.Known ? read : atStart, held)) {
        NotifyPipe(RowPackages, u"Deleting request:\r\n" + TaskFileName);
        NotifyPipe(RowPackages, u"Done with request\r\n" + TaskFileName);
      }
    }
  } catch (...) {
    // The processors report their own failures.
  }
  CompletedAt.store(plat::NowLocalDateTime());
  ActionWake().Set();
}

TdmTaskThread::~TdmTaskThread() {
  if (Thread) Thread->Free();
  Thread = nullptr;
}

bool TdmTaskThread::RunTask(const std::u16string& RequestFile, const std::u16string& Folder, double FileTime,
                            double FileTimeUtc, const plat::BeneathFolder& Held) {
  isMD5 = IsChecksumRequestName(ExtractFileNameW(RequestFile));
  isListing = !isMD5;
  Thread = TQvThread::Create<TTaskThread>();
  Thread->theDM = this;
  Thread->ReqFileTime = FileTime;
  Thread->ReqFileTimeUtc = FileTimeUtc;
  static constexpr int kPriorities[] = {plat::THREAD_PRIORITY_IDLE, plat::THREAD_PRIORITY_LOWEST,
                                        plat::THREAD_PRIORITY_BELOW_NORMAL, plat::THREAD_PRIORITY_NORMAL};
  int32_t level = CurrentRemoteServiceOptions().ThreadPriority;
  if (level < 0 || level > 3) level = 3;
  if (!Thread->Handle().SetPriority(kPriorities[level])) Thread->Handle().SetPriority(plat::THREAD_PRIORITY_BELOW_NORMAL);
  Thread->JustStarted.store(true);
  Thread->TaskFileName = RequestFile;
  Thread->TaskPath = Folder;
  Thread->TaskFolder = Held;
  Thread->isMD5 = isMD5;
  Thread->isListing = isListing;
  {
    TGoSignals& g = GoSignals();
    std::lock_guard<std::mutex> lock(g.Lock);
    Thread->Go.store(true);
  }
  GoSignals().Changed.notify_all();
  TTaskList& t = TaskList();
  std::lock_guard<std::mutex> guard(t.Lock);
  t.List.push_back(this);
  return true;
}

// ---- action thread ----

TActionThread::TActionThread(bool CreateSuspended, TKestrowan_RemoteService* Service)
    : TQvThread(CreateSuspended, u"ActionThread"), TheService(Service) {}

void TActionThread::Report(TDebugLabel Label, std::string_view Text) {
  // Each report carries its own pair, so concurrent reports never mix label and text.
  std::u16string text = plat::AnsiToWide(Text);
  TQvThread::Synchronize(CurrentQvThread(), [Label, text] { DeliverDebugLine(Label, text); });
}

void TActionThread::Pause(int32_t milliseconds) {
  const int64_t end = plat::MonotonicMilliseconds() + milliseconds;
  for (;;) {
    if (Terminated() && RunningTaskCount() == 0) return;
    const int64_t left = end - plat::MonotonicMilliseconds();
    if (left <= 0) return;
    plat::Event* wake = &ActionWake();
    // A wait that fails (no descriptors left) looks again after 50 ms.
    if (plat::WaitForEvents(&wake, 1, static_cast<int>(left)) == plat::WAIT_FAILED_INDEX)
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 50 ? left : 50));
  }
}

void TActionThread::Execute() {
  Pause(TKestrowan_RemoteService::ActionThreadStartDelay());
  TheService->CreateMonitors();
  for (;;) {
    TheService->Timer1Timer(this);
    const int32_t interval = TheService->TimerInterval();
    Pause(interval < 1000 ? 1000 : interval);
    if (Terminated()) {
      PurgeFinishedTasks();
      if (TaskListCount() == 0) break;
    }
  }
}

// ---- the cycle lock ----

bool TKestrowan_RemoteService::TCycleLock::TryAcquire() {
  std::lock_guard<std::mutex> guard(FMutex);
  if (FHeld) return false;
  FHeld = true;
  return true;
}

void TKestrowan_RemoteService::TCycleLock::Acquire() {
  std::unique_lock<std::mutex> lock(FMutex);
  if (IsMainThread()) {
    // A cycle on another thread may be waiting for the main thread (debug window lines).
    while (FHeld) {
      lock.unlock();
      CheckSynchronize(0);
      lock.lock();
      if (FHeld) FFree.wait_for(lock, std::chrono::milliseconds(10));
    }
  } else {
    FFree.wait(lock, [this] { return !FHeld; });
  }
  FHeld = true;
}

void TKestrowan_RemoteService::TCycleLock::Release() {
  {
    std::lock_guard<std::mutex> guard(FMutex);
    FHeld = false;
  }
  FFree.notify_all();
}

// ---- the service object ----

TKestrowan_RemoteService::TKestrowan_RemoteService() {
  TKestrowan_RemoteService* none = nullptr;
  Kestrowan_RemoteService.compare_exchange_strong(none, this);
}

TKestrowan_RemoteService::~TKestrowan_RemoteService() {
  ServiceDestroy();
  TKestrowan_RemoteService* self = this;
  Kestrowan_RemoteService.compare_exchange_strong(self, nullptr);
}

void TKestrowan_RemoteService::SetActionThreadStartDelay(int32_t milliseconds) { gStartDelay.store(milliseconds); }
int32_t TKestrowan_RemoteService::ActionThreadStartDelay() { return gStartDelay.load(); }

void TKestrowan_RemoteService::ConnectPipeServer(TPipeServerLink link) { FPipeServer = std::move(link); }

void TKestrowan_RemoteService::NotifyPipe(int32_t ActionRow, std::u16string_view Msg) {
  StatusRecord.NotifyPipe(ActionRow, Msg);
  ServiceJournal().StatusLine(ActionRow, Msg);
}

void TKestrowan_RemoteService::DebugReport(TDebugLabel label, std::u16string_view text) {
  TActionThread* thread = FActionThread.load();
  // In service mode the debug window exists unseen: its lines go to the service log.
  if (thread) ServiceJournal().DebugLine(label, text);
  if (!HasDebugLineSubscriber() || !thread) return;
  thread->Report(label, plat::WideToAnsi(NowText() + std::u16string(text)));
}

TServiceLink TKestrowan_RemoteService::ProcessorLink() {
  TServiceLink link;
  link.OnStatus = [this](int32_t row, std::u16string_view text) { NotifyPipe(row, text); };
  link.OnLastSuccess = [this](std::u16string_view text) { SetLastSuccess(text); };
  link.OnDebugLine = [this](TDebugLabel label, std::u16string_view text) { DebugReport(label, text); };
  link.StopQuery = [] { return StopRequested.load(std::memory_order_relaxed); };
  link.ThrottleQuery = [] {
    std::lock_guard<std::mutex> guard(RemoteServiceOptionsLock());
    return ThrottleCPUUsage(RemoteServiceOptions);
  };
  link.ServiceModeQuery = [] { return RunningAsService.load(); };
  return link;
}

std::vector<std::u16string> TKestrowan_RemoteService::WatchFolders() const {
  std::lock_guard<std::mutex> guard(FListLock);
  return FWatchFolders;
}

std::vector<std::u16string> TKestrowan_RemoteService::WatchChecksumFolders() const {
  std::lock_guard<std::mutex> guard(FListLock);
  return FWatchChecksumFolders;
}

size_t TKestrowan_RemoteService::MonitorCount() const {
  auto* self = const_cast<TKestrowan_RemoteService*>(this);
  THold hold(self->FCycleLock);
  return FMonitors.size();
}

void TKestrowan_RemoteService::CreatePipeServer1() {
  // The component lives on the main thread; elsewhere the service has no pipe.
  try {
    auto* pipe = new TPipeServer(this);
    pipe->SetName(u"PipeServer1");
    pipe->SetPipeName(std::u16string(CommPipeName));
    pipe->SetMustBeFirstInstance(false);
    pipe->SetOnPipeMessage([this](void*, uint32_t, TAnsiMemoryStream&) { PipeServer1PipeMessage(); });
    FPipeServer1 = pipe;
    FPipeServer.SetActive = [pipe](bool active) { pipe->SetActive(active); };
    FPipeServer.Broadcast = [pipe](const uint8_t* buffer, size_t count) {
      pipe->Broadcast(buffer, static_cast<int64_t>(count));
    };
  } catch (const std::exception& e) {
    std::fprintf(stderr, "PipeServer1: %s\n", e.what());
  }
}

void TKestrowan_RemoteService::ServiceCreate() {
  if (FCreated) return;
  FCreated = true;
  if (!FPipeServer.SetActive && !FPipeServer.Broadcast) CreatePipeServer1();
  StatusRecord.SetRunningSince(plat::NowLocalDateTime());
  FTimerInterval.store(60000);
  {
    std::lock_guard<std::mutex> guard(FListLock);
    FWatchFolders.clear();
    FWatchChecksumFolders.clear();
  }
  bool listening = true;
  if (FPipeServer.SetActive) {
    try {
      FPipeServer.SetActive(true);
    } catch (const std::exception& e) {
      listening = false;
      std::fprintf(stderr, "PipeServer1: %s\n", e.what());
    }
  }
  if (listening) StatusRecord.SetBroadcast(FPipeServer.Broadcast);
  NotifyPipe(RowLifecycle, u"ServiceCreate");
}

void TKestrowan_RemoteService::EndActionThread() {
  std::lock_guard<std::mutex> guard(FActionThreadLock);
  TActionThread* thread = FActionThread.load();
  if (!thread) return;
  thread->Terminate();
  ActionWake().Set();
  thread->WaitFor();
  FActionThread.store(nullptr);
  thread->Free();
}

void TKestrowan_RemoteService::ServiceStart(bool& Started) {
  StopRequested.store(false);
  // Spill files of a killed run would stay for ever and fill the temp folder.
  RemoveLeftoverSpillFiles();
  NotifyPipe(RowLifecycle, u"Processing ServiceStart");
  GetWatchFolders();
  NotifyPipe(RowLifecycle, u"ServiceStart done.");
  // A second start while one runs replaces the running action thread.
  EndActionThread();
  try {
    std::lock_guard<std::mutex> guard(FActionThreadLock);
    FActionThread.store(TQvThread::Create<TActionThread>(false, this));
  } catch (const std::exception& e) {
    NotifyPipe(RowLifecycle, u"Exception: " + ExceptionMessage(e));
  }
  Started = true;
}

void TKestrowan_RemoteService::ServiceStop(bool& Stopped) {
  StopRequested.store(true);
  EndActionThread();
  // Tasks that a pipe-triggered cycle admitted without an action thread end here too.
  WaitForAllTasks();
  NotifyPipe(RowLifecycle, u"ServiceStop");
  Stopped = true;
}

void TKestrowan_RemoteService::ServicePause(bool& Paused) {
  // Under steady load a pause that admitted new tasks while it waits might never end.
  FPausing.store(true);
  EndActionThread();
  FPausing.store(false);
  Paused = true;
  NotifyPipe(RowLifecycle, u"ServicePause");
}

bool TKestrowan_RemoteService::DoCustomControl(uint32_t CtrlCode) {
  FUpdateRequests.fetch_add(1);
  FNeedUpdate.store(true);
  NotifyPipe(RowLifecycle, u"DoCustomControl(" + IntToStr(CtrlCode) + u")");
  return true;
}

TServiceController TKestrowan_RemoteService::GetServiceController() {
  NotifyPipe(RowLifecycle, u"GetServiceController");
  return &ServiceController;
}

bool TKestrowan_RemoteService::Controller(uint32_t CtrlCode) {
  bool done = false;
  switch (CtrlCode) {
    case plat::SERVICE_CONTROL_STOP: ServiceStop(done); return done;
    case plat::SERVICE_CONTROL_PAUSE: ServicePause(done); return done;
    case plat::SERVICE_CONTROL_CONTINUE: ServiceStart(done); return done;
    case plat::SERVICE_CONTROL_INTERROGATE: return true;
    default: return CtrlCode >= plat::SERVICE_CONTROL_USER_FIRST ? DoCustomControl(CtrlCode) : false;
  }
}

void ServiceController(uint32_t CtrlCode) {
  if (TKestrowan_RemoteService* service = Kestrowan_RemoteService.load()) service->Controller(CtrlCode);
}

void TKestrowan_RemoteService::PipeServer1PipeMessage() { Timer1Timer(nullptr); }

void TKestrowan_RemoteService::ServiceDestroy() {
  if (!FCreated || FDestroyed) return;
  FDestroyed = true;
  EndActionThread();
  WaitForAllTasks();
  {
    std::lock_guard<std::mutex> guard(FListLock);
    FWatchFolders.clear();
    FWatchChecksumFolders.clear();
  }
  StatusRecord.SetBroadcast({});
  if (FPipeServer.SetActive) FPipeServer.SetActive(false);
  {
    THold hold(FCycleLock);
    FreeMonitorsLocked();
  }
  if (FPipeServer1) {
    FPipeServer.SetActive = nullptr;
    FPipeServer.Broadcast = nullptr;
    FPipeServer1->Free();
    FPipeServer1 = nullptr;
  }
}

// ---- scan cycle ----

bool TKestrowan_RemoteService::Timer1Timer(void* /*Sender*/) {
  if (!FCycleLock.TryAcquire()) return false;  // scan cycles never overlap: this one is dropped
  FInTimer.store(true);
  {
    TJournalCycle journalCycle;
    NotifyPipe(RowLifecycle, u"Running.");
    try {
      ScanCycle();
    } catch (const std::exception& e) {
      NotifyPipe(RowLifecycle, u"Exception: " + ExceptionMessage(e));
    } catch (...) {
      NotifyPipe(RowLifecycle, u"Exception: unknown exception");
    }
  }
  FInTimer.store(false);
  FCycleLock.Release();
  return true;
}

void TKestrowan_RemoteService::ScanCycle() {
  if (FNeedUpdate.load()) UpdateOptionsLocked();
  for (const std::u16string& folder : WatchFolders()) ProcessIncomingPackages(TrimBlanks(folder));

  const std::vector<std::u16string> requestFolders = WatchChecksumFolders();
  if (CurrentRemoteServiceOptions().CheckSubfolders && RequestProcessors().Monitors) {
    // A watch folder that is not there (missing, on an unmapped drive) has no monitor to tell
    // of it: its check says why, as without subfolders (logged once per cause, as idle lines are).
    for (const std::u16string& watch : requestFolders) {
      const std::u16string folder = TrimBlanks(watch);
      if (!folder.empty() && !DirectoryExistsW(folder)) CheckChecksumFolder(folder);
    }
    std::vector<std::u16string> recheck = std::move(FRecheckFolders);
    std::vector<std::u16string> again;
    for (size_t i = 0; i < FMonitors.size() && i < requestFolders.size(); ++i) {
      TFolderMonitor* monitor = FMonitors[i].get();
      if (!monitor || !monitor->HasThread()) continue;
      const int32_t n = monitor->ChangeCount();
      if (n <= 0) continue;
      NotifyPipe(RowFolders, u"Got " + IntToStr(n) + u" actions for " + requestFolders[i]);
      // Each change is taken out before its folder is checked, so that a change made during
      // the check queues the folder again. A stop leaves the rest for the next start.
      for (int32_t j = 0; j < n && !StopRequested.load(); ++j) {
        std::u16string cleaned;
        CleanPath(requestFolders[i] + u"\\" + monitor->ChangedItem(0), u'\\', cleaned);
        monitor->DeleteChangesUpTo(1);
        std::u16string folder;
        CleanPath(ExtractFilePathW(cleaned) + u"\\", u'\\', folder);
        bool left = false;
        CheckFolder(folder, &left);
        std::erase(recheck, folder);
        if (left) again.push_back(folder);
      }
    }
    for (const std::u16string& folder : recheck) {
      if (StopRequested.load()) break;
      if (std::find(again.begin(), again.end(), folder) != again.end()) continue;
      bool left = false;
      CheckFolder(folder, &left);
      if (left) again.push_back(folder);
    }
    FRecheckFolders = std::move(again);
  } else {
    for (const std::u16string& folder : requestFolders) CheckChecksumFolder(TrimBlanks(folder));
  }
}

void TKestrowan_RemoteService::UpdateOptionsLocked() {
  // A retry of a failure already reported for this request stays quiet until it succeeds.
  const uint64_t request = FUpdateRequests.load();
  const bool retry = FReportedFailure && FReportedFailureRequest == request;
  if (!retry) NotifyPipe(RowLifecycle, u"Update needed");
  // Options that cannot be read (a damaged hive) leave the ones last read in force, this
  // cycle goes on serving, and the next cycle tries again.
  try {
    GetWatchFoldersLocked(retry);
    CreateMonitorsLocked();
    FReportedFailure.reset();
    FNeedUpdate.store(false);
    // A control code that came during the read asks for another one.
    if (FUpdateRequests.load() != request) FNeedUpdate.store(true);
  } catch (const std::exception& e) {
    const std::u16string message = ExceptionMessage(e);
    if (!retry || *FReportedFailure != message) NotifyPipe(RowLifecycle, u"Exception: " + message);
    FReportedFailure = message;
    FReportedFailureRequest = request;
  }
}

void TKestrowan_RemoteService::GetWatchFolders() {
  THold hold(FCycleLock);
  GetWatchFoldersLocked();
}

void TKestrowan_RemoteService::GetWatchFoldersLocked(bool quiet) {
  if (!quiet) NotifyPipe(RowLifecycle, u"Getting Prefs From Registry");
  // The drive and share maps are read again with the options (control 128, SIGHUP, continue).
  ReloadPlatformMaps();
  LoadRemoteServiceOptions(u"");
  const TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  {
    std::lock_guard<std::mutex> guard(FListLock);
    FWatchFolders = CommaTextToList(o.WatchFolders);
    FWatchChecksumFolders = CommaTextToList(o.WatchChecksumFolders);
    // What requests and packages may reach: the mapped folders and these.
    std::vector<std::u16string> reach;
    for (const auto* list : {&FWatchFolders, &FWatchChecksumFolders})
      for (const std::u16string& folder : *list) reach.push_back(TrimBlanks(folder));
    plat::SetWatchFoldersInReach(reach);
  }
  const int64_t interval = static_cast<int64_t>(o.PollingInterval) * 1000;
  FTimerInterval.store(interval < 1000 ? 1000 : (interval > INT32_MAX ? INT32_MAX : static_cast<int32_t>(interval)));
  NotifyPipe(RowLifecycle, u"Got Prefs OK");
}

void TKestrowan_RemoteService::CreateMonitors() {
  THold hold(FCycleLock);
  CreateMonitorsLocked();
}

void TKestrowan_RemoteService::FreeMonitorsLocked() {
  FRecheckFolders.clear();  // new monitors start with a full check
  for (auto& monitor : FMonitors) {
    if (monitor) monitor->StopMonitoring();
    monitor.reset();
  }
  FMonitors.clear();
}

void TKestrowan_RemoteService::CreateMonitorsLocked() {
  FreeMonitorsLocked();
  const TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  const TFolderMonitorFactory& factory = RequestProcessors().Monitors;
  if (!o.CheckSubfolders || !factory) return;
  plat::TreeWatch::SetWatchShare(static_cast<size_t>(o.MaxFolderWatches));
  for (const std::u16string& folder : WatchChecksumFolders()) {
    std::unique_ptr<TFolderMonitor> monitor = factory();
    NotifyPipe(RowFolders, u"Creating monitor for " + folder);
    if (monitor) {
      monitor->SetParameters(folder, o.PollingInterval);
      monitor->StartMonitoring();
    }
    FMonitors.push_back(std::move(monitor));
  }
}

bool TKestrowan_RemoteService::ProcessIncomingPackages(const std::u16string& Folder) {
  const TIncomingPackageProcessor& packages = RequestProcessors().Packages;
  if (packages && !Folder.empty()) packages(*this, Folder);
  return false;
}

std::u16string TKestrowan_RemoteService::WatchRootOf(const std::u16string& Folder) const {
  std::u16string best;
  for (const std::u16string& watch : WatchChecksumFolders()) {
    const std::u16string trimmed = TrimBlanks(watch);
    if (trimmed.empty()) continue;
    std::u16string root;
    CleanPath(trimmed + u"\\", u'\\', root);
    if (root.size() > best.size() && Folder.compare(0, root.size(), root) == 0) best = root;
  }
  return best;
}

bool TKestrowan_RemoteService::CheckChecksumFolder(const std::u16string& Folder) { return CheckFolder(Folder, nullptr); }

bool TKestrowan_RemoteService::CheckFolder(const std::u16string& FolderIn, bool* leftRequests) {
  if (FolderIn.empty()) return false;
  std::u16string Folder;
  CleanPath(FolderIn + u"\\", u'\\', Folder);
  const std::u16string mask(RequestFileMask);
  NotifyPipe(RowFolders, u"Checking:\r\n" + Folder + mask);

  // The folder held from the first request found in it to the end of its tasks, reached from
  // its watch folder (the administrator's path) with no link followed; its requests are left
  // as they are when it cannot be reached so.
  plat::BeneathFolder held;
  bool tried = false;
  uint32_t reach = 0;
  auto reachFolder = [&] {
    if (tried) return reach == 0;
    tried = true;
    const std::u16string root = WatchRootOf(Folder);
    if (root.empty()) {
      // Only a watch folder's path is the administrator's: one under none (kept across a
      // change of the settings, or named otherwise) is never opened by its path.
      reach = plat::ERROR_PATH_NOT_FOUND;
      NotifyPipe(RowFolders, u"Requests left alone, their folder lies under no watch folder: " + Folder);
      return false;
    }
    plat::BeneathFolder watch;
    reach = watch.Open(LongPathName(root));
    if (reach == 0) reach = held.OpenBelow(watch, std::u16string_view(Folder).substr(root.size()));
    if (reach != 0) {
      std::u16string text;
      SysErrorText(u"", u"", true, text, false, reach);
      NotifyPipe(RowFolders, u"Requests left for the next cycle, their folder is not reached from its watch folder "
                             u"without following a link: " + text + u" " + Folder);
    }
    return reach == 0;
  };

  const int result = ScanRequestFolder(
      Folder,
      [&](const std::u16string& path, const TSearchRecW& rec) {
        const bool leftBefore = leftRequests && *leftRequests;
        try {
          // Every request stays in the folder for now, but one deleted for its age.
          if (leftRequests) *leftRequests = true;
          if (IsRequestQueued(path, Folder) || !reachFolder()) return;
          const double localTime = FileTimeToLocalDateTime(rec.FindData.lastWriteTime);
          const double utcTime = FileTimeToUtcDateTime(rec.FindData.lastWriteTime);
          if (plat::NowUtcDateTime() - utcTime > kOneHour) {
            if (DeleteRequestFile(path, &held) && leftRequests) *leftRequests = leftBefore;
          } else if (!StopRequested.load()) {
            // Once a stop has begun no new work is started; the request waits for the next start.
            RunInThread(path, Folder, localTime, utcTime, held);
          }
        } catch (const std::exception& e) {
          const std::u16string text = ExceptionMessage(e);
          TJournalPriority error(plat::LogPriority::Error);
          NotifyPipe(RowLifecycle, text);
          NotifyPipe(RowFolders, text);
        }
      },
      &StopRequested);

  const int32_t running = RunningTaskCount();
  std::u16string line = u"Lister/Checksummer Tasks Running: " + IntToStr(running) + u". ";
  std::u16string debugLine = u" Lister/Checksummer Tasks Running: " + IntToStr(running) + u". ";
  if (result == 0 || result == static_cast<int>(plat::ERROR_FILE_NOT_FOUND) ||
      result == static_cast<int>(plat::ERROR_NO_MORE_FILES)) {
    line += u"Watching " + Folder + mask;
    debugLine += u" Watching " + Folder + mask;
  } else {
    std::u16string text;
    SysErrorText(u"", u"", true, text, false, static_cast<uint64_t>(result));
    // "Path not found." alike for an unmapped drive, a drive mapped to a missing folder and a
    // missing folder: which of them, with the native path.
    std::u16string why;
    if (result == static_cast<int>(plat::ERROR_PATH_NOT_FOUND)) {
      const std::string cause = plat::WhyNotFound(LongPathName(Folder));
      if (!cause.empty()) why = u" (" + plat::W(cause) + u")";
    }
    line += text + u" " + Folder + mask + why;
    debugLine += text + u" " + Folder + mask + why;
  }
  NotifyPipe(RowFolders, line);
  DebugReport(dlLabel3, debugLine);
  return false;
}

bool TKestrowan_RemoteService::RunInThread(const std::u16string& RequestFile, const std::u16string& Folder,
                                           double FileTime, double FileTimeUtc, const plat::BeneathFolder& Held) {
  if (FPausing.load()) return false;  // offered again once the service runs
  PurgeFinishedTasks();
  const bool checksum = IsChecksumRequestName(ExtractFileNameW(RequestFile));
  const TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  const bool admitted = checksum ? o.MaxParallelMD5s > RunningChecksumCount()
                                 : o.MaxParallelListings > RunningListingCount();
  if (!admitted) return false;
  NotifyPipe(RowRequests, u"Processing request:\r\n" + RequestFile);
  auto job = std::make_unique<TdmTaskThread>();
  const bool started = job->RunTask(RequestFile, Folder, FileTime, FileTimeUtc, Held);
  job.release();  // the task list owns it now
  return started;
}

// ---- module routines for the service's workers ----

void NotifyPipe(int32_t ActionRow, std::u16string_view Msg) {
  if (TKestrowan_RemoteService* service = Kestrowan_RemoteService.load()) service->NotifyPipe(ActionRow, Msg);
}

void SetLastSuccess(std::u16string_view text) {
  if (TKestrowan_RemoteService* service = Kestrowan_RemoteService.load()) service->SetLastSuccess(text);
}

void DebugReport(TDebugLabel label, std::u16string_view text) {
  if (TKestrowan_RemoteService* service = Kestrowan_RemoteService.load()) service->DebugReport(label, text);
}

}  // namespace kw
