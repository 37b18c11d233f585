#include "platform/threads/WorkerPool.h"

#include "platform/threads/WorkerGroup.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kw::plat {

namespace {

constexpr int kMostThreads = 4;

// Half the processors this process may run on (its affinity mask, as the checksum threads
// count them), not those of the machine.
int DefaultThreads() { return std::clamp(UsableProcessorCount() / 2, 1, kMostThreads); }

// The scheduling a worker has taken on; unknown after a change that failed, so that the
// next piece tries again.
struct Scheduling {
  bool known = true;
  int nice = 0;
  bool idleClass = false;
};

void TakeOn(Scheduling& mine, int nice, bool idleClass) {
  if (mine.known && mine.nice == nice && mine.idleClass == idleClass) return;
  const pid_t self = ::gettid();
  sched_param param{};
  bool ok = ::sched_setscheduler(self, idleClass ? SCHED_IDLE : SCHED_OTHER, &param) == 0;
  // The nice value counts under the idle class too, and comes back with the normal one.
  ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), nice) == 0 && ok;
  mine = Scheduling{ok, nice, idleClass};
}

}  // namespace

class WorkerPool {
 public:
  static WorkerPool& Shared() {
    // Never destroyed: workers may still wait on it while the process ends.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
  }

  int Threads() {
    std::lock_guard<std::mutex> lock(lock_);
    return threads_;
  }

  void SetThreads(int threads) {
    std::lock_guard<std::mutex> lock(lock_);
    threads_ = threads <= 0 ? DefaultThreads() : std::min(threads, kMostThreads);
    work_.notify_all();  // workers beyond the number end
  }

  bool Submit(PoolPiece* const* pieces, size_t count, const PoolPriority& priority) {
    std::lock_guard<std::mutex> lock(lock_);
    if (threads_ <= 1) return false;
    for (size_t i = 0; i < count; ++i) {
      PoolPiece* p = pieces[i];
      p->state_ = PoolPiece::kQueued;
      p->nice_ = priority.nice;
      p->idleClass_ = priority.idleClass;
      p->next_ = head_;  // the newest first: see head_
      head_ = p;
    }
    while (workers_ < threads_ - 1) {
      try {
        std::thread([this] { Work(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer workers: the waiting callers run what is left
      }
      ++workers_;
    }
    if (count == 1)
      work_.notify_one();
    else
      work_.notify_all();
    return true;
  }

  void Finish(PoolPiece& piece) {
    std::unique_lock<std::mutex> lock(lock_);
    if (piece.state_ == PoolPiece::kQueued) {
      Unlink(piece);
      piece.state_ = PoolPiece::kRunning;
      lock.unlock();
      piece.Run();
      lock.lock();
      piece.state_ = PoolPiece::kDone;
      return;
    }
    WaitWhileRunning(piece, lock);
  }

  void Withdraw(PoolPiece& piece) {
    std::unique_lock<std::mutex> lock(lock_);
    if (piece.state_ == PoolPiece::kQueued) {
      Unlink(piece);
      piece.state_ = PoolPiece::kIdle;
      return;
    }
    WaitWhileRunning(piece, lock);
  }

 private:
  WorkerPool() : threads_(DefaultThreads()) {}

  void WaitWhileRunning(PoolPiece& piece, std::unique_lock<std::mutex>& lock) {
    if (piece.state_ != PoolPiece::kRunning) return;
    ++waiting_;
    done_.wait(lock, [&] { return piece.state_ != PoolPiece::kRunning; });
    --waiting_;
  }

  void Unlink(PoolPiece& piece) {
    PoolPiece* before = nullptr;
    for (PoolPiece* p = head_; p; before = p, p = p->next_) {
      if (p != &piece) continue;
      (before ? before->next_ : head_) = p->next_;
      p->next_ = nullptr;
      return;
    }
  }

  void Work() {
    ::pthread_setname_np(::pthread_self(), "kw-pool");
    Scheduling mine;
    {
      // A new thread starts with the scheduling of the one that made it.
      mine.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      mine.idleClass = ::sched_getscheduler(0) == SCHED_IDLE;
    }
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      while (!head_ && workers_ <= threads_ - 1) work_.wait(lock);
      if (workers_ > threads_ - 1) {
        // The pool was made smaller: a worker beyond its size takes nothing more (what is queued
        // is run by the others or by the callers who wait for it).
        --workers_;
        return;
      }
      PoolPiece& piece = *head_;
      head_ = piece.next_;
      piece.next_ = nullptr;
      piece.state_ = PoolPiece::kRunning;
      const int nice = piece.nice_;
      const bool idleClass = piece.idleClass_;
      lock.unlock();
      TakeOn(mine, nice, idleClass);
      piece.Run();
      lock.lock();
      piece.state_ = PoolPiece::kDone;
      if (waiting_ > 0) done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable work_;  // a piece was queued, or the pool shrank
  std::condition_variable done_;  // a running piece ended
  // The queue, newest piece first: a worker takes the piece handed out last, the one its
  // owner will want last, while the owner runs the one it wants next itself unless a worker has
  // it already, so that the owner rarely waits for a piece in hand.
  PoolPiece* head_ = nullptr;
  int threads_;
  int workers_ = 0;
  int waiting_ = 0;
};

PoolPriority CallerPriority() {
  PoolPriority p;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) p.nice = nice;
  p.idleClass = ::sched_getscheduler(0) == SCHED_IDLE;
  return p;
}

int PoolThreads() { return WorkerPool::Shared().Threads(); }

void SetPoolThreads(int threads) { WorkerPool::Shared().SetThreads(threads); }

bool PoolSubmit(PoolPiece* const* pieces, size_t count, const PoolPriority& priority) {
  return WorkerPool::Shared().Submit(pieces, count, priority);
}

void PoolFinish(PoolPiece& piece) { WorkerPool::Shared().Finish(piece); }

void PoolWithdraw(PoolPiece& piece) { WorkerPool::Shared().Withdraw(piece); }

}  // namespace kw::plat
