/*
 * Runs posted messages and calls one after another on the thread that drives the loop. Posting
 * threads append an item to the queue under the mutex and then set the wake event; a turn resets
 * the event, takes items off one at a time and dispatches them with the mutex released. Handlers
 * may therefore post, unregister or run a nested turn themselves. A quit is an ordinary queue
 * item, which keeps it in order with the work posted around it.
 */
#include "platform/threads/MainLoop.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <typeinfo>

#include "platform/system/Errors.h"

namespace kw::plat {

namespace {
}

// The wake event is manual-reset: waiting leaves it signalled, and ProcessPending resets it.
MainLoop::MainLoop() : owner_(CurrentThreadId()), wake_(true, false) {}

MainLoop::~MainLoop() = default;

MainLoop& MainLoop::Main() {
  static MainLoop* loop = [] {
    auto* l = new MainLoop();
    // On Linux the first thread's id equals the process id, so the owner is right even when
    // another thread calls Main first.
    l->owner_ = static_cast<uint32_t>(::getpid());
    return l;
  }();
  return *loop;
}

TargetId MainLoop::RegisterTarget(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  const TargetId id = nextTarget_++;
  // Held by shared pointer so that Dispatch can keep the handler alive while it runs, even if it
  // unregisters its own target.
  targets_[id] = std::make_shared<MessageHandler>(std::move(handler));
  return id;
}

// Does not wait for a handler that is already running on another thread.
void MainLoop::UnregisterTarget(TargetId target) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.erase(target);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->target == target)
      it = queue_.erase(it);
    else
      ++it;
  }
}

bool MainLoop::PostMessage(TargetId target, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target == 0 || !targets_.count(target)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    Item item;
    item.target = target;
    item.message = message;
    item.wParam = wParam;
    item.lParam = lParam;
    queue_.push_back(std::move(item));
  }
  wake_.Set();
  return true;
}

void MainLoop::PostCall(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Item item;
    item.call = std::move(call);
    queue_.push_back(std::move(item));
  }
  wake_.Set();
}

void MainLoop::Wake() { wake_.Set(); }

void MainLoop::Quit(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Item item;
    item.quit = true;
    // The exit code travels in lParam until Dispatch reaches the item.
    item.lParam = code;
    queue_.push_back(std::move(item));
  }
  wake_.Set();
}

void MainLoop::SetSynchronizeHook(std::function<bool()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  syncHook_ = std::move(hook);
}

void MainLoop::SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  exceptionHandler_ = std::move(handler);
}

bool MainLoop::HasPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty();
}

void MainLoop::Report(std::exception_ptr error) {
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that the handler runs without the mutex, which is not recursive, and may call
    // back into the loop.
    handler = exceptionHandler_;
  }
  if (handler) {
    try {
      handler(error);
      return;
    } catch (...) {
      // A failing handler falls back to the plain line below.
    }
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception in a main-loop call: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in a main-loop call\n");
  }
}

void MainLoop::Dispatch(Item& item) {
  if (item.quit) {
    // The code is stored before the flag, so a thread that sees the request also sees its code.
    quitCode_.store(static_cast<int>(item.lParam), std::memory_order_release);
    quit_.store(true, std::memory_order_release);
    return;
  }
  try {
    if (item.target == 0) {
      if (item.call) item.call();
      return;
    }
    std::shared_ptr<MessageHandler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = targets_.find(item.target);
      if (it == targets_.end()) return;  // the target went meanwhile
      handler = it->second;
    }
    (*handler)(item.message, item.wParam, item.lParam);
  } catch (...) {
    Report(std::current_exception());
  }
}

bool MainLoop::ProcessPending() {
  // The reset must come before the queue is counted. A post that arrives later sets the event
  // again; resetting afterwards could wipe out its signal and leave the item waiting.
  wake_.Reset();
  bool ran = false;
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = queue_.size();
  }
  // Only what was queued at the start: what the calls post runs on the next turn.
  for (size_t i = 0; i < count; ++i) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) break;  // a nested turn took the rest
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    Dispatch(item);
    ran = true;
    // With A, Quit, B queued, A runs and B stays in the queue; the hook is skipped on this turn.
    if (item.quit) return true;  // the rest waits for the next Run
  }
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = syncHook_;
  }
  if (hook) {
    try {
      if (hook()) ran = true;
    } catch (...) {
      Report(std::current_exception());
      ran = true;
    }
  }
  return ran;
}

bool MainLoop::WaitAndProcess(int timeoutMs) {
  // Items left over from an earlier turn may no longer have a signal, so the queue is checked
  // before waiting.
  if (!HasPending()) wake_.Wait(timeoutMs);
  return ProcessPending();
}

int MainLoop::Run() {
  while (!QuitRequested()) {
    if (ProcessPending()) continue;
    // The hook may reset the wake-up itself, so look at the queue before sleeping.
    if (QuitRequested() || HasPending()) continue;
    // The next call often comes within microseconds (a thread's reply, its next call): look
    // for it briefly before the thread sleeps, since waking a sleeping thread costs more.
    const uint64_t seen = wake_.SetCount();
    // Spins for at most 50 microseconds. A wake-up that came before the count was read is not
    // lost, as the event stays signalled and the wait returns at once.
    const int64_t until = MonotonicMicroseconds() + 50;
    while (wake_.SetCount() == seen && MonotonicMicroseconds() < until) std::this_thread::yield();
    if (wake_.SetCount() == seen) wake_.Wait(-1);
  }
  // Clears only the request; the code remains readable.
  ClearQuit();
  return QuitCode();
}

}  // namespace kw::plat
