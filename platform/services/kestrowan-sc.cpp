// kestrowan-sc: starts, stops, pauses, continues, queries and controls an installed service.
//
//   kestrowan-sc [\\COMPUTER] start|stop|pause|continue|query|interrogate <ServiceName>
//   kestrowan-sc [\\COMPUTER] control <code> <ServiceName>
//
// Prints the service's status ("STATE: 4 RUNNING" ...) on standard output. Stop, pause and
// continue wait until the state is no longer pending: at least 30 s, and longer while the
// service keeps reporting progress within its wait hint; only a service still pending then fails. Exit code 0 on success;
// 1 with "[SC] <call> FAILED <number>: <text>" on standard error; 2 for a bad command line.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/services/ServiceManager.h"
#include "platform/system/PlatformSettings.h"
#include "platform/text/Strings.h"

namespace {

using namespace kw::plat;

constexpr int kWaitMs = 30000;

constexpr const char kUsage[] =
    "usage: kestrowan-sc [\\\\COMPUTER] start|stop|pause|continue|query|interrogate <ServiceName>\n"
    "       kestrowan-sc [\\\\COMPUTER] control <code> <ServiceName>\n"
    "       kestrowan-sc --help | -h\n"
    "start starts an installed service and waits until it runs; stop, pause and continue wait until the\n"
    "state is no longer pending; query prints the status, interrogate asks the service for it; control\n"
    "sends a custom control code (128-255). \\\\COMPUTER may only name this computer.\n";

// What was wrong with the command line, then the usage.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "kestrowan-sc: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Which path or group refused us, for an access denied of the call.
std::string AccessHint(const std::string& call, const std::string& name) {
  if (call == "OpenSCManager" || call == "OpenService")
    return "the service records' folder " + ServiceRecordFolder() + " is not writable for this user";
  if (call == "StartService")
    return "starting needs root (or the account of " + ServiceRecordPath(Utf8ToUtf16(name)) +
           ") and an executable program there";
  return "the control socket " + ServiceSocketPath(Utf8ToUtf16(name)) +
         " admits root, the service's own user and members of the group " + Settings().adminGroup;
}

std::string gName;  // the service named on the command line

int Failed(const char* call, uint32_t code) {
  std::fprintf(stderr, "[SC] %s FAILED %u: %s\n", call, code, WinErrorText(code).c_str());
  if (code == ERROR_ACCESS_DENIED) std::fprintf(stderr, "[SC] %s\n", AccessHint(call, gName).c_str());
  return 1;
}

void Print(const std::string& name, const ServiceStatus& s) {
  std::string accepted;
  if (s.controlsAccepted & SERVICE_ACCEPT_STOP) accepted += "STOPPABLE";
  if (s.controlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) accepted += accepted.empty() ? "PAUSABLE" : ", PAUSABLE";
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("TYPE: %x WIN32_OWN_PROCESS\n", s.serviceType);
  std::printf("STATE: %u %s\n", s.currentState, ServiceStateName(s.currentState));
  std::printf("CONTROLS_ACCEPTED: %u%s\n", s.controlsAccepted, accepted.empty() ? "" : (" (" + accepted + ")").c_str());
  std::printf("WIN32_EXIT_CODE: %u\n", s.win32ExitCode);
  std::printf("SERVICE_EXIT_CODE: %u\n", s.serviceSpecificExitCode);
  std::printf("CHECKPOINT: %u\n", s.checkPoint);
  std::printf("WAIT_HINT: %u\n", s.waitHint);
  std::printf("PID: %u\n", s.processId);
}

bool ParseCode(const std::string& text, uint32_t& code) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), code);
  return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string computer;
  if (!args.empty() && args[0].rfind("\\\\", 0) == 0) {
    computer = args[0];
    args.erase(args.begin());
  }
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '-') return Usage("unknown switch " + args[0]);
  if (args.empty()) return Usage("no command given");
  if (args.size() < 2) return Usage("no service named after " + args[0]);
  const std::string op = args[0];
  uint32_t control = 0;
  uint32_t rights = SERVICE_QUERY_STATUS;
  uint32_t expected = 0;
  if (op == "start") {
    rights |= SERVICE_START;
  } else if (op == "stop") {
    control = SERVICE_CONTROL_STOP;
    rights |= SERVICE_STOP;
    expected = SERVICE_STOPPED;
  } else if (op == "pause") {
    control = SERVICE_CONTROL_PAUSE;
    rights |= SERVICE_PAUSE_CONTINUE;
    expected = SERVICE_PAUSED;
  } else if (op == "continue") {
    control = SERVICE_CONTROL_CONTINUE;
    rights |= SERVICE_PAUSE_CONTINUE;
    expected = SERVICE_RUNNING;
  } else if (op == "interrogate") {
    control = SERVICE_CONTROL_INTERROGATE;
    rights |= SERVICE_INTERROGATE;
  } else if (op == "control") {
    if (args.size() != 3) return Usage("control takes a code and a service name");
    if (!ParseCode(args[1], control)) return Usage("not a control code: " + args[1]);
    rights |= SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP | SERVICE_PAUSE_CONTINUE;
  } else if (op != "query") {
    return Usage("unknown command " + op);
  }
  if (op != "control" && args.size() != 2) return Usage(op + " takes one service name, not " + args.back());
  const std::string name = args.back();
  gName = name;

  SC_HANDLE manager = 0, service = 0;
  if (const uint32_t err = OpenSCManager(Utf8ToUtf16(computer), SC_MANAGER_CONNECT, manager))
    return Failed("OpenSCManager", err);
  if (const uint32_t err = OpenService(manager, Utf8ToUtf16(name), rights, service)) {
    CloseServiceHandle(manager);
    return Failed("OpenService", err);
  }
  int exitCode = 0;
  ServiceStatus status;
  if (op == "start") {
    if (const uint32_t err = StartService(service)) {
      exitCode = Failed("StartService", err);
      // What the service said about it is in its log, where there is one: a start that failed
      // before the program ran (no program, no right to run it, already running) made none.
      ServiceConfig config;
      const std::u16string recorded =
          QueryServiceConfig(service, config) == 0 && !config.name.empty() ? config.name : Utf8ToUtf16(name);
      const std::string log = ServiceLogPath(recorded);
      struct stat st {};
      if (::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        std::fprintf(stderr, "[SC] The service's log: %s\n", log.c_str());
      else
        std::fprintf(stderr,
                     "[SC] No log was written: the service writes %s once its program runs, and the start "
                     "failed before it ran (the error above)\n",
                     log.c_str());
    } else if (const uint32_t qerr = QueryServiceStatus(service, status)) {
      exitCode = Failed("QueryServiceStatus", qerr);
    } else {
      Print(name, status);
    }
  } else if (op == "query") {
    if (const uint32_t err = QueryServiceStatus(service, status))
      exitCode = Failed("QueryServiceStatus", err);
    else
      Print(name, status);
  } else if (const uint32_t err = ControlService(service, control, status)) {
    exitCode = Failed("ControlService", err);
  } else if (expected == 0) {
    Print(name, status);
  } else {
    const uint32_t werr = WaitForServiceState(service, status, kWaitMs);
    Print(name, status);
    if (werr)
      exitCode = Failed("ControlService", werr);
    else if (status.currentState != expected)
      exitCode = Failed("ControlService", status.lastControlResult ? status.lastControlResult : ERROR_SERVICE_SPECIFIC_ERROR);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return exitCode;
}
