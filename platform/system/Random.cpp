/*
 * Fills a buffer with random bytes from getrandom and goes over to /dev/urandom when the kernel
 * lacks that call. Both loops advance the pointer and lower the count after each read, so the
 * second can finish what the first began.
 */
#include "platform/system/Random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace kw::plat {

namespace {

// For kernels without getrandom (ENOSYS).
void ReadUrandom(uint8_t* out, size_t count) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/urandom");
  while (count > 0) {
    const ssize_t n = read(fd, out, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so EIO stands for it. The code is saved first because close may
      // change errno.
      const int err = n < 0 ? errno : EIO;
      close(fd);
      throw std::system_error(err, std::generic_category(), "read /dev/urandom");
    }
    out += n;
    count -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

void RandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // Requests above 256 bytes may come back short; loop until everything is filled.
    const ssize_t n = getrandom(out, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only the unfilled rest is passed on; bytes already written stay.
      if (errno == ENOSYS) return ReadUrandom(out, count);
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    out += n;
    count -= static_cast<size_t>(n);
  }
}

}  // namespace kw::plat
