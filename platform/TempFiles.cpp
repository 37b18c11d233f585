/*
 * Creates and probes files with POSIX calls but answers with Windows error codes. Both path
 * functions map the Windows path to a native one first, and each failure passes through Fail,
 * which also sets the last error. The descriptor is closed before returning, so the caller keeps
 * no open file.
 */
#include "platform/TempFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"
#include "platform/Locations.h"
#include "platform/PathMap.h"

namespace kw::plat {

namespace {

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

}  // namespace

uint32_t CreateNewFileExclusive(std::u16string_view path) {
  std::string native;
  if (const uint32_t e = ToNativePath(path, native)) return Fail(e);
  // O_EXCL makes test and creation one step, so of two callers racing for a name one gets
  // ERROR_FILE_EXISTS.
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

uint32_t ProbeOpenForReading(std::u16string_view path) {
  std::string native;
  if (const uint32_t e = ToNativePath(path, native)) return Fail(e);
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting.
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(err == ENOENT ? MapNoEntry(native) : ErrnoToWinError(err));
  }
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  // A folder is no file to read from, as with CreateFile without backup semantics.
  if (folder) return Fail(ERROR_ACCESS_DENIED);
  return ERROR_SUCCESS;
}

std::u16string PrivateTempFolderW() { return NativePathToWindows(PrivateTempFolder()); }

}  // namespace kw::plat
