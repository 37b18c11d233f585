#include "foundation/QvThreads.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvExceptionReport.h"
#include "foundation/RtlBase.h"
#include "platform/system/Debugger.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"

namespace kw {

namespace {

// One pending call. A queued entry owns its record; a waiting one lives on its caller's stack
// and signals the caller's event when it has run.
struct SyncEntry {
  TSynchronizeRecord* record = nullptr;
  bool queued = false;
  plat::Event* event = nullptr;
  std::atomic<bool> done{false};  // set before the event
};

using SyncList = std::deque<SyncEntry*>;

struct SyncState {
  std::mutex lock;                // the thread lock
  SyncList list;                  // calls not yet taken by a CheckSynchronize
  std::vector<SyncList*> taken;   // the lists that running CheckSynchronize calls work through
};

SyncState& State() {
  static SyncState& state = *new SyncState;  // threads may still queue while the program ends
  return state;
}

thread_local TQvThread* tCurrentQvThread = nullptr;

std::atomic<bool> gThreadPanelForms{false};
bool PanelForms() { return gThreadPanelForms.load(std::memory_order_relaxed); }

// The service's thread class writes what escaped to the exception log; the panel's does not.
void Report(const std::exception_ptr& error, std::u16string_view context) {
  if (!PanelForms()) WriteExceptionReport(error, context);
}

const int kPriorities[] = {plat::THREAD_PRIORITY_IDLE,         plat::THREAD_PRIORITY_LOWEST,
                           plat::THREAD_PRIORITY_BELOW_NORMAL, plat::THREAD_PRIORITY_NORMAL,
                           plat::THREAD_PRIORITY_ABOVE_NORMAL, plat::THREAD_PRIORITY_HIGHEST,
                           plat::THREAD_PRIORITY_TIME_CRITICAL};

[[noreturn]] void RaiseThreadErrorCode(uint32_t code, const std::string& text) {
  throw EThread(plat::W("Thread Error: " + text + " (" + std::to_string(code) + ")"));
}

// A failed thread call: "Thread Error: text (code)"; nothing when the last error is 0.
void CheckThreadError(bool success) {
  if (success) return;
  const uint32_t code = plat::GetLastError();
  if (code != 0) RaiseThreadErrorCode(code, plat::WinErrorText(code));
}

void Call(TSynchronizeRecord& record) {
  if (record.FMethod.Assigned())
    record.FMethod();
  else if (record.FCall)
    record.FCall();
}

plat::Event& WaitEvent() {
  thread_local plat::Event event(true, false);
  return event;
}

void DoSynchronize(TSynchronizeRecord& record, bool queued) {
  if (IsMainThread()) {
    Call(record);
    return;
  }
  SyncEntry waiting;
  SyncEntry* entry = &waiting;
  std::unique_ptr<SyncEntry> owned;
  if (queued) {
    owned = std::make_unique<SyncEntry>();
    entry = owned.get();
  } else {
    entry->event = &WaitEvent();
    CheckThreadError(entry->event->Valid());
  }
  entry->record = &record;
  entry->queued = queued;
  {
    SyncState& s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    s.list.push_back(entry);
    owned.release();
  }
  // The shared event and the main thread's wake-up are one: the main loop's.
  plat::MainLoop::Main().Wake();
  if (queued) return;
  // A short round trip is over before a sleeping thread would even be woken again: look for
  // the answer for a few microseconds before sleeping on the event.
  const int64_t spinUntil = plat::MonotonicMicroseconds() + 50;
  while (!entry->done.load(std::memory_order_acquire) && plat::MonotonicMicroseconds() < spinUntil)
    std::this_thread::yield();
  entry->event->Wait(-1);
  entry->event->Reset();
  if (record.FSynchronizeException) std::rethrow_exception(record.FSynchronizeException);
}

void FreeEntry(SyncEntry* entry) {
  delete entry->record;
  delete entry;
}

bool Matches(const SyncEntry* e, TQvThread* thread, const TThreadMethod& method) {
  if (!e->queued) return false;
  return (thread && e->record->FThread == thread) || (method.Assigned() && e->record->FMethod == method);
}

void RemoveFrom(SyncList& list, TQvThread* thread, const TThreadMethod& method) {
  for (size_t i = list.size(); i-- > 0;) {
    if (Matches(list[i], thread, method)) {
      FreeEntry(list[i]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

struct ThreadsLife {
  ThreadsLife() {
    Checkpoint(u"QvThreads ini");
    (void)State();
    plat::MainLoop::Main().SetSynchronizeHook([] { return CheckSynchronize(0); });
    Checkpoint(u"QvThreads ini done");
  }
} gThreadsLife;

}  // namespace

TQvThread* CurrentQvThread() { return tCurrentQvThread; }

void SetThreadForms(TThreadForms forms) { gThreadPanelForms.store(forms == TThreadForms::Panel); }

size_t PendingSynchronizeCalls() {
  SyncState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.list.size();
}

bool CheckSynchronize(int timeout) {
  if (!IsMainThread()) {
    if (plat::DebuggerAttached()) {
      char id[16];
      std::snprintf(id, sizeof id, "%X", plat::CurrentThreadId());
      throw EThread(plat::W(std::string("CheckSynchronize called from thread $") + id +
                            ", which is NOT the main thread"));
    }
    return false;
  }
  plat::Event& event = plat::MainLoop::Main().WakeEvent();
  if (timeout > 0) {
    if (event.Wait(100)) event.Reset();
  } else {
    event.Reset();
  }
  SyncState& s = State();
  SyncList taken;
  std::unique_lock<std::mutex> lock(s.lock);
  taken.swap(s.list);
  const bool result = !taken.empty();
  s.taken.push_back(&taken);
  while (!taken.empty()) {
    SyncEntry* entry = taken.front();
    taken.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      Call(*entry->record);
    } catch (...) {
      error = std::current_exception();
    }
    std::exception_ptr raise;
    if (error) {
      if (!entry->queued) {
        entry->record->FSynchronizeException = error;
        Report(error, u"QvThreads.CheckSynchronize (1)");
      } else if (PanelForms()) {
        raise = error;
      } else {
        // The rest of the list is still served: a thread may be waiting behind this call.
        Report(error, u"QvThreads.CheckSynchronize (2)");
      }
      error = nullptr;  // the waiting thread holds the exception from here on
    }
    lock.lock();
    if (entry->queued) {
      FreeEntry(entry);
    } else {
      entry->done.store(true, std::memory_order_release);
      entry->event->Set();
    }
    if (raise) {
      // The calls not run yet go back to the front of the list for the next turn: a thread
      // may be waiting for one of them.
      s.list.insert(s.list.begin(), taken.begin(), taken.end());
      taken.clear();
      std::erase(s.taken, &taken);
      lock.unlock();
      plat::MainLoop::Main().Wake();
      std::rethrow_exception(raise);
    }
  }
  std::erase(s.taken, &taken);
  return result;
}

// ---- TQvThread ----

TQvThread::TQvThread(bool createSuspended, std::u16string name)
    : FName(PanelForms() ? std::u16string() : std::move(name)),
      FCreateSuspended(createSuspended),
      FSuspended(createSuspended) {
  if (const uint32_t e = FHandle.Create(&TQvThread::ThreadProc, this))
    throw EThread(plat::W("Thread creation error: " + plat::WinErrorText(e)));
  FThreadID = FHandle.Id();
  if (!FName.empty()) FHandle.SetName(FName);
}

void TQvThread::AfterConstruction() {
  if (!FCreateSuspended) Resume();
}

void TQvThread::ResumeFully() {
  // A thread still held (created suspended, or never let go) runs its end steps.
  while (FHandle.Resume() > 1) {
  }
}

void TQvThread::Free() {
  if (FThreadID != 0 && !InternalFinished()) {
    Terminate();
    ResumeFully();
    WaitFor();
    if (!FHandle.Ended()) {
      int expected = kRunning;
      if (FEndState.compare_exchange_strong(expected, kOrphaned)) return;  // it frees itself
    }
  }
  delete this;
}

TQvThread::~TQvThread() {
  // Reached through Free or the thread's own end; a direct delete of a running thread waits.
  if (FThreadID != 0 && FEndState.load(std::memory_order_acquire) == kRunning && tCurrentQvThread != this) {
    Terminate();
    ResumeFully();
    try {
      WaitFor();
    } catch (...) {
    }
    FHandle.Wait(-1);
  }
  RemoveQueuedEvents(this, TThreadMethod{});
}

uint32_t TQvThread::ThreadProc(void* parameter) {
  auto* thread = static_cast<TQvThread*>(parameter);
  if (!thread->Terminated()) {
    tCurrentQvThread = thread;
    try {
      thread->Execute();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      {
        std::lock_guard<std::mutex> lock(thread->FMutex);
        thread->FFatalException = error;
      }
      Report(error, u"QvThreads.ThreadProc");
    }
  }
  tCurrentQvThread = thread;
  const bool freeThread = thread->FreeOnTerminate();
  const int32_t result = thread->FReturnValue.load(std::memory_order_acquire);
  try {
    thread->DoTerminate();
  } catch (...) {
    // An end handler that raised must not take the process with it.
    Report(std::current_exception(), u"QvThreads.ThreadProc");
  }
  const int before = thread->FEndState.exchange(kFinished, std::memory_order_acq_rel);
  plat::MainLoop::Main().Wake();
  tCurrentQvThread = nullptr;
  if (freeThread || before == kOrphaned) delete thread;
  return static_cast<uint32_t>(result);
}

void TQvThread::DoTerminate() {
  TThreadNotifyEvent handler = OnTerminate();
  if (handler) SynchronizeMethod([this, handler] { handler(this); });
}

void TQvThread::Suspend() {
  const bool was = FSuspended.exchange(true);
  if (FHandle.Suspend() < 0) {
    FSuspended.store(was);
    const uint32_t code = plat::GetLastError();
    if (code == plat::ERROR_NOT_SUPPORTED)
      RaiseThreadErrorCode(code, "A running thread cannot be suspended.");
    CheckThreadError(false);
  }
}

void TQvThread::Resume() {
  const int32_t previous = FHandle.Resume();
  CheckThreadError(previous >= 0);
  if (previous == 1) FSuspended.store(false);
}

void TQvThread::SetSuspended(bool value) {
  if (value == Suspended()) return;
  if (value)
    Suspend();
  else
    Resume();
}

TThreadPriority TQvThread::Priority() const {
  const int p = FHandle.GetPriority();
  CheckThreadError(p != plat::THREAD_PRIORITY_ERROR_RETURN);
  for (int i = tpIdle; i <= tpTimeCritical; ++i) {
    if (kPriorities[i] == p) return static_cast<TThreadPriority>(i);
  }
  return tpNormal;
}

void TQvThread::SetPriority(TThreadPriority value) {
  CheckThreadError(FHandle.SetPriority(kPriorities[value]));
}

uint32_t TQvThread::WaitFor() {
  if (IsMainThread()) {
    plat::Event* events[2] = {FHandle.EndedEvent(), &plat::MainLoop::Main().WakeEvent()};
    const int64_t start = plat::MonotonicMilliseconds();
    bool timedOut = false;
    for (;;) {
      const int r = plat::WaitForEvents(events, 2, 100);
      CheckThreadError(r != plat::WAIT_FAILED_INDEX);
      if (r == 0) break;
      // OnTerminate and every other call of the ending thread are served here, at every step:
      // a wake-up the main loop took before this wait (it resets it before its posted calls,
      // and one of those may be what waits here) would otherwise leave a call unserved for ever.
      CheckSynchronize(0);
      // The panel's form gives a thread without a stop time-out one step.
      const int32_t limit = StopTimeout() > 0 ? StopTimeout() : PanelForms() ? 100 : 0;
      if (limit > 0 && plat::MonotonicMilliseconds() - start >= limit && !FHandle.Ended()) {
        timedOut = true;
        break;
      }
    }
    if (timedOut) {
      // Ending a thread by force would leave its locks and objects behind: it runs on.
      if (!PanelForms()) {
        try {
          throw EThread(u"Thread " + FName + u" did not end within " + IntToStr(StopTimeout()) +
                        u" ms; it keeps running");
        } catch (const EThread& e) {
          WriteExceptionReport(e, u"QvThreads.WaitFor");
        }
      }
      return plat::STILL_ACTIVE;
    }
  } else {
    CheckThreadError(FHandle.Wait(-1));
  }
  uint32_t code = 0;
  CheckThreadError(FHandle.GetExitCode(code));
  return code;
}

std::exception_ptr TQvThread::FatalException() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFatalException;
}

TThreadNotifyEvent TQvThread::OnTerminate() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FOnTerminate;
}

void TQvThread::SetOnTerminate(TThreadNotifyEvent handler) {
  std::lock_guard<std::mutex> lock(FMutex);
  FOnTerminate = std::move(handler);
}

// ---- calls onto the main thread ----

void TQvThread::Synchronize(TQvThread* thread, TThreadMethod method) {
  TSynchronizeRecord record;
  record.FThread = thread;
  record.FMethod = method;
  DoSynchronize(record, false);
}

void TQvThread::Synchronize(TQvThread* thread, std::function<void()> call) {
  TSynchronizeRecord record;
  record.FThread = thread;
  record.FCall = std::move(call);
  DoSynchronize(record, false);
}

void TQvThread::Queue(TQvThread* thread, TThreadMethod method) {
  auto record = std::make_unique<TSynchronizeRecord>();
  record->FThread = thread;
  record->FMethod = method;
  TSynchronizeRecord& r = *record;
  // Off the main thread the list owns the record from here on; on it, the call has run.
  const bool onMain = IsMainThread();
  if (!onMain) record.release();
  DoSynchronize(r, true);
}

void TQvThread::Queue(TQvThread* thread, std::function<void()> call) {
  auto record = std::make_unique<TSynchronizeRecord>();
  record->FThread = thread;
  record->FCall = std::move(call);
  TSynchronizeRecord& r = *record;
  const bool onMain = IsMainThread();
  if (!onMain) record.release();
  DoSynchronize(r, true);
}

// Each call has a record of its own, so that several threads may synchronize through one
// thread object at the same time.
void TQvThread::SynchronizeMethod(TThreadMethod method) { Synchronize(this, method); }
void TQvThread::SynchronizeMethod(std::function<void()> call) { Synchronize(this, std::move(call)); }
void TQvThread::QueueMethod(TThreadMethod method) { Queue(this, method); }
void TQvThread::QueueMethod(std::function<void()> call) { Queue(this, std::move(call)); }

void TQvThread::RemoveQueuedEvents(TQvThread* thread, TThreadMethod method) {
  if (!thread && !method.Assigned()) return;
  SyncState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  RemoveFrom(s.list, thread, method);
  for (SyncList* list : s.taken) RemoveFrom(*list, thread, method);
}

}  // namespace kw
