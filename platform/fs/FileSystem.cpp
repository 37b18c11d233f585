#include "platform/fs/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs/File.h"
#include "platform/fs/InputReach.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "platform/threads/WorkerPool.h"

namespace kw::plat {

// One level of a walk's folders ahead (FoldersAhead).
struct AheadLevel {
  ~AheadLevel() {
    if (parentFd >= 0) ::close(parentFd);
  }
  struct Folder {
    std::string path;  // native, with a final "/"
    std::string name;  // in the folder open as parentFd; empty: opened by its path
  };
  std::vector<Folder> folders;
  size_t nextToStart = 0;
  int parentFd = -1;      // the folder the first one is in (O_PATH), when it could be opened
  PoolPriority priority;  // of the walk's thread when it named them
};

namespace {

constexpr uint32_t kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Maps a Windows path; false with the last error set when it has no native form.
bool Map(std::u16string_view path, std::string& native) {
  const uint32_t e = ToNativePath(path, native);
  if (e != ERROR_SUCCESS) return FailFalse(e);
  return true;
}

// The Windows error of a failed call on a native path: a missing entry tells 2 from 3, a
// name below something that is no folder is a missing path.
uint32_t PathError(int err, const std::string& native) {
  if (err == ENOENT) return MapNoEntry(native);
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return ErrnoToWinError(err);
}

bool FailPath(int err, const std::string& native) { return FailFalse(PathError(err, native)); }

// The stored attribute byte of a native path (not following links), or -1 when none.
int StoredBits(const char* native) {
  unsigned char b = 0;
  const ssize_t n = ::lgetxattr(native, AttributeXattrName, &b, 1);
  return n == 1 ? b : -1;
}

// ---- the stored byte of a folder's entry --------------------------------------------------
// Read relative to the folder's descriptor (getxattrat, Linux 6.13 on), else by the entry's
// full path. A device whose file system refuses user attributes is remembered for a while, so
// that its entries cost no attribute call at all.

#if defined(SYS_getxattrat)
constexpr long kGetxattrat = SYS_getxattrat;
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || defined(__riscv)
constexpr long kGetxattrat = 464;  // the same number on every architecture but alpha
#else
constexpr long kGetxattrat = -1;
#endif

struct XattrArgs {  // struct xattr_args
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

std::atomic<bool> g_getxattratUsable{kGetxattrat >= 0};

constexpr int64_t kRefusalMemoryMs = 10000;  // a device number may be taken by a new mount
constexpr size_t kRefusalSlots = 8;

struct Refusal {
  uint64_t dev = 0;
  int64_t until = 0;  // steady milliseconds
};
std::mutex g_refusalLock;
Refusal g_refusals[kRefusalSlots];
std::atomic<int> g_refusalCount{0};  // slots ever filled: 0 spares every look-up the lock

int64_t SteadyMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool DeviceRefusesUserXattrs(uint64_t dev) {
  if (g_refusalCount.load(std::memory_order_acquire) == 0) return false;
  const int64_t now = SteadyMs();
  std::lock_guard<std::mutex> lock(g_refusalLock);
  for (const Refusal& r : g_refusals)
    if (r.dev == dev && r.until > now) return true;
  return false;
}

// Only file systems that answer alike for all their files are remembered: an overlay answers
// from the layer that holds the file, a FUSE server as it likes.
void RememberRefusal(uint64_t dev, int dfd) {
  struct statfs fs {};
  if (::fstatfs(dfd, &fs) != 0) return;
  constexpr long kOverlay = 0x794c7630, kFuse = 0x65735546;
  if (fs.f_type == kOverlay || fs.f_type == kFuse) return;
  const int64_t now = SteadyMs();
  std::lock_guard<std::mutex> lock(g_refusalLock);
  Refusal* slot = &g_refusals[0];
  for (Refusal& r : g_refusals) {
    if (r.dev == dev || r.until <= now) {
      slot = &r;
      break;
    }
    if (r.until < slot->until) slot = &r;
  }
  slot->dev = dev;
  slot->until = now + kRefusalMemoryMs;
  g_refusalCount.fetch_add(1, std::memory_order_release);
}

// What one fetch knows of the device its entries are on (they nearly always share one).
struct DeviceMemo {
  bool known = false;
  uint64_t dev = 0;
  bool refuses = false;
};

// The stored byte of the entry `name` of the folder open as dfd (folder: its path with a final
// "/", for the fall-back), or -1 when none.
int StoredBitsAt(int dfd, const std::string& folder, const char* name, uint64_t dev, DeviceMemo& memo) {
  if (!memo.known || memo.dev != dev) memo = DeviceMemo{true, dev, DeviceRefusesUserXattrs(dev)};
  if (memo.refuses) return -1;
  unsigned char b = 0;
  ssize_t n = -1;
  int err = 0;
  bool done = false;
  if (g_getxattratUsable.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(&b), 1, 0};
    n = static_cast<ssize_t>(::syscall(kGetxattrat, dfd, name, AT_SYMLINK_NOFOLLOW, AttributeXattrName, &args,
                                       sizeof args));
    err = n < 0 ? errno : 0;
    // Without the call (an older kernel, or a filter that refuses what it does not know): the
    // path form from now on. A refusal that the path form does not repeat was the filter's.
    done = !(n < 0 && (err == ENOSYS || err == EPERM));
    if (!done && err == ENOSYS) g_getxattratUsable.store(false, std::memory_order_relaxed);
  }
  if (!done) {
    thread_local std::string path;
    path.assign(folder);
    path += name;
    n = ::lgetxattr(path.c_str(), AttributeXattrName, &b, 1);
    const int pathErr = n < 0 ? errno : 0;
    if (err == EPERM && pathErr != EPERM) g_getxattratUsable.store(false, std::memory_order_relaxed);
    err = pathErr;
  }
  if (n == 1) return b;
  if (n < 0 && err == ENOTSUP) {
    memo.refuses = true;
    RememberRefusal(dev, dfd);
  }
  return -1;
}

// Windows attributes from lstat data and the stored byte. linkAt, link: the entry, to test
// whether a symbolic link points at a folder (followed only for links).
uint32_t AttributesOf(const struct stat& st, int stored, int linkAt, const char* link) {
  uint32_t a = 0;
  if (S_ISLNK(st.st_mode)) {
    a = FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    if (::fstatat(linkAt, link, &target, 0) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    return a;
  }
  if (S_ISDIR(st.st_mode)) a = FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (stored >= 0)
    a |= static_cast<uint32_t>(stored) & kStoredBits;
  else if (!S_ISDIR(st.st_mode))
    a |= FILE_ATTRIBUTE_ARCHIVE;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

FileTime ToFileTime(const struct timespec& ts) { return UnixToFileTime(ts.tv_sec, ts.tv_nsec); }

// Fills everything but the name, from lstat data and the stored byte.
void FillFromStat(const struct stat& st, uint32_t attributes, FindData& d) {
  const bool link = S_ISLNK(st.st_mode);
  d.attributes = attributes;
  d.creationTime = ToFileTime(st.st_ctim);
  d.lastAccessTime = ToFileTime(st.st_atim);
  d.lastWriteTime = ToFileTime(st.st_mtim);
  d.size = (S_ISDIR(st.st_mode) || link) ? 0 : static_cast<uint64_t>(st.st_size);
  d.reparseTag = link ? IO_REPARSE_TAG_SYMLINK : 0;
}

// The same for a path. native: the entry's path (for the stored bits and links).
void FillFindData(const struct stat& st, const char* native, FindData& d) {
  FillFromStat(st, AttributesOf(st, S_ISLNK(st.st_mode) ? -1 : StoredBits(native), AT_FDCWD, native), d);
}

// ---- Windows wildcard matching ----------------------------------------------------------
// The pattern is first turned into the file system's expression form, as Windows does:
// "?" -> '>' (any character; none before a dot or at the end), "*" before a dot -> '<'
// (anything up to the last dot), a dot before a wildcard or at the end -> '"' (a dot, or
// nothing at the end of the name). Letters compare without case (A-Z only).

constexpr char16_t kDosStar = u'<', kDosQm = u'>', kDosDot = u'"';

bool HasWildcards(std::u16string_view p) {
  for (char16_t c : p)
    if (c == u'*' || c == u'?' || c == kDosStar || c == kDosQm || c == kDosDot) return true;
  return false;
}

std::u16string ToExpression(std::u16string_view p) {
  std::u16string e(p);
  for (size_t i = 0; i < e.size(); ++i) {
    const char16_t next = i + 1 < p.size() ? p[i + 1] : 0;
    if (p[i] == u'?')
      e[i] = kDosQm;
    else if (p[i] == u'.' && (next == u'?' || next == u'*' || next == 0))
      e[i] = kDosDot;
    else if (p[i] == u'*' && next == u'.')
      e[i] = kDosStar;
  }
  return e;
}

class Matcher {
 public:
  Matcher(std::u16string_view e, std::u16string_view n) : e_(e), n_(n) {
    lastDot_ = n.rfind(u'.');
    memo_.assign((e.size() + 1) * (n.size() + 1), 0);
  }
  bool Run() { return At(0, 0); }

 private:
  bool At(size_t i, size_t j) {
    uint8_t& m = memo_[i * (n_.size() + 1) + j];
    if (m == 0) m = Compute(i, j) ? 2 : 1;
    return m == 2;
  }
  bool Compute(size_t i, size_t j) {
    const size_t len = n_.size();
    if (i == e_.size()) return j == len;
    switch (e_[i]) {
      case u'*':
        return At(i + 1, j) || (j < len && At(i, j + 1));
      case kDosStar:
        return At(i + 1, j) || (j < len && (n_[j] != u'.' || j != lastDot_) && At(i, j + 1));
      case u'?':
        return j < len && At(i + 1, j + 1);
      case kDosQm: {
        if (j < len && n_[j] != u'.') return At(i + 1, j + 1);
        size_t k = i;
        while (k < e_.size() && e_[k] == kDosQm) ++k;
        return At(k, j);
      }
      case kDosDot:
        return (j < len && n_[j] == u'.' && At(i + 1, j + 1)) || (j == len && At(i + 1, j));
      default:
        return j < len && UpperCaseAZ(e_[i]) == UpperCaseAZ(n_[j]) && At(i + 1, j + 1);
    }
  }
  std::u16string_view e_, n_;
  size_t lastDot_;
  std::vector<uint8_t> memo_;
};

// ---- searches -----------------------------------------------------------------------------

struct Search;

// An entry read from the folder, with the metadata fetched for it.
struct Pending {
  std::string native;  // its name in the folder
  unsigned char type = DT_UNKNOWN;
  bool present = true;  // false: gone since the folder was read
  FindData data;        // the name is set when the entry is read
};

// Entries whose metadata is fetched together: on the worker pool (large fetch) or by the
// search's own thread when it gets to them.
struct Batch final : PoolPiece {
  const Search* search = nullptr;
  std::vector<Pending> entries;
  size_t count = 0;
  bool queued = false;  // handed to the pool and not taken back yet
  void Run() override;
};

constexpr size_t kBatchEntries = 32;
constexpr size_t kBatchesAhead = 8;
// A folder with fewer entries than this (all read at once) is fetched by its own thread: the
// hand-off to the pool would cost more than it saves.
constexpr size_t kPoolFromEntries = 48;

struct Search {
  ~Search() {
    for (auto& b : batches)
      if (b->queued) PoolWithdraw(*b);
    if (dir) ::closedir(dir);
  }
  DIR* dir = nullptr;       // null: a search for one name, or a folder read ahead to its end
  int dfd = -1;             // the folder's descriptor (of dir)
  std::string path;         // the folder with a final "/" ("" for the current folder); names go after it
  size_t folderLength = 0;  // length of the folder part of path
  std::u16string expression;
  bool matchAll = false;
  uint32_t flags = 0;
  int dots = 0;  // 0: "." next, 1: ".." next, 2: the folder's own entries
  // The entries read ahead, in batches: a ring whose batch `head` is being delivered from
  // entry `next` on, `filled` batches in all.
  std::vector<std::unique_ptr<Batch>> batches;  // made as they are first needed
  size_t ring = 1;  // slots of the ring: kBatchesAhead for a large fetch
  size_t head = 0, filled = 0, next = 0;
  bool fetched = false;  // the head batch has its metadata
  bool ended = false;    // the folder is read to its end (readError: the errno that ended it)
  int readError = 0;
  bool pooled = false;
  PoolPriority priority;
  // Entries read and fetched ahead before the search began (FoldersAhead), delivered first.
  std::vector<Pending> preloaded;
  size_t preNext = 0;
};

std::mutex g_searchLock;
std::unordered_map<FindHandle, std::unique_ptr<Search>> g_searches;
FindHandle g_nextHandle = 1;

Search* Lookup(FindHandle h) {
  std::lock_guard<std::mutex> lock(g_searchLock);
  const auto it = g_searches.find(h);
  return it == g_searches.end() ? nullptr : it->second.get();
}

bool Matches(const Search& s, std::u16string_view name) {
  return s.matchAll || Matcher(s.expression, name).Run();
}

// The metadata of the entry `name` of the search's folder. False when the entry is gone.
bool FetchEntry(const Search& s, const char* name, unsigned char type, FindData& d, DeviceMemo& memo) {
  struct stat st {};
  if (::fstatat(s.dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;  // gone since the folder was read
    // Listed but not searchable: the name is known, nothing else.
    std::u16string keep = std::move(d.name);
    d = FindData{};
    d.name = std::move(keep);
    d.attributes = type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    return true;
  }
  const bool link = S_ISLNK(st.st_mode);
  const int stored = link ? -1 : StoredBitsAt(s.dfd, s.path, name, static_cast<uint64_t>(st.st_dev), memo);
  FillFromStat(st, AttributesOf(st, stored, s.dfd, name), d);
  return true;
}

void Batch::Run() {
  DeviceMemo memo;
  for (size_t i = 0; i < count; ++i) {
    Pending& e = entries[i];
    e.present = FetchEntry(*search, e.native.c_str(), e.type, e.data, memo);
  }
}

// Reads the names of the next batch into the ring (the slot after the filled ones); false when
// the folder has no more.
bool ReadBatch(Search& s) {
  if (s.ended) return false;
  // Slots are taken in turn, so the one wanted is either made already or the next to make.
  const size_t slot = (s.head + s.filled) % s.ring;
  if (slot == s.batches.size()) {
    s.batches.push_back(std::make_unique<Batch>());
    s.batches.back()->search = &s;
  }
  Batch& b = *s.batches[slot];
  const size_t want = s.ring > 1 ? kBatchEntries : 1;
  b.count = 0;
  while (b.count < want) {
    errno = 0;
    const struct dirent* e = ::readdir(s.dir);
    if (!e) {
      s.readError = errno;
      s.ended = true;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (b.entries.size() <= b.count) b.entries.emplace_back();
    Pending& p = b.entries[b.count];
    const size_t nameLength = std::char_traits<char>::length(n);
    NativeNameToWide(std::string_view(n, nameLength), p.data.name);
    if (!Matches(s, p.data.name)) continue;
    p.native.assign(n, nameLength);
    p.type = e->d_type;
    ++b.count;
  }
  if (b.count == 0) return false;
  ++s.filled;
  return true;
}

// Keeps the pool busy on the batches ahead of the one being delivered.
void ReadAhead(Search& s) {
  if (s.ring == 1) {
    if (s.filled == 0) ReadBatch(s);
    return;
  }
  if (!s.pooled) {
    // Called with nothing read ahead. A small folder stays with its own thread.
    while (s.filled < s.ring && ReadBatch(s)) {
    }
    size_t entries = 0;
    for (size_t i = 0; i < s.filled; ++i) entries += s.batches[(s.head + i) % s.ring]->count;
    if ((s.ended && entries < kPoolFromEntries) || s.filled < 2 || PoolThreads() < 2) return;
    s.priority = CallerPriority();
    // The first batch is the one wanted first: this thread takes it itself.
    PoolPiece* pieces[kBatchesAhead];
    for (size_t i = 1; i < s.filled; ++i) pieces[i - 1] = s.batches[(s.head + i) % s.ring].get();
    if (PoolSubmit(pieces, s.filled - 1, s.priority)) {
      for (size_t i = 1; i < s.filled; ++i) s.batches[(s.head + i) % s.ring]->queued = true;
      s.pooled = true;
    }
    return;
  }
  while (s.filled < s.ring && ReadBatch(s)) {
    Batch& b = *s.batches[(s.head + s.filled - 1) % s.ring];
    PoolPiece* piece = &b;
    if (PoolSubmit(&piece, 1, s.priority)) b.queued = true;
  }
}

void Deliver(Pending& e, FindData& d) {
  d.attributes = e.data.attributes;
  d.creationTime = e.data.creationTime;
  d.lastAccessTime = e.data.lastAccessTime;
  d.lastWriteTime = e.data.lastWriteTime;
  d.size = e.data.size;
  d.reparseTag = e.data.reparseTag;
  d.name.swap(e.data.name);
}

// The next entry that matches; false with the Windows error (18 at the end).
bool NextEntry(Search& s, FindData& d) {
  // No folder open: a search for one name, already returned, or one read ahead to its end.
  if (!s.dir && !s.ended) return FailFalse(ERROR_NO_MORE_FILES);
  while (s.dots < 2) {
    const char* dot = s.dots == 0 ? "." : "..";
    ++s.dots;
    if (s.flags & FIND_SKIP_DOTS) continue;
    d.name.assign(dot, dot + std::char_traits<char>::length(dot));
    struct stat st {};
    if (!Matches(s, d.name) || ::fstatat(s.dfd, dot, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DeviceMemo memo;
    FillFromStat(st, AttributesOf(st, StoredBitsAt(s.dfd, s.path, dot, st.st_dev, memo), s.dfd, dot), d);
    return true;
  }
  while (s.preNext < s.preloaded.size()) {
    Pending& e = s.preloaded[s.preNext++];
    if (!e.present || !Matches(s, e.data.name)) continue;
    Deliver(e, d);
    return true;
  }
  for (;;) {
    if (s.filled == 0) {
      ReadAhead(s);
      if (s.filled == 0) {
        if (s.readError != 0) return FailFalse(ErrnoToWinError(s.readError));
        return FailFalse(ERROR_NO_MORE_FILES);
      }
    }
    Batch& b = *s.batches[s.head];
    if (!s.fetched) {
      if (b.queued) {
        PoolFinish(b);
        b.queued = false;
      } else {
        b.Run();
      }
      s.fetched = true;
    }
    Pending& e = b.entries[s.next++];
    if (s.next == b.count) {
      // The batch is used up once this entry is out: its slot takes the next names.
      s.next = 0;
      s.fetched = false;
      s.head = (s.head + 1) % s.ring;
      --s.filled;
    }
    if (!e.present) continue;
    Deliver(e, d);
    if (s.next == 0 && s.pooled) ReadAhead(s);
    return true;
  }
}

FindHandle Register(std::unique_ptr<Search> s) {
  std::lock_guard<std::mutex> lock(g_searchLock);
  FindHandle h = g_nextHandle;
  while (h == 0 || h == INVALID_FIND_HANDLE || g_searches.count(h)) ++h;
  g_nextHandle = h + 1;
  g_searches.emplace(h, std::move(s));
  return h;
}

// The last element of a Windows path and the folder before it (with its separator).
void SplitPattern(std::u16string_view path, std::u16string_view& folder, std::u16string_view& pattern) {
  const bool literal = path.size() >= 4 && path.substr(0, 4) == u"\\\\?\\";
  size_t cut = std::u16string_view::npos;
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == u'\\' || (!literal && path[i] == u'/')) {
      cut = i;
      break;
    }
  }
  if (cut != std::u16string_view::npos) {
    folder = path.substr(0, cut + 1);
    pattern = path.substr(cut + 1);
  } else if (path.size() >= 2 && path[1] == u':') {
    folder = path.substr(0, 2);
    pattern = path.substr(2);
  } else {
    folder = {};
    pattern = path;
  }
}

// Opens a folder for reading its names, by its path or beneath the folder open as at.
int OpenFolder(const std::string& native, int at = AT_FDCWD) {
  int fd;
  do {
    fd = ::openat(at, native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The error for a folder that cannot be searched: a file in its place gives 267.
uint32_t FolderError(int err, const std::string& native) {
  if (err == ENOENT) return ERROR_PATH_NOT_FOUND;
  if (err == ENOTDIR) {
    std::string folder = native;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st {};
    return (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
  }
  return ErrnoToWinError(err);
}

bool WritableByOwner(const struct stat& st) { return (st.st_mode & S_IWUSR) != 0; }

// ---- folders searched ahead ---------------------------------------------------------------
// A walk that names the folders it will search next (FoldersAhead) has them opened, their
// names read and their entries' metadata fetched on the worker pool; the search of such a
// folder then takes what was read instead of starting anew. A walk is one thread's, and so is
// this state: no lock.

constexpr size_t kAheadEntries = 256;             // names read ahead per folder; the search reads on
constexpr int64_t kAheadFreshNs = 2'000'000'000;  // what was read longer ago is read again
constexpr size_t kAheadPerPoolThread = 4;         // folders being read ahead, per thread of the pool
constexpr size_t kAheadHeld = 64;                 // folders read ahead and not yet searched, at most

int64_t MonotonicNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct AheadFolder final : PoolPiece {
  enum : int { kQueued, kRunning, kDone };
  ~AheadFolder() override { Drop(); }
  void Run() override;
  // Takes it back from the pool (waiting while it runs) and closes what it opened.
  void Drop() {
    PoolWithdraw(*this);
    if (dfd >= 0) ::close(dfd);
    dfd = -1;
  }
  bool Done() const { return phase.load(std::memory_order_acquire) == kDone; }
  AheadLevel* level = nullptr;
  size_t index = 0;  // in the level's folders
  std::string path;
  std::atomic<int> phase{kQueued};
  // What Run found:
  int dfd = -1;  // open while names are left to read
  std::vector<Pending> entries;
  bool ended = false;
  bool failed = false;  // not opened or not read: the search starts anew and meets the error itself
  uint32_t reach = 0;   // DescriptorInReach of the folder opened, for a search in reach
  int64_t readAt = 0;
};

// Opens the folder (beneath the level's parent when it has one), reads its names in whole
// blocks until at least kAheadEntries are in, and fetches their metadata; a folder read to its
// end is closed here, by the pool.
void AheadFolder::Run() {
  phase.store(kRunning, std::memory_order_relaxed);
  readAt = MonotonicNs();
  const AheadLevel::Folder& folder = level->folders[index];
  const int fd = level->parentFd >= 0 && !folder.name.empty() ? OpenFolder(folder.name, level->parentFd)
                                                              : OpenFolder(path);
  if (fd < 0) {
    failed = true;
    phase.store(kDone, std::memory_order_release);
    return;
  }
  reach = DescriptorInReach(fd);
  Search view;  // what FetchEntry reads through
  view.dfd = fd;
  view.path = path;
  DeviceMemo memo;
  thread_local std::unique_ptr<char[]> block;
  constexpr size_t kBlock = 32768;
  if (!block) block = std::make_unique<char[]>(kBlock);
  while (!ended && !failed && entries.size() < kAheadEntries) {
    const long n = ::syscall(SYS_getdents64, fd, block.get(), kBlock);
    if (n < 0) {
      failed = errno != EINTR;
      continue;
    }
    if (n == 0) ended = true;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(block.get() + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      Pending& p = entries.emplace_back();
      p.native = name;
      p.type = e->d_type;
      NativeNameToWide(p.native, p.data.name);
      p.present = FetchEntry(view, p.native.c_str(), p.type, p.data, memo);
    }
  }
  if (ended || failed)
    ::close(fd);
  else
    dfd = fd;
  phase.store(kDone, std::memory_order_release);
}

// Read within kAheadFreshNs of now.
bool Fresh(const AheadFolder& f, int64_t now) { return now - f.readAt <= kAheadFreshNs; }

struct AheadWalk {
  std::vector<AheadLevel*> levels;                    // the innermost last
  std::vector<std::unique_ptr<AheadFolder>> folders;  // handed to the pool, not yet searched
};

thread_local AheadWalk t_ahead;

// Hands folders to the pool, the innermost level's first, while fewer than the limit are being
// read and fewer than kAheadHeld are held; what was read too long ago is dropped first.
void PumpAhead(AheadWalk& w) {
  const int threads = PoolThreads();
  if (threads < 2) return;
  const int64_t now = MonotonicNs();
  std::erase_if(w.folders, [&](const std::unique_ptr<AheadFolder>& f) {
    return f->Done() && !Fresh(*f, now);
  });
  const size_t most = kAheadPerPoolThread * static_cast<size_t>(threads);
  size_t reading = 0;
  for (const auto& f : w.folders) reading += !f->Done();
  for (auto it = w.levels.rbegin(); it != w.levels.rend(); ++it) {
    AheadLevel& l = **it;
    for (; l.nextToStart < l.folders.size(); ++l.nextToStart) {
      if (reading >= most || w.folders.size() >= kAheadHeld) return;
      const std::string& path = l.folders[l.nextToStart].path;
      if (std::any_of(w.folders.begin(), w.folders.end(), [&](const auto& f) { return f->path == path; })) continue;
      auto f = std::make_unique<AheadFolder>();
      f->level = &l;
      f->index = l.nextToStart;
      f->path = path;
      PoolPiece* piece = f.get();
      if (!PoolSubmit(&piece, 1, l.priority)) return;
      w.folders.push_back(std::move(f));
      ++reading;
    }
  }
}

// What was read ahead of the native folder (with its final "/"), done; null when nothing
// fresh was.
std::unique_ptr<AheadFolder> TakeAhead(const std::string& path) {
  AheadWalk& w = t_ahead;
  for (auto it = w.folders.begin(); it != w.folders.end(); ++it) {
    if ((*it)->path != path) continue;
    std::unique_ptr<AheadFolder> f = std::move(*it);
    w.folders.erase(it);
    PoolFinish(*f);
    PumpAhead(w);
    if (f->failed || !Fresh(*f, MonotonicNs())) return nullptr;
    return f;
  }
  return nullptr;
}

}  // namespace

FoldersAhead::FoldersAhead(const std::vector<std::u16string>& searches) {
  if (searches.empty() || PoolThreads() < 2) return;
  auto level = std::make_unique<AheadLevel>();
  level->priority = CallerPriority();
  std::string parentPath;
  for (const std::u16string& search : searches) {
    std::u16string_view folder, pattern;
    SplitPattern(search, folder, pattern);
    std::string native;
    if (folder.empty() || ToNativePath(folder, native) != ERROR_SUCCESS) continue;
    if (native.back() != '/') native += '/';
    // The folders are opened beneath the one the first is in (as a rule they share it), so that
    // no thread walks the whole path again.
    const size_t cut = native.find_last_of('/', native.size() - 2);
    AheadLevel::Folder f{native, {}};
    if (cut != std::string::npos) {
      const std::string parent = native.substr(0, cut + 1);
      if (level->folders.empty()) {
        level->parentFd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        parentPath = parent;
      }
      if (level->parentFd >= 0 && parent == parentPath) f.name = native.substr(cut + 1, native.size() - cut - 2);
    }
    level->folders.push_back(std::move(f));
  }
  AheadWalk& w = t_ahead;
  // The new level's folders are searched before what the outer levels have ahead: what of
  // theirs the pool has not begun is taken back, to be handed out again after this level's.
  std::erase_if(w.folders, [](const std::unique_ptr<AheadFolder>& f) {
    if (f->phase.load(std::memory_order_acquire) != AheadFolder::kQueued) return false;
    f->level->nextToStart = std::min(f->level->nextToStart, f->index);
    return true;
  });
  w.levels.push_back(level.get());
  level_ = level.release();
  PumpAhead(w);
}

FoldersAhead::~FoldersAhead() {
  if (!level_) return;
  AheadWalk& w = t_ahead;
  std::erase_if(w.folders, [&](const std::unique_ptr<AheadFolder>& f) { return f->level == level_; });
  std::erase(w.levels, level_);
  delete level_;
  PumpAhead(w);
}

FindHandle FindFirstFile(std::u16string_view path, FindData& data, uint32_t flags) {
  std::u16string_view folder, pattern;
  SplitPattern(path, folder, pattern);
  std::string nativeFolder;
  if (folder.empty())
    nativeFolder = ".";
  else if (!Map(folder, nativeFolder))
    return INVALID_FIND_HANDLE;
  const bool inReach = (flags & FIND_IN_REACH) != 0;
  if (inReach && NativePathInReach(nativeFolder) != 0) {
    FailFalse(ERROR_PATH_NOT_FOUND);
    return INVALID_FIND_HANDLE;
  }

  auto s = std::make_unique<Search>();
  s->path = folder.empty() ? std::string() : nativeFolder;
  if (!s->path.empty() && s->path.back() != '/') s->path += '/';
  s->folderLength = s->path.size();

  if (pattern.empty() || !HasWildcards(pattern)) {
    // One name: its data without listing the folder.
    std::string name;
    if (pattern.empty()) {
      struct stat st {};
      const bool folderThere = ::stat(nativeFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      FailFalse(folderThere ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
      return INVALID_FIND_HANDLE;
    }
    if (!WideNameToNative(pattern, name)) {
      FailFalse(ERROR_INVALID_NAME);
      return INVALID_FIND_HANDLE;
    }
    // The folder's own entries would name the folder checked or the one above it, which may
    // lie out of reach: neither is a name beneath it.
    if (inReach && (name == "." || name == "..")) {
      FailFalse(ERROR_PATH_NOT_FOUND);
      return INVALID_FIND_HANDLE;
    }
    s->path += name;
    struct stat st {};
    if (inReach) {
      // The folder the name is in, where it really is; the name is read beneath that folder,
      // not looked up by its path again.
      const int fd = ::open(nativeFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const uint32_t e = fd < 0 ? FolderError(errno, nativeFolder) : DescriptorInReach(fd);
      if (e == 0 && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        ::close(fd);
        FailPath(err, s->path);
        return INVALID_FIND_HANDLE;
      }
      if (fd >= 0) ::close(fd);
      if (e != 0) {
        FailFalse(e);
        return INVALID_FIND_HANDLE;
      }
    } else if (::lstat(s->path.c_str(), &st) != 0) {
      FailPath(errno, s->path);
      return INVALID_FIND_HANDLE;
    }
    FillFindData(st, s->path.c_str(), data);
    data.name.assign(pattern);
    return Register(std::move(s));
  }

  constexpr uint32_t kWalkFlags = FIND_SKIP_DOTS | FIND_LARGE_FETCH;
  std::unique_ptr<AheadFolder> ahead = (flags & kWalkFlags) == kWalkFlags ? TakeAhead(s->path) : nullptr;
  if (ahead && !ahead->ended) {
    // Names are left: the search reads on from where the read ahead stopped.
    s->dir = ::fdopendir(ahead->dfd);
    if (s->dir)
      s->dfd = std::exchange(ahead->dfd, -1);
    else
      ahead.reset();
  }
  if (ahead && inReach && ahead->reach != 0) {
    FailFalse(ahead->reach);
    return INVALID_FIND_HANDLE;
  }
  if (ahead) {
    s->preloaded = std::move(ahead->entries);
    s->ended = ahead->ended;
  } else {
    const int fd = OpenFolder(nativeFolder);
    if (fd < 0) {
      FailFalse(FolderError(errno, nativeFolder));
      return INVALID_FIND_HANDLE;
    }
    if (inReach) {
      if (const uint32_t e = DescriptorInReach(fd)) {
        ::close(fd);
        FailFalse(e);
        return INVALID_FIND_HANDLE;
      }
    }
    s->dir = ::fdopendir(fd);
    if (!s->dir) {
      const int err = errno;
      ::close(fd);
      FailFalse(ErrnoToWinError(err));
      return INVALID_FIND_HANDLE;
    }
    s->dfd = fd;
  }
  s->flags = flags;
  if (flags & FIND_LARGE_FETCH) s->ring = kBatchesAhead;
  s->matchAll = pattern == u"*" || pattern == u"*.*";
  if (!s->matchAll) s->expression = ToExpression(pattern);
  if (!NextEntry(*s, data)) {
    // An empty result is "file not found", as for a name that is not there.
    if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FIND_HANDLE;
  }
  return Register(std::move(s));
}

bool FindNextFile(FindHandle handle, FindData& data) {
  Search* s = Lookup(handle);
  if (!s) return FailFalse(ERROR_INVALID_HANDLE);
  return NextEntry(*s, data);
}

bool FindClose(FindHandle handle) {
  std::unique_ptr<Search> s;
  {
    std::lock_guard<std::mutex> lock(g_searchLock);
    const auto it = g_searches.find(handle);
    if (it == g_searches.end()) return FailFalse(ERROR_INVALID_HANDLE);
    s = std::move(it->second);
    g_searches.erase(it);
  }
  return true;
}

bool DeviceRefusesUserAttributes(uint64_t device) { return DeviceRefusesUserXattrs(device); }

void SetDescriptorAttributeReads(bool on) { g_getxattratUsable.store(on && kGetxattrat >= 0); }

bool GetFileInfo(std::u16string_view path, FindData& data) {
  std::string native;
  if (!Map(path, native)) return false;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return FailPath(errno, native);
  FillFindData(st, native.c_str(), data);
  std::u16string_view name = path;
  while (!name.empty() && (name.back() == u'\\' || name.back() == u'/')) name.remove_suffix(1);
  const size_t cut = name.find_last_of(u"\\/");
  data.name.assign(cut == std::u16string_view::npos ? name : name.substr(cut + 1));
  return true;
}

uint32_t GetFileAttributes(std::u16string_view path) {
  std::string native;
  if (!Map(path, native)) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) {
    FailPath(errno, native);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st, S_ISLNK(st.st_mode) ? -1 : StoredBits(native.c_str()), AT_FDCWD, native.c_str());
}

bool SetFileAttributes(std::u16string_view path, uint32_t attributes) {
  std::string native;
  if (!Map(path, native)) return false;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return FailPath(errno, native);
  const char* p = native.c_str();
  const bool link = S_ISLNK(st.st_mode), folder = S_ISDIR(st.st_mode);
  const int wanted = static_cast<int>(attributes & kStoredBits);
  const int defaultBits = (folder || link) ? 0 : static_cast<int>(FILE_ATTRIBUTE_ARCHIVE);
  const int stored = link ? -1 : StoredBits(p);
  const int current = stored < 0 ? defaultBits : stored;
  const mode_t mode = st.st_mode & 07777;
  // Read-only takes every write bit away and gives back the owner's. Folders keep theirs:
  // Windows never lets the bit stop files being made in a folder.
  mode_t newMode = mode;
  if (!link && !folder) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      newMode = mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (!WritableByOwner(st))
      newMode = mode | S_IWUSR;
  }
  if (wanted != current) {
    // Extended attributes need write access to the file: open it up for the change first.
    if (!link && !WritableByOwner(st) && ::chmod(p, mode | S_IWUSR) != 0) return FailPath(errno, native);
    int rc;
    if (wanted == defaultBits) {
      rc = ::lremovexattr(p, AttributeXattrName);
      if (rc != 0 && errno == ENODATA) rc = 0;
    } else {
      const unsigned char b = static_cast<unsigned char>(wanted);
      rc = ::lsetxattr(p, AttributeXattrName, &b, 1, 0);
    }
    if (rc != 0) {
      const int err = errno;
      if (!link && !WritableByOwner(st)) ::chmod(p, mode);
      return FailFalse(err == ENOTSUP || (link && err == EPERM) ? ERROR_NOT_SUPPORTED : ErrnoToWinError(err));
    }
    if (!link && !WritableByOwner(st) && newMode == mode) ::chmod(p, mode);
  }
  if (newMode != mode && ::chmod(p, newMode) != 0) return FailPath(errno, native);
  return true;
}

bool CreateDirectory(std::u16string_view path) {
  std::string native;
  if (!Map(path, native)) return false;
  if (::mkdir(native.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == ENOENT) return FailFalse(ERROR_PATH_NOT_FOUND);
    return FailPath(err, native);
  }
  return true;
}

bool RemoveDirectory(std::u16string_view path) {
  std::string native;
  if (!Map(path, native)) return false;
  if (::rmdir(native.c_str()) == 0) return true;
  const int err = errno;
  struct stat st {};
  switch (err) {
    case ENOTEMPTY:
    case EEXIST:
      return FailFalse(ERROR_DIR_NOT_EMPTY);
    case ENOTDIR:
      if (::lstat(native.c_str(), &st) == 0) {
        // A link to a folder is removed as a folder entry, as Windows does.
        struct stat target {};
        if (S_ISLNK(st.st_mode) && ::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
          if (::unlink(native.c_str()) == 0) return true;
          return FailPath(errno, native);
        }
        return FailFalse(ERROR_DIRECTORY);
      }
      return FailFalse(ERROR_PATH_NOT_FOUND);
    default:
      return FailPath(err, native);
  }
}

bool MoveFile(std::u16string_view from, std::u16string_view to, bool replace) {
  std::string src, dst;
  if (!Map(from, src) || !Map(to, dst)) return false;
  if (ShareModeDeniesDelete(src)) return FailFalse(ERROR_SHARING_VIOLATION);
  if (replace) {
    struct stat st {};
    if (::lstat(dst.c_str(), &st) == 0) {
      // Windows never replaces a folder.
      if (S_ISDIR(st.st_mode)) return FailFalse(ERROR_ACCESS_DENIED);
      if (ShareModeDeniesDelete(dst)) return FailFalse(ERROR_SHARING_VIOLATION);
    }
  }
  int rc = ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), replace ? 0 : RENAME_NOREPLACE);
  if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without no-replace renames: test first (not atomic, the best there is).
    struct stat st {};
    if (::lstat(dst.c_str(), &st) == 0) return FailFalse(ERROR_ALREADY_EXISTS);
    rc = ::rename(src.c_str(), dst.c_str());
  }
  if (rc == 0) return true;
  const int err = errno;
  struct stat st {};
  switch (err) {
    case EEXIST:
      return FailFalse(ERROR_ALREADY_EXISTS);
    case ENOENT:
    case ENOTDIR:
      if (::lstat(src.c_str(), &st) != 0) return FailPath(errno, src);
      return FailFalse(ERROR_PATH_NOT_FOUND);
    case EISDIR:
    case ENOTEMPTY:
      return FailFalse(ERROR_ACCESS_DENIED);
    default:
      return FailFalse(ErrnoToWinError(err));
  }
}

bool ReplaceFile(std::u16string_view replaced, std::u16string_view replacement) {
  std::string src, dst;
  if (!Map(replacement, src) || !Map(replaced, dst)) return false;
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (ShareModeDeniesDelete(src) || ShareModeDeniesDelete(dst)) return FailFalse(ERROR_SHARING_VIOLATION);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) == 0) {
      // The old file has the replacement's name now.
      ::unlink(src.c_str());
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FailFalse(ErrnoToWinError(errno));
  }
  return MoveFile(replacement, replaced, true);
}

bool DeleteFile(std::u16string_view path) {
  std::string native;
  if (!Map(path, native)) return false;
  if (ShareModeDeniesDelete(native)) return FailFalse(ERROR_SHARING_VIOLATION);
  if (::unlink(native.c_str()) == 0) return true;
  const int err = errno;
  return FailFalse(err == EISDIR ? ERROR_ACCESS_DENIED : PathError(err, native));
}

std::u16string GetLongPathName(std::u16string_view path) {
  std::string native;
  if (!Map(path, native)) return {};
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) {
    FailPath(errno, native);
    return {};
  }
  return std::u16string(path);
}

bool ReadWholeFile(std::u16string_view path, std::string& bytes) {
  bytes.clear();
  std::string native;
  if (!Map(path, native)) return false;
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailPath(errno, native);
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return FailFalse(ERROR_ACCESS_DENIED);
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    bytes.clear();
    return FailFalse(err == EISDIR ? ERROR_ACCESS_DENIED : ErrnoToWinError(err));
  }
  ::close(fd);
  return true;
}

std::u16string FinalPathName(std::u16string_view path) {
  std::string native;
  if (!Map(path, native)) return std::u16string(path);
  // Only the links at the name itself are followed; the folders keep the spelling given, so
  // that a relative link comes back in the caller's form.
  std::string current = native;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return std::u16string(path);  // leads nowhere
    if (!S_ISLNK(st.st_mode)) break;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0) return std::u16string(path);
    target.resize(static_cast<size_t>(n));
    if (target[0] == '/') {
      current = target;
    } else {
      const auto slash = current.rfind('/');
      current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
  }
  return current == native ? std::u16string(path) : NativePathToWindows(current);
}

bool WriteWholeFile(std::u16string_view path, std::string_view bytes) {
  std::string native;
  if (!Map(path, native)) return false;
  std::string target = native;
  struct stat st {};
  bool existing = false;
  if (::lstat(native.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Written through the link, which stays.
      if (char* real = ::realpath(native.c_str(), nullptr)) {
        target = real;
        std::free(real);
        existing = ::lstat(target.c_str(), &st) == 0;
      }
    } else {
      existing = true;
    }
    if (existing && S_ISDIR(st.st_mode)) return FailFalse(ERROR_ACCESS_DENIED);
    // A read-only file is not replaced, as it would not be opened for writing.
    if (existing && !WritableByOwner(st)) return FailFalse(ERROR_ACCESS_DENIED);
  }
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return FailFalse(ERROR_INVALID_NAME);

  static std::atomic<uint64_t> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".~kw%x.%llx", static_cast<unsigned>(::getpid()),
             static_cast<unsigned long long>(counter.fetch_add(1) ^ static_cast<uint64_t>(now.tv_nsec)));
    temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base + suffix;
    if (temp.size() - (slash == std::string::npos ? 0 : slash + 1) > NAME_MAX)
      temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                existing ? (st.st_mode & 07777) : 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      const int err = errno;
      return FailFalse(err == ENOENT ? MapNoEntry(temp) : ErrnoToWinError(err));
    }
  }
  if (fd < 0) return FailFalse(ERROR_ALREADY_EXISTS);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return FailFalse(ErrnoToWinError(err));
  };
  if (existing) {
    // Same owner and permissions as the file it replaces (umask narrowed the new one).
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give away: keep ours */ }
    ::fchmod(fd, st.st_mode & 07777);
  }
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return FailFalse(ErrnoToWinError(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return FailFalse(err == EISDIR ? ERROR_ACCESS_DENIED : ErrnoToWinError(err));
  }
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool SetFileTimes(std::u16string_view path, const FileTime* lastAccess, const FileTime* lastWrite) {
  std::string native;
  if (!Map(path, native)) return false;
  struct timespec ts[2] {};
  const FileTime* times[2] = {lastAccess, lastWrite};
  for (int i = 0; i < 2; ++i) {
    // 0 and all bits set leave a time alone, as on Windows.
    if (!times[i] || *times[i] == 0 || *times[i] == ~FileTime{0}) {
      ts[i].tv_nsec = UTIME_OMIT;
      continue;
    }
    int64_t s = 0, ns = 0;
    FileTimeToUnix(*times[i], s, ns);
    ts[i].tv_sec = static_cast<time_t>(s);
    ts[i].tv_nsec = static_cast<long>(ns);
  }
  if (::utimensat(AT_FDCWD, native.c_str(), ts, 0) != 0) return FailPath(errno, native);
  return true;
}

}  // namespace kw::plat
