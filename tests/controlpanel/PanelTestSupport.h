// The offscreen application of the control panel's tests, with the main loop under Qt's, the
// message boxes recorded instead of shown, and waits that keep both loops served.
#pragma once

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvThreads.h"
#include "foundation/UserIO.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/text/Strings.h"

namespace kwcpl {

struct Box {
  std::string text, title;
  kw::TMessageIcon icon;
};

// Every message box asked for since the last Clear.
class Boxes {
 public:
  static Boxes& Get() {
    static Boxes boxes;
    return boxes;
  }
  void Install() {
    kw::TUserInteraction i;
    i.MessageBox = [this](std::u16string_view text, std::u16string_view title, kw::TMessageIcon icon,
                          kw::TMessageButtons) {
      std::lock_guard<std::mutex> g(lock_);
      boxes_.push_back({kw::plat::U8(text), kw::plat::U8(title), icon});
      return kw::kIdOk;
    };
    kw::SetUserInteraction(std::move(i));
    kw::SuppressMessages = false;
  }
  std::vector<Box> All() {
    std::lock_guard<std::mutex> g(lock_);
    return boxes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    boxes_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Box> boxes_;
};

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "test_controlpanel";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (!std::getenv("KESTROWAN_REAL_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* a = new QApplication(argc, argv);
    new kw::plat::QtMainLoop();
    Boxes::Get().Install();
    return a;
  }();
  return *app;
}

// A fixture's first member: the application exists before any widget member.
struct AppFirst {
  AppFirst() { App(); }
};

// Serves Qt's loop (and through it the main loop) until the condition holds; false after the
// time-out.
inline bool Pump(const std::function<bool()>& condition, int timeoutMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    kw::CheckSynchronize(0);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
inline void PumpFor(int ms) {
  Pump([] { return false; }, ms);
}

}  // namespace kwcpl
