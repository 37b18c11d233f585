/*
 * Exercises a loop that runs posted calls and numbered messages on the thread that owns it. A
 * typical test builds the loop on the test thread, posts work from there or from helper threads,
 * then drives it by hand with ProcessPending or WaitAndProcess, or lets Run drive it until a Quit
 * is reached. Calls and handlers note what they did in local containers, and the test compares
 * these with the expected order once the loop has returned. Since they run inside the driving
 * call, on the test thread, the containers need no lock.
 */
#include "platform/threads/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Errors.h"

namespace kw::plat {
namespace {

TEST(MainLoopTest, NothingToDo) {
  MainLoop loop;
  EXPECT_TRUE(loop.IsOwnerThread());
  EXPECT_FALSE(loop.HasPending());
  EXPECT_FALSE(loop.ProcessPending());
  // With nothing posted, the wait has to end by its time-out and report that no work was done.
  EXPECT_FALSE(loop.WaitAndProcess(10));
}

TEST(MainLoopTest, MessagesReachTheirTargetsByNumber) {
  MainLoop loop;
  std::vector<std::string> seen;
  const TargetId a = loop.RegisterTarget([&](uint32_t m, uintptr_t w, intptr_t l) {
    seen.push_back("a:" + std::to_string(m) + ":" + std::to_string(w) + ":" + std::to_string(l));
  });
  const TargetId b = loop.RegisterTarget([&](uint32_t m, uintptr_t, intptr_t) { seen.push_back("b:" + std::to_string(m)); });
  EXPECT_NE(a, b);
  EXPECT_TRUE(loop.PostMessage(a, WM_USER + 100, 7, -3));
  EXPECT_TRUE(loop.PostMessage(b, WM_USER + 101));
  // Message number 0 is delivered like any other, and parameters left out arrive as zeros, hence
  // "a:0:0:0".
  EXPECT_TRUE(loop.PostMessage(a, WM_NULL));
  EXPECT_TRUE(loop.ProcessPending());
  // WM_USER is 1024, so WM_USER + 100 prints as 1124.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1124:7:-3", "b:1125", "a:0:0:0"}));
}

TEST(MainLoopTest, UnknownAndRemovedTargets) {
  MainLoop loop;
  int calls = 0;
  const TargetId t = loop.RegisterTarget([&](uint32_t, uintptr_t, intptr_t) { ++calls; });
  // Cleared first, so the 1400 below can only come from the refused post.
  SetLastError(0);
  EXPECT_FALSE(loop.PostMessage(0, WM_USER));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_FALSE(loop.PostMessage(t + 1000, WM_USER));
  EXPECT_TRUE(loop.PostMessage(t, WM_USER));
  loop.UnregisterTarget(t);  // drops what is still queued for it
  EXPECT_FALSE(loop.HasPending());
  EXPECT_FALSE(loop.PostMessage(t, WM_USER));
  loop.ProcessPending();
  EXPECT_EQ(calls, 0);
}

// Posters take a ticket and post under one lock, so the order of the tickets is the order in
// which the calls reached the queue; the loop must run them in exactly that order.
TEST(MainLoopTest, CallsAndMessagesFromSeveralThreadsRunInPostingOrder) {
  MainLoop loop;
  constexpr int kThreads = 4, kEach = 250;
  std::mutex postLock;
  int nextTicket = 0;
  std::vector<int> ranTickets;
  std::vector<std::vector<int>> perPoster(kThreads);
  // A message carries the poster in w, the step above WM_USER in m and the ticket in l, so the
  // handler can make the same two records as a posted call.
  const TargetId target = loop.RegisterTarget([&](uint32_t m, uintptr_t w, intptr_t l) {
    ranTickets.push_back(static_cast<int>(l));
    perPoster[w].push_back(static_cast<int>(m - WM_USER));
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kThreads; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<std::mutex> lock(postLock);
        const int ticket = nextTicket++;
        // Odd steps go as messages and even ones as calls. A loop that drained one kind before the
        // other would break the ticket order.
        if (i % 2) {
          loop.PostMessage(target, WM_USER + static_cast<uint32_t>(i), static_cast<uintptr_t>(p), ticket);
        } else {
          loop.PostCall([&, p, i, ticket] {
            ranTickets.push_back(ticket);
            perPoster[static_cast<size_t>(p)].push_back(i);
          });
        }
      }
    });
  }
  // The test thread is busy in Run, so another thread has to wait for the posters. Quit then lands
  // behind all 4 * 250 = 1000 entries.
  std::thread quitter([&] {
    for (auto& t : posters) t.join();
    loop.Quit(7);  // after everything that was posted
  });
  EXPECT_EQ(loop.Run(), 7);
  quitter.join();
  ASSERT_EQ(ranTickets.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < ranTickets.size(); ++i) ASSERT_EQ(ranTickets[i], static_cast<int>(i));
  for (const auto& seq : perPoster) {
    ASSERT_EQ(seq.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seq[static_cast<size_t>(i)], i);
  }
}

TEST(MainLoopTest, ARaisingCallDoesNotStopTheRest) {
  MainLoop loop;
  std::vector<std::string> errors;
  // An exception_ptr can only be read by rethrowing it, so the handler throws and catches within
  // itself.
  loop.SetExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.push_back(x.what());
    }
  });
  std::vector<int> ran;
  loop.PostCall([&] { ran.push_back(1); });
  loop.PostCall([] { throw std::runtime_error("call failed"); });
  const TargetId t = loop.RegisterTarget([](uint32_t, uintptr_t, intptr_t) { throw std::logic_error("handler failed"); });
  loop.PostMessage(t, WM_USER);
  loop.PostCall([&] { ran.push_back(2); });
  EXPECT_TRUE(loop.ProcessPending());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(errors, (std::vector<std::string>{"call failed", "handler failed"}));
}

TEST(MainLoopTest, CallsPostedByACallRunOnTheNextTurn) {
  MainLoop loop;
  std::vector<int> ran;
  loop.PostCall([&] {
    ran.push_back(1);
    loop.PostCall([&] { ran.push_back(3); });
  });
  loop.PostCall([&] { ran.push_back(2); });
  // A turn covers what was queued when it began: 3 is posted while 1 runs, so it waits for the
  // next turn. A call that posts itself again therefore cannot hold ProcessPending forever.
  EXPECT_TRUE(loop.ProcessPending());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(loop.HasPending());
  EXPECT_TRUE(loop.ProcessPending());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(MainLoopTest, TheHookRunsAfterTheQueueOnEveryTurn) {
  MainLoop loop;
  std::vector<std::string> order;
  int hookWork = 2;  // the hook reports work twice, then nothing
  loop.SetSynchronizeHook([&] {
    order.push_back("hook");
    // Counts 2, 1, 0: the first turn uses up one true and leaves one for Run.
    return hookWork-- > 0;
  });
  loop.PostCall([&] { order.push_back("call"); });
  EXPECT_TRUE(loop.ProcessPending());
  EXPECT_EQ(order, (std::vector<std::string>{"call", "hook"}));
  // Run goes on without sleeping while the hook reports work.
  loop.PostCall([&] { loop.Quit(); });
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"call", "hook", "hook"}));
}

// The hook (the main-thread queue) resets the shared wake-up; a call posted during the same
// turn must still run, not sleep in the queue.
TEST(MainLoopTest, AWakeUpResetByTheHookLosesNothing) {
  MainLoop loop;
  loop.SetSynchronizeHook([&] {
    loop.WakeEvent().Reset();
    return false;
  });
  bool second = false;
  // The inner call is posted before the hook resets the event in that turn. If the loop relied on
  // the event alone, Run would sleep and the test would hang.
  loop.PostCall([&] { loop.PostCall([&] { second = true; loop.Quit(); }); });
  loop.Run();
  EXPECT_TRUE(second);
}

TEST(MainLoopTest, WaitWithTimeOutWakesForAPost) {
  MainLoop loop;
  std::atomic<bool> ran{false};
  std::thread poster([&] { loop.PostCall([&] { ran = true; }); });
  while (!ran.load()) loop.WaitAndProcess(1000);
  poster.join();
  EXPECT_TRUE(ran.load());
}

TEST(MainLoopTest, QuitFromAnotherThreadEndsRunAndRunCanBeEnteredAgain) {
  MainLoop loop;
  // Quit may come before Run is entered; it must be kept until then, so that either order gives 3.
  std::thread t([&] { loop.Quit(3); });
  EXPECT_EQ(loop.Run(), 3);
  t.join();
  // Run clears the request as it returns, otherwise the next Run could not wait for its own quit.
  EXPECT_FALSE(loop.QuitRequested());
  loop.PostCall([&] { loop.Quit(4); });
  EXPECT_EQ(loop.Run(), 4);
}

TEST(MainLoopTest, QuitComesInTurnAfterWhatWasPostedBefore) {
  MainLoop loop;
  std::vector<char> ran;
  loop.PostCall([&] { ran.push_back('a'); });
  loop.Quit(1);
  loop.PostCall([&] { ran.push_back('b'); });
  EXPECT_EQ(loop.Run(), 1);
  EXPECT_EQ(ran, (std::vector<char>{'a'}));
  EXPECT_TRUE(loop.HasPending());
  EXPECT_TRUE(loop.ProcessPending());
  EXPECT_EQ(ran, (std::vector<char>{'a', 'b'}));
}

TEST(MainLoopTest, TheProcessLoopBelongsToTheMainThread) {
  EXPECT_TRUE(MainLoop::Main().IsOwnerThread());
  EXPECT_EQ(&MainLoop::Main(), &MainLoop::Main());
  // Starts as true, so the check fails unless the worker really stored false.
  bool ownerOnWorker = true;
  std::thread([&] { ownerOnWorker = MainLoop::Main().IsOwnerThread(); }).join();
  EXPECT_FALSE(ownerOnWorker);
}

}  // namespace
}  // namespace kw::plat
