/*
 * Repeats pread from the caller's offset until count bytes are in, the file ends or a call fails,
 * keeping progress only in local variables.
 */
#include "platform/fs/BlockReads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/File.h"
#include "platform/system/Errors.h"

namespace kw::plat {

namespace {
constexpr size_t kMaxReadTransfer = 0x7FFFF000;  // what one read call moves at most
}

int64_t ReadFileAt(const File& file, int64_t offset, void* buffer, size_t count, uint32_t& error) {
  error = 0;
  const int fd = file.Descriptor();
  if (fd < 0) {
    error = ERROR_INVALID_HANDLE;
    return -1;
  }
  if (offset < 0) {
    error = ERROR_INVALID_PARAMETER;
    return -1;
  }
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    // Each call continues behind what is already in: for 0x80000000 bytes the first asks for
    // 0x7FFFF000, the next for the remaining 0x1000.
    const ssize_t n = ::pread(fd, p + done, std::min(count - done, kMaxReadTransfer),
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EBADF: not opened for reading (an attributes-only open has no data access either).
      error = errno == EBADF ? ERROR_ACCESS_DENIED : ErrnoToWinError(errno);
      // error stays set beside a positive count; only that tells a failure midway from the end of
      // the file.
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

void AdviseSequentialReading(const File& file) {
  if (file.Descriptor() >= 0) ::posix_fadvise(file.Descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace kw::plat
