/*
 * Maps the path to its native form and asks stat, so names joined by symbolic or hard links give
 * equal results.
 */
#include "platform/fs/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

namespace kw::plat {

bool GetFileIdentity(std::u16string_view path, uint64_t& device, uint64_t& inode) {
  std::string native;
  const uint32_t e = ToNativePath(path, native);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return false;
  }
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) {
    const int err = errno;
    SetLastError(err == ENOENT ? MapNoEntry(native) : err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWinError(err));
    return false;
  }
  // Inode numbers repeat across devices, so only the pair identifies an object; on failure neither
  // output is touched.
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace kw::plat
