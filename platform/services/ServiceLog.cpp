#include "platform/services/ServiceLog.h"

#include <fcntl.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/services/ServiceHost.h"
#include "platform/services/ServiceManager.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"

namespace kw::plat {

namespace {

enum class Mode { Off, Journal, File };

struct LogState {
  std::mutex lock;
  Mode mode = Mode::Off;
  std::string notifySocket;
  std::string path;
  uint64_t maxBytes = ServiceLog::DefaultMaxBytes;
  int fd = -1;
};

// Never destroyed: a worker may still write a line after main().
LogState& State() {
  static LogState* s = new LogState;
  return *s;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

int OpenLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The file the path names now in the place of the open one; standard output and error that
// wrote into the old one write into the new one. The old one goes on when none can be opened.
void Reopen(LogState& s) {
  const int fresh = OpenLog(s.path);
  if (fresh < 0) return;
  for (int standard : {1, 2})
    if (SameFile(standard, s.fd)) ::dup2(fresh, standard);
  ::close(s.fd);
  s.fd = fresh;
}

bool PathNames(const std::string& path, const struct stat& open) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Past the bound the file becomes <path>.1 and a new one begins. Another process may write the
// same log (a second service instance, a program started by hand): once it has rotated, the
// path names its new file, and ours is the .1 it made; renaming the path then would put its
// fresh file over the full one. So a file is rotated only while the path still names it, and
// otherwise reopened. The check and the rename are made under a lock of the file the path
// names, so two writers never both rotate it. Under the state's lock.
void RotateIfFull(LogState& s, size_t adding) {
  struct stat open {};
  if (::fstat(s.fd, &open) != 0) return;
  if (!PathNames(s.path, open)) {
    Reopen(s);
    if (::fstat(s.fd, &open) != 0) return;
  }
  if (open.st_size == 0 || static_cast<uint64_t>(open.st_size) + adding <= s.maxBytes) return;
  while (::flock(s.fd, LOCK_EX) != 0)
    if (errno != EINTR) return;
  const bool ours = PathNames(s.path, open);
  const bool renamed = ours && ::rename(s.path.c_str(), (s.path + ".1").c_str()) == 0;
  ::flock(s.fd, LOCK_UN);
  if (ours && !renamed) return;  // the old file goes on
  Reopen(s);
}

// platform.conf's reports of malformed lines are warnings of the log like any other line.
void ReportSetting(const std::string& line) { ServiceLog::Write(LogPriority::Warning, line); }

std::string LocalStamp() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local {};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

std::string OneLogLine(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool NotifySystemd(const std::string& socketPath, std::string_view text) {
  if (socketPath.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract name
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() +
                                               (socketPath[0] == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool sent =
      ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) >= 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return sent;
}

void ServiceLog::Open(const std::vector<std::string>& arguments, std::u16string_view serviceName) {
  if (ServiceHost::StartedBySystemd(arguments)) {
    OpenJournal();
    return;
  }
  const std::string startedAs = GetEnvironment("KESTROWAN_SERVICE_NAME");
  if (startedAs.empty() || !SameTextAZ(Utf8ToUtf16(startedAs), serviceName)) return;
  const std::string path = ServiceLogPath(Utf8ToUtf16(startedAs));
  if (MakeFolderPath(ServiceRecordFolder()) == 0 && OpenFile(path) == 0) return;
  // A service run as another user may not open the manager's file, but its standard error is
  // that file: it writes there (and cannot rotate it).
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return;
  struct stat standard {};
  if (::fstat(2, &standard) != 0 || standard.st_dev != file.st_dev || standard.st_ino != file.st_ino) return;
  const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mode = Mode::File;
  s.path = path;
  s.maxBytes = DefaultMaxBytes;
  s.fd = fd;
  SetSettingsReporter(ReportSetting);
}

void ServiceLog::OpenJournal() {
  Close();
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mode = Mode::Journal;
  s.notifySocket = GetEnvironment("NOTIFY_SOCKET");
  SetSettingsReporter(ReportSetting);
}

uint32_t ServiceLog::OpenFile(const std::string& path, uint64_t maxBytes) {
  Close();
  const int fd = OpenLog(path);
  if (fd < 0) return ErrnoToWinError(errno);
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mode = Mode::File;
  s.path = path;
  s.maxBytes = maxBytes;
  s.fd = fd;
  SetSettingsReporter(ReportSetting);
  return 0;
}

void ServiceLog::Close() {
  SetSettingsReporter(nullptr);
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.mode = Mode::Off;
  s.path.clear();
  s.notifySocket.clear();
}

bool ServiceLog::IsOpen() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.mode != Mode::Off;
}

bool ServiceLog::ToJournal() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.mode == Mode::Journal;
}

void ServiceLog::Write(LogPriority priority, std::string_view utf8Text) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.mode == Mode::Off) return;
  std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">" + OneLogLine(utf8Text) + "\n";
  if (s.mode == Mode::Journal) {
    WriteAll(2, line);
    return;
  }
  line = LocalStamp() + " " + line;
  RotateIfFull(s, line.size());
  WriteAll(s.fd, line);
}

void ServiceLog::SetStatus(std::string_view utf8Text) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.mode != Mode::Journal) return;
  NotifySystemd(s.notifySocket, "STATUS=" + OneLogLine(utf8Text));
}

}  // namespace kw::plat
