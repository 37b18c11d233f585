// Installing, removing and re-configuring the service from the control panel: the service
// program found beside the panel's own file and started with its switches, and the
// settings-change signal (pause, wait for the paused state, continue) as a stepped wait that
// the form drives from a timer, so its window stays responsive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/services/ServiceManager.h"

namespace kw {

inline constexpr std::u16string_view RemoteServiceName = u"Kestrowan_RemoteService";
inline constexpr std::u16string_view ControlPanelProgramName = u"KestrowanRemoteServiceCPL";
inline constexpr std::u16string_view ServiceProgramName = u"KestrowanRemoteService";

// The service program's path: in the file name only (never in the folders above it), every
// "KestrowanRemoteServiceCPL" in any case becomes "KestrowanRemoteService", its first letter
// in the case of the found text's first letter.
std::u16string ServiceProgramPath(std::u16string_view panelPath);

// Starts the service program with " /INSTALL /SILENT" or " /UNINSTALL /SILENT" and does not
// wait. 0 with pid set, or the Windows error of the start.
uint32_t RunServiceProgram(std::u16string_view panelPath, bool install, int& pid);

// The settings-change signal as steps. Begin pauses a running service; Step, called about
// every second, continues it once it reports the paused state.
class TServiceUpdate {
 public:
  enum class State { Idle, Waiting, Continued, NotRunning, Ended, TimedOut };

  // Bound of the wait for the paused state.
  static constexpr int kMaxWaitMs = 30000;

  // Opens the service through the manager; when it runs, sends pause: Waiting. Otherwise
  // NotRunning (a stopped service reads its options when it next starts).
  State Begin(plat::SC_HANDLE manager, int64_t nowMs);
  // One look at the state: paused -> continue sent, Continued; stopped, or the query failed ->
  // Ended; past the bound -> continue sent anyway, TimedOut; else still Waiting.
  State Step(int64_t nowMs);
  State Current() const { return FState; }
  bool Busy() const { return FState == State::Waiting; }

 private:
  void Finish(State state);

  plat::SC_HANDLE FService = 0;
  int64_t FDeadline = 0;
  State FState = State::Idle;
};

}  // namespace kw
