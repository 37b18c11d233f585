// The main thread's loop: a queue of posted messages and calls, woken through an eventfd.
//
// Message targets stand in for hidden windows: a handler registered under an id, to which
// messages are posted by number (WM_USER + n stays a number). After the queue, every turn
// runs the synchronization hook (the foundation's main-thread call queue). The service and
// the tests drive the loop with Run / ProcessPending / WaitAndProcess; GUI programs let Qt
// drive it (platform/qt/QtMainLoop.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include "platform/threads/Threads.h"

namespace kw::plat {

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_USER = 0x0400;

using TargetId = uint32_t;  // 0 is no target
using MessageHandler = std::function<void(uint32_t message, uintptr_t wParam, intptr_t lParam)>;

class MainLoop {
 public:
  // The loop belongs to the constructing thread.
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // The process's loop, owned by the thread that started the process. Never destroyed, so
  // threads that outlive main() may still post to it.
  static MainLoop& Main();

  TargetId RegisterTarget(MessageHandler handler);
  // Messages still queued for the target are dropped.
  void UnregisterTarget(TargetId target);
  // Queues a message for a target and wakes the loop; false (error 1400) for an unknown target.
  bool PostMessage(TargetId target, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
  // Queues a call; calls and messages run in the order in which they were posted.
  void PostCall(std::function<void()> call);
  // Wakes the loop without queueing anything (the WM_NULL wake-up).
  void Wake();
  // Queues the end of Run (the WM_QUIT of the loop): what was posted before it still runs,
  // what is posted after it waits for the next Run. Run returns the code.
  void Quit(int code = 0);
  // True once the loop has reached a queued Quit.
  bool QuitRequested() const { return quit_.load(std::memory_order_acquire); }
  int QuitCode() const { return quitCode_.load(std::memory_order_acquire); }
  // Clears a quit request (an adapter that handed it on).
  void ClearQuit() { quit_.store(false, std::memory_order_release); }

  // Runs after the queue on every turn; returns true when it ran something.
  void SetSynchronizeHook(std::function<bool()> hook);
  // Receives what a posted call or message handler raised (default: a line on stderr).
  // The rest of the queue is served either way.
  void SetExceptionHandler(std::function<void(std::exception_ptr)> handler);

  // One turn: resets the wake-up, runs the calls and messages queued at its start, then the
  // hook. True when anything ran.
  bool ProcessPending();
  // Waits up to the time-out (negative: no limit) for something to do, then one turn.
  bool WaitAndProcess(int timeoutMs);
  // Turns until Quit; returns the quit code (and clears the request).
  int Run();

  bool HasPending() const;
  // Signalled whenever the loop has been woken; also the main-thread queue's event.
  Event& WakeEvent() { return wake_; }
  int WakeDescriptor() const { return wake_.Descriptor(); }
  bool IsOwnerThread() const { return CurrentThreadId() == owner_; }

 private:
  struct Item {
    TargetId target = 0;  // 0: a call
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    std::function<void()> call;
    bool quit = false;
  };
  void Dispatch(Item& item);
  void Report(std::exception_ptr error);

  uint32_t owner_;
  Event wake_;
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
  std::map<TargetId, std::shared_ptr<MessageHandler>> targets_;
  TargetId nextTarget_ = 1;
  std::function<bool()> syncHook_;
  std::function<void(std::exception_ptr)> exceptionHandler_;
  std::atomic<bool> quit_{false};
  std::atomic<int> quitCode_{0};
};

}  // namespace kw::plat
