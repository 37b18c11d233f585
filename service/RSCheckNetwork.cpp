#include "service/RSCheckNetwork.h"

#include <cstdio>
#include <string>

#include "foundation/QvUtils.h"
#include "foundation/SysUtilsW.h"
#include "foundation/WideMasks.h"
#include "platform/fs/FolderChanges.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "service/RequestFolderScan.h"
#include "service/ServiceJournal.h"

namespace kw {

namespace {

constexpr int kAvailabilityTestMs = 20000;

bool LooksLikeRequest(std::string_view nativeName) {
  return MatchesMaskW(plat::NativeNameToWide(nativeName), RequestFileMask);
}

// The folder part of a relative Windows path ("" for the watched folder itself).
std::u16string_view FolderPart(std::u16string_view rel) {
  const size_t cut = rel.rfind(u'\\');
  return cut == std::u16string_view::npos ? std::u16string_view() : rel.substr(0, cut);
}

// "a/b/name" -> "a\b\name", each name in its Windows form.
std::u16string WindowsRelative(const std::string& native) {
  std::u16string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = native.find('/', start);
    if (!out.empty() || start > 0) out += u'\\';
    out += plat::NativeNameToWide(std::string_view(native).substr(start, slash == std::string::npos ? native.npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

// ---- the thread ----

TCheckNetworkThread::TCheckNetworkThread() : TQvThread(false, u"CheckNetworkThread") {}

TCheckNetworkThread::~TCheckNetworkThread() { Destroyed.store(true); }

int32_t TCheckNetworkThread::NumberOfChanges() const {
  if (Destroyed.load()) return 0;
  std::lock_guard<std::mutex> guard(ChangesCrit);
  return static_cast<int32_t>(ChangedItems.size());
}

std::u16string TCheckNetworkThread::ChangedItem(int32_t Index) const {
  std::lock_guard<std::mutex> guard(ChangesCrit);
  if (Index < 0 || static_cast<size_t>(Index) >= ChangedItems.size()) throw Exception(u"Incorrect changed item index");
  return ChangedItems[static_cast<size_t>(Index)].FileName;
}

void TCheckNetworkThread::DeleteChangesUpTo(int32_t N) {
  if (Destroyed.load() || N <= 0) return;
  std::lock_guard<std::mutex> guard(ChangesCrit);
  const size_t n = static_cast<size_t>(N) < ChangedItems.size() ? static_cast<size_t>(N) : ChangedItems.size();
  // A folder taken out is queued again by its next change.
  for (size_t i = 0; i < n; ++i) QueuedFolders.erase(std::u16string(FolderPart(ChangedItems[i].FileName)));
  ChangedItems.erase(ChangedItems.begin(), ChangedItems.begin() + static_cast<std::ptrdiff_t>(n));
}

// Also before the thread reaches its wait: the signal is kept, so no start is lost.
void TCheckNetworkThread::StartSignal() { NotifyEvent.Set(); }

void TCheckNetworkThread::StopSignal() {
  Terminate();
  NotifyEvent.Set();
}

void TCheckNetworkThread::Record(const std::vector<std::string>& relativePaths) {
  if (relativePaths.empty() || Destroyed.load()) return;
  const double now = plat::NowLocalDateTime();
  std::lock_guard<std::mutex> guard(ChangesCrit);
  for (const std::string& rel : relativePaths) {
    std::u16string name = WindowsRelative(rel);
    const std::u16string_view folder = FolderPart(name);
    if (IsExcludedRequestName(std::u16string_view(name).substr(folder.empty() ? 0 : folder.size() + 1))) continue;
    if (!QueuedFolders.emplace(folder).second) continue;  // checked once for all its changes
    ChangedItems.push_back({std::move(name), now});
  }
}

void TCheckNetworkThread::Rest(int32_t seconds) {
  for (int32_t i = 0; i < seconds && !Terminated(); ++i) NotifyEvent.Wait(1000);
}

namespace {
// A monitor's trouble: a warning in the service log, standard error outside service mode.
void MonitorWarning(const std::string& text) {
  if (ServiceJournal().Enabled())
    ServiceJournal().Note(plat::LogPriority::Warning, plat::Utf8ToUtf16(text));
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}
}  // namespace

void TCheckNetworkThread::Execute() {
  Waiting.store(true);
  NotifyEvent.Wait(-1);
  NotifyEvent.Reset();
  Waiting.store(false);

  plat::TreeWatch watch;
  while (!Terminated()) {
    std::u16string look = Path1;
    if (!IsInternetPath(look)) {
      const size_t colon = look.size() > 2 ? look.find(u':', 2) : std::u16string::npos;
      if (colon != std::u16string::npos && look.find(u"://") == std::u16string::npos) {
        const std::u16string label = look.substr(0, colon);
        const std::u16string drive = DriveOfVolume(label);
        if (drive.empty()) {
          // The folder is not watched until the monitors are rebuilt.
          MonitorWarning("Volume not found: " + plat::U8(label));
          return;
        }
        look = drive + look.substr(colon);
      }
      if (look.size() == 2 && look[1] == u':') look += u'\\';
    }
    std::string native;
    if (look.empty() || IsInternetPath(look) || !DirectoryExistsW(look) ||
        plat::ToNativePath(LongPathName(look), native) != 0) {
      Rest(1);
      continue;
    }

    // Setting up the watch is a full check: what is in the tree already is recorded.
    std::vector<std::string> found;
    plat::TreeWatchResult r = watch.Start(native, LooksLikeRequest, found);
    Record(found);
    Starts.fetch_add(1);  // counted once what the start found is recorded
    while (r == plat::TreeWatchResult::Ok && !Terminated()) {
      std::vector<std::string> changed;
      r = watch.Wait(&NotifyEvent, kAvailabilityTestMs, changed);
      Record(changed);
      if (r == plat::TreeWatchResult::TimedOut) {
        // A folder replaced by another of its name (a share mounted again) is watched anew.
        r = watch.RootStillThere() ? plat::TreeWatchResult::Ok : plat::TreeWatchResult::RootGone;
      } else if (r == plat::TreeWatchResult::Stopped) {
        if (!Terminated()) NotifyEvent.Reset();
        r = plat::TreeWatchResult::Ok;
      }
    }
    watch.Close();
    if (Terminated()) break;
    switch (r) {
      case plat::TreeWatchResult::Overflow: break;  // at once, with a full check
      case plat::TreeWatchResult::LimitReached:
        if (!LimitReported) {
          const std::string share = std::to_string(plat::TreeWatch::WatchShare());
          const std::string why = watch.ShareReached()
                                      ? "the service's share of inotify watches (" + share + ", MaxFolderWatches) is taken"
                                      : "no inotify watch left (fs.inotify.max_user_watches)";
          MonitorWarning("Folder monitor for " + plat::U8(Path1) + ": " + why + "; the tree is checked in full every " +
                         std::to_string(IntervalSeconds > 1 ? IntervalSeconds : 1) + " seconds until watches are free.");
          LimitReported = true;
        }
        Rest(IntervalSeconds > 1 ? IntervalSeconds : 1);
        break;
      default: Rest(1); break;  // gone, or cannot be watched: no busy loop
    }
  }
  watch.Close();
}

// ---- the monitor object ----

TdmCheckNetwork::TdmCheckNetwork() : Thread(TQvThread::Create<TCheckNetworkThread>()) {}

TdmCheckNetwork::~TdmCheckNetwork() {
  if (!Thread) return;
  Thread->StopSignal();
  Thread->WaitFor();
  Thread->Free();
  Thread = nullptr;
}

void TdmCheckNetwork::SetParameters(const std::u16string& Path, int32_t IntervalSeconds) {
  Thread->Path1 = Path;
  Thread->IntervalSeconds = IntervalSeconds;
}

void TdmCheckNetwork::StartMonitoring() { Thread->StartSignal(); }

void TdmCheckNetwork::StopMonitoring() { Thread->StopSignal(); }

int32_t TdmCheckNetwork::ChangeCount() const { return Thread->NumberOfChanges(); }

std::u16string TdmCheckNetwork::ChangedItem(int32_t Index) const { return Thread->ChangedItem(Index); }

void TdmCheckNetwork::DeleteChangesUpTo(int32_t Count) { Thread->DeleteChangesUpTo(Count); }

}  // namespace kw
