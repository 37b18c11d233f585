#include "platform/threads/WorkerPool.h"

#include "platform/threads/WorkerGroup.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace kw::plat;

namespace {

// A piece that counts its runs, remembers where it ran and may wait for a gate.
struct PoolProbe final : PoolPiece {
  std::atomic<int> runs{0};
  std::atomic<pid_t> ranOn{0};
  std::atomic<int> niceSeen{-100};
  std::function<void()> body;
  void Run() override {
    ranOn = ::gettid();
    niceSeen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (body) body();
    ++runs;
  }
};

// A gate that opens once; waiting is bounded so that a fault fails the test instead of
// hanging it.
class PoolGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { SetPoolThreads(0); }
};

TEST_F(WorkerPoolTest, ThreadCountIsBounded) {
  SetPoolThreads(0);
  EXPECT_EQ(PoolThreads(), std::clamp(UsableProcessorCount() / 2, 1, 4));
  // The default counts the processors the caller may run on: held to one, it is no pool.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  SetPoolThreads(0);
  const int heldToOne = PoolThreads();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(heldToOne, 1);
  SetPoolThreads(99);
  EXPECT_EQ(PoolThreads(), 4);
  SetPoolThreads(1);
  EXPECT_EQ(PoolThreads(), 1);
  // One thread is no pool: nothing is queued, the caller runs its pieces.
  PoolProbe p;
  PoolPiece* piece = &p;
  EXPECT_FALSE(PoolSubmit(&piece, 1, CallerPriority()));
  EXPECT_EQ(p.runs.load(), 0);
}

// Each piece waits until the other has started, so both must run at once: the one worker takes
// the piece handed out last, and the caller, asking for the first while it is still queued,
// runs it itself. (Asked for the second, the caller would only wait while the worker ran it.)
TEST_F(WorkerPoolTest, WorkersRunPiecesBesideTheCaller) {
  SetPoolThreads(2);
  PoolGate firstStarted, secondStarted;
  bool firstSawSecond = false, secondSawFirst = false;
  PoolProbe first, second;
  first.body = [&] {
    firstStarted.Open();
    firstSawSecond = secondStarted.Wait();
  };
  second.body = [&] {
    secondStarted.Open();
    secondSawFirst = firstStarted.Wait();
  };
  PoolPiece* pieces[] = {&first, &second};
  ASSERT_TRUE(PoolSubmit(pieces, 2, CallerPriority()));
  PoolFinish(first);
  PoolFinish(second);
  EXPECT_TRUE(firstSawSecond);
  EXPECT_TRUE(secondSawFirst);
  EXPECT_EQ(first.runs.load(), 1);
  EXPECT_EQ(second.runs.load(), 1);
  EXPECT_EQ(first.ranOn.load(), ::gettid());
  EXPECT_NE(second.ranOn.load(), ::gettid());
}

TEST_F(WorkerPoolTest, WithdrawnPieceNeverRuns) {
  // Grown to four threads, all busy at once, then made smaller: the workers beyond its size take
  // nothing more, even when work comes before they have woken.
  SetPoolThreads(4);
  {
    std::atomic<int> started{0};
    PoolGate all;
    PoolProbe busy[4];
    PoolPiece* pieces[4];
    for (int i = 0; i < 4; ++i) {
      busy[i].body = [&] {
        if (++started == 4) all.Open();
        all.Wait();
      };
      pieces[i] = &busy[i];
    }
    ASSERT_TRUE(PoolSubmit(pieces, 4, CallerPriority()));
    for (auto& b : busy) PoolFinish(b);  // the first one, still queued (workers take the newest), runs here
    ASSERT_EQ(started.load(), 4);
  }
  SetPoolThreads(2);  // one worker, held by the blocker
  PoolGate release, blockerRuns;
  PoolProbe blocker, queued, after;
  blocker.body = [&] {
    blockerRuns.Open();
    release.Wait();
  };
  PoolPiece* pieces[] = {&after, &queued, &blocker};  // the worker takes the newest
  ASSERT_TRUE(PoolSubmit(pieces, 3, CallerPriority()));
  ASSERT_TRUE(blockerRuns.Wait());
  PoolWithdraw(queued);
  PoolFinish(after);  // still queued: run here
  EXPECT_EQ(after.ranOn.load(), ::gettid());
  release.Open();
  PoolWithdraw(blocker);  // running: waited for
  EXPECT_EQ(blocker.runs.load(), 1);
  EXPECT_EQ(queued.runs.load(), 0);
  EXPECT_EQ(after.runs.load(), 1);
}

// A worker takes on the nice value of the thread whose piece it runs, down and up again.
TEST_F(WorkerPoolTest, PiecesRunAtTheirCallersPriority) {
  SetPoolThreads(2);
  auto runOnWorker = [](int nice) {
    int seen = -100;
    std::thread caller([&] {
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) return;
      PoolGate ran;
      PoolProbe p;
      p.body = [&] { ran.Open(); };
      PoolPiece* piece = &p;
      // A piece taken by the worker before the caller asks for it.
      if (!PoolSubmit(&piece, 1, CallerPriority()) || !ran.Wait()) return;
      PoolFinish(p);
      if (p.ranOn.load() != ::gettid()) seen = p.niceSeen.load();
    });
    caller.join();
    return seen;
  };
  EXPECT_EQ(runOnWorker(7), 7);
  if (::geteuid() == 0) {
    EXPECT_EQ(runOnWorker(0), 0);  // raising it again takes the privilege
  }
}

TEST_F(WorkerPoolTest, ManyCallersAtOnce) {
  SetPoolThreads(4);
  constexpr int kCallers = 6, kPieces = 200;
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      std::vector<std::unique_ptr<PoolProbe>> probes;
      std::vector<PoolPiece*> pieces;
      for (int i = 0; i < kPieces; ++i) {
        probes.push_back(std::make_unique<PoolProbe>());
        probes.back()->body = [&] { total.fetch_add(1); };
        pieces.push_back(probes.back().get());
      }
      ASSERT_TRUE(PoolSubmit(pieces.data(), pieces.size(), CallerPriority()));
      // Every third caller takes half of its pieces back.
      for (int i = 0; i < kPieces; ++i) {
        if (c % 3 == 0 && i % 2 == 1)
          PoolWithdraw(*probes[static_cast<size_t>(i)]);
        else
          PoolFinish(*probes[static_cast<size_t>(i)]);
      }
      for (int i = 0; i < kPieces; ++i) {
        const int runs = probes[static_cast<size_t>(i)]->runs.load();
        if (c % 3 == 0 && i % 2 == 1)
          EXPECT_LE(runs, 1);
        else
          EXPECT_EQ(runs, 1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_GE(total.load(), kCallers * kPieces - 2 * (kPieces / 2));
  EXPECT_LE(total.load(), kCallers * kPieces);
}

}  // namespace
