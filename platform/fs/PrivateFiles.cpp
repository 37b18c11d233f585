#include "platform/fs/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/Errors.h"

namespace kw::plat {

uint32_t ReadPrivateFile(const std::string& nativePath, size_t limit, std::string& bytes) {
  bytes.clear();
  const int fd = ::open(nativePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == ELOOP) return ERROR_ACCESS_DENIED;
    return SetLastErrorFromErrno(err);
  }
  struct stat st {};
  uint32_t result = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    result = ERROR_ACCESS_DENIED;
  else if (static_cast<uint64_t>(st.st_size) > limit)
    result = ERROR_FILE_TOO_LARGE;
  char buffer[4096];
  while (result == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = SetLastErrorFromErrno(errno);
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > limit) result = ERROR_FILE_TOO_LARGE;
  }
  ::close(fd);
  if (result != 0) bytes.clear();
  return result;
}

}  // namespace kw::plat
