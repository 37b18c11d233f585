/*
 * Checks TQvThread and the list through which threads hand calls to the main thread. The test
 * itself plays the main thread: it starts a TestThread with a lambda as its body, and the calls
 * that body hands over run only while the test serves them, through CheckSynchronize, PumpUntil,
 * WaitFor, Free or the main loop. A synchronized call blocks the worker until it has run, while a
 * queued one does not. Bodies capture locals of the test by reference, so a thread has to be
 * finished before its test returns.
 */
#include "foundation/QvThreads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "platform/system/Errors.h"
#include "platform/threads/MainLoop.h"
#include "platform/threads/Threads.h"
#include "tests/foundation/DiagnosticsTestSupport.h"

namespace kw {

// A type of its own lets the tests tell what they raised themselves from an EThread of the thread
// class, and its name can be counted in the exception log.
class ETestFailure : public Exception {
 public:
  using Exception::Exception;
};

namespace {

using kwtest::Count;
using kwtest::PumpUntil;

// A thread whose body is a function; its destructor reports on an event.
class TestThread : public TQvThread {
 public:
  using Body = std::function<void(TestThread&)>;
  // Both pointers are borrowed and may be null. Where given, their targets must outlive the thread
  // object, because its destructor writes to them.
  TestThread(bool suspended, Body body, plat::Event* destroyed = nullptr, std::atomic<uint32_t>* destroyedOn = nullptr)
      : TQvThread(suspended, u"test thread"), body_(std::move(body)), destroyed_(destroyed), destroyedOn_(destroyedOn) {}

  using TQvThread::QueueMethod;
  using TQvThread::SynchronizeMethod;
  using TQvThread::Terminated;
  // WaitFor returns this value once the thread has ended.
  void SetReturnValue(int32_t v) { FReturnValue = v; }
  // Written by the thread and polled by the main thread, hence atomic.
  std::atomic<int> ran{0};

 protected:
  // Protected, so a test cannot delete the object directly or put it on the stack; it ends through
  // Free or by freeing itself.
  ~TestThread() override {
    // The id is stored before the event is set, so a test that has seen the event finds the id in
    // place.
    if (destroyedOn_) destroyedOn_->store(plat::CurrentThreadId());
    if (destroyed_) destroyed_->Set();
  }
  void Execute() override {
    ran.fetch_add(1);
    // An empty body is allowed, and calling an empty std::function would throw.
    if (body_) body_(*this);
  }

 private:
  Body body_;
  plat::Event* destroyed_;
  std::atomic<uint32_t>* destroyedOn_;
};

// The thread is not created suspended, so its body may be running before the pointer is returned.
// Tests that must set something first call Create with true and then Resume.
TestThread* Start(TestThread::Body body, plat::Event* destroyed = nullptr, std::atomic<uint32_t>* on = nullptr) {
  return TQvThread::Create<TestThread>(false, std::move(body), destroyed, on);
}

class QvThreadsTest : public kwtest::DiagnosticsTest {};

// A plain int is enough, since Inc is handed over as a call that runs on the main thread.
struct Counter {
  int n = 0;
  void Inc() { ++n; }
};

TEST_F(QvThreadsTest, OnTheMainThreadSynchronizeAndQueueRunAtOnce) {
  ASSERT_TRUE(IsMainThread());
  Counter c;
  const TThreadMethod inc = MethodOf<&Counter::Inc>(&c);
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"Synchronize method", [&] { TQvThread::Synchronize(nullptr, inc); }},
      {"Synchronize call", [&] { TQvThread::Synchronize(nullptr, [&] { c.Inc(); }); }},
      {"StaticSynchronize", [&] { TQvThread::StaticSynchronize(nullptr, inc); }},
      {"Queue method", [&] { TQvThread::Queue(nullptr, inc); }},
      {"Queue call", [&] { TQvThread::Queue(nullptr, [&] { c.Inc(); }); }},
      {"StaticQueue", [&] { TQvThread::StaticQueue(nullptr, inc); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int before = c.n;
    k.call();
    EXPECT_EQ(c.n, before + 1);
    EXPECT_EQ(PendingSynchronizeCalls(), 0u);
  }
  // What the call raises reaches the caller.
  EXPECT_THROW(TQvThread::Queue(nullptr, [] { throw ETestFailure(u"now"); }), ETestFailure);
  EXPECT_FALSE(CheckSynchronize(0));
}

TEST_F(QvThreadsTest, AnExceptionInExecuteIsKeptReportedAndTheEndStepsStillRun) {
  std::atomic<bool> terminateOnMain{false};
  std::atomic<int> terminateCalls{0};
  // Created suspended, so that OnTerminate is in place before the body can throw.
  TestThread* t = TQvThread::Create<TestThread>(true, [](TestThread& self) {
    self.SetReturnValue(17);
    throw ETestFailure(u"body failed");
  });
  t->SetOnTerminate([&](TQvThread* sender) {
    terminateOnMain = IsMainThread() && sender == t;
    terminateCalls++;
  });
  t->Resume();
  // The value set before the throw survives it. OnTerminate runs on the main thread, which is
  // inside this wait, so WaitFor has to serve it before the thread can finish.
  EXPECT_EQ(t->WaitFor(), 17u);
  EXPECT_TRUE(t->InternalFinished());
  EXPECT_EQ(terminateCalls.load(), 1);
  EXPECT_TRUE(terminateOnMain.load());
  ASSERT_TRUE(t->FatalException());
  try {
    std::rethrow_exception(t->FatalException());
  } catch (const ETestFailure& e) {
    EXPECT_EQ(e.Message(), u"body failed");
  }
  const std::string log = ExceptionLog();
  EXPECT_EQ(Count(log, "Application Error At "), 1);
  EXPECT_EQ(Count(log, "\r\nException ETestFailure: body failed\r\nWhere: QvThreads.ThreadProc\r\n"), 1) << log;
  t->Free();
}

// The body may be blocked in SynchronizeMethod when Free is called. Free has to ask the thread to
// stop and also serve such a call; with only a wait, the two threads would hold each other up for
// good.
TEST_F(QvThreadsTest, FreeingARunningThreadThatSynchronizesCompletes) {
  std::atomic<int> calls{0};
  TestThread* t = Start([&](TestThread& self) {
    while (!self.Terminated()) self.SynchronizeMethod([&] { calls++; });
  });
  PumpUntil([&] { return calls.load() >= 3; });
  t->Free();  // WaitFor serves the calls the thread still makes
  EXPECT_GE(calls.load(), 3);
  EXPECT_EQ(ExceptionLog(), "");
}

TEST_F(QvThreadsTest, AThreadThatOutlivesItsStopTimeoutIsNotKilledAndFreesItselfLater) {
  plat::Event release(true, false), destroyed(true, false);
  std::atomic<bool> finishedBody{false};
  TestThread* t = Start(
      [&](TestThread&) {
        release.Wait(-1);  // ignores Terminate
        finishedBody = true;
      },
      &destroyed);
  t->SetStopTimeout(250);
  // The body is still waiting after 250 ms, so the result is STILL_ACTIVE and one log entry is
  // written. Free below waits once more and writes the second, hence the count of 2.
  EXPECT_EQ(t->WaitFor(), plat::STILL_ACTIVE);
  EXPECT_FALSE(t->InternalFinished());
  t->Free();  // waits another 250 ms, then leaves the object to the thread
  // Free has returned, but the object lives on because its thread still uses it. It now belongs to
  // that thread, so the test does not touch t from here on.
  EXPECT_FALSE(destroyed.Wait(0));
  const std::string log = ExceptionLog();
  EXPECT_EQ(Count(log, "Exception EThread: Thread test thread did not end within 250 ms; it keeps running\r\n"
                       "Where: QvThreads.WaitFor\r\n"),
            2)
      << log;
  release.Set();
  // Keeps the events and finishedBody alive until the thread has made its last use of the body
  // that refers to them.
  EXPECT_TRUE(destroyed.Wait(-1));
  EXPECT_TRUE(finishedBody.load());
}

// A call queued while the main loop was already awake: its wake-up is taken by the loop (which
// resets it before running its posted calls), and one of those calls waits for the thread. The
// wait still serves the call, and the thread ends.
TEST_F(QvThreadsTest, TheMainThreadsWaitServesACallWhoseWakeUpWasTaken) {
  std::atomic<int> calls{0};
  plat::Event& wake = plat::MainLoop::Main().WakeEvent();
  // Clears a wake-up that may be left over, so the wait below ends because of this thread's call.
  wake.Reset();
  TestThread* t = Start([&](TestThread& self) {
    self.SynchronizeMethod([&] { calls++; });
    self.SetReturnValue(4);
  });
  ASSERT_TRUE(wake.Wait(60000));  // the call is queued
  // Takes the wake-up away as the loop would. WaitFor must therefore look at the list itself;
  // sleeping on the event first would miss the call.
  wake.Reset();
  // With a limit, a missed call ends in a failed expectation after 5 seconds instead of a test
  // that hangs.
  t->SetStopTimeout(5000);
  EXPECT_EQ(t->WaitFor(), 4u);
  EXPECT_EQ(calls.load(), 1);
  if (calls.load() == 0) CheckSynchronize(0);  // lets the thread go before it is freed
  t->Free();
}

TEST_F(QvThreadsTest, WithoutStopTimeoutTheMainThreadWaitsUntilTheThreadEnds) {
  std::atomic<int> calls{0};
  TestThread* t = Start([&](TestThread& self) {
    for (int i = 0; i < 5; ++i) self.SynchronizeMethod([&] { calls++; });
    self.SetReturnValue(9);
  });
  // 0 stands for no limit. The wait below then lasts until the thread ends, and it has to serve
  // all five calls, since each one blocks the worker until it has run.
  EXPECT_EQ(t->StopTimeout(), 0);
  EXPECT_EQ(t->WaitFor(), 9u);
  EXPECT_EQ(calls.load(), 5);
  t->Free();
}

TEST_F(QvThreadsTest, CheckSynchronizeOnAWorkerRunsNothing) {
  EXPECT_FALSE(CheckSynchronize(0));  // nothing queued
  int ran = 0;
  bool workerResult = true;
  std::thread worker([&] {
    // Off the main thread Queue only adds to the list. The plain int is enough because the lambda
    // runs later, on the main thread, after the join.
    TQvThread::Queue(nullptr, [&] { ++ran; });
    workerResult = CheckSynchronize(0);
  });
  worker.join();
  EXPECT_FALSE(workerResult);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(PendingSynchronizeCalls(), 1u);
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(ran, 1);
}

TEST_F(QvThreadsTest, CheckSynchronizeWithTimeOutWaitsForACall) {
  int ran = 0;
  // The call may reach the list before or after the main thread's first check, so the loop repeats
  // until it has run instead of relying on one check.
  std::thread worker([&] { TQvThread::Queue(nullptr, [&] { ++ran; }); });
  while (ran == 0) CheckSynchronize(1000);
  worker.join();
  EXPECT_EQ(ran, 1);
}

TEST_F(QvThreadsTest, RemovingAThreadsQueuedCallsNeverDropsOneItWaitsFor) {
  Counter c;
  std::atomic<int> waitedCallRan{0};
  TestThread* t = Start([&](TestThread& self) {
    self.QueueMethod(MethodOf<&Counter::Inc>(&c));
    self.QueueMethod([&] { c.Inc(); });
    TQvThread::Queue(&self, MethodOf<&Counter::Inc>(&c));
    self.SynchronizeMethod([&] { waitedCallRan++; });
  });
  while (PendingSynchronizeCalls() < 4) std::this_thread::yield();
  // An empty method together with a thread removes the calls that thread queued, whether given as
  // a method, a lambda or through Queue. Of the 4 pending calls 3 go; the synchronized one stays,
  // since dropping it would leave the worker blocked for ever.
  TQvThread::RemoveQueuedEvents(t, TThreadMethod{});
  EXPECT_EQ(PendingSynchronizeCalls(), 1u);
  EXPECT_EQ(t->WaitFor(), 0u);  // serves the waiting call
  EXPECT_EQ(waitedCallRan.load(), 1);
  EXPECT_EQ(c.n, 0);
  t->Free();
}

TEST_F(QvThreadsTest, RemovingByMethodComparesCodeAndObject) {
  Counter a, b;
  std::thread worker([&] {
    TQvThread::Queue(nullptr, MethodOf<&Counter::Inc>(&a));
    TQvThread::Queue(nullptr, MethodOf<&Counter::Inc>(&b));
    TQvThread::Queue(nullptr, MethodOf<&Counter::Inc>(&a));
  });
  worker.join();
  // All three entries share the same code, so the object has to be compared as well: the two for a
  // go and the one for b stays.
  TQvThread::RemoveQueuedEvents(nullptr, MethodOf<&Counter::Inc>(&a));
  TQvThread::RemoveQueuedEvents(nullptr, TThreadMethod{});  // neither given: nothing
  EXPECT_EQ(PendingSynchronizeCalls(), 1u);
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(a.n, 0);
  EXPECT_EQ(b.n, 1);
}

// Several threads queue and wait; a ticket taken under one lock with each call gives the order
// in which the calls reached the list, which must be the order in which they run.
TEST_F(QvThreadsTest, CallsOfSeveralThreadsRunInTheOrderTheyWereHandedOver) {
  constexpr int kThreads = 4, kEach = 150;
  std::mutex handOver;
  int nextTicket = 0;
  std::vector<int> order;
  std::vector<std::vector<int>> perThread(kThreads);
  std::vector<TestThread*> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.push_back(Start([&, p](TestThread& self) {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<std::mutex> lock(handOver);
        const int ticket = nextTicket++;
        // The index and ticket are captured by value because a queued call can run after the loop
        // has moved on. The vectors need no lock, as the calls run on the main thread.
        auto call = [&, p, i, ticket] {
          EXPECT_TRUE(IsMainThread());
          order.push_back(ticket);
          perThread[static_cast<size_t>(p)].push_back(i);
        };
        // Each thread waits at i = 9, 19 and so on to 149, which is 15 of its 150 calls. Waiting
        // with handOver held cannot deadlock, because the main thread does not take that lock.
        if (i % 10 == 9)
          self.SynchronizeMethod(call);  // waits (holding the lock, so the order stays known)
        else
          self.QueueMethod(call);
      }
    }));
  }
  PumpUntil([&] { return order.size() == static_cast<size_t>(kThreads * kEach); });
  for (auto* t : threads) t->Free();
  // The tickets run from 0 to 599 (4 x 150), so the recorded order must equal the index. The loop
  // after it checks the same for each thread's own calls.
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
  for (const auto& seq : perThread)
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seq[static_cast<size_t>(i)], i);
}

TEST_F(QvThreadsTest, AQueuedCallThatRaisesLeavesTheRestServed) {
  std::vector<std::string> ran;
  TestThread* t = Start([&](TestThread& self) {
    // The main thread reports this failure and goes on with the list. If it stopped here, the
    // synchronized call further down would not be served and the worker would stay blocked.
    self.QueueMethod([] { throw ETestFailure(u"queued call failed"); });
    self.QueueMethod([&] { ran.push_back("queued after"); });
    self.SynchronizeMethod([&] { ran.push_back("waited"); });  // must not hang
    self.QueueMethod([&] { ran.push_back("last"); });
  });
  t->WaitFor();
  // The last call is queued without waiting, so the thread can end before it is served; this runs
  // whatever WaitFor left in the list.
  CheckSynchronize(0);
  EXPECT_EQ(ran, (std::vector<std::string>{"queued after", "waited", "last"}));
  const std::string log = ExceptionLog();
  EXPECT_EQ(Count(log, "Application Error At "), 1);
  // The number after CheckSynchronize tells the two kinds of call apart: (2) here for a queued
  // call, (1) in the next test for a synchronized one.
  EXPECT_EQ(Count(log, "Exception ETestFailure: queued call failed\r\nWhere: QvThreads.CheckSynchronize (2)\r\n"), 1)
      << log;
  t->Free();
}

TEST_F(QvThreadsTest, AWaitedCallThatRaisesRaisesInTheWaitingThread) {
  std::u16string caught;
  TestThread* t = Start([&](TestThread& self) {
    try {
      self.SynchronizeMethod([] { throw ETestFailure(u"main-thread call failed"); });
    } catch (const ETestFailure& e) {
      caught = e.Message();
    }
  });
  t->WaitFor();
  EXPECT_EQ(caught, u"main-thread call failed");
  // The exception is logged on the main thread and raised again inside the worker. The body
  // catches it there, so nothing reaches the end of Execute and no fatal exception is kept.
  EXPECT_FALSE(t->FatalException());
  const std::string log = ExceptionLog();
  EXPECT_EQ(Count(log, "Application Error At "), 1);
  EXPECT_EQ(Count(log, "Where: QvThreads.CheckSynchronize (1)\r\n"), 1) << log;
  t->Free();
}

TEST_F(QvThreadsTest, SynchronizeFromAWorkerIsServedWhileTheMainThreadWaitsForAnother) {
  plat::Event release(true, false);
  std::atomic<bool> onMain{false};
  TestThread* waiter = Start([&](TestThread&) { release.Wait(-1); });
  // This body sets release only after its call has run on the main thread, which is by then
  // waiting for the other thread. A wait that served only the calls of its own thread would not
  // end.
  TestThread* caller = Start([&](TestThread& self) {
    self.SynchronizeMethod([&] { onMain = IsMainThread(); });
    release.Set();
  });
  waiter->WaitFor();  // only ends when the caller's call has run on this thread
  EXPECT_TRUE(onMain.load());
  caller->Free();
  waiter->Free();
}

TEST_F(QvThreadsTest, AFreeOnTerminateThreadFreesItselfOnItsOwnThread) {
  plat::Event destroyed(true, false);
  std::atomic<uint32_t> destroyedOn{0};
  std::atomic<uint32_t> bodyThread{0};
  std::atomic<bool> terminateOnMain{false};
  TestThread* t = TQvThread::Create<TestThread>(
      true, [&](TestThread&) { bodyThread = plat::CurrentThreadId(); }, &destroyed, &destroyedOn);
  // Set before Resume, because afterwards the object may destroy itself at any moment. For the
  // same reason t is not used below Resume.
  t->SetFreeOnTerminate(true);
  t->SetOnTerminate([&](TQvThread*) { terminateOnMain = IsMainThread(); });
  t->Resume();
  // WaitFor is no option for an object that may already be gone. The event is polled without
  // blocking while the main thread keeps serving calls, which OnTerminate depends on.
  PumpUntil([&] { return destroyed.Wait(0); });
  EXPECT_TRUE(terminateOnMain.load());
  EXPECT_EQ(destroyedOn.load(), bodyThread.load());
  EXPECT_NE(destroyedOn.load(), plat::CurrentThreadId());
}

TEST_F(QvThreadsTest, ThreadTerminatedBeforeItRanSkipsExecuteButRunsItsEndSteps) {
  std::atomic<int> terminateCalls{0};
  TestThread* t = TQvThread::Create<TestThread>(true, TestThread::Body{});
  EXPECT_TRUE(t->Suspended());
  t->SetOnTerminate([&](TQvThread*) { terminateCalls++; });
  // The stop request is made before the thread may run, so it finds the request first and leaves
  // out Execute. The result stays 0, and OnTerminate is still called once.
  t->Terminate();
  t->Resume();
  EXPECT_EQ(t->WaitFor(), 0u);
  EXPECT_EQ(t->ran.load(), 0);
  EXPECT_EQ(terminateCalls.load(), 1);
  t->Free();
}

TEST_F(QvThreadsTest, FreeingASuspendedThreadRunsItsEndSteps) {
  std::atomic<int> terminateCalls{0};
  TestThread* t = TQvThread::Create<TestThread>(true, TestThread::Body{});
  t->SetOnTerminate([&](TQvThread*) { terminateCalls++; });
  // Free alone brings the suspended thread to its end: with no Resume or WaitFor before it,
  // OnTerminate has run by the time it returns.
  t->Free();
  EXPECT_EQ(terminateCalls.load(), 1);
}

TEST_F(QvThreadsTest, SuspendedStartResumesButARunningThreadIsNeverSuspended) {
  plat::Event release(true, false);
  TestThread* t = TQvThread::Create<TestThread>(true, [&](TestThread&) { release.Wait(-1); });
  EXPECT_TRUE(t->Suspended());
  EXPECT_EQ(t->ran.load(), 0);
  t->SetSuspended(false);
  // Suspended changes as soon as the thread is released, but the body starts only when the system
  // schedules it, so ran is polled before the attempt to suspend.
  EXPECT_FALSE(t->Suspended());
  while (t->ran.load() == 0) std::this_thread::yield();
  try {
    t->Suspend();
    ADD_FAILURE() << "a running thread was suspended";
  } catch (const EThread& e) {
    // 50 is the Windows code for a request that is not supported.
    EXPECT_EQ(e.Message(), u"Thread Error: A running thread cannot be suspended. (50)");
  }
  EXPECT_FALSE(t->Suspended());
  EXPECT_THROW(t->SetSuspended(true), EThread);
  // The body is still waiting for this event. With no stop timeout set, WaitFor would otherwise
  // never return.
  release.Set();
  t->WaitFor();
  t->Free();
}

TEST_F(QvThreadsTest, CurrentQvThreadAndThreadId) {
  EXPECT_EQ(CurrentQvThread(), nullptr);
  std::atomic<TQvThread*> inside{nullptr};
  std::atomic<uint32_t> id{0};
  // The current thread object is known per thread: inside the body it is t, while the main thread
  // gets null before and after.
  TestThread* t = Start([&](TestThread&) {
    inside = CurrentQvThread();
    id = plat::CurrentThreadId();
  });
  t->WaitFor();
  EXPECT_EQ(inside.load(), t);
  EXPECT_EQ(id.load(), t->ThreadID());
  EXPECT_EQ(t->Name(), u"test thread");
  t->Free();
  EXPECT_EQ(CurrentQvThread(), nullptr);
}

TEST_F(QvThreadsTest, PrioritiesAreAppliedToTheThread) {
  // Priorities above normal need a negative nice value, which an ordinary user may not set.
  // Without root the test therefore expects EThread for those rows.
  const bool privileged = ::geteuid() == 0;
  const struct {
    TThreadPriority priority;
    int nice;
    int policy;  // 5 is SCHED_IDLE
    bool raises;
  } cases[] = {
      {tpIdle, 0, 5, false},    {tpLowest, 10, 0, false},  {tpLower, 5, 0, false},         {tpNormal, 0, 0, false},
      {tpHigher, -5, 0, true}, {tpHighest, -10, 0, true}, {tpTimeCritical, -15, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    TestThread* t = TQvThread::Create<TestThread>(true, TestThread::Body{});
    EXPECT_EQ(t->Priority(), tpNormal);
    if (c.raises && !privileged) {
      EXPECT_THROW(t->SetPriority(c.priority), EThread);
    } else {
      // The thread is still suspended but already has a system id, so the setting can be read back
      // from the system before the body runs.
      t->SetPriority(c.priority);
      EXPECT_EQ(t->Priority(), c.priority);
      const auto [nice, policy] = kwtest::ThreadNiceAndPolicy(t->ThreadID());
      EXPECT_EQ(policy, c.policy);
      // Nice has no effect under SCHED_IDLE, so it is compared only for the normal policy, 0.
      if (c.policy == 0) {
        EXPECT_EQ(nice, c.nice);
      }
    }
    t->Resume();
    t->WaitFor();
    try {
      t->SetPriority(tpLower);  // the thread has ended
      ADD_FAILURE();
    } catch (const EThread& e) {
      // 6 is the Windows code for an invalid handle. The text comes from WinErrorText, so the test
      // does not depend on its wording.
      EXPECT_EQ(e.Message(), u"Thread Error: " + plat::W(plat::WinErrorText(6)) + u" (6)");
    }
    t->Free();
  }
}

TEST_F(QvThreadsTest, TheMainLoopServesTheQueueAndAThreadCanEndIt) {
  std::vector<int> ran;
  TestThread* t = Start([&](TestThread& self) {
    self.QueueMethod([&] { ran.push_back(1); });
    self.SynchronizeMethod([&] { ran.push_back(2); });
    // SynchronizeMethod has returned by now, and the call queued before it ran first, so both
    // numbers are recorded before the loop is told to end. Run then returns the 5 given here.
    plat::MainLoop::Main().Quit(5);
  });
  EXPECT_EQ(plat::MainLoop::Main().Run(), 5);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  t->Free();
}

}  // namespace
}  // namespace kw
