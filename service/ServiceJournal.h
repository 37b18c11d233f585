// What the service does, where its administrator looks: every status line and every debug
// window line goes to the service log (the journal under systemd, the log file under the
// service manager, platform/services/ServiceLog.h) as one line with its priority: "<3>" for
// errors, "<4>" for warnings, "<6>" for the rest. Row 1 is also systemd's STATUS=.
//
// One line each: the "\r\n" inside a status text becomes one blank (any other control
// character becomes "\xNN" in the log). Idle repetition is left out. The idle lines are those
// every scan cycle sends whatever happens ("Running.", "Checking: ...", "Unzipper: Idle.
// Watching ...", "Lister/Checksummer Tasks Running: ..."); one of them is left out when
//   - it is the same as the last line of its row (of its label, for a debug line), or
//   - a scan cycle sends it and the scan cycle before sent it too (same row and text): an idle
//     cycle sends the same lines as the one before, so it logs nothing.
// Every other line tells of something that happened and is always logged, but a debug window
// line that says what one of the rows' last status lines said (blanks and line breaks aside).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/services/ServiceLog.h"
#include "service/ServiceLink.h"

namespace kw {

// The priority of a status line (or of a debug window line) by its text.
plat::LogPriority StatusLinePriority(std::u16string_view text);
// The text as one log line, in UTF-8: leading blanks dropped, each "\r\n" one blank.
std::string JournalText(std::u16string_view text);

class TServiceJournal {
 public:
  using TLineSink = std::function<void(plat::LogPriority priority, const std::string& text)>;
  using TStatusSink = std::function<void(const std::string& text)>;

  // Lines go out from now on, to plat::ServiceLog unless sinks are given (tests).
  void Enable(TLineSink lines = {}, TStatusSink status = {});
  void Disable();
  bool Enabled() const { return FEnabled.load(std::memory_order_relaxed); }

  void StatusLine(int32_t row, std::u16string_view text);
  void DebugLine(TDebugLabel label, std::u16string_view text);
  // A note of the service's own that is no status line (at most once per cause: the caller's).
  void Note(plat::LogPriority priority, std::u16string_view text);

  // The calling thread runs a scan cycle from Begin to End.
  void CycleBegins();
  void CycleEnds();

 private:
  using TKey = std::pair<int32_t, std::string>;
  void Line(int32_t channel, plat::LogPriority priority, const std::string& text, bool isStatus);
  void Out(plat::LogPriority priority, const std::string& text, bool status);

  std::atomic<bool> FEnabled{false};
  std::mutex FLock;
  TLineSink FLines;
  TStatusSink FStatus;
  std::string FLast[5];               // the last line of each row (1-4)
  std::string FLastDebug[16];         // the last line of each debug label
  std::thread::id FCycleThread;
  bool FInCycle = false;
  std::set<TKey> FCycleLines, FCycleBefore;
};

TServiceJournal& ServiceJournal();

// While one lives, the status lines the calling thread sends are logged at least at this
// priority (lines whose text alone does not tell, e.g. an exception's message).
class TJournalPriority {
 public:
  explicit TJournalPriority(plat::LogPriority priority);
  ~TJournalPriority();
  TJournalPriority(const TJournalPriority&) = delete;
  TJournalPriority& operator=(const TJournalPriority&) = delete;

 private:
  int FSaved;
};

// A scan cycle on the calling thread, for the journal's idle rule.
class TJournalCycle {
 public:
  TJournalCycle() { ServiceJournal().CycleBegins(); }
  ~TJournalCycle() { ServiceJournal().CycleEnds(); }
  TJournalCycle(const TJournalCycle&) = delete;
  TJournalCycle& operator=(const TJournalCycle&) = delete;
};

}  // namespace kw
