// The service manager: installed-service records and the client side of service control.
//
// Installed services: one record per service, <StateFolder>/services/<ServiceName>.service,
// a UTF-8 text file of "Key=Value" lines ("#" starts a comment line, unknown keys are ignored):
//
//   # Kestrowan service record
//   Name=Kestrowan_RemoteService
//   DisplayName=Kestrowan Remote Service
//   Program=/usr/libexec/kestrowan/KestrowanRemoteService
//   Argument=--first            (one line per argument, in order; none when there are none)
//   User=root                   (the account the program runs as)
//
// CreateService writes the record (temporary file, fsync, rename without replacing), DeleteService
// removes it; without write permission on the folder both fail with 5. Service names are
// case-insensitive (ASCII) and case-preserving; a name is 1-256 characters without "/", "\" or
// control characters, and not "." or "..".
//
// A running service serves its control socket, <RunFolder>/services/<ServiceName>.ctl (see
// ServiceHost.h for the protocol). A service whose socket does not answer is stopped; the exit
// code of its last run is kept in <RunFolder>/services/<ServiceName>.status. StartService spawns
// the program detached (own session, standard input /dev/null, standard output and error
// appended to <StateFolder>/services/<ServiceName>.log, working folder "/") and waits until it
// reports RUNNING or fails.
//
// Only the local computer has a service manager: any other computer name fails with 1722.
// Every call returns 0 or a Windows error code and also leaves it as the thread's last error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/AccessRights.h"
#include "platform/system/Errors.h"

namespace kw::plat {


using SC_HANDLE = uintptr_t;  // 0 is no handle

// Access rights of the manager and of a service (generic rights are mapped).
constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr uint32_t SERVICE_START = 0x0010;
constexpr uint32_t SERVICE_STOP = 0x0020;
constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
constexpr uint32_t ACCESS_DELETE = 0x00010000;
constexpr uint32_t ACCESS_READ_CONTROL = 0x00020000;
constexpr uint32_t ACCESS_WRITE_DAC = 0x00040000;
constexpr uint32_t ACCESS_WRITE_OWNER = 0x00080000;

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
// Codes 128-255 are the service's own; 5-127 are the system's, which no service here accepts
// (1052); 0 and codes above 255 are undefined (87).
constexpr uint32_t SERVICE_CONTROL_USER_FIRST = 128;
constexpr uint32_t SERVICE_CONTROL_USER_LAST = 255;

struct ServiceStatus {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;  // none while a start or stop is pending
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // milliseconds
  uint32_t processId = 0;  // 0 when stopped
  // Ours: the result of the last control handler that ran (0, or 1066 refused, 1064 raised).
  uint32_t lastControlResult = 0;
};

struct ServiceConfig {
  std::u16string name;
  std::u16string displayName;
  std::string programPath;             // absolute native path
  std::vector<std::string> arguments;  // UTF-8, without CR, LF or NUL
  std::string user;                    // "" in CreateService: the calling effective user
};

// "NAME", "\\NAME", "." or "" (local). The local computer's own names open the local manager;
// any other name fails with 1722 (per-computer service stores do not exist).
uint32_t OpenSCManager(std::u16string_view machineName, uint32_t access, SC_HANDLE& result);
// 1060 when neither a record nor a live control socket exists (a service run by systemd
// without installation is still found by its socket); 123 for an invalid name. Rights that
// change or delete a service need write permission on the record folder, else 5.
uint32_t OpenService(SC_HANDLE manager, std::u16string_view serviceName, uint32_t access, SC_HANDLE& result);
// 1073 when a service of that name exists; 87 for a relative program path or a value with a
// line break; 5 without permission (the manager handle must have SC_MANAGER_CREATE_SERVICE).
uint32_t CreateService(SC_HANDLE manager, const ServiceConfig& config, uint32_t access, SC_HANDLE& result);
// Removes the record. A running service is asked to stop first (bounded wait); the record is
// removed whether or not it stopped.
uint32_t DeleteService(SC_HANDLE service);
uint32_t QueryServiceConfig(SC_HANDLE service, ServiceConfig& config);
uint32_t QueryServiceStatus(SC_HANDLE service, ServiceStatus& status);
// Spawns the program and waits: 0 once RUNNING; 1056 already running; 2/3/5 when the program
// cannot be spawned; 1053 when it never answers on its socket within the answer time-out (the
// process is then killed) or stays in START_PENDING without progress for longer than its wait
// hint; the service's own exit code when it stopped while starting; 1067 when the process
// ended without a word.
uint32_t StartService(SC_HANDLE service);
// Sends a control code. The status is filled in whenever the service answered. 1062 when the
// service does not run; 1052 for a control that it does not accept or that is not valid in its
// state (pause while paused, continue while running, codes 5-127); 1061 while a start or stop is
// pending; 87 for undefined codes. Stop, pause and continue return once the service has taken
// the request (its state is then pending); WaitForServiceState waits for the outcome.
uint32_t ControlService(SC_HANDLE service, uint32_t control, ServiceStatus& status);
// Polls until the state is no longer pending: 0, or 1053 when it is still pending after
// timeoutMs and has made no progress (checkpoint or state) for longer than its wait hint.
uint32_t WaitForServiceState(SC_HANDLE service, ServiceStatus& status, int timeoutMs);
uint32_t CloseServiceHandle(SC_HANDLE handle);

// How long StartService waits for a new process to answer on its socket (default 30000 ms).
void SetServiceAnswerTimeout(int milliseconds);

// "STOPPED", "START_PENDING", ... ; "UNKNOWN" for other values.
const char* ServiceStateName(uint32_t state);

// Locations of one service.
std::string ServiceRecordFolder();                         // <StateFolder>/services
std::string ServiceRecordPath(std::u16string_view name);   // .../<Name>.service
std::string ServiceLogPath(std::u16string_view name);      // .../<Name>.log
std::string ServiceSocketFolder();                         // <RunFolder>/services
std::string ServiceSocketPath(std::u16string_view name);   // .../<Name>.ctl
std::string ServiceStatusPath(std::u16string_view name);   // .../<Name>.status
std::string ServiceLockPath(std::u16string_view name);     // .../<Name>.lock
// 0, or 123 for a name that no service may have.
uint32_t CheckServiceName(std::u16string_view name);

}  // namespace kw::plat
