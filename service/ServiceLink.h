// What a request processor needs of the running service, and nothing more: its status lines
// and LastSuccess, its debug window lines, its stop flag and the throttle level of its
// options. The program binds the processors to the service object through one of these; tests
// bind them to what they watch. A part left empty does nothing (no stop, no throttle).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kw {

// Labels of the debug window that the service's lines go to.
enum TDebugLabel : int { dlLabel1 = 1, dlLabel2, dlLabel3, dlLabel4, dlLabel5, dlLabel6, dlLabel7, dlConfigLabel };

struct TServiceLink {
  std::function<void(int32_t row, std::u16string_view text)> OnStatus;
  std::function<void(std::u16string_view text)> OnLastSuccess;
  // The text follows the time stamp of the line.
  std::function<void(TDebugLabel label, std::u16string_view text)> OnDebugLine;
  std::function<bool()> StopQuery;
  std::function<int32_t()> ThrottleQuery;
  // True when the program runs as a service: some progress lines go out only then.
  std::function<bool()> ServiceModeQuery;

  void NotifyPipe(int32_t row, std::u16string_view text) const {
    if (OnStatus) OnStatus(row, text);
  }
  void SetLastSuccess(std::u16string_view text) const {
    if (OnLastSuccess) OnLastSuccess(text);
  }
  void DebugLine(TDebugLabel label, std::u16string_view text) const {
    if (OnDebugLine) OnDebugLine(label, text);
  }
  // Long work ends early once this is true. Also asked by a processor's helper threads, so
  // StopQuery must answer on any thread.
  bool StopRequested() const { return StopQuery && StopQuery(); }
  // The listing writer's throttle level; without a query the level that never pauses.
  int32_t CPUUsage() const { return ThrottleQuery ? ThrottleQuery() : 20; }
  bool RunningAsService() const { return ServiceModeQuery && ServiceModeQuery(); }
};

}  // namespace kw
