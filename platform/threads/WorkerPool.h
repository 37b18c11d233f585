// A few worker threads shared by the process, for work that one thread cuts into pieces and
// takes back in the order it handed them out (the folder search fetches the metadata of a
// folder's entries on them). A piece that no worker has taken yet is run by the thread that
// waits for it, so nobody ever waits on a queue, and workers take the newest piece first (the
// one its owner wants last); with one thread there is no pool at all.
// Workers run a piece at the scheduling priority of the thread that handed it out.
#pragma once

#include <atomic>
#include <cstddef>

namespace kw::plat {

// One piece of work; owned by the caller, who must take it back (Finish or Withdraw) before
// it goes away.
class PoolPiece {
 public:
  virtual ~PoolPiece() = default;
  virtual void Run() = 0;

 private:
  friend class WorkerPool;
  enum : int { kIdle, kQueued, kRunning, kDone };
  int state_ = kIdle;  // under the pool's lock
  int nice_ = 0;       // the priority of the thread that handed it out
  bool idleClass_ = false;
  PoolPiece* next_ = nullptr;
};

// The scheduling priority of the calling thread, as a worker takes it on for a piece.
struct PoolPriority {
  int nice = 0;
  bool idleClass = false;
};
PoolPriority CallerPriority();

// The threads that do the pieces, the waiting caller's own included (1 to 4). The default:
// half the processors the process may run on (its affinity mask), at least 1 and at most 4.
int PoolThreads();
// 0 goes back to the default. Workers beyond a smaller number end once idle.
void SetPoolThreads(int threads);

// Queues the pieces in order. False when the pool is one thread: nothing was queued, and the
// caller runs the pieces itself.
bool PoolSubmit(PoolPiece* const* pieces, size_t count, const PoolPriority& priority);
// The piece is done when this returns: run here when no worker has taken it yet.
void PoolFinish(PoolPiece& piece);
// The piece is neither queued nor running when this returns: taken back when still queued
// (it does not run), waited for when running.
void PoolWithdraw(PoolPiece& piece);

}  // namespace kw::plat
