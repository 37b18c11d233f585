#include "platform/fs/FolderFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/BeneathPaths.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

namespace kw::plat {

uint32_t DeleteFilesInFolder(std::u16string_view folder, const std::vector<std::u16string>& names) {
  BeneathFolder held;
  if (const uint32_t e = held.Open(folder)) {
    SetLastError(e);
    return e;
  }
  return DeleteFilesInFolder(held, names);
}

uint32_t DeleteFilesInFolder(const BeneathFolder& folder, const std::vector<std::u16string>& names) {
  uint32_t first = ERROR_SUCCESS;
  for (const std::u16string& wide : names) {
    uint32_t r = ERROR_SUCCESS;
    BeneathEntry entry;
    if (wide.empty() || wide == u"." || wide == u".." || wide.find_first_of(u"\\/") != std::u16string::npos)
      r = ERROR_INVALID_NAME;
    else if ((r = folder.ResolveParent(wide, LinkRule::Refuse, entry)) == ERROR_SUCCESS &&
             ::unlinkat(entry.FolderDescriptor(), entry.Name().c_str(), 0) != 0 && errno != ENOENT)
      r = ErrnoToWinError(errno);
    if (r != ERROR_SUCCESS && first == ERROR_SUCCESS) first = r;
  }
  if (first != ERROR_SUCCESS) SetLastError(first);
  return first;
}

}  // namespace kw::plat
