/*
 * Provides events and threads with Windows semantics on top of eventfd, poll and pthreads. An
 * Event is signalled while its eventfd counter is above zero, which lets one poll call wait for
 * several of them. A Thread is created detached and held at a gate until Resume brings its suspend
 * count to 0; it shares a ThreadControl block with the running thread, so either side may go
 * first. When the procedure returns, the thread publishes its exit code, then the ended flag, then
 * the ended event, and the query methods read them in that light.
 */
#include "platform/threads/Threads.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw::plat {

// The kernel's thread id, not a pthread_t: the scheduling calls and the /proc path below need this
// number.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

bool IsProcessMainThread() { return ::gettid() == ::getpid(); }

// Not affected by changes to the system clock. Only differences between two readings have a
// meaning.
int64_t MonotonicMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t MonotonicMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Takes an errno value or the direct result of pthread_create, which does not set errno.
uint32_t ThreadCallError(int err) {
  switch (err) {
    case ESRCH:
      return ERROR_INVALID_HANDLE;
    case EPERM:
    case EACCES:
      return ERROR_ACCESS_DENIED;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EAGAIN:
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ErrnoToWinError(err);
  }
}

// Remaining milliseconds of a wait that started at `start`; -1 for no limit.
int RemainingWait(int timeoutMs, int64_t start) {
  if (timeoutMs < 0) return -1;
  // With start 1000, a time-out of 250 and the clock at 1100, 150 ms remain.
  const int64_t left = start + timeoutMs - MonotonicMilliseconds();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// ---- Event ----

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset) {
  // Non-blocking, so that Reset on an unsignalled event, or a lost race in TryConsume, returns at
  // once instead of hanging.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) {
    SetLastError(ThreadCallError(errno));
    return;
  }
  if (initialState) Set();
}

// A waiter can wake from the write and destroy the event while Set is still finishing on the other
// thread. The descriptor is closed only once no Set is in progress.
Event::~Event() {
  while (setting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  if (fd_ >= 0) ::close(fd_);
}

void Event::Set() {
  if (fd_ < 0) return;
  setting_.fetch_add(1, std::memory_order_acq_rel);
  // Counted before the write. The release here pairs with the load in Acquire, so a woken thread
  // sees what the setter wrote beforehand.
  sets_.fetch_add(1, std::memory_order_release);
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  setting_.fetch_sub(1, std::memory_order_release);
  // EAGAIN only when the counter is near its limit: it is signalled then anyway.
}

// One read returns the whole counter to zero, so any number of earlier Sets is undone together.
void Event::Reset() {
  if (fd_ < 0) return;
  uint64_t value;
  ssize_t n;
  do {
    n = ::read(fd_, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

void Event::Acquire() { (void)sets_.load(std::memory_order_acquire); }

bool Event::TryConsume() {
  uint64_t value;
  ssize_t n;
  do {
    n = ::read(fd_, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof value) return false;  // another waiter took it
  Acquire();
  return true;
}

bool Event::Wait(int timeoutMs) {
  Event* self = this;
  return WaitForEvents(&self, 1, timeoutMs) == 0;
}

// Returns the index of the signalled event; when several are ready, the lowest index wins. A
// manual-reset event stays signalled, an auto-reset one is consumed. A single null or invalid
// event fails the whole call before any waiting.
int WaitForEvents(Event* const* events, size_t count, int timeoutMs) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    if (!events[i] || events[i]->fd_ < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED_INDEX;
    }
    fds[i] = pollfd{events[i]->fd_, POLLIN, 0};
  }
  // Taken once, so interrupted or repeated polls do not extend the time-out.
  const int64_t start = MonotonicMilliseconds();
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    const int r = ::poll(fds.data(), fds.size(), RemainingWait(timeoutMs, start));
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastError(ThreadCallError(errno));
      return WAIT_FAILED_INDEX;
    }
    if (r == 0) return WAIT_TIMEOUT_INDEX;
    for (size_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (events[i]->manualReset_) {
        events[i]->Acquire();
        return static_cast<int>(i);
      }
      if (events[i]->TryConsume()) return static_cast<int>(i);
    }
    // An auto-reset event that another waiter took: wait on.
    if (timeoutMs >= 0 && RemainingWait(timeoutMs, start) == 0) return WAIT_TIMEOUT_INDEX;
  }
}

// ---- Thread ----

struct ThreadControl {
  std::mutex mutex;
  std::condition_variable gate;
  // Threads begin suspended; one Resume starts them unless Suspend raised the count.
  int32_t suspendCount = 1;
  bool started = false;   // the count reached 0: the procedure runs or has run
  bool released = false;  // the handle went before the start: never run
  bool idKnown = false;
  uint32_t tid = 0;
  std::string name;
  Thread::Procedure procedure = nullptr;
  void* parameter = nullptr;
  // Manual-reset, so every waiter sees the end, however many there are and however late they come.
  Event ended{true, false};
  std::atomic<bool> endedFlag{false};
  std::atomic<uint32_t> exitCode{STILL_ACTIVE};
};

namespace {

void* ThreadStart(void* arg) {
  auto* holder = static_cast<std::shared_ptr<ThreadControl>*>(arg);
  // Takes over the reference that Create allocated; from here the block lives at least as long as
  // this thread.
  std::shared_ptr<ThreadControl> c = std::move(*holder);
  delete holder;
  std::string name;
  bool run;
  {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->tid = CurrentThreadId();
    c->idKnown = true;
    // Wakes Create, which waits for the id. The same condition variable then serves as the start
    // gate, hence notify_all and a predicate on both sides.
    c->gate.notify_all();
    c->gate.wait(lock, [&] { return c->started || c->released; });
    run = c->started;
    name = c->name;
  }
  uint32_t code = 0;
  // A thread released without a start skips the procedure but still reports its end, with code 0.
  if (run) {
    if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
    code = c->procedure(c->parameter);
  }
  // This order matters: whoever sees the flag or the event must find the final exit code.
  c->exitCode.store(code, std::memory_order_release);
  c->endedFlag.store(true, std::memory_order_release);
  c->ended.Set();
  return nullptr;
}

// The limits lie between the values that NiceOfWindowsPriority sets, so each level reads back as
// itself (5 is below normal, -10 highest), and nice values set elsewhere go to a nearby level.
int WindowsPriorityOfNice(int nice) {
  if (nice >= 8) return THREAD_PRIORITY_LOWEST;
  if (nice >= 3) return THREAD_PRIORITY_BELOW_NORMAL;
  if (nice > -3) return THREAD_PRIORITY_NORMAL;
  if (nice > -8) return THREAD_PRIORITY_ABOVE_NORMAL;
  if (nice > -13) return THREAD_PRIORITY_HIGHEST;
  return THREAD_PRIORITY_TIME_CRITICAL;
}

bool NiceOfWindowsPriority(int priority, int& nice) {
  switch (priority) {
    case THREAD_PRIORITY_LOWEST: nice = 10; return true;
    case THREAD_PRIORITY_BELOW_NORMAL: nice = 5; return true;
    case THREAD_PRIORITY_NORMAL: nice = 0; return true;
    case THREAD_PRIORITY_ABOVE_NORMAL: nice = -5; return true;
    case THREAD_PRIORITY_HIGHEST: nice = -10; return true;
    case THREAD_PRIORITY_TIME_CRITICAL: nice = -15; return true;
    default: return false;
  }
}

bool SetPriorityOfThread(uint32_t tid, int priority) {
  const pid_t id = static_cast<pid_t>(tid);
  sched_param param{};
  param.sched_priority = 0;
  // Idle is a scheduling policy, not a nice value, so it is handled before the table.
  if (priority == THREAD_PRIORITY_IDLE) {
    if (::sched_setscheduler(id, SCHED_IDLE, &param) != 0) return FailFalse(ThreadCallError(errno));
    return true;
  }
  int nice;
  if (!NiceOfWindowsPriority(priority, nice)) return FailFalse(ERROR_INVALID_PARAMETER);
  const int policy = ::sched_getscheduler(id);
  if (policy < 0) return FailFalse(ThreadCallError(errno));
  // A thread coming back from idle must return to the normal policy first, or GetPriorityOfThread
  // would go on reporting idle.
  if (policy != SCHED_OTHER && ::sched_setscheduler(id, SCHED_OTHER, &param) != 0)
    return FailFalse(ThreadCallError(errno));
  // On Linux this call accepts a thread id and changes that thread alone. Raising the priority may
  // need a privilege; a refusal is reported as access denied.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice) != 0) return FailFalse(ThreadCallError(errno));
  return true;
}

}  // namespace

int GetPriorityOfThread(uint32_t threadId) {
  const pid_t id = static_cast<pid_t>(threadId);
  const int policy = ::sched_getscheduler(id);
  if (policy < 0) {
    SetLastError(ThreadCallError(errno));
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  if (policy == SCHED_IDLE) return THREAD_PRIORITY_IDLE;
  // -1 is also a valid nice value, so only errno tells it from a failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
  if (nice == -1 && errno != 0) {
    SetLastError(ThreadCallError(errno));
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return WindowsPriorityOfNice(nice);
}

Thread::Thread() = default;

Thread::~Thread() {
  if (!control_) return;
  std::lock_guard<std::mutex> lock(control_->mutex);
  // A thread that never started is let through the gate to exit without running its procedure. A
  // started one runs on, detached, with its own reference to the block.
  if (!control_->started) {
    control_->released = true;
    control_->gate.notify_all();
  }
}

// Returns 0 or an error code. An object can create only one thread; after a failure control_ is
// still empty, so Create may be tried again.
uint32_t Thread::Create(Procedure procedure, void* parameter) {
  if (control_) return FailFalse(ERROR_INVALID_FUNCTION), ERROR_INVALID_FUNCTION;
  auto c = std::make_shared<ThreadControl>();
  if (!c->ended.Valid()) return GetLastError();
  c->procedure = procedure;
  c->parameter = parameter;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* holder = new std::shared_ptr<ThreadControl>(c);
  pthread_t handle;
  const int err = ::pthread_create(&handle, &attr, ThreadStart, holder);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    // ThreadStart never ran, so the holder is still owned here.
    delete holder;
    const uint32_t code = ThreadCallError(err);
    SetLastError(code);
    return code;
  }
  {
    std::unique_lock<std::mutex> lock(c->mutex);
    // Once Create returns the id is fixed, which lets Id and the priority methods read it without
    // the mutex.
    c->gate.wait(lock, [&] { return c->idKnown; });
  }
  control_ = std::move(c);
  return 0;
}

uint32_t Thread::Id() const { return control_ ? control_->tid : 0; }

// Works only before the start; a running thread cannot be suspended. Returns the previous count,
// or -1 on failure.
int32_t Thread::Suspend() {
  if (!control_) return FailFalse(ERROR_INVALID_HANDLE), -1;
  std::lock_guard<std::mutex> lock(control_->mutex);
  if (control_->started) return FailFalse(ERROR_NOT_SUPPORTED), -1;
  return control_->suspendCount++;
}

// Returns the count before the call. After Create and one Suspend the count is 2: the first Resume
// returns 2, the second returns 1 and starts the thread, later ones return 0.
int32_t Thread::Resume() {
  if (!control_) return FailFalse(ERROR_INVALID_HANDLE), -1;
  std::lock_guard<std::mutex> lock(control_->mutex);
  if (control_->suspendCount == 0) return 0;
  const int32_t previous = control_->suspendCount--;
  if (control_->suspendCount == 0) {
    control_->started = true;
    control_->gate.notify_all();
  }
  return previous;
}

// False means either a time-out or an error.
bool Thread::Wait(int timeoutMs) {
  if (!control_) return FailFalse(ERROR_INVALID_HANDLE);
  if (control_->endedFlag.load(std::memory_order_acquire)) return true;
  return control_->ended.Wait(timeoutMs);
}

bool Thread::Ended() const { return control_ && control_->endedFlag.load(std::memory_order_acquire); }

// Points into the control block, so keep the Thread alive while using the pointer.
Event* Thread::EndedEvent() { return control_ ? &control_->ended : nullptr; }

bool Thread::GetExitCode(uint32_t& code) const {
  if (!control_) return FailFalse(ERROR_INVALID_HANDLE);
  // A procedure may itself return the STILL_ACTIVE value; Ended tells the two cases apart.
  code = control_->endedFlag.load(std::memory_order_acquire) ? control_->exitCode.load(std::memory_order_acquire)
                                                             : STILL_ACTIVE;
  return true;
}

bool Thread::SetPriority(int priority) {
  // Refused after the end because the kernel may give the same id to a new thread.
  if (!control_ || Ended()) return FailFalse(ERROR_INVALID_HANDLE);
  return SetPriorityOfThread(control_->tid, priority);
}

int Thread::GetPriority() const {
  if (!control_ || Ended()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return GetPriorityOfThread(control_->tid);
}

void Thread::SetName(std::u16string_view name) {
  if (!control_) return;
  std::string utf8 = U8(name);
  // Linux keeps 15 bytes of a thread name plus the NUL. The cut moves back to the start of a
  // character: 14 letters and "é" make 16 bytes, byte 15 is a continuation byte, so 14 remain.
  if (utf8.size() > 15) {
    size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.resize(cut);
  }
  std::lock_guard<std::mutex> lock(control_->mutex);
  // Before the start the name is only stored; ThreadStart applies it once the gate opens.
  control_->name = utf8;
  if (control_->started && !Ended()) {
    // Already running: the kernel's copy of the name is per task.
    const std::string path = "/proc/self/task/" + std::to_string(control_->tid) + "/comm";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Naming is best effort: a failed open or write is not reported.
    if (fd >= 0) {
      ssize_t n = ::write(fd, utf8.data(), utf8.size());
      (void)n;
      ::close(fd);
    }
  }
}

}  // namespace kw::plat
