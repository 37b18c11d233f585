/*
 * Exercises events and threads, the events first because the thread tests rely on them. A thread
 * is created held, may be given a name or priority, and starts when its hold count reaches zero.
 * The shared probe body then notes its id, counts its run and blocks on an event until the test
 * releases it, which lets a test look at a living thread without guessing at times. A test that
 * has created a thread resumes it, sets the release event and waits for its end before the probe
 * goes out of scope.
 */
#include "platform/threads/Threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Errors.h"
#include "tests/tools/TestSupport.h"

namespace kw::plat {
namespace {

// ---- events ----

struct EventCase {
  const char* name;
  bool manualReset;
  bool initial;
  // Two sets before a wait show that signals are not counted.
  int sets;            // Set() calls before the waits
  bool firstWait;      // Wait(0) results
  bool secondWait;
};

const EventCase kEventCases[] = {
    {"manual, set once, stays signalled", true, false, 1, true, true},
    {"manual, initially signalled", true, true, 0, true, true},
    {"manual, never set", true, false, 0, false, false},
    {"auto, set once, one wait takes it", false, false, 1, true, false},
    {"auto, set twice, still one signal", false, false, 2, true, false},
    {"auto, initially signalled", false, true, 0, true, false},
    {"auto, never set", false, false, 0, false, false},
};

TEST(EventTest, ManualAndAutoReset) {
  for (const auto& c : kEventCases) {
    SCOPED_TRACE(c.name);
    Event e(c.manualReset, c.initial);
    ASSERT_TRUE(e.Valid());
    for (int i = 0; i < c.sets; ++i) e.Set();
    EXPECT_EQ(e.Wait(0), c.firstWait);
    // With no time to wait, the second call shows whether the first one consumed the signal: a
    // manual event answers true again, an auto one false.
    EXPECT_EQ(e.Wait(0), c.secondWait);
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
  }
}

TEST(EventTest, WaitTimesOutAndWaitForEventsGivesTheLowestSignalledIndex) {
  Event a(true, false), b(false, false), c(true, false);
  Event* all[] = {&a, &b, &c};
  EXPECT_EQ(WaitForEvents(all, 3, 10), WAIT_TIMEOUT_INDEX);
  // Set in reverse order on purpose: the answer follows the position in the array, not the order
  // of signalling.
  c.Set();
  b.Set();
  EXPECT_EQ(WaitForEvents(all, 3, 0), 1);  // b (auto) is taken
  EXPECT_EQ(WaitForEvents(all, 3, 0), 2);  // c stays
  a.Set();
  // Index 0 wins although c is still signalled as well.
  EXPECT_EQ(WaitForEvents(all, 3, -1), 0);
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
  Event e(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (e.Wait(-1)) released.fetch_add(1);
    });
  for (int i = 1; i <= 3; ++i) {
    // The next Set has to wait until this one was taken. Two sets in a row could merge into one
    // signal, leaving a waiter asleep and the join below hanging.
    e.Set();
    // Each Set lets exactly one more waiter through.
    while (released.load() < i) std::this_thread::yield();
    EXPECT_EQ(released.load(), i);
  }
  for (auto& t : waiters) t.join();
}

TEST(EventTest, SetFromAnotherThreadWakesAWait) {
  Event e(true, false);
  // Either order passes, because a manual event set before the wait begins stays set.
  std::thread setter([&] { e.Set(); });
  EXPECT_TRUE(e.Wait(-1));
  setter.join();
}

// ---- threads ----

struct Probe {
  std::atomic<int> ran{0};
  std::atomic<uint32_t> tid{0};
  // Manual reset, so a release set before the body reaches its wait is not lost.
  Event release{true, false};
  // Not atomic, so a test sets it before the thread is created.
  uint32_t code = 0;
};

uint32_t ProbeProc(void* p) {
  auto* probe = static_cast<Probe*>(p);
  // Stored before the counter goes up, so whoever sees the count also finds the id.
  probe->tid = CurrentThreadId();
  probe->ran.fetch_add(1);
  probe->release.Wait(-1);
  return probe->code;
}

TEST(ThreadTest, HeldUntilResumedThenRunsAndReportsItsExitCode) {
  // Declared before the thread object and so destroyed after it; the body works on this object
  // through a bare pointer.
  Probe probe;
  probe.code = 42;
  Thread t;
  ASSERT_EQ(t.Create(ProbeProc, &probe), 0u);
  EXPECT_NE(t.Id(), 0u);
  EXPECT_NE(t.Id(), CurrentThreadId());
  uint32_t code = 0;
  ASSERT_TRUE(t.GetExitCode(code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(probe.ran.load(), 0);
  // Suspend and Resume return the count from before the call. It starts at 1, goes to 2 here, back
  // to 1 at the first Resume and to 0 at the second, which lets the body run.
  EXPECT_EQ(t.Suspend(), 1);  // still held: the count goes up
  EXPECT_EQ(t.Resume(), 2);
  EXPECT_EQ(probe.ran.load(), 0);
  EXPECT_EQ(t.Resume(), 1);  // now it starts
  // Cannot have ended: the body is blocked until the release event is set.
  EXPECT_FALSE(t.Wait(0));
  probe.release.Set();
  EXPECT_TRUE(t.Wait(-1));
  EXPECT_TRUE(t.Ended());
  EXPECT_EQ(probe.ran.load(), 1);
  EXPECT_EQ(probe.tid.load(), t.Id());
  ASSERT_TRUE(t.GetExitCode(code));
  EXPECT_EQ(code, 42u);
  // Nothing is held any more, so the earlier count is 0; -1 is kept for failure.
  EXPECT_EQ(t.Resume(), 0);
}

TEST(ThreadTest, ARunningThreadIsNeverSuspended) {
  Probe probe;
  Thread t;
  ASSERT_EQ(t.Create(ProbeProc, &probe), 0u);
  t.Resume();
  SetLastError(0);
  // Only a thread that has not started yet can be held further; once it runs, the call is refused
  // and sets an error.
  EXPECT_EQ(t.Suspend(), -1);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  probe.release.Set();
  EXPECT_TRUE(t.Wait(-1));
}

TEST(ThreadTest, CallsWithoutAThreadFail) {
  Thread t;
  EXPECT_FALSE(t.Valid());
  EXPECT_EQ(t.Suspend(), -1);
  EXPECT_EQ(t.Resume(), -1);
  EXPECT_FALSE(t.Wait(0));
  uint32_t code;
  EXPECT_FALSE(t.GetExitCode(code));
  // The failure value is a special one, as ordinary priorities include zero and negative numbers.
  EXPECT_EQ(t.GetPriority(), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Pairs a priority with the nice value and scheduling policy the kernel should then show. Raising
// a thread above normal means a negative nice value, which takes privilege.
struct PriorityCase {
  int priority;
  int nice;
  int policy;  // 0 SCHED_OTHER, 5 SCHED_IDLE
  bool needsPrivilege;
};

const PriorityCase kPriorityCases[] = {
    {THREAD_PRIORITY_IDLE, 0, 5, false},          {THREAD_PRIORITY_LOWEST, 10, 0, false},
    {THREAD_PRIORITY_BELOW_NORMAL, 5, 0, false},  {THREAD_PRIORITY_NORMAL, 0, 0, false},
    {THREAD_PRIORITY_ABOVE_NORMAL, -5, 0, true},  {THREAD_PRIORITY_HIGHEST, -10, 0, true},
    {THREAD_PRIORITY_TIME_CRITICAL, -15, 0, true},
};

TEST(ThreadTest, PrioritiesReachTheKernel) {
  const bool privileged = ::geteuid() == 0;
  for (const auto& c : kPriorityCases) {
    SCOPED_TRACE(c.priority);
    Probe probe;
    Thread t;
    ASSERT_EQ(t.Create(ProbeProc, &probe), 0u);
    const bool ok = t.SetPriority(c.priority);
    if (c.needsPrivilege && !privileged) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(t.GetPriority(), c.priority);
      // Read before the thread is resumed, so a held thread already exists for the kernel under
      // its id.
      const auto [nice, policy] = kwtest::ThreadNiceAndPolicy(t.Id());
      EXPECT_EQ(policy, c.policy);
      // Under the idle policy the nice value is not compared; the 0 in that row is only a filler.
      if (c.policy == 0) {
        EXPECT_EQ(nice, c.nice);
      }
    }
    t.Resume();
    probe.release.Set();
    EXPECT_TRUE(t.Wait(-1));
  }
}

TEST(ThreadTest, UnknownPriorityValuesAreRefused) {
  Probe probe;
  Thread t;
  ASSERT_EQ(t.Create(ProbeProc, &probe), 0u);
  // One value from the gap between the idle and lowest priorities, and one just above each of
  // highest and time critical.
  for (int p : {-7, 3, 16}) {
    EXPECT_FALSE(t.SetPriority(p));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  t.Resume();
  probe.release.Set();
  t.Wait(-1);
}

TEST(ThreadTest, NameIsShownByTheKernel) {
  Probe probe;
  Thread t;
  ASSERT_EQ(t.Create(ProbeProc, &probe), 0u);
  t.SetName(u"Pipe reader of the service");  // cut to 15 bytes
  t.Resume();
  while (probe.ran.load() == 0) std::this_thread::yield();
  // This entry exists only while the thread lives, which the unset release event ensures.
  const std::string comm = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(t.Id()) + "/comm";
  const auto r = kwtest::Run("cat " + kwtest::Quote(comm));
  // The fifteenth byte kept is the blank after "of"; the newline comes from the kernel.
  EXPECT_EQ(r.output, "Pipe reader of \n");
  probe.release.Set();
  t.Wait(-1);
}

TEST(ThreadTest, MainThreadAndIds) {
  EXPECT_TRUE(IsProcessMainThread());
  // On Linux the first thread's id equals the process id, so this holds only if the tests run on
  // the main thread.
  EXPECT_EQ(CurrentThreadId(), static_cast<uint32_t>(::getpid()));
  // Starts with the wrong answer, so a worker that never wrote it would fail the check; the join
  // makes both plain variables readable afterwards.
  bool workerIsMain = true;
  uint32_t workerId = 0;
  std::thread([&] {
    workerIsMain = IsProcessMainThread();
    workerId = CurrentThreadId();
  }).join();
  EXPECT_FALSE(workerIsMain);
  EXPECT_NE(workerId, CurrentThreadId());
}

}  // namespace
}  // namespace kw::plat
