/*
 * Runs a MainLoop inside Qt's event loop through the QtMainLoop adapter and checks that posted
 * calls, target messages and the main-thread queue are all served there. Each test calls App()
 * first, since Qt needs its application object before timers and exec(), then builds the adapter
 * and a Watchdog and enters exec(). The code given to Quit comes back as exec()'s result, which
 * tells a proper end from the watchdog's -1.
 */
#include "platform/qt/QtMainLoop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvThreads.h"
#include "platform/threads/MainLoop.h"

namespace kw::plat {
namespace {

// Qt allows one application object per process, so the tests share this one and it is never
// deleted. argc and argv are static because QApplication refers to them for as long as it lives.
QApplication& App() {
  static int argc = 1;
  static char name[] = "test_platform_qt";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Must come before the constructor, which picks the platform plugin.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Ends a test that would otherwise hang in exec().
struct Watchdog {
  QTimer timer;
  Watchdog() {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [] {
      ADD_FAILURE() << "the Qt loop was not ended by the main loop";
      QCoreApplication::exit(-1);
    });
    timer.start(20000);
  }
};

TEST(QtMainLoopTest, CallsFromAWorkerRunUnderQtAndQuitEndsIt) {
  App();
  MainLoop loop;
  QtMainLoop adapter(loop);
  Watchdog watchdog;
  std::vector<int> ran;
  std::thread worker([&] {
    // i is captured by value, as the call may run after the counter has moved on. ran needs no
    // lock: the calls run on the thread in exec(), and the worker only posts them.
    for (int i = 0; i < 100; ++i) loop.PostCall([&, i] { ran.push_back(i); });
    loop.Quit(7);
  });
  EXPECT_EQ(QCoreApplication::exec(), 7);
  worker.join();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_FALSE(loop.QuitRequested());
}

TEST(QtMainLoopTest, MessagesToTargetsAndQtsOwnEventsBothRun) {
  App();
  MainLoop loop;
  QtMainLoop adapter(loop);
  Watchdog watchdog;
  int messages = 0;
  bool timerRan = false;
  const TargetId target = loop.RegisterTarget([&](uint32_t m, uintptr_t, intptr_t) {
    if (m == WM_USER + 100) ++messages;
    // Quits at the third message, which the timer posts after setting timerRan, so exec() can't
    // return 0 unless both kinds of event ran.
    if (messages == 3 && timerRan) loop.Quit(0);
  });
  QTimer::singleShot(0, [&] {
    timerRan = true;
    for (int i = 0; i < 3; ++i) loop.PostMessage(target, WM_USER + 100);
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(messages, 3);
}

// The main-thread queue resets the shared wake-up while it waits; a call that was posted
// then must still run before Qt sleeps.
TEST(QtMainLoopTest, AResetWakeUpLosesNoPostedCall) {
  App();
  MainLoop loop;
  QtMainLoop adapter(loop);
  Watchdog watchdog;
  bool ran = false;
  QTimer::singleShot(0, [&] {
    loop.PostCall([&] {
      ran = true;
      loop.Quit(1);
    });
    // Still inside the same Qt callback, so the adapter has had no turn since the post. If it
    // relied on the event alone, the call would stay queued until the watchdog fired.
    loop.WakeEvent().Reset();
  });
  EXPECT_EQ(QCoreApplication::exec(), 1);
  EXPECT_TRUE(ran);
}

class Worker : public TQvThread {
 public:
  explicit Worker(std::vector<int>& ran) : TQvThread(false, u"qt worker"), ran_(ran) {}

 protected:
  void Execute() override {
    QueueMethod([this] { ran_.push_back(1); });
    SynchronizeMethod([this] {
      EXPECT_TRUE(IsMainThread());
      ran_.push_back(2);
    });
  }

 private:
  std::vector<int>& ran_;
};

TEST(QtMainLoopTest, TheMainThreadQueueIsServedUnderQt) {
  App();
  ASSERT_TRUE(IsMainThread());
  QtMainLoop adapter;  // the process's loop
  Watchdog watchdog;
  std::vector<int> ran;
  Worker* w = TQvThread::Create<Worker>(ran);
  // Quitting from the last expected step keeps exec() running until 1, 2 and 3 are recorded; the
  // thread object is freed only after that.
  w->SetOnTerminate([&](TQvThread*) {
    ran.push_back(3);
    MainLoop::Main().Quit(4);
  });
  EXPECT_EQ(QCoreApplication::exec(), 4);
  w->Free();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kw::plat
