// The control panel program: one window that installs, starts, stops and configures the
// service and shows its status.
#include <QApplication>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "controlpanel/Crt.h"
#include "controlpanel/PanelRoutines.h"
#include "controlpanel/Standard.h"
#include "controlpanel/qt/ControlPanelForm.h"
#include "controlpanel/qt/PanelForms.h"
#include "foundation/GetInput.h"
#include "foundation/UserIO.h"
#include "foundation/qt/UserIO.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"
#include "service/RemoteServiceConfig.h"

namespace {

constexpr const char kUsage[] =
    "usage: KestrowanRemoteServiceCPL [/INSTALL] [-platform NAME] [-display DISPLAY] [-style NAME]\n"
    "       KestrowanRemoteServiceCPL --help | -h\n"
    "/INSTALL (exactly so, first) installs the service at the first activation of the window when it\n"
    "is not installed yet. -platform, -display and -style are Qt's: the window system (e.g. xcb,\n"
    "wayland, offscreen), the X display and the widget style.\n";

// Qt's options that take a value, and those that do not.
bool QtOptionWithValue(const std::string& a) {
  for (const char* o : {"-platform", "-display", "-style", "-stylesheet", "-geometry", "-qwindowtitle",
                        "-qwindowgeometry", "-qwindowicon", "-platformtheme", "-session"})
    if (a == o || a == std::string("-") + o) return true;
  return false;
}
bool QtFlag(const std::string& a) { return a == "-reverse" || a == "--reverse"; }

// 0 to go on; otherwise the exit code, after the usage on its stream.
int CheckCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (QtOptionWithValue(a)) {
      if (i + 1 < argc) {
        ++i;
        continue;
      }
      std::fprintf(stderr, "KestrowanRemoteServiceCPL: %s needs a value\n", a.c_str());
    } else if (a.size() > 1 && a[0] == '-' && !QtFlag(a)) {
      std::fprintf(stderr, "KestrowanRemoteServiceCPL: unknown switch %s\n", a.c_str());
    } else {
      continue;  // the form reads the rest ("/INSTALL"; anything else is ignored)
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  return 0;
}

// While the application object is made, Qt's messages are held back: when no window system can
// be opened Qt ends the process with a fatal message, and the user gets one line instead.
std::vector<std::string> gHeldMessages;
void HoldStartMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    gHeldMessages.push_back(message.toStdString());
    return;
  }
  const std::string display = kw::plat::GetEnvironment("DISPLAY");
  const std::string wayland = kw::plat::GetEnvironment("WAYLAND_DISPLAY");
  const std::string where = !display.empty()   ? "DISPLAY " + display
                            : !wayland.empty() ? "WAYLAND_DISPLAY " + wayland
                                               : "neither DISPLAY nor WAYLAND_DISPLAY is set";
  std::fprintf(stderr,
               "KestrowanRemoteServiceCPL: no display to show the window on (%s); it needs an X or Wayland "
               "session\n",
               where.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kw;
  if (const int rc = CheckCommandLine(argc, argv)) return rc < 0 ? 0 : rc;
  StandardInit();
  {
    // The console unit's start-up: its own text files, never the process's descriptors. Linux
    // starts a program without a show command, so the console is shown as normal (1).
    std::vector<std::u16string> parameters;
    const std::vector<std::string>& arguments = plat::ProgramArguments();
    for (const std::string& a : arguments) parameters.push_back(plat::W(a));
    CrtUnit().Init(parameters, 1);
  }
  qInstallMessageHandler(HoldStartMessages);
  QApplication app(argc, argv);
  qInstallMessageHandler(nullptr);
  for (const std::string& m : gHeldMessages) std::fprintf(stderr, "%s\n", m.c_str());
  gHeldMessages.clear();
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
  CrtUnit().ExitStep();
  CrtUnit().Finalize();
  GetInputFinalization();
  StandardExit();
  return result;
}
