// The offscreen application of the Qt tests and a way to act inside a modal loop.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>

namespace kwqt {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "test_foundation_qt";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs act(modal widget) once a modal widget of type T is up, polling from the event loop;
// gives up after about 20 s (the test fails on what it then finds).
template <class T>
class WhenModal {
 public:
  explicit WhenModal(std::function<void(T*)> act) : act_(std::move(act)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (T* w = dynamic_cast<T*>(QApplication::activeModalWidget()); w && w->isVisible()) {
        timer_.stop();
        ran_ = true;
        act_(w);
      } else if (++polls_ > 4000) {
        timer_.stop();
        if (auto* any = dynamic_cast<QDialog*>(QApplication::activeModalWidget())) any->done(0);
      }
    });
    timer_.start();
  }
  bool Ran() const { return ran_; }

 private:
  std::function<void(T*)> act_;
  QTimer timer_;
  bool ran_ = false;
  int polls_ = 0;
};

}  // namespace kwqt
