// Lets Qt drive the main loop in the GUI programs: a socket notifier on the loop's wake-up
// descriptor runs one turn of the loop (its queue, then the main-thread call queue), and a
// quit request of the loop ends the Qt event loop with its code.
#pragma once

#include <memory>

#include "platform/threads/MainLoop.h"

class QObject;
class QSocketNotifier;

namespace kw::plat {

class QtMainLoop {
 public:
  // Create on the GUI thread after the application object.
  explicit QtMainLoop(MainLoop& loop = MainLoop::Main());
  ~QtMainLoop();
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

 private:
  void Turn();

  MainLoop& loop_;
  std::unique_ptr<QObject> context_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kw::plat
