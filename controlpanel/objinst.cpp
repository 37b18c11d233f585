/*
 * Routes messages to the methods of hidden windows through one map from target id to callable,
 * guarded by one mutex. A queued message arrives through the handler registered with the main
 * loop, a direct send calls Deliver itself, and both look the method up at that moment. The lock
 * covers the map only and is released before a method runs, so a method may create, free or
 * message windows itself.
 */
#include "controlpanel/objinst.h"

#include <map>
#include <memory>
#include <mutex>

namespace kw {

namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
std::map<plat::TargetId, std::shared_ptr<TObjWndMethod>>& Methods() {
  static auto* methods = new std::map<plat::TargetId, std::shared_ptr<TObjWndMethod>>;
  return *methods;
}

std::shared_ptr<TObjWndMethod> MethodOf(plat::TargetId window) {
  std::lock_guard<std::mutex> guard(Lock());
  const auto it = Methods().find(window);
  return it == Methods().end() ? nullptr : it->second;
}

int32_t Deliver(plat::TargetId window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Held for the call, so a method that destroys its own window finishes safely.
  const std::shared_ptr<TObjWndMethod> method = MethodOf(window);
  if (!method || !*method) return 0;
  TMessage message{msg, wParam, lParam, 0};
  (*method)(message);
  return message.Result;
}

}  // namespace

plat::TargetId AllocateObjWindow(TObjWndMethod method) {
  plat::MainLoop& loop = plat::MainLoop::Main();
  if (!method) return loop.RegisterTarget([](uint32_t, uintptr_t, intptr_t) {});
  // The id is known only after registration; the handler looks the method up by it.
  auto id = std::make_shared<plat::TargetId>(0);
  const plat::TargetId window =
      loop.RegisterTarget([id](uint32_t msg, uintptr_t w, intptr_t l) { Deliver(*id, msg, w, l); });
  *id = window;
  std::lock_guard<std::mutex> guard(Lock());
  Methods()[window] = std::make_shared<TObjWndMethod>(std::move(method));
  return window;
}

void DeallocateObjWindow(plat::TargetId window) {
  if (window == 0) return;
  plat::MainLoop::Main().UnregisterTarget(window);
  // Declared before the guard, so it is destroyed after the lock is released. Objects captured by
  // the method may then free windows of their own in their destructors without locking the mutex
  // twice.
  std::shared_ptr<TObjWndMethod> gone;
  std::lock_guard<std::mutex> guard(Lock());
  const auto it = Methods().find(window);
  if (it == Methods().end()) return;
  gone = std::move(it->second);
  Methods().erase(it);
}

int32_t SendObjMessage(plat::TargetId window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  return Deliver(window, msg, wParam, lParam);
}

size_t ObjWindowMethodsInUse() {
  std::lock_guard<std::mutex> guard(Lock());
  return Methods().size();
}

}  // namespace kw
