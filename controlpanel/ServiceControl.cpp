/*
 * Derives the service program's path from the panel's own, starts that program to install or
 * remove the service, and signals changed settings to a running service by pausing and continuing
 * it. TServiceUpdate is a small state machine: Begin opens the handle and sends the pause,
 * repeated Step calls poll until the wait ends, and Finish closes the handle. The caller supplies
 * the time, which must come from the same clock for Begin and Step.
 */
#include "controlpanel/ServiceControl.h"

#include <vector>

#include "platform/system/Spawn.h"

namespace kw {

namespace {

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

// Only the first letter follows the found text: "kestrowanremoteservicecpl.exe" gives
// "kestrowanRemoteService.exe". A name without a match comes back unchanged.
std::u16string ServiceProgramPath(std::u16string_view panelPath) {
  const size_t slash = panelPath.find_last_of(u"\\/");
  const size_t nameStart = slash == std::u16string_view::npos ? 0 : slash + 1;
  std::u16string result(panelPath.substr(0, nameStart));
  const std::u16string_view name = panelPath.substr(nameStart);
  const std::u16string_view find = ControlPanelProgramName;
  size_t i = 0;
  while (i < name.size()) {
    bool match = i + find.size() <= name.size();
    for (size_t k = 0; match && k < find.size(); ++k) match = AsciiUpper(name[i + k]) == AsciiUpper(find[k]);
    if (!match) {
      result += name[i++];
      continue;
    }
    std::u16string replacement(ServiceProgramName);
    replacement[0] = name[i];  // the found text's first letter, in its case
    result += replacement;
    i += find.size();
  }
  return result;
}

uint32_t RunServiceProgram(std::u16string_view panelPath, bool install, int& pid) {
  const std::vector<std::string> args = {install ? "/INSTALL" : "/UNINSTALL", "/SILENT"};
  return plat::SpawnProgram(ServiceProgramPath(panelPath), args, pid);
}

void TServiceUpdate::Finish(State state) {
  if (FService) plat::CloseServiceHandle(FService);
  FService = 0;
  FState = state;
}

TServiceUpdate::State TServiceUpdate::Begin(plat::SC_HANDLE manager, int64_t nowMs) {
  // A second Begin during a wait must not open the service again: the open handle would be
  // overwritten and never closed.
  if (FState == State::Waiting) return FState;
  FService = 0;
  if (plat::OpenService(manager, RemoteServiceName, plat::SERVICE_ALL_ACCESS, FService) != 0) {
    FService = 0;
    Finish(State::NotRunning);
    return FState;
  }
  plat::ServiceStatus status;
  if (plat::QueryServiceStatus(FService, status) != 0 || status.currentState != plat::SERVICE_RUNNING) {
    Finish(State::NotRunning);
    return FState;
  }
  plat::ControlService(FService, plat::SERVICE_CONTROL_PAUSE, status);
  FDeadline = nowMs + kMaxWaitMs;
  FState = State::Waiting;
  return FState;
}

TServiceUpdate::State TServiceUpdate::Step(int64_t nowMs) {
  if (FState != State::Waiting) return FState;
  plat::ServiceStatus status;
  if (plat::QueryServiceStatus(FService, status) != 0 || status.currentState == plat::SERVICE_STOPPED ||
      status.currentState == plat::SERVICE_STOP_PENDING) {
    Finish(State::Ended);
    return FState;
  }
  if (status.currentState == plat::SERVICE_PAUSED) {
    plat::ControlService(FService, plat::SERVICE_CONTROL_CONTINUE, status);
    Finish(State::Continued);
    return FState;
  }
  // The paused state is tested first, so a late step can still give Continued. The continue is
  // sent here as well because a pause taken up just after the last look would otherwise leave the
  // service paused.
  if (nowMs >= FDeadline) {
    plat::ControlService(FService, plat::SERVICE_CONTROL_CONTINUE, status);
    Finish(State::TimedOut);
  }
  return FState;
}

}  // namespace kw
