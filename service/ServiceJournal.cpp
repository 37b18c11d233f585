/*
 * Turns the service's status and debug window lines into single log lines and holds back idle
 * repetition. A line passes the enabled check, gets a priority from its raw text, is flattened to
 * UTF-8, and is compared with earlier lines before it goes to a sink or to plat::ServiceLog. The
 * remembered lines, cycle sets and sinks are shared between threads under one lock, while the
 * priority floor belongs to each thread. A scan cycle must begin and end on the same thread for
 * its lines to count.
 */
#include "service/ServiceJournal.h"

#include "foundation/QvAnsiStringUtils.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

thread_local int tMinimumPriority = 0;  // 0: none; else a plat::LogPriority

// The text without blanks and line breaks, to compare what two lines say.
std::string Squeezed(const std::string& text) {
  std::string s;
  for (const char c : text)
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') s += c;
  return s;
}

// The lines every scan cycle sends, whatever happens: its start, and each folder's check and
// final line. Only these repeat idly; every other line tells of something that happened.
bool IsIdleLine(const std::string& text) {
  // The text has been through JournalText by now, so a "Checking:\r\n" that was sent matches here
  // as "Checking: ".
  return text == "Running." || text.starts_with("Checking: ") || text.starts_with("Unzipper: Idle. Watching ") ||
         text.starts_with("Lister/Checksummer Tasks Running: ");
}

}  // namespace

plat::LogPriority StatusLinePriority(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  for (std::u16string_view error : {u"Exception: ", u"Error extracting ZIP file", u"Checksumming exception",
                                    u"Listing exception"})
    if (StartsWith(text, error)) return plat::LogPriority::Error;
  if (text.find(u": error opening: ") != std::u16string_view::npos) return plat::LogPriority::Error;
  if (text.find(u": error writing: ") != std::u16string_view::npos) return plat::LogPriority::Error;
  if (StartsWith(text, u"Listing request refused") || text.ends_with(u"allok=0")) return plat::LogPriority::Warning;
  // A folder check's final line names the error of its search in place of "Watching".
  constexpr std::u16string_view kTasks = u"Lister/Checksummer Tasks Running: ";
  if (StartsWith(text, kTasks)) {
    // "Running: 2. Watching D:\in" leaves "Watching D:\in" and stays Info; "Running: 2. Access
    // denied" becomes a Warning.
    const size_t dot = text.find(u". ", kTasks.size());
    if (dot != std::u16string_view::npos) {
      std::u16string_view rest = text.substr(dot + 2);
      while (!rest.empty() && rest.front() == u' ') rest.remove_prefix(1);
      if (!StartsWith(rest, u"Watching ")) return plat::LogPriority::Warning;
    }
  }
  return plat::LogPriority::Info;
}

std::string JournalText(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  std::u16string joined;
  joined.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the pair is replaced; a lone "\r" or "\n" is copied. Several pairs in a row also give
    // one blank.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      // "Watching \r\n" + folder: one blank, not two.
      if (joined.empty() || joined.back() != u' ') joined += u' ';
      ++i;
      continue;
    }
    joined += text[i];
  }
  return plat::Utf16ToUtf8(joined);
}

void TServiceJournal::Enable(TLineSink lines, TStatusSink status) {
  std::lock_guard<std::mutex> guard(FLock);
  FLines = std::move(lines);
  FStatus = std::move(status);
  // Forgotten so that the first idle line after enabling is logged, even if it was the last one
  // before.
  for (std::string& s : FLast) s.clear();
  for (std::string& s : FLastDebug) s.clear();
  FCycleLines.clear();
  FCycleBefore.clear();
  FInCycle = false;
  FEnabled.store(true);
}

void TServiceJournal::Disable() {
  FEnabled.store(false);
  std::lock_guard<std::mutex> guard(FLock);
  FLines = nullptr;
  FStatus = nullptr;
}

void TServiceJournal::CycleBegins() {
  if (!Enabled()) return;
  std::lock_guard<std::mutex> guard(FLock);
  FCycleThread = std::this_thread::get_id();
  FInCycle = true;
  FCycleLines.clear();
}

void TServiceJournal::CycleEnds() {
  if (!Enabled()) return;
  std::lock_guard<std::mutex> guard(FLock);
  if (!FInCycle || FCycleThread != std::this_thread::get_id()) return;
  FInCycle = false;
  // Replaces the whole set, so an idle line that skipped a cycle is not held back by this rule
  // when it returns.
  FCycleBefore = std::move(FCycleLines);
  FCycleLines.clear();
}

void TServiceJournal::StatusLine(int32_t row, std::u16string_view text) {
  if (!Enabled() || text.empty()) return;
  plat::LogPriority priority = StatusLinePriority(text);
  // A lower number is more severe: with a floor of Warning, Info is raised to Warning and Error
  // stays.
  if (tMinimumPriority != 0 && tMinimumPriority < static_cast<int>(priority))
    priority = static_cast<plat::LogPriority>(tMinimumPriority);
  Line(row, priority, JournalText(text), true);
}

void TServiceJournal::DebugLine(TDebugLabel label, std::u16string_view text) {
  if (!Enabled() || text.empty()) return;
  // The offset keeps labels apart from rows in the cycle keys: label 2 is channel 102, row 2 is
  // channel 2.
  Line(100 + static_cast<int32_t>(label), StatusLinePriority(text), JournalText(text), false);
}

void TServiceJournal::Note(plat::LogPriority priority, std::u16string_view text) {
  if (!Enabled() || text.empty()) return;
  std::lock_guard<std::mutex> guard(FLock);
  // Skips the repeat check and leaves the remembered lines alone.
  Out(priority, JournalText(text), false);
}

void TServiceJournal::Line(int32_t channel, plat::LogPriority priority, const std::string& text, bool isStatus) {
  std::lock_guard<std::mutex> guard(FLock);
  // Channels out of range share slot 0, which the comparison with rows 1 to 4 below does not read.
  std::string& last = isStatus ? FLast[channel >= 1 && channel <= 4 ? channel : 0]
                               : FLastDebug[(channel - 100) >= 0 && (channel - 100) < 16 ? channel - 100 : 0];
  const bool idle = IsIdleLine(text);
  bool repeated = idle && last == text;
  last = text;
  if (idle && FInCycle && FCycleThread == std::this_thread::get_id()) {
    TKey key(channel, text);
    if (FCycleBefore.count(key)) repeated = true;
    // Recorded even when held back; otherwise the third of three equal cycles would log the line
    // again.
    FCycleLines.insert(std::move(key));
  }
  // Status "Extracting ZIP file:\r\nD:\a.zip" and debug " Extracting ZIP file:D:\a.zip" are equal
  // only once squeezed.
  if (!isStatus && !repeated) {
    const std::string said = Squeezed(text);
    for (int row = 1; row <= 4 && !repeated; ++row) repeated = !FLast[row].empty() && Squeezed(FLast[row]) == said;
  }
  if (repeated) return;
  Out(priority, text, isStatus && channel == 1);
}

// The caller holds FLock, so a sink must not call back into the journal.
void TServiceJournal::Out(plat::LogPriority priority, const std::string& text, bool status) {
  if (FLines)
    FLines(priority, text);
  else
    plat::ServiceLog::Write(priority, text);
  if (!status) return;
  // With a line sink but no status sink, the status is dropped instead of reaching
  // plat::ServiceLog.
  if (FStatus)
    FStatus(text);
  else if (!FLines)
    plat::ServiceLog::SetStatus(text);
}

TServiceJournal& ServiceJournal() {
  // Never destroyed: task threads may still send a line after main().
  static TServiceJournal* journal = new TServiceJournal;
  return *journal;
}

TJournalPriority::TJournalPriority(plat::LogPriority priority) : FSaved(tMinimumPriority) {
  // Nested scopes keep the most severe floor, and each restores the one it found, so they must end
  // in reverse order on their own thread.
  if (tMinimumPriority == 0 || static_cast<int>(priority) < tMinimumPriority) tMinimumPriority = static_cast<int>(priority);
}

TJournalPriority::~TJournalPriority() { tMinimumPriority = FSaved; }

}  // namespace kw
