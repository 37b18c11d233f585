/*
 * Resolves Windows-style relative paths name by name beneath a folder held open, and runs file
 * operations on the result. A BeneathFolder is opened first, by path or from another one;
 * ResolveParent or ResolveTarget then turns a relative path into a BeneathEntry, which pairs the
 * descriptor of the last folder with one native name. The entry functions act on that pair, so a
 * later change to the path above it does not redirect them. Descriptors are shared through
 * shared_ptr, so an entry may outlive the folder object it came from.
 */
#include "platform/fs/BeneathPaths.h"

#include "platform/fs/FolderOwner.h"
#include "platform/fs/RefuseLinks.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <vector>

#include "platform/fs/File.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

namespace kw::plat {

namespace {

// The 41st link of one resolution is refused, which also ends circles of links such as a to b to
// a.
constexpr int kMaxLinks = 40;       // as the kernel's own limit
constexpr size_t kMaxDepth = 4096;   // names deep below the folder
// One-character names fill the long form best: 16384 names with 16383 separators make 32767
// characters.
constexpr size_t kMaxNames = 16384;  // names in one path (the long form holds 32767 characters)

// Closes the descriptor when the last sharer lets go. The result of a failed call may be handed in
// too: Own(-1) gives a non-null pointer to -1, so callers test the value as well as the pointer.
std::shared_ptr<const int> Own(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The names of a Windows relative path, native; false for a name without native form.
bool SplitWide(std::u16string_view rel, std::deque<std::string>& names) {
  // Neighbouring or trailing separators give empty names: "a\b\" becomes "a", "b" and "".
  // ResolveBeneath relies on that empty last name to tell that the path names a folder.
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = i;
    while (j < rel.size() && !IsSeparator(rel[j])) ++j;
    std::string native;
    if (!WideNameToNative(rel.substr(i, j - i), native)) return false;
    names.push_back(std::move(native));
    i = j + 1;
  }
  return true;
}

// The names of a link's target (native bytes), in front of what is left to walk.
void PrependNative(std::string_view target, std::deque<std::string>& names) {
  // The parts are pushed in reverse so that they end up in order: with f left to walk, the target
  // d/e gives d, e, f.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    parts.emplace_back(target.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) names.push_front(std::move(*it));
}

uint32_t OpenErrorOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ErrnoToWinError(err);
  }
}

// The folders walked so far, below the root (whose descriptor is borrowed).
class Walk {
 public:
  // The root stays the caller's and is not closed here, while the stack owns each descriptor
  // pushed on it. Going up is done by Pop, which returns to the folder really walked through
  // without looking up ".." on disk.
  explicit Walk(int root) : root_(root) {}
  ~Walk() { Reset(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  int Top() const { return stack_.empty() ? root_ : stack_.back(); }
  bool AtRoot() const { return stack_.empty(); }
  size_t Depth() const { return stack_.size(); }
  void Push(int fd) { stack_.push_back(fd); }
  void Pop() {
    ::close(stack_.back());
    stack_.pop_back();
  }
  void Reset() {
    while (!stack_.empty()) Pop();
  }
  // The descriptor of the top folder, for the caller to keep.
  std::shared_ptr<const int> TakeTop() {
    // The root is borrowed, so a copy is handed out; if that fails, the result holds -1 and errno
    // tells why.
    if (stack_.empty()) return Own(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    const int fd = stack_.back();
    stack_.pop_back();
    return Own(fd);
  }

 private:
  int root_;
  std::vector<int> stack_;
};

}  // namespace

// Earlier state is dropped first, so a failed call leaves the object without a folder. Links in
// this path itself are followed; the rules for links apply below the folder reached.
uint32_t BeneathFolder::Open(std::u16string_view folder) {
  fd_.reset();
  native_.clear();
  real_.clear();
  std::string native;
  if (const uint32_t e = ToNativePath(folder, native)) return SetLastError(e), e;
  if (native.empty()) return SetLastError(ERROR_PATH_NOT_FOUND), ERROR_PATH_NOT_FOUND;
  const int fd = ::open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const uint32_t e = err == ENOTDIR ? ERROR_DIRECTORY : err == ENOENT ? MapNoEntry(native) : ErrnoToWinError(err);
    SetLastError(e);
    return e;
  }
  fd_ = Own(fd);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  // Without the trailing slash InsideFolder can compare by prefix: "/a/b/" is kept as "/a/b",
  // while "/" stays. If realpath fails, real_ stays empty, which InsideFolder takes as no match.
  native_ = native;
  if (char* real = ::realpath(native.c_str(), nullptr)) {
    real_ = real;
    ::free(real);
  }
  return 0;
}

namespace {

// The names of rel (Windows syntax) for a folder walk, native; "" and "." are left out. 5 for
// a "..", 123 for a name without native form.
uint32_t FolderNames(std::u16string_view rel, std::vector<std::string>& names) {
  // For example "a\.\b\" gives a and b, while "a\..\b" is refused although it would stay inside.
  std::deque<std::string> all;
  if (!SplitWide(rel, all)) return ERROR_INVALID_NAME;
  for (std::string& n : all) {
    if (n == "..") return ERROR_ACCESS_DENIED;
    if (!n.empty() && n != ".") names.push_back(std::move(n));
  }
  return 0;
}

std::string Below(const std::string& spelling, const std::vector<std::string>& names) {
  if (spelling.empty()) return {};
  std::string p = spelling;
  for (const std::string& n : names) {
    if (p.back() != '/') p += '/';
    p += n;
  }
  return p;
}

// Opens name beneath dir as it is (O_PATH, a link is not followed): the descriptor, or -1 with
// errno.
int OpenNameAsIs(int dir, const std::string& name, struct stat& st) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

// Opens an existing subfolder without following links: one on the way gives ERROR_ACCESS_DENIED, a
// file ERROR_PATH_NOT_FOUND. The state of base is copied before the members are reset, so base may
// be this same object.
uint32_t BeneathFolder::OpenBelow(const BeneathFolder& base, std::u16string_view rel) {
  const std::shared_ptr<const int> root = base.fd_;
  const std::string native = base.native_, real = base.real_;
  fd_.reset();
  native_.clear();
  real_.clear();
  if (!root) return SetLastError(ERROR_INVALID_HANDLE), ERROR_INVALID_HANDLE;
  std::vector<std::string> names;
  if (const uint32_t e = FolderNames(rel, names)) return SetLastError(e), e;
  // Only the folder before the next name is held: a deep folder costs one descriptor.
  std::shared_ptr<const int> cur = root;
  for (const std::string& n : names) {
    struct stat st {};
    const int fd = OpenNameAsIs(*cur, n, st);
    if (fd < 0) {
      const uint32_t e = OpenErrorOf(errno);
      return SetLastError(e), e;
    }
    cur = Own(fd);
    if (!S_ISDIR(st.st_mode)) {
      const uint32_t e = S_ISLNK(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
      return SetLastError(e), e;
    }
  }
  if (cur == root) cur = Own(::fcntl(*root, F_DUPFD_CLOEXEC, 0));
  if (!cur || *cur < 0) return Fail(ErrnoToWinError(errno));
  fd_ = std::move(cur);
  // No link was followed: both spellings go on by the names.
  native_ = Below(native, names);
  real_ = Below(real, names);
  return 0;
}

// Creates what is missing of rel and opens the result in one walk. Unlike OpenBelow it may follow
// a link that stays inside, and it returns its error without calling SetLastError.
uint32_t BeneathFolder::MakeBelow(std::u16string_view rel, BeneathFolder& made) const {
  if (!fd_) return ERROR_INVALID_HANDLE;
  std::vector<std::string> names;
  if (const uint32_t e = FolderNames(rel, names)) return e;
  // The walk holds the folder before the next name only: the cost of a level never grows.
  std::shared_ptr<const int> cur = fd_;
  bool followed = false;
  std::u16string prefix;  // the path walked so far, for a link met on the way
  size_t from = 0;
  for (const std::string& n : names) {
    // Advances through rel in step with names by skipping the same empty and "." parts, so that
    // prefix ends with the current name: for "a\.\b" it is "a", then "a\b".
    while (from < rel.size()) {
      size_t to = from;
      while (to < rel.size() && !IsSeparator(rel[to])) ++to;
      const std::u16string_view wide = rel.substr(from, to - from);
      from = to + 1;
      if (wide.empty() || wide == u".") continue;
      if (!prefix.empty()) prefix += u'\\';
      prefix += wide;
      break;
    }
    struct stat st {};
    int fd = OpenNameAsIs(*cur, n, st);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means that someone else made the name in between; the open below then looks at what
      // is there now.
      if (::mkdirat(*cur, n.c_str(), 0777) == 0)
        GiveFolderOwner(*cur, n.c_str(), -1);
      else if (errno != EEXIST)
        return OpenErrorOf(errno);
      fd = OpenNameAsIs(*cur, n, st);
    }
    if (fd < 0) return OpenErrorOf(errno);
    if (S_ISLNK(st.st_mode)) {
      ::close(fd);
      if (RefusingLinks()) return ERROR_ACCESS_DENIED;
      // A link that stays beneath this folder is followed as the resolution follows it: the
      // path so far is resolved from this folder once.
      BeneathEntry entry;
      // The whole prefix is resolved from this folder, not the link from cur, so that a ".." in
      // its target may climb as far as this folder.
      if (const uint32_t e = ResolveTarget(prefix, LinkRule::FollowInside, entry)) return e;
      // The link may name a folder that is still missing, which is made here. When that fails, as
      // with a folder already there, the open that follows decides.
      if (::mkdirat(entry.FolderDescriptor(), entry.Name().c_str(), 0777) == 0)
        GiveFolderOwner(entry.FolderDescriptor(), entry.Name().c_str(), -1);
      fd = OpenNameAsIs(entry.FolderDescriptor(), entry.Name(), st);
      if (fd < 0) return OpenErrorOf(errno);
      if (S_ISLNK(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
      }
      followed = true;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return ERROR_PATH_NOT_FOUND;
    }
    cur = Own(fd);
  }
  made.fd_ = cur == fd_ ? Own(::fcntl(*fd_, F_DUPFD_CLOEXEC, 0)) : cur;
  if (!made.fd_ || *made.fd_ < 0) {
    made = BeneathFolder();
    return ErrnoToWinError(errno);
  }
  // After a followed link the joined names no longer spell the real location. With empty
  // spellings, absolute links met later beneath made match nothing and are refused.
  made.native_ = followed ? std::string() : Below(native_, names);
  made.real_ = followed ? std::string() : Below(real_, names);
  return 0;
}

namespace {

// An absolute link target inside one of the folder's two spellings: the rest of it.
bool InsideFolder(std::string_view target, const std::string& spelling, std::string& rest) {
  if (spelling.empty() || spelling[0] != '/') return false;
  if (spelling == "/") {
    rest = std::string(target.substr(1));
    return true;
  }
  // The check for a separator after the prefix keeps siblings out: with "/a/b", the target
  // "/a/b/c" leaves "c", "/a/b" leaves nothing, and "/a/bc" is not inside.
  if (target.substr(0, spelling.size()) != spelling) return false;
  if (target.size() == spelling.size()) {
    rest.clear();
    return true;
  }
  if (target[spelling.size()] != '/') return false;
  rest = std::string(target.substr(spelling.size() + 1));
  return true;
}

}  // namespace

uint32_t ResolveBeneath(int root, const std::string& native, const std::string& real, std::u16string_view rel,
                        LinkRule rule, bool followLast, std::shared_ptr<const int>& folder, std::string& name);

// Does not follow a link in the last name, so the entry is the link itself; links before it fall
// under rule.
uint32_t BeneathFolder::ResolveParent(std::u16string_view rel, LinkRule rule, BeneathEntry& entry) const {
  entry = BeneathEntry();
  if (!fd_) return ERROR_INVALID_HANDLE;
  // One name of this folder itself (an extracted file's, each time): the entry shares the
  // folder's descriptor instead of a copy of it.
  if (!rel.empty() && rel != u"." && rel != u".." && std::none_of(rel.begin(), rel.end(), IsSeparator)) {
    if (!WideNameToNative(rel, entry.name_)) return ERROR_INVALID_NAME;
    entry.folder_ = fd_;
    return 0;
  }
  return ResolveBeneath(*fd_, native_, real_, rel, rule, false, entry.folder_, entry.name_);
}

// Follows a link in the last name too, so the entry is what it finally points to, which may not
// exist yet. With LinkRule::Refuse a link there is an error instead.
uint32_t BeneathFolder::ResolveTarget(std::u16string_view rel, LinkRule rule, BeneathEntry& entry) const {
  entry = BeneathEntry();
  if (!fd_) return ERROR_INVALID_HANDLE;
  return ResolveBeneath(*fd_, native_, real_, rel, rule, true, entry.folder_, entry.name_);
}

// Takes the names from a queue, one openat each, and keeps the folders passed on a stack. A link
// puts the names of its target at the front of the queue, so they meet the same checks as the
// rest. Example: in "a\l\f" with l pointing to "../d", the walk enters a, l becomes ".." and "d",
// a is popped, d is entered, and the result is f in d.
uint32_t ResolveBeneath(int root, const std::string& native, const std::string& real, std::u16string_view rel,
                        LinkRule rule, bool followLast, std::shared_ptr<const int>& folder, std::string& name) {
  if (RefusingLinks()) rule = LinkRule::Refuse;
  if (!rel.empty() && IsSeparator(rel[0])) return ERROR_ACCESS_DENIED;
  // No Windows path holds more names than this: longer input is refused before it is split.
  if (static_cast<size_t>(std::count_if(rel.begin(), rel.end(), IsSeparator)) >= kMaxNames)
    return ERROR_FILENAME_EXCED_RANGE;
  std::deque<std::string> names;
  if (!SplitWide(rel, names)) return ERROR_INVALID_NAME;
  Walk walk(root);
  int links = 0;
  while (!names.empty()) {
    std::string n = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    if (n.empty() || n == ".") {
      if (last) return ERROR_INVALID_NAME;  // the path names a folder
      continue;
    }
    if (n == "..") {
      // At the root a ".." would lead out, while "a\..\b" passes because a is popped first.
      if (walk.AtRoot()) return ERROR_ACCESS_DENIED;
      walk.Pop();
      if (last) return ERROR_INVALID_NAME;
      continue;
    }
    if (last && !followLast) {
      folder = walk.TakeTop();
      name = std::move(n);
      return folder && *folder >= 0 ? 0 : ErrnoToWinError(errno);
    }
    int fd;
    do {
      fd = ::openat(walk.Top(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      // This holds for a link with a missing target as well: the entry then names the target, not
      // the link.
      if (last && err == ENOENT) {
        // A missing last name: the caller's own operation reports it.
        folder = walk.TakeTop();
        name = std::move(n);
        return folder && *folder >= 0 ? 0 : ErrnoToWinError(errno);
      }
      return OpenErrorOf(err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return ErrnoToWinError(err);
    }
    if (S_ISLNK(st.st_mode)) {
      if (rule == LinkRule::Refuse) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
      }
      if (++links > kMaxLinks) {
        ::close(fd);
        return ERROR_CANT_RESOLVE_FILENAME;
      }
      char target[PATH_MAX];
      // The empty name reads the link behind fd, the same one fstat saw, even if the name was
      // replaced since.
      const ssize_t len = ::readlinkat(fd, "", target, sizeof target);
      ::close(fd);
      // A full buffer may hold a cut-off target, so it counts as unresolvable.
      if (len <= 0 || static_cast<size_t>(len) >= sizeof target) return ERROR_CANT_RESOLVE_FILENAME;
      std::string_view t(target, static_cast<size_t>(len));
      std::string rest;
      if (t[0] == '/') {
        // An absolute link stays inside only when it names the folder or something below it.
        if (!InsideFolder(t, real, rest) && !InsideFolder(t, native, rest)) return ERROR_ACCESS_DENIED;
        walk.Reset();
        t = rest;
      }
      PrependNative(t, names);
      continue;
    }
    if (last) {
      ::close(fd);
      folder = walk.TakeTop();
      name = std::move(n);
      return folder && *folder >= 0 ? 0 : ErrnoToWinError(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return ERROR_PATH_NOT_FOUND;
    }
    if (walk.Depth() >= kMaxDepth) {
      ::close(fd);
      return ERROR_FILENAME_EXCED_RANGE;
    }
    walk.Push(fd);
  }
  return ERROR_INVALID_NAME;
}

// ---- entries ----

int BeneathEntry::FolderDescriptor() const { return folder_ ? *folder_ : -1; }

// Shares the folder's descriptor instead of resolving again: "a" with ".tmp" is "a.tmp" in the
// same folder, even if the path to it has changed.
BeneathEntry BeneathEntry::WithSuffix(std::string_view suffix) const {
  BeneathEntry e;
  e.folder_ = folder_;
  e.name_ = name_ + std::string(suffix);
  return e;
}

namespace {

uint32_t EntryError(int err) {
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return ErrnoToWinError(err);
}

// One of our processes holds the regular file open without delete sharing.
bool DeleteDenied(const BeneathEntry& entry) {
  // O_NONBLOCK keeps a FIFO from blocking the open. A failed open, as for a missing name or a
  // link, counts as not denied and leaves the outcome to the caller's own operation.
  const int fd = ::openat(entry.FolderDescriptor(), entry.Name().c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool denied = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && ShareModeDeniesDelete(fd);
  ::close(fd);
  return denied;
}

}  // namespace

bool EntryIsFile(const BeneathEntry& entry, const File& file) {
  // Device and inode together identify a file, so this tells whether the name still stands for the
  // opened one; a link to it does not count.
  struct stat named {}, opened {};
  return entry.IsValid() && file.Descriptor() >= 0 &&
         ::fstatat(entry.FolderDescriptor(), entry.Name().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(file.Descriptor(), &opened) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

namespace {
EntryStatus StatusOf(const struct stat& st) {
  // The owner's write bit decides readOnly: 0444 gives true, 0644 false.
  // SetReadOnlyThroughDescriptor changes that same bit. A link is not reported as read-only,
  // whatever its mode.
  EntryStatus status;
  status.regular = S_ISREG(st.st_mode);
  status.folder = S_ISDIR(st.st_mode);
  status.link = S_ISLNK(st.st_mode);
  status.readOnly = !status.link && !(st.st_mode & S_IWUSR);
  status.hardLinks = st.st_nlink;
  status.size = status.regular ? static_cast<int64_t>(st.st_size) : 0;
  status.lastWrite = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  status.statusChange = UnixToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
  return status;
}
}  // namespace

uint32_t StatEntry(const BeneathEntry& entry, EntryStatus& status) {
  status = EntryStatus();
  if (!entry.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  struct stat st {};
  if (::fstatat(entry.FolderDescriptor(), entry.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(EntryError(errno));
  status = StatusOf(st);
  return 0;
}

// A link is removed itself and its target stays. Without AT_REMOVEDIR unlinkat refuses a folder,
// and EISDIR becomes ERROR_ACCESS_DENIED.
uint32_t DeleteEntry(const BeneathEntry& entry) {
  if (!entry.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  if (DeleteDenied(entry)) return Fail(ERROR_SHARING_VIOLATION);
  if (::unlinkat(entry.FolderDescriptor(), entry.Name().c_str(), 0) == 0) return 0;
  const int err = errno;
  return Fail(err == EISDIR ? ERROR_ACCESS_DENIED : EntryError(err));
}

uint32_t RemoveFolderEntry(const BeneathEntry& entry) {
  if (!entry.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  const int dir = entry.FolderDescriptor();
  const char* name = entry.Name().c_str();
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 0;
  const int err = errno;
  if (err == ENOTEMPTY || err == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
  // AT_REMOVEDIR refuses a link, even one to a folder, with ENOTDIR. The link is then unlinked if
  // its target is a folder; a file or a dangling link gets ERROR_DIRECTORY.
  if (err == ENOTDIR) {
    // A link to a folder goes as the link itself.
    struct stat st {}, target {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        ::fstatat(dir, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      if (::unlinkat(dir, name, 0) == 0) return 0;
      return Fail(EntryError(errno));
    }
    return Fail(ERROR_DIRECTORY);
  }
  return Fail(EntryError(err));
}

uint32_t RenameEntry(const BeneathEntry& from, const BeneathEntry& to, bool replace) {
  if (!from.IsValid() || !to.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  if (DeleteDenied(from)) return Fail(ERROR_SHARING_VIOLATION);
  if (replace) {
    // A rename would let a folder take the place of an empty one, so the target is looked at
    // first; a missing target passes.
    struct stat st {};
    if (::fstatat(to.FolderDescriptor(), to.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);  // a folder is never replaced
      if (DeleteDenied(to)) return Fail(ERROR_SHARING_VIOLATION);
    }
  }
  // With RENAME_NOREPLACE the kernel tests and renames in one step, so a target that appears at
  // the last moment is kept and gives ERROR_ALREADY_EXISTS.
  const int rc = ::renameat2(from.FolderDescriptor(), from.Name().c_str(), to.FolderDescriptor(), to.Name().c_str(),
                             replace ? 0 : RENAME_NOREPLACE);
  if (rc == 0) return 0;
  const int err = errno;
  if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (err == EISDIR || err == ENOTEMPTY) return Fail(ERROR_ACCESS_DENIED);
  return Fail(EntryError(err));
}

uint32_t CreateFolderEntry(const BeneathEntry& entry) {
  if (!entry.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  if (::mkdirat(entry.FolderDescriptor(), entry.Name().c_str(), 0777) == 0) {
    GiveFolderOwner(entry.FolderDescriptor(), entry.Name().c_str(), -1);
    return 0;
  }
  return Fail(EntryError(errno));
}

// Splits after the last separator: "C:\d\f.txt" is cut at 5 into "C:\d\" and "f.txt". An empty
// path or one ending in a separator has no file name and is refused.
uint32_t ReadRegularFileBeneath(std::u16string_view path, size_t limit, bool denyWriters, std::string& bytes,
                                EntryStatus* read) {
  bytes.clear();
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == path.size()) return Fail(ERROR_INVALID_NAME);
  BeneathFolder folder;
  if (const uint32_t e = folder.Open(path.substr(0, cut == 0 ? 0 : cut))) return e;
  return ReadRegularFileBeneath(folder, path.substr(cut), limit, denyWriters, bytes, read);
}

// Reads the whole file if it holds no more than limit bytes, and leaves bytes empty on failure. A
// link is followed while it stays beneath folder.
uint32_t ReadRegularFileBeneath(const BeneathFolder& folder, std::u16string_view name, size_t limit, bool denyWriters,
                                std::string& bytes, EntryStatus* read) {
  bytes.clear();
  BeneathEntry entry;
  if (const uint32_t e = folder.ResolveTarget(name, LinkRule::FollowInside, entry)) return Fail(e);
  File file;
  const uint32_t share = denyWriters ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (const uint32_t e = file.OpenEntry(entry, GENERIC_READ, share, Disposition::OpenExisting)) return e;
  const int64_t size = file.Size();
  if (size < 0) return file.LastError();
  if (static_cast<uint64_t>(size) > limit) return Fail(ERROR_FILE_TOO_LARGE);
  // The size may change while read: never more than the limit is taken in.
  bytes.resize(static_cast<size_t>(size) + 1);
  size_t have = 0;
  for (;;) {
    // The buffer starts one byte larger than the size, so a file of 10 bytes goes into 11 and the
    // next read meets the end. A full buffer means the file has grown: with a limit of 10000 it
    // goes from 11 to 4118, then to 10001, and filling that shows the file is too large.
    if (have == bytes.size()) {
      if (bytes.size() > limit) {
        bytes.clear();
        return Fail(ERROR_FILE_TOO_LARGE);
      }
      bytes.resize(std::min(limit + 1, bytes.size() * 2 + 4096));
    }
    const int64_t n = file.Read(bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      bytes.clear();
      return file.LastError() ? file.LastError() : Fail(ERROR_GEN_FAILURE);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > limit) {
    bytes.clear();
    return Fail(ERROR_FILE_TOO_LARGE);
  }
  bytes.resize(have);
  // Taken through the descriptor after reading, so it describes the file that was read even if the
  // name now leads elsewhere.
  if (read) {
    struct stat st {};
    if (::fstat(file.Descriptor(), &st) != 0) {
      bytes.clear();
      return Fail(ErrnoToWinError(errno));
    }
    *read = StatusOf(st);
  }
  return 0;
}

}  // namespace kw::plat
