// Hidden windows of our own objects: a main-loop target whose messages reach one method of an
// object, with the message record the method fills in. The pipe client's notification window
// is one. A target carries its method as a plain callable, so no code is made at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/threads/MainLoop.h"

namespace kw {

// One message as the method sees it; Result is 0 on entry and is the window's answer.
struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  int32_t Result = 0;
};
using TObjWndMethod = std::function<void(TMessage& message)>;

// A new hidden window on the main loop. Without a method its messages get the default
// answer (0) and nothing else happens.
plat::TargetId AllocateObjWindow(TObjWndMethod method = {});
// Destroys the window; messages still queued for it are dropped. Unknown windows are ignored.
void DeallocateObjWindow(plat::TargetId window);
// Hands a message to the window at once, on the calling (main) thread, and gives its Result;
// 0 for a window without a method or one that does not exist.
int32_t SendObjMessage(plat::TargetId window, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
// Windows whose method is held.
size_t ObjWindowMethodsInUse();

}  // namespace kw
