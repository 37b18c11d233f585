#include "platform/fs/BeneathFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/fs/BeneathPaths.h"
#include "platform/fs/File.h"
#include "platform/system/Errors.h"

namespace kw::plat {

uint32_t CreateFoldersBeneath(const BeneathFolder& folder, std::u16string_view rel) {
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = i;
    while (j < rel.size() && rel[j] != u'\\' && rel[j] != u'/') ++j;
    if (j > i) {
      // Each level is resolved again from the folder: a link swapped in meanwhile is met by
      // the walk, never followed out.
      BeneathEntry entry;
      if (const uint32_t e = folder.ResolveTarget(rel.substr(0, j), LinkRule::FollowInside, entry)) return e;
      EntryStatus status;
      const uint32_t e = StatEntry(entry, status);
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        const uint32_t c = CreateFolderEntry(entry);
        if (c != 0 && c != ERROR_ALREADY_EXISTS) return c;
        if (c == ERROR_ALREADY_EXISTS && (StatEntry(entry, status) != 0 || !status.folder))
          return ERROR_PATH_NOT_FOUND;
      } else if (e != 0) {
        return e;
      } else if (!status.folder) {
        return ERROR_PATH_NOT_FOUND;
      }
    }
    i = j + 1;
  }
  return 0;
}

uint32_t SetReadOnlyThroughDescriptor(const File& file, bool readOnly) {
  if (file.Descriptor() < 0) return ERROR_INVALID_HANDLE;
  struct stat st {};
  if (::fstat(file.Descriptor(), &st) != 0) return ErrnoToWinError(errno);
  // The umask is never touched: other threads create files meanwhile.
  const mode_t mode = readOnly ? (st.st_mode & 07777 & ~mode_t{0222}) : ((st.st_mode & 07777) | 0200);
  if (::fchmod(file.Descriptor(), mode) != 0) return ErrnoToWinError(errno);
  return 0;
}

}  // namespace kw::plat
