/*
 * The path checks map to a native name and ask the kernel afresh: the read probe really opens the
 * entry, the other two only stat it or test access. No descriptor is kept, so an answer may be
 * outdated when the caller acts on it.
 */
#include "platform/fs/FileKind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

namespace kw::plat {

uint32_t ProbeOpenForReading(std::u16string_view path, ReadProbe accept) {
  std::string native;
  uint32_t error = ToNativePath(path, native);
  if (error == 0 && native.empty()) error = ERROR_PATH_NOT_FOUND;
  if (error != 0) return Fail(error);
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return Fail(err == ENOENT ? MapNoEntry(native) : err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWinError(err));
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the type belongs to the very entry opened even if the
  // name is replaced meanwhile.
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!known) return Fail(ERROR_ACCESS_DENIED);
  // A folder is no file to read from, as with CreateFile without backup semantics.
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (accept == ReadProbe::RegularFile && !S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  return Fail(ERROR_SUCCESS);
}

bool FolderWritable(std::u16string_view folder) {
  std::string native;
  if (ToNativePath(folder, native) != 0 || native.empty()) return false;
  struct stat st {};
  // Making a file takes both write and search permission on the folder: mode 0600 fails here for
  // an ordinary owner.
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, native.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool RegularFileSize(std::u16string_view path, uint64_t& size) {
  std::string native;
  if (ToNativePath(path, native) != 0 || native.empty()) return false;
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::u16string NullDevicePath() { return u"\\dev\\null"; }

}  // namespace kw::plat
