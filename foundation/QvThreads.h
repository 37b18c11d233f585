// The system's thread class and its own main-thread call queue.
//
// A TQvThread is created through Create<T>(...) (construction, then AfterConstruction, which
// starts it unless created suspended) and ended through Free(), never by delete. Queued and
// waiting calls for the main thread run in CheckSynchronize, which the main loop runs on
// every wake-up; WaitFor on the main thread keeps serving them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/RtlBase.h"
#include "platform/threads/Threads.h"

namespace kw {

class EThread : public Exception {
 public:
  using Exception::Exception;
};

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// A method pointer: code and object. Two are the same method when both parts are equal.
struct TThreadMethod {
  void (*Code)(void* object) = nullptr;
  void* Data = nullptr;
  bool Assigned() const { return Code != nullptr; }
  void operator()() const { Code(Data); }
  friend bool operator==(const TThreadMethod&, const TThreadMethod&) = default;
};

// MethodOf<&TMyThread::UpdateStatus>(this)
template <auto Member, class T>
TThreadMethod MethodOf(T* object) {
  return TThreadMethod{[](void* o) { (static_cast<T*>(o)->*Member)(); }, object};
}

class TQvThread;

struct TSynchronizeRecord {
  TQvThread* FThread = nullptr;
  TThreadMethod FMethod;
  std::function<void()> FCall;  // a call without method identity, when FMethod is not assigned
  std::exception_ptr FSynchronizeException;
};

using TThreadNotifyEvent = std::function<void(TQvThread* sender)>;

class TQvThread {
 public:
  // Starts the thread procedure held; AfterConstruction lets it run.
  TQvThread(bool createSuspended, std::u16string name);
  TQvThread(const TQvThread&) = delete;
  TQvThread& operator=(const TQvThread&) = delete;

  template <class T, class... Args>
  static T* Create(Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    thread->AfterConstruction();
    return thread;
  }
  virtual void AfterConstruction();

  // Terminates a running thread, waits for it (WaitFor) and frees the object. A thread that
  // outlives its stop time-out is not ended by force: it keeps its object and frees it itself
  // when its body returns.
  void Free();

  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  // Only a thread that has not started yet can be suspended; a running one raises EThread.
  void Suspend();
  void Resume();
  bool Suspended() const { return FSuspended.load(std::memory_order_acquire); }
  void SetSuspended(bool value);
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority value);
  // The exit code; STILL_ACTIVE (259) when the main thread's wait ran past StopTimeout.
  uint32_t WaitFor();

  plat::Thread& Handle() { return FHandle; }
  uint32_t ThreadID() const { return FThreadID; }
  const std::u16string& Name() const { return FName; }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(std::memory_order_acquire); }
  void SetFreeOnTerminate(bool value) { FFreeOnTerminate.store(value, std::memory_order_release); }
  std::exception_ptr FatalException() const;
  int32_t StopTimeout() const { return FStopTimeout.load(std::memory_order_acquire); }
  void SetStopTimeout(int32_t ms) { FStopTimeout.store(ms, std::memory_order_release); }
  bool InternalFinished() const { return FEndState.load(std::memory_order_acquire) == kFinished; }
  TThreadNotifyEvent OnTerminate() const;
  void SetOnTerminate(TThreadNotifyEvent handler);

  // Runs the call on the main thread and returns when it has run; what it raised is raised
  // here. At once when called on the main thread.
  static void Synchronize(TQvThread* thread, TThreadMethod method);
  static void Synchronize(TQvThread* thread, std::function<void()> call);
  static void StaticSynchronize(TQvThread* thread, TThreadMethod method) { Synchronize(thread, method); }
  // Hands the call to the main thread and returns at once (runs at once on the main thread).
  static void Queue(TQvThread* thread, TThreadMethod method);
  static void Queue(TQvThread* thread, std::function<void()> call);
  static void StaticQueue(TQvThread* thread, TThreadMethod method) { Queue(thread, method); }
  // Drops queued (never waiting) calls of the thread, or of the method.
  static void RemoveQueuedEvents(TQvThread* thread, TThreadMethod method);

 protected:
  virtual ~TQvThread();
  virtual void DoTerminate();
  virtual void Execute() = 0;

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  void SynchronizeMethod(TThreadMethod method);
  void SynchronizeMethod(std::function<void()> call);
  void QueueMethod(TThreadMethod method);
  void QueueMethod(std::function<void()> call);

  std::atomic<bool> FTerminated{false};
  std::atomic<int32_t> FReturnValue{0};

 private:
  static constexpr int kRunning = 0;
  static constexpr int kFinished = 1;
  static constexpr int kOrphaned = 2;  // outlived Free's wait: frees itself at its end

  static uint32_t ThreadProc(void* parameter);
  void ResumeFully();

  std::u16string FName;
  plat::Thread FHandle;
  uint32_t FThreadID = 0;
  bool FCreateSuspended;
  std::atomic<bool> FSuspended;
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<int> FEndState{kRunning};
  mutable std::mutex FMutex;  // FOnTerminate, FFatalException
  TThreadNotifyEvent FOnTerminate;
  std::exception_ptr FFatalException;
  std::atomic<int32_t> FStopTimeout{0};
};

// Which program's form of the thread class runs. The control panel's: threads have no name,
// an exception that escapes a thread body is kept without a report, the main thread's WaitFor
// gives a thread without a stop time-out one 100 ms step only, and CheckSynchronize writes
// nothing to the exception log (a waiting call's exception still goes to the waiting thread, a
// queued call's goes on to the caller of CheckSynchronize). Set at start-up.
enum class TThreadForms { Service, Panel };
void SetThreadForms(TThreadForms forms);

// Runs the queued calls on the main thread; true when there were any. On another thread it
// does nothing and returns false. A time-out above 0 first waits up to 100 ms for a call.
bool CheckSynchronize(int timeout = 0);

// Calls handed to the main thread that no CheckSynchronize has taken yet.
size_t PendingSynchronizeCalls();

// The TQvThread whose body runs on the calling thread, or nullptr.
TQvThread* CurrentQvThread();

}  // namespace kw
