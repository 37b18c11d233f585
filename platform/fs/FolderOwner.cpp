#include "platform/fs/FolderOwner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::plat {

namespace {
thread_local int tScopes = 0;
}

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

bool ForeignHardLink(int fd, int folderFd) {
  struct stat file {}, folder {};
  if (::fstat(fd, &file) != 0 || ::fstat(folderFd, &folder) != 0) return true;
  return !S_ISDIR(file.st_mode) && file.st_nlink > 1 && file.st_uid != folder.st_uid;
}

}  // namespace kw::plat
