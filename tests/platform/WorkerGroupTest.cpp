// Helper threads of one piece of work: each index runs once and at once with the others, an
// exception comes back after all have ended, and the helpers keep their starter's priority.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/Threads.h"
#include "platform/threads/WorkerGroup.h"
#include "tests/tools/TestSupport.h"

namespace kw::plat {
namespace {

TEST(WorkerGroupTest, EveryIndexRunsOnceAndAllRunAtOnce) {
  constexpr int kCount = 4;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<int> runs(kCount, 0);
  std::vector<uint32_t> ids(kCount, 0);
  WorkerGroup group;
  ASSERT_EQ(group.Start(kCount,
                        [&](int index) {
                          std::unique_lock<std::mutex> lock(m);
                          ++runs[static_cast<size_t>(index)];
                          ids[static_cast<size_t>(index)] = CurrentThreadId();
                          // Nobody leaves before all are there: they run side by side.
                          ++arrived;
                          cv.notify_all();
                          cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kCount; });
                        }),
            kCount);
  group.Join();
  EXPECT_EQ(arrived, kCount);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << i;
    EXPECT_NE(ids[static_cast<size_t>(i)], CurrentThreadId()) << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(ids[static_cast<size_t>(i)], ids[static_cast<size_t>(j)]);
  }
}

TEST(WorkerGroupTest, AnExceptionComesBackOnceAllHaveEnded) {
  std::atomic<int> ended{0};
  WorkerGroup group;
  group.Start(3, [&](int index) {
    if (index == 1) throw std::runtime_error("worker 1 failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++ended;
  });
  try {
    group.Join();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "worker 1 failed");
  }
  EXPECT_EQ(ended.load(), 2);
  // Joined once, the group can run again.
  group.Start(2, [&](int) { ++ended; });
  group.Join();
  EXPECT_EQ(ended.load(), 4);
}

// The starter is a thread of ours whose priority was set before it ran, as the service sets
// its task threads'.
struct TPriorityProbe {
  std::vector<int> seen = std::vector<int>(3, THREAD_PRIORITY_ERROR_RETURN);
  std::vector<uint32_t> ids = std::vector<uint32_t>(3, 0);
};

uint32_t StartHelpersAndLook(void* parameter) {
  auto& probe = *static_cast<TPriorityProbe*>(parameter);
  WorkerGroup group;
  group.Start(3, [&](int index) {
    probe.seen[static_cast<size_t>(index)] = GetPriorityOfThread(CurrentThreadId());
    probe.ids[static_cast<size_t>(index)] = CurrentThreadId();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still there when asked
  });
  group.Join();
  return 0;
}

TEST(WorkerGroupTest, HelpersRunAtTheirStartersPriority) {
  for (const int priority : {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_IDLE}) {
    SCOPED_TRACE(priority);
    TPriorityProbe probe;
    Thread starter;
    ASSERT_EQ(starter.Create(StartHelpersAndLook, &probe), 0u);
    ASSERT_TRUE(starter.SetPriority(priority));
    starter.Resume();
    ASSERT_TRUE(starter.Wait(-1));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(probe.seen[i], priority) << i;
      EXPECT_NE(probe.ids[i], 0u);
    }
  }
}

TEST(WorkerGroupTest, UsableProcessorsFollowTheAffinityMask) {
  const auto r = kwtest::Run("nproc");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(UsableProcessorCount(), std::stoi(r.output));
  // A process held to one processor counts one, whatever the machine has.
  EXPECT_EQ(kwtest::RunInChild(false,
                               [] {
                                 cpu_set_t one;
                                 CPU_ZERO(&one);
                                 CPU_SET(static_cast<int>(::sched_getcpu()), &one);
                                 if (::sched_setaffinity(0, sizeof(one), &one) != 0) return 99;
                                 return UsableProcessorCount();
                               }),
            1);
}

}  // namespace
}  // namespace kw::plat
