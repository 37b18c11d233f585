#include "platform/fs/TempFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs/BeneathPaths.h"
#include "platform/fs/File.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"

namespace kw::plat {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in the folder open on folderFd (its descriptor stays open).
std::vector<std::string> NamesIn(int folderFd) {
  std::vector<std::string> names;
  const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes one name of the folder when it is a plain file of ours that nothing holds.
bool RemoveIfUnheld(const BeneathEntry& entry) {
  const int folderFd = entry.FolderDescriptor();
  const char* name = entry.Name().c_str();
  struct stat seen {};
  if (::fstatat(folderFd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
      seen.st_uid != ::geteuid())
    return false;
  // Denying all sharing fails (32) while any of our opens holds the file; the open is kept
  // over the removal, so that an open racing with it fails instead of getting a lost file.
  File held;
  if (held.OpenEntry(entry, GENERIC_READ, 0, Disposition::OpenExisting) != 0) return false;
  struct stat opened {}, now {};
  if (::fstat(held.Descriptor(), &opened) != 0 || !SameFile(opened, seen) || opened.st_uid != ::geteuid())
    return false;
  if (::fstatat(folderFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, opened)) return false;
  return ::unlinkat(folderFd, name, 0) == 0;
}


}  // namespace

uint32_t CreateNewFileExclusive(std::u16string_view path) {
  std::string native;
  if (const uint32_t e = ToNativePath(path, native)) return Fail(e);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int err = errno;
    // With O_CREAT a missing entry can only be a missing folder.
    if (err == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    if (err == EEXIST) return Fail(ERROR_FILE_EXISTS);
    return Fail(ErrnoToWinError(err));
  }
  ::close(fd);
  return ERROR_SUCCESS;
}

std::u16string PrivateTempFolderW() { return NativePathToWindows(PrivateTempFolder()); }

int RemoveUnheldTempFiles(std::u16string_view folder, const std::function<bool(std::u16string_view)>& matches) {
  BeneathFolder root;
  if (root.Open(folder) != 0) return 0;
  BeneathEntry any;
  if (root.ResolveParent(u"x", LinkRule::Refuse, any) != 0) return 0;
  int removed = 0;
  for (const std::string& native : NamesIn(any.FolderDescriptor())) {
    const std::u16string name = NameUtf8ToUtf16(native);
    if (!matches(name)) continue;
    BeneathEntry entry;
    if (root.ResolveParent(name, LinkRule::Refuse, entry) != 0 || entry.Name() != native) continue;
    if (RemoveIfUnheld(entry)) ++removed;
  }
  return removed;
}

}  // namespace kw::plat
