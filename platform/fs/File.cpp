#include "platform/fs/File.h"

#include "platform/fs/FolderOwner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs/BeneathPaths.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PathMap.h"
#include "platform/fs/RefuseLinks.h"
#include "platform/system/Errors.h"

namespace kw::plat {
namespace {

// Share modes live in OFD locks on bytes far beyond any real data. Every open with data
// access holds read locks (any number of holders may share them) on the bytes that stand for
// the accesses it has and for the accesses it denies. A new open first takes its own bytes and
// then looks for holders of the opposite bytes; two racing opens thus see each other (at
// worst both fail), and no lock is ever taken exclusively.
constexpr off_t kLockBase = 0x7FFFFFFFFFFF0000;
enum : off_t { kOpenRead, kOpenWrite, kOpenDelete, kDenyRead, kDenyWrite, kDenyDelete };

constexpr uint32_t kErrorNegativeSeek = 131;
constexpr size_t kMaxTransfer = 0x7FFFF000;  // what one read/write call moves at most
constexpr size_t kHoleSearchFrom = 64 * 1024;  // reads this large look for holes first

struct DataAccess {
  bool read = false;
  bool write = false;
  bool del = false;
  bool Any() const { return read || write || del; }
};

DataAccess AccessOf(uint32_t access) {
  const bool all = (access & GENERIC_ALL) != 0;
  DataAccess a;
  a.read = all || (access & (GENERIC_READ | 0x1)) != 0;           // FILE_READ_DATA
  a.write = all || (access & (GENERIC_WRITE | 0x2 | 0x4)) != 0;   // FILE_WRITE_DATA, APPEND
  a.del = all || (access & DELETE) != 0;
  return a;
}

bool HoldShareByte(int fd, off_t which) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + which;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open file description holds the byte.
bool OthersHoldShareByte(int fd, off_t which) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + which;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Takes this open's share bytes and tells whether another open conflicts with it.
// Without lock support on the file system, share modes are not enforced. A file this open has
// just created exclusively has no other opens: what may hold bytes on it for a moment is a
// probe that found the name meanwhile, and it backs off when it sees this open's bytes.
bool ShareConflict(int fd, DataAccess want, uint32_t share, bool justCreated) {
  const bool denyRead = !(share & FILE_SHARE_READ);
  const bool denyWrite = !(share & FILE_SHARE_WRITE);
  const bool denyDelete = !(share & FILE_SHARE_DELETE);
  const std::pair<bool, off_t> mine[] = {{want.read, kOpenRead},  {want.write, kOpenWrite},
                                         {want.del, kOpenDelete}, {denyRead, kDenyRead},
                                         {denyWrite, kDenyWrite}, {denyDelete, kDenyDelete}};
  for (const auto& [take, which] : mine)
    if (take && !HoldShareByte(fd, which)) return false;
  if (justCreated) return false;
  return (want.read && OthersHoldShareByte(fd, kDenyRead)) ||
         (want.write && OthersHoldShareByte(fd, kDenyWrite)) ||
         (want.del && OthersHoldShareByte(fd, kDenyDelete)) ||
         (denyRead && OthersHoldShareByte(fd, kOpenRead)) ||
         (denyWrite && OthersHoldShareByte(fd, kOpenWrite)) ||
         (denyDelete && OthersHoldShareByte(fd, kOpenDelete));
}

// A read lease cannot be had while anyone holds the file open for writing; it is given back at
// once. Without the right to leases (not the owner, no CAP_LEASE) or lease support, nothing is
// known and the open goes ahead.
// A writer opening the file while the lease is held makes the kernel send the holder SIGIO,
// whose default action ends the process: the signal is ignored before each lease is taken.
void IgnoreLeaseBreaks() {
  struct sigaction current {};
  if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, nullptr);
  }
}

bool OpenForWritingElsewhere(int readOnlyFd) {
  IgnoreLeaseBreaks();
  if (::fcntl(readOnlyFd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(readOnlyFd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN || errno == EBUSY;
}

// folder: the descriptor that path is relative to, or -1.
int OpenRetrying(const char* path, int flags, mode_t mode, int folder = -1) {
  int fd;
  do {
    fd = ::openat(folder >= 0 ? folder : AT_FDCWD, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A second, readable open description of the file open on fd (its own position and locks),
// through /proc: the same file, never its name again. -1 when it cannot be had.
int ReopenForReading(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return OpenRetrying(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
}

uint32_t OpenError(int err, const std::string& native) {
  switch (err) {
    case ENOENT:
      return MapNoEntry(native);
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    default:
      return ErrnoToWinError(err);
  }
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

struct timespec ToTimespec(const FileTime* ft) {
  struct timespec ts {};
  // 0 leaves a time alone, as does all bits set (which on Windows stops its updates).
  if (!ft || *ft == 0 || *ft == ~FileTime{0}) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  int64_t s = 0, ns = 0;
  FileTimeToUnix(*ft, s, ns);
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>(ns);
  return ts;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    holeProbe_.store(other.holeProbe_.exchange(kUnknown));
    lockFd_ = std::exchange(other.lockFd_, -1);
    access_ = std::exchange(other.access_, 0);
    pathOnly_ = std::exchange(other.pathOnly_, false);
    existed_ = std::exchange(other.existed_, false);
    path_ = std::move(other.path_);
    lastError_ = other.lastError_;
    writerUser_ = std::exchange(other.writerUser_, -1);
    writerGroup_ = std::exchange(other.writerGroup_, -1);
  }
  return *this;
}

uint32_t File::Fail(int err) { return FailCode(ErrnoToWinError(err)); }

uint32_t File::FailCode(uint32_t code) {
  lastError_ = code;
  SetLastError(code);
  return code;
}

uint32_t File::Open(std::u16string_view path, uint32_t access, uint32_t share,
                    Disposition disposition, uint32_t attributes) {
  Close();
  std::string native;
  if (const uint32_t e = ToNativePath(path, native)) return FailCode(e);
  if (native.empty()) return FailCode(ERROR_PATH_NOT_FOUND);
  const uint32_t e = OpenNative(native, access, share, disposition, attributes);
  if (e) return e;
  // Hidden and system bits of a new file live in our extended attribute.
  const bool created = !existed_ && disposition != Disposition::OpenExisting &&
                       disposition != Disposition::TruncateExisting;
  if (created && (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
    SetFileAttributes(path, attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                          FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
  // Like CreateFileW: success leaves 0, or 183 when CreateAlways/OpenAlways found the file.
  const bool reportExists = existed_ && (disposition == Disposition::CreateAlways ||
                                         disposition == Disposition::OpenAlways);
  SetLastError(reportExists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  lastError_ = 0;
  return 0;
}

uint32_t File::OpenEntry(const BeneathEntry& entry, uint32_t access, uint32_t share, Disposition disposition) {
  Close();
  if (!entry.IsValid()) return FailCode(ERROR_INVALID_HANDLE);
  if (!AccessOf(access).Any()) return FailCode(ERROR_INVALID_PARAMETER);
  if (const uint32_t e = OpenNative(entry.Name(), access, share, disposition, 0, entry.FolderDescriptor())) return e;
  if (!existed_ && disposition != Disposition::OpenExisting && disposition != Disposition::TruncateExisting)
    TakeFolderOwner(entry.FolderDescriptor(), entry.Name().c_str());
  const bool reportExists = existed_ && (disposition == Disposition::CreateAlways ||
                                         disposition == Disposition::OpenAlways);
  SetLastError(reportExists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  lastError_ = 0;
  return 0;
}

uint32_t File::CreateUnnamed(const BeneathEntry& entry) {
  Close();
  if (!entry.IsValid()) return FailCode(ERROR_INVALID_HANDLE);
  const int fd = ::openat(entry.FolderDescriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Older kernels say EISDIR, file systems without it EOPNOTSUPP.
    const int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS) return FailCode(ERROR_NOT_SUPPORTED);
    return Fail(err);
  }
  fd_ = fd;
  TakeFolderOwner(entry.FolderDescriptor(), nullptr);
  access_ = GENERIC_READ | GENERIC_WRITE;
  lastError_ = 0;
  return 0;
}

void File::TakeFolderOwner(int folderFd, const char* name) {
  if (!TakingFolderOwner()) return;
  GiveFolderOwner(folderFd, name, fd_);
  struct stat made {};
  if (::fstat(fd_, &made) == 0 && made.st_uid != ::geteuid()) {
    writerUser_ = made.st_uid;
    writerGroup_ = made.st_gid;
  }
}

uint32_t File::LinkAs(const BeneathEntry& entry) {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE);
  if (!entry.IsValid()) return FailCode(ERROR_INVALID_HANDLE);
  // Through /proc, which needs no capability (AT_EMPTY_PATH does); the name itself is never
  // followed: linkat makes a new name and fails on an existing one, link or not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int rc = ::linkat(AT_FDCWD, self.c_str(), entry.FolderDescriptor(), entry.Name().c_str(), AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno == ENOENT) rc = ::linkat(fd_, "", entry.FolderDescriptor(), entry.Name().c_str(), AT_EMPTY_PATH);
  if (rc == 0) return lastError_ = 0;
  if (errno == EEXIST) return FailCode(ERROR_ALREADY_EXISTS);
  return Fail(errno);
}

uint32_t File::OpenNative(const std::string& native, uint32_t access, uint32_t share,
                          Disposition disposition, uint32_t attributes, int folder) {
  // An entry of a resolved folder: one name, never followed, never blocking, only a plain file.
  const bool entry = folder >= 0;
  const DataAccess want = AccessOf(access);
  const bool backup = (attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool linkItself = (attributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  // Inside a scope that refuses links (outside input names the file), the last name is not
  // followed either, and what is opened for data must be a plain file (or a folder asked for):
  // judged on the descriptor, so nothing swapped in after a check is read.
  const bool strict = !entry && RefusingLinks() && want.Any();
  bool creates = false, truncates = false;
  switch (disposition) {
    case Disposition::CreateNew:
    case Disposition::OpenAlways:
      creates = true;
      break;
    case Disposition::CreateAlways:
      creates = truncates = true;
      break;
    case Disposition::TruncateExisting:
      truncates = true;
      break;
    case Disposition::OpenExisting:
      break;
    default:
      return FailCode(ERROR_INVALID_PARAMETER);
  }
  const bool needWrite = want.write || truncates;
  const bool denyWriters = want.Any() && !(share & FILE_SHARE_WRITE);

  // Whether the file was there decides the "already exists" report and the read-only rule.
  struct stat before {};
  bool existed = false;
  if (disposition != Disposition::CreateNew) {
    if (entry)
      existed = ::fstatat(folder, native.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    else
      existed = (linkItself || strict ? ::lstat(native.c_str(), &before) : ::stat(native.c_str(), &before)) == 0;
  }

  // An open that both writes and denies writers cannot test for other writers on its own
  // descriptor (it is one); it asks before opening.
  if (denyWriters && needWrite && existed && S_ISREG(before.st_mode)) {
    const int probe = OpenRetrying(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (entry ? O_NOFOLLOW : 0),
                                   0, folder);
    if (probe >= 0) {
      const bool busy = OpenForWritingElsewhere(probe);
      ::close(probe);
      if (busy) return FailCode(ERROR_SHARING_VIOLATION);
    }
  }

  int flags = O_CLOEXEC | O_NOCTTY;
  bool pathOnly = false;
  if (!want.Any() && !creates && !truncates) {
    flags |= O_PATH;  // attributes and times only: no read permission needed
    pathOnly = true;
  } else if (needWrite) {
    flags |= want.read ? O_RDWR : O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (linkItself) flags |= O_NOFOLLOW;
  if (entry || strict) flags |= O_NOFOLLOW | O_NONBLOCK;
  if (disposition == Disposition::CreateNew)
    flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
  else if (creates)
    flags |= O_CREAT;
  mode_t mode = 0666;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    mode = 0444;
  else if (attributes & FILE_ATTRIBUTE_TEMPORARY)
    mode = 0600;

  int fd = OpenRetrying(native.c_str(), flags, mode, folder);
  if (fd < 0) {
    const int err = errno;
    if (entry) {
      if (err == ENOENT) return FailCode(ERROR_FILE_NOT_FOUND);  // the folder is held: only the name is missing
      return FailCode(OpenError(err, native));
    }
    if (err == ELOOP && strict) {
      return FailCode(ERROR_ACCESS_DENIED);
    } else if (err == ELOOP && linkItself && !creates && !truncates) {
      // The link itself: only its attributes and times can be reached.
      fd = OpenRetrying(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
      pathOnly = true;
    } else if (err == EISDIR && backup && !creates && !truncates) {
      fd = OpenRetrying(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    } else {
      errno = err;
    }
    if (fd < 0) return FailCode(OpenError(errno, native));
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(err);
  }
  if (S_ISDIR(st.st_mode) && !backup) {
    ::close(fd);
    return FailCode(ERROR_ACCESS_DENIED);
  }
  if (entry) {
    // Judged by what was opened: a FIFO, device or socket could block a reader or never end.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return FailCode(ERROR_ACCESS_DENIED);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (strict) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      ::close(fd);
      return FailCode(ERROR_ACCESS_DENIED);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  // The read-only attribute (owner write bit clear) refuses writers, also to root.
  if (existed && needWrite && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    ::close(fd);
    return FailCode(ERROR_ACCESS_DENIED);
  }

  int lockFd = -1;
  if (want.Any() && !pathOnly) {
    if ((flags & O_ACCMODE) != O_WRONLY) {
      lockFd = fd;
    } else {
      // Read locks need a readable descriptor of the same file.
      lockFd = ReopenForReading(fd);
    }
    if (lockFd >= 0 && ShareConflict(lockFd, want, share, disposition == Disposition::CreateNew)) {
      if (lockFd != fd) ::close(lockFd);
      ::close(fd);
      return FailCode(ERROR_SHARING_VIOLATION);
    }
    if (denyWriters && !needWrite && S_ISREG(st.st_mode) && OpenForWritingElsewhere(fd)) {
      if (lockFd != fd) CloseQuietly(lockFd);
      ::close(fd);
      return FailCode(ERROR_SHARING_VIOLATION);
    }
  }

  if (truncates && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    if (lockFd != fd) CloseQuietly(lockFd);
    ::close(fd);
    return Fail(err);
  }
  if ((attributes & FILE_FLAG_SEQUENTIAL_SCAN) && !pathOnly)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  fd_ = fd;
  lockFd_ = lockFd == fd ? -1 : lockFd;
  access_ = access;
  pathOnly_ = pathOnly;
  path_ = entry ? std::string() : native;
  existed_ = existed;
  return 0;
}

void File::Close() {
  const int probe = holeProbe_.exchange(kUnknown);
  if (probe >= 0) ::close(probe);
  CloseQuietly(lockFd_);
  CloseQuietly(fd_);
  lockFd_ = fd_ = -1;
  access_ = 0;
  pathOnly_ = false;
  existed_ = false;
  path_.clear();
  writerUser_ = writerGroup_ = -1;
}

size_t File::HoleAt(int64_t offset, size_t count, int64_t& dataEnd) {
  dataEnd = -1;
  // Small reads are not worth the search; files without holes are told once, by their blocks.
  if (count < kHoleSearchFrom) return 0;
  int probe = holeProbe_.load(std::memory_order_acquire);
  if (probe == kUnknown) {
    struct stat st {};
    int mine = -1;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_blocks * 512 < st.st_size) {
      mine = ReopenForReading(fd_);
    }
    probe = kUnknown;
    if (!holeProbe_.compare_exchange_strong(probe, mine, std::memory_order_acq_rel)) {
      if (mine >= 0) ::close(mine);  // another thread's search got there first
    } else {
      probe = mine;
    }
  }
  if (probe < 0) return 0;
  const off_t data = ::lseek(probe, offset, SEEK_DATA);
  int64_t holeEnd;
  if (data >= 0) {
    holeEnd = data;
  } else if (errno == ENXIO) {  // no data from offset on: a hole up to the end, if any
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    holeEnd = st.st_size;
  } else {
    return 0;
  }
  if (holeEnd > offset) return static_cast<size_t>(std::min<int64_t>(holeEnd - offset, static_cast<int64_t>(count)));
  const off_t hole = ::lseek(probe, offset, SEEK_HOLE);
  if (hole > offset) dataEnd = hole;
  return 0;
}

int64_t File::ReadAt(void* buffer, size_t count, int64_t offset) {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), -1;
  if (pathOnly_) return FailCode(ERROR_ACCESS_DENIED), -1;
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const int64_t at = offset + static_cast<int64_t>(done);
    int64_t dataEnd;
    if (const size_t hole = HoleAt(at, count - done, dataEnd)) {
      std::memset(p + done, 0, hole);
      done += hole;
      continue;
    }
    size_t want = std::min(count - done, kMaxTransfer);
    if (dataEnd > at) want = std::min(want, static_cast<size_t>(dataEnd - at));
    const ssize_t n = ::pread(fd_, p + done, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) FailCode(ERROR_ACCESS_DENIED);
      else Fail(errno);
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::Read(void* buffer, size_t count) {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), -1;
  if (pathOnly_) return FailCode(ERROR_ACCESS_DENIED), -1;
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    size_t want = std::min(count - done, kMaxTransfer);
    if (count - done >= kHoleSearchFrom && holeProbe_.load(std::memory_order_relaxed) != -1) {
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      int64_t dataEnd = -1;
      const size_t hole = at < 0 ? 0 : HoleAt(at, count - done, dataEnd);
      if (hole && ::lseek(fd_, at + static_cast<off_t>(hole), SEEK_SET) >= 0) {
        std::memset(p + done, 0, hole);
        done += hole;
        continue;
      }
      if (dataEnd > at) want = std::min(want, static_cast<size_t>(dataEnd - at));
    }
    const ssize_t n = ::read(fd_, p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) FailCode(ERROR_ACCESS_DENIED);  // not opened for reading
      else Fail(errno);
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;  // end of file: no error, as ReadFile
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::Write(const void* buffer, size_t count) {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), -1;
  if (pathOnly_) return FailCode(ERROR_ACCESS_DENIED), -1;
  std::optional<WriteAsOwnerScope> asOwner;
  if (writerUser_ >= 0) asOwner.emplace(static_cast<uid_t>(writerUser_), static_cast<gid_t>(writerGroup_));
  const auto* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, p + done, std::min(count - done, kMaxTransfer));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) FailCode(ERROR_ACCESS_DENIED);  // not opened for writing
      else Fail(errno);
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) {
      FailCode(ERROR_DISK_FULL);
      return static_cast<int64_t>(done);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::Seek(int64_t offset, int origin) {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), -1;
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return FailCode(ERROR_INVALID_PARAMETER), -1;
  }
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) {
    if (errno == EINVAL) FailCode(kErrorNegativeSeek);
    else Fail(errno);
    return -1;
  }
  return r;
}

int64_t File::Size() {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), -1;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(errno), -1;
  return S_ISREG(st.st_mode) ? st.st_size : 0;
}

bool File::Truncate() {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), false;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return Fail(errno), false;
  if (::ftruncate(fd_, at) != 0) {
    if (errno == EBADF || errno == EINVAL) return FailCode(ERROR_ACCESS_DENIED), false;
    return Fail(errno), false;
  }
  return true;
}

bool File::Flush() {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), false;
  if (!AccessOf(access_).write) return FailCode(ERROR_ACCESS_DENIED), false;
  if (::fsync(fd_) != 0) return Fail(errno), false;
  return true;
}

int64_t File::CopyRangeFrom(File& source, int64_t count) {
  if (fd_ < 0 || source.fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), -1;
  std::optional<WriteAsOwnerScope> asOwner;
  if (writerUser_ >= 0) asOwner.emplace(static_cast<uid_t>(writerUser_), static_cast<gid_t>(writerGroup_));
  int64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(kMaxTransfer)));
    const ssize_t n = ::copy_file_range(source.fd_, nullptr, fd_, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not between these two files (another file system, an old kernel): reading and
      // writing does the rest.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
      if (done == 0) return Fail(errno), -1;
      break;
    }
    if (n == 0) break;  // the end of the source
    done += n;
  }
  return done;
}

bool File::TakeOwnerAndModeOf(File& other) {
  if (fd_ < 0 || other.fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), false;
  struct stat st {};
  if (::fstat(other.fd_, &st) != 0) return Fail(errno), false;
  struct stat mine {};
  if (::fstat(fd_, &mine) != 0) return Fail(errno), false;
  if (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) {
    // Giving a file away needs the right to; the group alone may still be ours to give.
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
  }
  if (::fchmod(fd_, st.st_mode & 07777) != 0) return Fail(errno), false;
  return true;
}

bool File::GetStatus(Status& status) {
  status = Status();
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(errno), false;
  status.owner = st.st_uid;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  return true;
}

bool File::GetTimes(FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) {
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(errno), false;
  // Linux keeps no birth time in stat; the status change time stands in, as in FindData.
  if (creation) *creation = UnixToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  if (lastAccess) *lastAccess = UnixToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  if (lastWrite) *lastWrite = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

bool File::SetTimes(const FileTime* creation, const FileTime* lastAccess, const FileTime* lastWrite) {
  (void)creation;  // cannot be set on Linux
  if (fd_ < 0) return FailCode(ERROR_INVALID_HANDLE), false;
  // As on Windows, only a handle with write access may change times.
  if (!(access_ & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES)))
    return FailCode(ERROR_ACCESS_DENIED), false;
  const struct timespec ts[2] = {ToTimespec(lastAccess), ToTimespec(lastWrite)};
  if (ts[0].tv_nsec == UTIME_OMIT && ts[1].tv_nsec == UTIME_OMIT) return true;
  const int r = pathOnly_ ? ::utimensat(AT_FDCWD, path_.c_str(), ts, AT_SYMLINK_NOFOLLOW)
                          : ::futimens(fd_, ts);
  if (r != 0) return Fail(errno), false;
  return true;
}

bool File::SetStoredAttributes(uint32_t attributes) {
  if (fd_ < 0 || pathOnly_) return FailCode(ERROR_INVALID_HANDLE), false;
  constexpr uint32_t stored = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  const unsigned char b = static_cast<unsigned char>(attributes & stored);
  int rc;
  if (b == FILE_ATTRIBUTE_ARCHIVE) {
    // What a plain file reports without the attribute.
    rc = ::fremovexattr(fd_, AttributeXattrName);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    rc = ::fsetxattr(fd_, AttributeXattrName, &b, 1, 0);
  }
  if (rc != 0) return FailCode(errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrnoToWinError(errno)), false;
  return true;
}

bool ShareModeDeniesDelete(int fd) { return OthersHoldShareByte(fd, kDenyDelete); }

bool ShareModeDeniesDelete(const std::string& nativePath) {
  struct stat st {};
  if (::lstat(nativePath.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    return false;
  const int fd = OpenRetrying(nativePath.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool denies = OthersHoldShareByte(fd, kDenyDelete);
  ::close(fd);
  return denies;
}

}  // namespace kw::plat
