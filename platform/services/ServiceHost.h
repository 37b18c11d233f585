// The service side of service control: the framework that runs inside a service program.
//
// Run() chooses by the command line and the environment:
//   "/INSTALL"    writes the service's record (program: this executable, with the configured
//                 arguments and user); "/UNINSTALL" removes it. "/SILENT" suppresses the
//                 confirmation lines. Switches are case-insensitive and may begin with "/", "-"
//                 or "--". Returns 0 or the Windows error (5 without permission, 1073 already
//                 installed, 1060 not installed).
//   service mode  when started by the service manager (environment KESTROWAN_SERVICE_NAME holds
//                 the service's name) or by systemd ("--systemd", or NOTIFY_SOCKET or
//                 INVOCATION_ID set). Otherwise Run returns 1063.
//
// In service mode the framework takes <RunFolder>/services/<Name>.lock (another instance: 1056),
// serves <RunFolder>/services/<Name>.ctl (folder mode 0750, group: the admin group; socket mode
// 0660) and starts the service at once: START_PENDING, the start handler, RUNNING (or STOPPED
// with its exit code, and Run returns). Peers are checked at accept by PeerAccess.h's one rule
// (root, the service's own user, a process holding the admin group); everyone else is closed at once.
// The protocol is in ServiceProtocol.h. Controls and their state moves:
//   stop       RUNNING/PAUSED -> STOP_PENDING -> STOPPED (handler failed: back)
//   pause      RUNNING -> PAUSE_PENDING -> PAUSED (failed: RUNNING)
//   continue   PAUSED -> CONTINUE_PENDING -> RUNNING (failed: PAUSED)
// A stop (control or SIGTERM) that comes while a pause or continue is being carried out is
// taken at once: STOP_PENDING, the stop-requested handler runs on the spot (so that the running
// handler can end early), and the stop handler follows the running one. A continue that comes
// while a pause is being carried out is kept and follows it (PAUSE_PENDING -> CONTINUE_PENDING).
// Other controls while a control is pending: 1061.
//   interrogate  the current status
//   128-255    the custom handler; the state stays
// Handlers run one at a time on the framework's control thread, never on the socket thread or
// on the caller's thread; Run's caller runs the main loop meanwhile. A handler that throws counts
// as failed (exit code 1064). SIGTERM and SIGINT are a stop, SIGHUP is custom control 128; they
// reach the socket thread through a self-pipe. Under systemd "READY=1" goes to $NOTIFY_SOCKET
// once the service runs and "STOPPING=1" when it stops. Once STOPPED, the status is written to
// <RunFolder>/services/<Name>.status, the socket is removed and Run returns the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/services/ServiceManager.h"
#include "platform/threads/MainLoop.h"

namespace kw::plat {

struct ServiceOptions {
  std::u16string name;                 // the service name, also the socket's name
  std::u16string displayName;
  std::vector<std::string> arguments;  // recorded by /INSTALL for later starts
  std::string user;                    // recorded by /INSTALL; "": the installing user
  bool acceptStop = true;
  bool acceptPauseContinue = true;
  uint32_t waitHint = 5000;            // reported with each pending state (ms)
};

class ServiceHost {
 public:
  using Handler = std::function<bool()>;
  using CustomHandler = std::function<bool(uint32_t code)>;

  explicit ServiceHost(ServiceOptions options);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Handlers not set succeed without doing anything.
  void OnStart(Handler handler);
  void OnStop(Handler handler);
  void OnPause(Handler handler);
  void OnContinue(Handler handler);
  void OnCustomControl(CustomHandler handler);
  // Called at once, on the thread that takes the control, when a stop comes while another
  // handler runs; it must be short and must not wait (it may raise a flag that handler polls).
  void OnStopRequested(std::function<void()> handler);

  // Installs, uninstalls or runs the service (see above); the loop is run on the calling
  // thread while the service runs.
  uint32_t Run(const std::vector<std::string>& arguments, MainLoop& loop);

  // From a handler: the work goes on (checkpoint + 1, new wait hint).
  void ReportProgress(uint32_t waitHintMs);
  // From a handler: the exit code reported when the start fails or the service stops
  // (default on a failed start: 1066 with service-specific code 1).
  void SetExitCode(uint32_t win32ExitCode, uint32_t serviceSpecificExitCode = 0);
  ServiceStatus Status() const;
  bool UnderSystemd() const;

  // True when the arguments hold the switch ("INSTALL" matches "/install", "-INSTALL", "--install").
  static bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name);
  // True when the program runs under systemd: "--systemd", or NOTIFY_SOCKET or INVOCATION_ID set.
  static bool StartedBySystemd(const std::vector<std::string>& arguments);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kw::plat
