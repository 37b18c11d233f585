#include "platform/fs/FolderOwner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kw::plat {

namespace {
thread_local int tScopes = 0;

// The calling thread's capability sets (capget/capset act on one thread).
bool ThreadCaps(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}
bool SetThreadCaps(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}
constexpr unsigned kResourceWord = CAP_SYS_RESOURCE / 32;
constexpr __u32 kResourceBit = 1u << (CAP_SYS_RESOURCE % 32);
}  // namespace

FolderOwnerScope::FolderOwnerScope() { ++tScopes; }
FolderOwnerScope::~FolderOwnerScope() { --tScopes; }

bool TakingFolderOwner() { return tScopes > 0; }

void GiveFolderOwner(int folderFd, const char* name, int fd) {
  if (tScopes <= 0 || folderFd < 0) return;
  struct stat folder {};
  if (::fstat(folderFd, &folder) != 0) return;
  int rc = 0;
  if (fd >= 0)
    rc = ::fchown(fd, folder.st_uid, folder.st_gid);
  else
    rc = ::fchownat(folderFd, name, folder.st_uid, folder.st_gid, AT_SYMLINK_NOFOLLOW);
  (void)rc;  // not ours to give away: it stays ours
}

WriteAsOwnerScope::WriteAsOwnerScope(uid_t user, gid_t group) {
  if (user == 0 || ::geteuid() != 0) return;
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (ThreadCaps(caps)) {
    hadResource_ = (caps[kResourceWord].effective & kResourceBit) != 0;
    if (hadResource_) {
      caps[kResourceWord].effective &= ~kResourceBit;
      if (!SetThreadCaps(caps)) hadResource_ = false;
    }
  }
  // Each call answers with the value before it.
  groupBefore_ = static_cast<gid_t>(::setfsgid(group));
  userBefore_ = static_cast<uid_t>(::setfsuid(user));
  switched_ = true;
}

WriteAsOwnerScope::~WriteAsOwnerScope() {
  const int saved = errno;
  if (switched_) {
    ::setfsuid(userBefore_);  // back to 0: the file capabilities the switch took come back too
    ::setfsgid(groupBefore_);
  }
  if (hadResource_) {
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (ThreadCaps(caps)) {
      caps[kResourceWord].effective |= kResourceBit;
      SetThreadCaps(caps);
    }
  }
  errno = saved;
}

bool ForeignHardLink(int fd, int folderFd) {
  struct stat file {}, folder {};
  if (::fstat(fd, &file) != 0 || ::fstat(folderFd, &folder) != 0) return true;
  return !S_ISDIR(file.st_mode) && file.st_nlink > 1 && file.st_uid != folder.st_uid;
}

}  // namespace kw::plat
