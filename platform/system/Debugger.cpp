#include "platform/system/Debugger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kw::plat {

bool DebuggerAttached() {
  // "TracerPid:" is among the first lines of the status file, so one small read finds it.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  static constexpr char kKey[] = "\nTracerPid:";
  const char* p = std::strstr(buf, kKey);
  if (!p) return false;
  p += sizeof kKey - 1;
  while (*p == ' ' || *p == '\t') ++p;
  // A non-zero process id means a tracer.
  return *p >= '1' && *p <= '9';
}

}  // namespace kw::plat
