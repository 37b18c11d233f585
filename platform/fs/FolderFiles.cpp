#include "platform/fs/FolderFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

namespace kw::plat {

uint32_t DeleteFilesInFolder(std::u16string_view folder, const std::vector<std::u16string>& names) {
  std::string native;
  uint32_t e = ToNativePath(folder, native);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return e;
  }
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  const int dir = ::open(native.empty() ? "." : native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const int err = errno;
    e = err == ENOENT ? MapNoEntry(native) : err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWinError(err);
    SetLastError(e);
    return e;
  }
  uint32_t first = ERROR_SUCCESS;
  std::string name;
  for (const std::u16string& wide : names) {
    uint32_t r = ERROR_SUCCESS;
    if (wide.empty() || wide == u"." || wide == u".." || wide.find(u'\\') != std::u16string::npos ||
        !WideNameToNative(wide, name))
      r = ERROR_INVALID_NAME;
    else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
      r = ErrnoToWinError(errno);
    if (r != ERROR_SUCCESS && first == ERROR_SUCCESS) first = r;
  }
  ::close(dir);
  if (first != ERROR_SUCCESS) SetLastError(first);
  return first;
}

}  // namespace kw::plat
