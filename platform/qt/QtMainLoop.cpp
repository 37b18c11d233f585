#include "platform/qt/QtMainLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

namespace kw::plat {

QtMainLoop::QtMainLoop(MainLoop& loop)
    : loop_(loop),
      context_(std::make_unique<QObject>()),
      notifier_(std::make_unique<QSocketNotifier>(loop.WakeDescriptor(), QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { Turn(); });
  // The main-thread queue may reset the wake-up while it waits for a thread; what the loop
  // still holds then is picked up before Qt goes to sleep.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread())) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, context_.get(), [this] {
      if (loop_.HasPending() || loop_.QuitRequested()) loop_.Wake();
    });
  }
  if (loop_.HasPending()) loop_.Wake();
}

QtMainLoop::~QtMainLoop() {
  notifier_.reset();
  context_.reset();
}

void QtMainLoop::Turn() {
  // As the message loop does: while a turn ran something, another one follows (after Qt's
  // own events, through the still-signalled wake-up).
  if (loop_.ProcessPending() || loop_.HasPending()) loop_.Wake();
  if (loop_.QuitRequested()) {
    const int code = loop_.QuitCode();
    loop_.ClearQuit();
    QCoreApplication::exit(code);
  }
}

}  // namespace kw::plat
