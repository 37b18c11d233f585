// Changes of files anywhere below one folder, through inotify: one watch per folder, added the
// moment a folder is found or appears. Folders are opened one name at a time without
// following links, so a link planted in the tree (to /etc, say) is never watched or descended.
// A file counts as written when a writer closes it or when it is moved (or linked by a move)
// into the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/threads/Threads.h"

namespace kw::plat {

enum class TreeWatchResult {
  Ok,            // Start: every folder watched; Wait: changes (possibly none) arrived
  TimedOut,      // Wait: nothing within the time-out
  Stopped,       // Wait: the stop event is set
  Missing,       // the folder is not there (or is no folder)
  Overflow,      // the kernel's event queue overflowed: changes were lost
  LimitReached,  // no watch is left (the user's inotify watch limit)
  RootGone,      // the watched folder was deleted, moved away or unmounted
  Failed,        // another failure of the watch
};

class TreeWatch {
 public:
  // Keep: whether a changed file of this name (the last part, native) is wanted.
  using NameFilter = std::function<bool(std::string_view name)>;

  TreeWatch() = default;
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Watches every folder below root (a native path) and appends the files already there that
  // pass the filter (paths relative to root, "/"-separated) to found: a full check, made whole
  // also when the watch limit is reached. Any result but Ok leaves nothing watched.
  TreeWatchResult Start(const std::string& root, NameFilter filter, std::vector<std::string>& found);
  // Waits up to timeoutMs (negative: no limit) for changes or the stop event and appends the
  // changed files that pass the filter to changed; the files of folders that appear are
  // included. Overflow, LimitReached, RootGone and Failed leave nothing watched.
  TreeWatchResult Wait(Event* stop, int timeoutMs, std::vector<std::string>& changed);
  // Whether root still names the folder that Start watched.
  bool RootStillThere() const;
  void Close();
  size_t WatchCount() const { return byWd_.size(); }
  // Whether the last LimitReached came from the process's share rather than the kernel.
  bool ShareReached() const { return shareReached_; }

  // The watches that all TreeWatches of the process hold together at most, so that others of
  // our user (root's processes share one fs.inotify.max_user_watches) keep theirs; beyond it
  // a start or a new folder gives LimitReached. 0: a tenth of the user's limit.
  static void SetWatchShare(size_t n);
  static size_t WatchShare();
  static size_t WatchesHeld();

  // Test seams. The next Wait that reads events drops them and reports an overflow, as the
  // kernel does when its queue is full.
  static void InjectOverflowForTest();
  // At most n watches per TreeWatch (0: only the kernel's limit), as if the limit were n.
  static void SetWatchLimitForTest(size_t n);

 private:
  // Adds watches below the folder rel (relative to root, "" for root itself) and collects its
  // wanted files.
  TreeWatchResult AddTree(const std::string& rel, std::vector<std::string>& found);
  void RemoveTree(const std::string& rel);
  // The root folder's descriptor, while folders are added; false when root names another.
  bool OpenRoot();
  void CloseRoot();
  TreeWatchResult Fail(TreeWatchResult r);

  int inotify_ = -1;
  int rootFd_ = -1;
  uint64_t rootDev_ = 0, rootIno_ = 0;
  int rootWd_ = -1;
  std::string root_;
  NameFilter filter_;
  bool shareReached_ = false;
  std::unordered_map<int, std::string> byWd_;
  std::map<std::string, int> byPath_;
};

}  // namespace kw::plat
