/*
 * Passes a listing's status lines, stop checks and throttle level to the running service, with a
 * replacement notifier or stop query taking precedence while one is set.
 */
#include "service/ListingLinks.h"

#include <atomic>
#include <mutex>

#include "service/RemoteServiceComm.h"
#include "service/RemoteServiceConfig.h"
#include "service/RemoteServiceMain.h"

namespace kw {

namespace {

std::atomic<TStatusNotifier*> g_notifier{nullptr};
std::function<bool()> g_stopQuery;  // set by tests before a listing runs

}  // namespace

// The pointer is not owned: the notifier must outlive its use here, until nullptr or another one
// replaces it.
void SetListingStatusNotifier(TStatusNotifier* notifier) { g_notifier.store(notifier); }

void ListingNotify(int32_t row, std::u16string_view msg) {
  // Loaded once, so a change between test and call cannot yield null.
  if (TStatusNotifier* n = g_notifier.load())
    n->NotifyPipe(row, msg);
  else
    NotifyPipe(row, msg);
}

void ListingSetLastSuccess(std::u16string_view text) {
  if (TStatusNotifier* n = g_notifier.load())
    n->SetLastSuccess(text);
  else
    SetLastSuccess(text);
}

bool ListingStopRequested() {
  if (g_stopQuery) return g_stopQuery();
  return StopRequested.load(std::memory_order_relaxed);
}

int32_t ListingCPUUsage() {
  // Holds the options lock while the level is worked out, so that it is not read amid a change
  // made under that lock.
  std::lock_guard<std::mutex> guard(RemoteServiceOptionsLock());
  return ThrottleCPUUsage(RemoteServiceOptions);
}

void SetListingStopQueryForTest(std::function<bool()> query) { g_stopQuery = std::move(query); }

}  // namespace kw
