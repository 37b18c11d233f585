/*
 * Passes the process's working directory through the path mapping, out of getcwd and into chdir.
 */
#include "platform/fs/CurrentFolder.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

namespace kw::plat {

std::u16string GetCurrentFolder() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
    // Only ERANGE, a buffer too small, is retried: it doubles from 4096 bytes, and a failure at 1
    // MiB gives the empty result.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) {
      SetLastErrorFromErrno(errno);
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  return NativePathToWindows(buffer.data());
}

uint32_t SetCurrentFolder(std::u16string_view folder) {
  std::string native;
  if (const uint32_t error = ToNativePath(folder, native)) return error;
  if (::chdir(native.c_str()) != 0) return SetLastErrorFromErrno(errno);
  return 0;
}

}  // namespace kw::plat
