/*
 * Keeps an inotify watch on each folder of a tree it can reach and turns kernel events into paths
 * relative to the root. Start opens the root, remembers its device and inode, and lets AddTree
 * watch and list folders; Wait then reads events and calls AddTree again for folders that appear.
 * Two maps, descriptor to path and path to descriptor, must change together, and a process-wide
 * count of held watches follows them. Every failure after set-up passes through Fail, which drops
 * all watches, so a new Start is needed before Wait can work again.
 */
#include "platform/fs/FolderChanges.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <cerrno>
#include <utility>

namespace kw::plat {

namespace {

std::atomic<bool> gInjectOverflow{false};
std::atomic<size_t> gWatchLimit{0};
std::atomic<size_t> gShare{0};  // 0: the default share
std::atomic<size_t> gHeld{0};   // watches of every TreeWatch of the process

// A tenth of the watches that every process of our user shares.
size_t DefaultShare() {
  // Read once per process, so a later change of the kernel setting isn't seen. A limit of 65536
  // gives 6553; an unreadable file falls back to 8192 and gives 819. The floor of 1 leaves room
  // for a root watch even under a tiny limit.
  static const size_t share = [] {
    size_t limit = 8192;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
      unsigned long long n = 0;
      if (std::fscanf(f, "%llu", &n) == 1 && n > 0) limit = static_cast<size_t>(n);
      std::fclose(f);
    }
    return std::max<size_t>(limit / 10, 1);
  }();
  return share;
}

// Takes one watch of the process's share; false when the share is used up.
bool TakeWatch() {
  const size_t share = gShare.load() ? gShare.load() : DefaultShare();
  // Counts first and judges by the old value, so two threads can't both get the last watch: with a
  // share of 100, the caller that sees 99 gets the hundredth and the one that sees 100 puts its
  // count back.
  if (gHeld.fetch_add(1) < share) return true;
  gHeld.fetch_sub(1);
  return false;
}
void GiveBackWatches(size_t n) { gHeld.fetch_sub(n); }

constexpr uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string Join(const std::string& rel, std::string_view name) {
  std::string p = rel;
  if (!p.empty()) p += '/';
  p += name;
  return p;
}

// The folder rel beneath the folder held by rootFd, no link followed on the way.
int OpenFolderBeneath(int rootFd, const std::string& rel) {
  // O_NOFOLLOW guards just the last name of a path; links further up are refused by
  // RESOLVE_NO_SYMLINKS below, or by opening name after name in the fallback.
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // A fresh descriptor even for the root itself, because the caller closes what it gets while
  // rootFd_ must stay open.
  if (rel.empty()) return openat(rootFd, ".", flags);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Older kernels: one name at a time.
  int at = dup(rootFd);
  size_t start = 0;
  while (at >= 0 && start <= rel.size()) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // For "a/b" this opens "a" from the root, then "b" from "a". Empty parts and ".." are refused
    // with EACCES, so the path can't climb out of the root.
    const int next = part.empty() || part == ".." ? (errno = EACCES, -1) : openat(at, part.c_str(), flags);
    // close may overwrite errno, and the caller needs the one from openat.
    const int saved = errno;
    close(at);
    errno = saved;
    at = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return at;
}

}  // namespace

void TreeWatch::InjectOverflowForTest() { gInjectOverflow.store(true); }
void TreeWatch::SetWatchLimitForTest(size_t n) { gWatchLimit.store(n); }
void TreeWatch::SetWatchShare(size_t n) { gShare.store(n); }
size_t TreeWatch::WatchShare() { return gShare.load() ? gShare.load() : DefaultShare(); }
size_t TreeWatch::WatchesHeld() { return gHeld.load(); }

TreeWatch::~TreeWatch() { Close(); }

void TreeWatch::Close() {
  if (inotify_ >= 0) close(inotify_);
  CloseRoot();
  inotify_ = -1;
  rootWd_ = -1;
  // Closing the inotify descriptor has already freed the kernel's watches; the share is returned
  // by the map's size, so this must come before the clear.
  GiveBackWatches(byWd_.size());
  byWd_.clear();
  byPath_.clear();
}

TreeWatchResult TreeWatch::Fail(TreeWatchResult r) {
  Close();
  return r;
}

TreeWatchResult TreeWatch::Start(const std::string& root, NameFilter filter, std::vector<std::string>& found) {
  Close();
  root_ = root;
  filter_ = std::move(filter);
  shareReached_ = false;
  rootFd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // errno is evaluated as part of the argument, before Fail runs Close and its system calls.
  if (rootFd_ < 0) return Fail(errno == ENOENT || errno == ENOTDIR ? TreeWatchResult::Missing : TreeWatchResult::Failed);
  struct stat st {};
  if (fstat(rootFd_, &st) != 0) return Fail(TreeWatchResult::Failed);
  rootDev_ = st.st_dev;
  rootIno_ = st.st_ino;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return Fail(errno == EMFILE ? TreeWatchResult::LimitReached : TreeWatchResult::Failed);
  const TreeWatchResult r = AddTree("", found);
  if (r != TreeWatchResult::Ok) return Fail(r);
  // Not held between waits: a folder held open would never report its own deletion.
  CloseRoot();
  return TreeWatchResult::Ok;
}

bool TreeWatch::RootStillThere() const {
  struct stat st {};
  return inotify_ >= 0 && stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == rootDev_ &&
         st.st_ino == rootIno_;
}

void TreeWatch::CloseRoot() {
  if (rootFd_ >= 0) close(rootFd_);
  rootFd_ = -1;
}

bool TreeWatch::OpenRoot() {
  rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  // Checked on the opened descriptor, not on the path, so the folder compared is the very one that
  // AddTree will work in.
  if (rootFd_ >= 0 && fstat(rootFd_, &st) == 0 && st.st_dev == rootDev_ && st.st_ino == rootIno_) return true;
  CloseRoot();
  return false;
}

TreeWatchResult TreeWatch::AddTree(const std::string& top, std::vector<std::string>& found) {
  // Once no watch is left the walk goes on, listing only: the full check stays whole.
  bool limited = false;
  // Device and inode of folders listed without a watch. While watches are to be had, a repeated
  // watch descriptor reveals a folder seen before; without them this set does.
  std::set<std::pair<uint64_t, uint64_t>> unwatched;
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const int fd = OpenFolderBeneath(rootFd_, rel);
    if (fd < 0) {
      if (rel.empty()) return TreeWatchResult::Failed;
      continue;  // gone again, or a link put in its place: nothing to watch
    }
    const size_t limit = gWatchLimit.load();
    int wd = -1;
    // ENOSPC is what the kernel reports when its limit is used up, so all three kinds of shortage
    // take the same branch below.
    if (limited || (limit != 0 && byWd_.size() >= limit)) {
      errno = ENOSPC;
    } else if (!TakeWatch()) {
      shareReached_ = true;
      errno = ENOSPC;
    } else {
      // The descriptor's own folder, whatever its path names by now.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      wd = inotify_add_watch(inotify_, self.c_str(), kFolderMask);
      if (wd < 0 && errno == ENOENT) {
        const std::string path = rel.empty() ? root_ : root_ + "/" + rel;  // no /proc
        wd = inotify_add_watch(inotify_, path.c_str(), kFolderMask | IN_DONT_FOLLOW);
      }
      // For a folder already watched the kernel returns the existing descriptor, so the unit
      // reserved by TakeWatch has to go back or the count would drift upwards.
      if (wd < 0 || byWd_.count(wd) != 0) GiveBackWatches(1);  // none new taken
    }
    if (wd < 0 && errno == ENOSPC) {
      limited = true;
      struct stat st {};
      if (fstat(fd, &st) != 0 || !unwatched.emplace(st.st_dev, st.st_ino).second) {
        close(fd);  // seen before: no loop without watches either
        continue;
      }
    } else if (wd < 0) {
      close(fd);
      if (rel.empty()) return TreeWatchResult::Failed;
      continue;
    } else if (byWd_.count(wd) != 0) {
      close(fd);  // a folder already watched (a bind mount seen twice): no loop
      continue;
    } else {
      byWd_.emplace(wd, rel);
      byPath_[rel] = wd;
      if (rel.empty()) rootWd_ = wd;
    }
    // Listed only after its watch exists, so nothing written meanwhile is missed.
    DIR* dir = fdopendir(fd);
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    if (!dir) {
      close(fd);
      continue;
    }
    while (dirent* e = readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems don't fill in the type. A link counts as a non-folder here, so it is
      // judged by its name and not descended.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR)
        pending.push_back(Join(rel, name));
      else if (filter_ && filter_(name))
        found.push_back(Join(rel, name));
    }
    closedir(dir);
  }
  return limited ? TreeWatchResult::LimitReached : TreeWatchResult::Ok;
}

void TreeWatch::RemoveTree(const std::string& rel) {
  auto it = byPath_.lower_bound(rel);
  while (it != byPath_.end() &&
         (it->first == rel || (it->first.size() > rel.size() && it->first.compare(0, rel.size(), rel) == 0 &&
                               it->first[rel.size()] == '/'))) {
    inotify_rm_watch(inotify_, it->second);
    GiveBackWatches(byWd_.erase(it->second));
    it = byPath_.erase(it);
  }
}

TreeWatchResult TreeWatch::Wait(Event* stop, int timeoutMs, std::vector<std::string>& changed) {
  if (inotify_ < 0) return TreeWatchResult::Failed;
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop ? stop->Descriptor() : -1, POLLIN, 0}};
  const int n = poll(fds, stop ? 2 : 1, timeoutMs);
  // A signal looks like an ordinary time-out, so the caller simply waits again with its watches
  // intact.
  if (n < 0) return errno == EINTR ? TreeWatchResult::TimedOut : Fail(TreeWatchResult::Failed);
  // Stop wins over waiting changes; those stay in the kernel's queue, unread.
  if (stop && (fds[1].revents & POLLIN)) return TreeWatchResult::Stopped;
  if (n == 0) return TreeWatchResult::TimedOut;

  // Events are read in place through a cast, hence the alignment. The size must hold at least one
  // event with the longest name, or read fails.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(inotify_, buffer, sizeof buffer);
    if (got < 0) {
      // The descriptor is non-blocking, so EAGAIN means the queue is drained.
      if (errno == EAGAIN || errno == EINTR) break;
      return Fail(TreeWatchResult::Failed);
    }
    if (got == 0) break;
    if (gInjectOverflow.exchange(false)) return Fail(TreeWatchResult::Overflow);
    for (ssize_t at = 0; at < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Tested before the lookup: an overflow event carries descriptor -1, which would be skipped
      // as unknown and the loss go unnoticed.
      if (ev->mask & IN_Q_OVERFLOW) return Fail(TreeWatchResult::Overflow);
      // The kernel sends IN_UNMOUNT and IN_IGNORED without being asked, so they are tested here
      // though kFolderMask lacks them.
      if (ev->wd == rootWd_ && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)))
        return Fail(TreeWatchResult::RootGone);
      const auto where = byWd_.find(ev->wd);
      if (where == byWd_.end()) continue;  // a watch already let go
      if (ev->mask & IN_IGNORED) {
        byPath_.erase(where->second);
        byWd_.erase(where);
        GiveBackWatches(1);
        continue;
      }
      // Events without a name concern the watched folder itself; for subfolders, the parent's
      // watch reports a move by name.
      if (ev->len == 0) continue;
      const std::string_view name(ev->name);
      const std::string rel = Join(where->second, name);
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & IN_MOVED_FROM) {
          RemoveTree(rel);
        } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          RemoveTree(rel);  // a folder moved over one of ours
          if (!OpenRoot()) return Fail(TreeWatchResult::RootGone);
          // Files may have landed in the new folder before its watch existed, so its listing goes
          // into changed as well.
          const TreeWatchResult r = AddTree(rel, changed);
          CloseRoot();
          if (r != TreeWatchResult::Ok) return Fail(r);
        }
      } else if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && filter_ && filter_(name)) {
        changed.push_back(rel);
      }
    }
  }
  return TreeWatchResult::Ok;
}

}  // namespace kw::plat
