#include "platform/fs/LogFiles.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/system/Errors.h"

namespace kw::plat {

uint32_t OpenForAppend(File& file, std::u16string_view path) {
  if (const uint32_t e = file.Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, Disposition::OpenAlways))
    return e;
  const int fd = file.Descriptor();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
    const uint32_t e = SetLastErrorFromErrno(errno);
    file.Close();
    return e;
  }
  SetLastError(ERROR_SUCCESS);
  return 0;
}

}  // namespace kw::plat
