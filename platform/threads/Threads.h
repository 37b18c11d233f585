// Threads with Windows priorities, events and thread ids.
//
// A thread is created held before its procedure (suspend count 1) and starts when its count
// drops to 0. A thread that already runs its procedure cannot be suspended from outside, and
// no thread is ever killed: callers wait for it to end.
// Priorities: idle -> SCHED_IDLE; lowest, below normal, above normal, highest, time critical ->
// nice 10, 5, -5, -10, -15 (raising needs the privilege, else error 5); normal -> nice 0.
// Events: an eventfd, manual or auto reset; readable (pollable) while signalled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kw::plat {

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Exit code of a thread that has not ended yet.
constexpr uint32_t STILL_ACTIVE = 259;

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();
// True on the thread that started the process.
bool IsProcessMainThread();
// Milliseconds of a steady clock (for time-outs).
int64_t MonotonicMilliseconds();
int64_t MonotonicMicroseconds();

class Event {
 public:
  // On failure (no descriptors left) the event is not Valid() and its waits fail.
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Valid() const { return fd_ >= 0; }
  bool ManualReset() const { return manualReset_; }
  void Set();
  void Reset();
  // True when signalled within the time-out (negative: no limit); an auto-reset event is
  // consumed by the wait that reports it. False on time-out or failure (last error set).
  bool Wait(int timeoutMs);
  // The descriptor is readable while the event is signalled.
  int Descriptor() const { return fd_; }
  // Counts the Set calls; a change tells that the event was set, without a system call.
  uint64_t SetCount() const { return sets_.load(std::memory_order_acquire); }

 private:
  friend int WaitForEvents(Event* const* events, size_t count, int timeoutMs);
  bool TryConsume();  // auto reset: takes the signal when it is still there
  void Acquire();     // orders what the setter wrote before Set() before what follows
  int fd_ = -1;
  bool manualReset_;
  std::atomic<uint64_t> sets_{0};
  // Set calls still running: a waiter woken by one may destroy the event before it returns.
  std::atomic<int> setting_{0};
};

constexpr int WAIT_TIMEOUT_INDEX = -1;
constexpr int WAIT_FAILED_INDEX = -2;
// Waits for the first of the events to be signalled; returns its index (the lowest when
// several are), WAIT_TIMEOUT_INDEX or WAIT_FAILED_INDEX (last error set). A negative
// time-out waits without limit.
int WaitForEvents(Event* const* events, size_t count, int timeoutMs);

struct ThreadControl;

class Thread {
 public:
  using Procedure = uint32_t (*)(void* parameter);

  Thread();
  // Closes the handle only: a thread that runs goes on running; one that never started is
  // released without running its procedure.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread, held before its procedure. 0 or a Windows error.
  uint32_t Create(Procedure procedure, void* parameter);
  bool Valid() const { return control_ != nullptr; }
  uint32_t Id() const;

  // Previous suspend count. -1 with last error 50 when the thread already runs (it is never
  // stopped from outside), or 6 without a thread.
  int32_t Suspend();
  // Previous suspend count; 0 when it already runs. At 1 the procedure starts.
  int32_t Resume();

  // True when the thread has ended within the time-out (negative: no limit).
  bool Wait(int timeoutMs);
  bool Ended() const;
  // Signalled once the procedure has returned.
  Event* EndedEvent();
  // STILL_ACTIVE while the thread runs. False without a thread.
  bool GetExitCode(uint32_t& code) const;

  // Windows priority values; false with the last error set.
  bool SetPriority(int priority);
  // THREAD_PRIORITY_ERROR_RETURN with the last error set on failure.
  int GetPriority() const;

  // The name the system tools show (at most 15 bytes of UTF-8 are kept).
  void SetName(std::u16string_view name);

 private:
  std::shared_ptr<ThreadControl> control_;
};

// Windows priority of a native thread by id (tests read what Thread set).
int GetPriorityOfThread(uint32_t threadId);

}  // namespace kw::plat
