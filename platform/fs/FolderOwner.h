// New files and folders that take the owner and group of the folder they are made in, the
// counterpart of inherited permissions, for a service that writes as root into folders of
// other users. Modes stay 0666 / 0777 less the umask.
#pragma once

namespace kw::plat {

// While one lives on a thread, files and folders that this thread creates beneath a resolved
// folder (File::OpenEntry, CreateFolderEntry, CreateFoldersBeneath) get that folder's owner and
// group. Scopes nest.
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

// True when the file open on fd has more than one name and is not owned by the owner of the
// folder open on folderFd: a hard link that whoever may write the folder can make to another
// user's file (where fs.protected_hardlinks is 0), never read on their behalf.
bool ForeignHardLink(int fd, int folderFd);

}  // namespace kw::plat
