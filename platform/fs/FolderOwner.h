// New files and folders that take the owner and group of the folder they are made in, the
// counterpart of inherited permissions, for a service that writes as root into folders of
// other users. Modes stay 0666 / 0777 less the umask.
#pragma once

#include <sys/types.h>

namespace kw::plat {

// While one lives on a thread, files and folders that this thread creates beneath a resolved
// folder (File::OpenEntry, CreateFolderEntry, CreateFoldersBeneath) get that folder's owner and
// group. Scopes nest. A file made so is also written as its owner (WriteAsOwnerScope): that
// owner's quota and the file system's reserved blocks count as if the owner wrote it.
class FolderOwnerScope {
 public:
  FolderOwnerScope();
  ~FolderOwnerScope();
  FolderOwnerScope(const FolderOwnerScope&) = delete;
  FolderOwnerScope& operator=(const FolderOwnerScope&) = delete;
};

bool TakingFolderOwner();
// Gives the new entry (name beneath folderFd, never followed; or the descriptor fd when it is
// not -1) the owner and group of folderFd when a scope is active. A failure keeps ours.
void GiveFolderOwner(int folderFd, const char* name, int fd);

// While one lives, the calling thread's file-system user and group are the given ones and it
// has no CAP_SYS_RESOURCE: blocks it allocates are charged to that user, within that user's
// quota and outside the blocks reserved for root. Nothing changes for user 0. Only for
// writes through descriptors already open: opens by name would get that user's rights.
class WriteAsOwnerScope {
 public:
  WriteAsOwnerScope(uid_t user, gid_t group);
  ~WriteAsOwnerScope();
  WriteAsOwnerScope(const WriteAsOwnerScope&) = delete;
  WriteAsOwnerScope& operator=(const WriteAsOwnerScope&) = delete;

 private:
  bool switched_ = false;
  bool hadResource_ = false;
  uid_t userBefore_ = 0;
  gid_t groupBefore_ = 0;
};

// True when the file open on fd has more than one name and is not owned by the owner of the
// folder open on folderFd: a hard link that whoever may write the folder can make to another
// user's file (where fs.protected_hardlinks is 0), never read on their behalf.
bool ForeignHardLink(int fd, int folderFd);

}  // namespace kw::plat
