// The control panel program: one window that installs, starts, stops and configures the
// service and shows its status.
#include <QApplication>
#include <QString>

#include "controlpanel/PanelRoutines.h"
#include "controlpanel/Standard.h"
#include "controlpanel/qt/ControlPanelForm.h"
#include "controlpanel/qt/PanelForms.h"
#include "foundation/UserIO.h"
#include "foundation/qt/UserIO.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/system/Process.h"
#include "service/RemoteServiceConfig.h"

int main(int argc, char** argv) {
  using namespace kw;
  StandardInit();
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Kestrowan Remote Service Control Panel"));
  plat::QtMainLoop loop;
  InstallQtUserInteraction();
  panel::UsePanelForms();
  ShowMainLoopExceptions();
  int result = 0;
  {
    TFRemoteServiceCPL form({}, plat::ProgramArguments());
    UsePanelDialogForms([&form]() -> QWidget* { return &form; });
    try {
      LoadRemoteServiceOptions(u"");
      form.show();
      result = QApplication::exec();
    } catch (const Exception& e) {
      ESCWarningW(e.Message());
      result = 1;
    } catch (const std::exception& e) {
      ESCWarning(e.what());
      result = 1;
    }
  }
  StandardExit();
  return result;
}
