// Start to the first shown window: the control panel's start (application, main loop, user
// interaction, main form, options) or, with --minimal, a minimal Qt Widgets program. Prints
// the wall clock (ns since the epoch) at which the window was first exposed.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "controlpanel/qt/ControlPanelForm.h"
#include "foundation/qt/UserIO.h"
#include "platform/qt/QtMainLoop.h"
#include "service/RemoteServiceConfig.h"

namespace {

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

class ExposeWatch : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Expose && !done_) {
      done_ = true;
      std::printf("%lld\n", NowNs());
      std::fflush(stdout);
      QTimer::singleShot(0, [] { QApplication::quit(); });
    }
    return false;
  }

 private:
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool minimal = argc > 1 && std::strcmp(argv[1], "--minimal") == 0;
  QApplication app(argc, argv);
  ExposeWatch watch;
  if (minimal) {
    QWidget w;
    w.resize(491, 265);
    w.show();
    w.windowHandle()->installEventFilter(&watch);
    return QApplication::exec();
  }
  kw::plat::QtMainLoop loop;
  kw::InstallQtUserInteraction();
  kw::TFRemoteServiceCPL form;
  kw::LoadRemoteServiceOptions(u"");
  form.show();
  form.windowHandle()->installEventFilter(&watch);
  return QApplication::exec();
}
