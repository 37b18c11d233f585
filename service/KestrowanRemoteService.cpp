// The service program: service mode under the service manager (or systemd), /INSTALL and
// /UNINSTALL, and the developer's window mode (/WINDOW) with the debug window. Here the
// request processors are bound to the service object they report to.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/GetInput.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/services/ServiceHost.h"
#include "platform/services/ServiceLog.h"
#include "platform/services/ServiceManager.h"
#include "platform/system/Memory.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "service/DummyMain.h"
#include "service/MakeChecksums.h"
#include "service/MakeListing.h"
#include "service/RemoteServiceMain.h"
#include "service/RequestProcessors.h"
#include "service/RSCheckNetwork.h"
#include "service/ServiceJournal.h"
#include "service/SyncRemoteZIP.h"
#include "service/qt/DummyMainForm.h"

namespace {

using namespace kw;

constexpr const char* kTitle = "Kestrowan Remote Service";
constexpr const char* kDeniedTitle = "Remote Service Install Error";
constexpr const char* kDeniedText =
    "Installation was denied by Windows.\r\n\r\nPlease run the Kestrowan Service Control Panel as Administrator!";

bool RealDisplay() {
  return !plat::GetEnvironment("DISPLAY").empty() || !plat::GetEnvironment("WAYLAND_DISPLAY").empty();
}

void ShowInstallDenied(int argc, char** argv, bool installing) {
  std::fprintf(stderr, "%s\n%s\n", kDeniedTitle, kDeniedText);
  // Where it was refused: installing writes the service records, running serves the control
  // socket's folder.
  std::fprintf(stderr, "%s: %s: %s\n", kTitle,
               installing ? plat::ServiceRecordFolder().c_str() : plat::ServiceSocketFolder().c_str(),
               plat::WinErrorText(plat::ERROR_ACCESS_DENIED).c_str());
  std::fflush(stderr);
  if (!RealDisplay()) return;
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kDeniedTitle), QString::fromUtf8(kDeniedText),
                  QMessageBox::Ok);
  box.exec();
}

// The built-in request processors in the slots while the service object lives; they report to
// it through its link. The object waits for every task before it goes.
class TWiredProcessors {
 public:
  explicit TWiredProcessors(TKestrowan_RemoteService& service) {
    TRequestProcessors& p = RequestProcessors();
    const TServiceLink link = service.ProcessorLink();
    p.Listing = [link](const std::u16string& requestFile, const TRequestFolder& folder) {
      return ProcessListingRequest(link, requestFile, folder.Path, folder.Held.IsOpen() ? &folder.Held : nullptr);
    };
    p.Checksum = [link](const std::u16string& requestFile, const TRequestFolder& folder) {
      if (folder.Held.IsOpen()) return ProcessChecksumRequest(link, requestFile, folder.Path, folder.Held);
      return ProcessChecksumRequest(link, requestFile, folder.Path);
    };
    p.Packages = [](TKestrowan_RemoteService& s, const std::u16string& folder) {
      return ProcessIncomingPackages(s.ProcessorLink(), folder);
    };
    p.Monitors = [] { return std::make_unique<TdmCheckNetwork>(); };
  }
  ~TWiredProcessors() { RequestProcessors() = TRequestProcessors{}; }
  TWiredProcessors(const TWiredProcessors&) = delete;
  TWiredProcessors& operator=(const TWiredProcessors&) = delete;
};

constexpr const char* kUsage =
    "usage: KestrowanRemoteService --systemd            run as the service under systemd (the unit's ExecStart)\n"
    "       KestrowanRemoteService                      run as the service when kestrowan-sc starts it\n"
    "       KestrowanRemoteService /INSTALL [/SILENT]   install the service for kestrowan-sc and the control panel\n"
    "       KestrowanRemoteService /UNINSTALL [/SILENT] remove that installation\n"
    "       KestrowanRemoteService /WINDOW              window mode: the debug window (its lines and buttons on\n"
    "                                                   the console without a display)\n"
    "       KestrowanRemoteService --help | -h          this text\n"
    "/SILENT keeps the confirmation of /INSTALL and /UNINSTALL quiet. Switches are case-insensitive and may\n"
    "begin with \"/\", \"-\" or \"--\".\n";

// Every word of the command line is one of our switches.
bool KnownSwitches(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    bool known = false;
    for (const char* name : {"INSTALL", "UNINSTALL", "SILENT", "WINDOW", "SYSTEMD", "HELP", "H"})
      known = known || plat::ServiceHost::HasSwitch({a}, name);
    if (!known) {
      std::fprintf(stderr, "KestrowanRemoteService: unknown switch %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

int ExitCode(uint32_t error) { return error == 0 ? 0 : (error < 256 ? static_cast<int>(error) : 1); }

int RunWindowMode(int argc, char** argv) {
  RunningAsService.store(false);
  if (DisplayAvailable()) {
    QApplication app(argc, argv);
    plat::QtMainLoop loop;
    TFDummyMain form(MakeDummyMainForm);
    TKestrowan_RemoteService service;
    TWiredProcessors processors(service);
    service.ServiceCreate();
    form.FormShow();
    const int rc = app.exec();
    service.ServiceDestroy();
    return rc;
  }
  TFDummyMain form(TFDummyMain::TDisplay::Console);
  TKestrowan_RemoteService service;
  TWiredProcessors processors(service);
  service.ServiceCreate();
  form.FormShow();
  form.StartConsoleInput();
  const int rc = plat::MainLoop::Main().Run();
  service.ServiceDestroy();
  return rc;
}

int RunServiceMode(const std::vector<std::string>& args, int argc, char** argv) {
  RunningAsService.store(true);
  const bool install = plat::ServiceHost::HasSwitch(args, "INSTALL");
  const bool installing = install || plat::ServiceHost::HasSwitch(args, "UNINSTALL");
  plat::ServiceOptions options;
  options.name = std::u16string(ServiceName);
  options.displayName = std::u16string(ServiceDisplayName);
  plat::ServiceHost host(options);

  // The debug window exists in service mode too, never shown.
  TFDummyMain form(TFDummyMain::TDisplay::Hidden);
  // Installing and removing run no service: no service object, so no pipe of a running
  // instance is disturbed.
  std::unique_ptr<TKestrowan_RemoteService> service;
  std::unique_ptr<TWiredProcessors> processors;
  if (!installing) {
    // What the service does goes to the journal, or to its log file under the service manager.
    plat::ServiceLog::Open(args, ServiceName);
    if (plat::ServiceLog::IsOpen()) ServiceJournal().Enable();
    service = std::make_unique<TKestrowan_RemoteService>();
    processors = std::make_unique<TWiredProcessors>(*service);
    service->ServiceCreate();
    TKestrowan_RemoteService* s = service.get();
    s->GetServiceController();
    host.OnStart([s] {
      bool started = false;
      s->ServiceStart(started);
      return started;
    });
    host.OnContinue([s] {
      bool started = false;
      s->ServiceStart(started);
      return started;
    });
    host.OnStop([s] {
      bool stopped = false;
      s->ServiceStop(stopped);
      return stopped;
    });
    host.OnPause([s] {
      bool paused = false;
      s->ServicePause(paused);
      return paused;
    });
    host.OnCustomControl([s](uint32_t code) { return s->DoCustomControl(code); });
    // A stop that comes while a pause waits for the running tasks makes them end early.
    host.OnStopRequested([] { StopRequested.store(true); });
  }

  const uint32_t error = host.Run(args, plat::MainLoop::Main());
  if (error == plat::ERROR_ACCESS_DENIED) {
    ShowInstallDenied(argc, argv, installing);
  } else if (error == plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr,
                 "%s: not started by the service manager.\n"
                 "Install it with /INSTALL and start it with \"kestrowan-sc start %s\", or run it with /WINDOW.\n",
                 kTitle, plat::U8(ServiceName).c_str());
  } else if (error != 0 && installing && plat::ServiceHost::HasSwitch(args, "SILENT")) {
    // /SILENT keeps only the confirmation quiet; a failure is said as without it.
    std::fprintf(stderr, "%s failed: %s\n", install ? "Service installation" : "Service removal",
                 plat::WinErrorText(error).c_str());
  } else if (error != 0 && !installing) {
    std::fprintf(stderr, "%s: %s\n", kTitle, plat::WinErrorText(error).c_str());
  }
  if (service) service->ServiceDestroy();
  processors.reset();
  service.reset();
  return ExitCode(error);
}

}  // namespace

int main(int argc, char** argv) {
  plat::ConfigureAllocator();
  // Deep request folders and many tasks at once hold many folders open.
  plat::RaiseOpenFileLimit();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!KnownSwitches(args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (plat::ServiceHost::HasSwitch(args, "HELP") || plat::ServiceHost::HasSwitch(args, "H")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool installing =
      plat::ServiceHost::HasSwitch(args, "INSTALL") || plat::ServiceHost::HasSwitch(args, "UNINSTALL");
  const int code = plat::ServiceHost::HasSwitch(args, "WINDOW") && !installing ? RunWindowMode(argc, argv)
                                                                                : RunServiceMode(args, argc, argv);
  kw::GetInputFinalization();
  return code;
}
