#include "platform/fs/FileKind.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

namespace kw::plat {

uint32_t ProbeRegularFile(std::u16string_view path, int64_t* size, FileTime* lastWrite) {
  std::string native;
  uint32_t error = ToNativePath(path, native);
  if (error == 0 && native.empty()) error = ERROR_PATH_NOT_FOUND;
  if (error == 0) {
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) {
      const int err = errno;
      error = err == ENOENT ? MapNoEntry(native) : err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWinError(err);
    } else if (!S_ISREG(st.st_mode)) {
      error = ERROR_ACCESS_DENIED;
    } else {
      if (size) *size = static_cast<int64_t>(st.st_size);
      if (lastWrite) *lastWrite = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
  }
  SetLastError(error);
  return error;
}

}  // namespace kw::plat
