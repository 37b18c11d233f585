/*
 * Carries length-framed messages over AF_UNIX stream sockets and reports failures as Windows error
 * codes. A listener binds a socket file in the pipe folder, checks each accepted peer and hands
 * the admitted ones out as connections; a client retries until its time-out and then checks who
 * runs the server. Received bytes pass through the frame reader, which keeps a half-arrived
 * message between calls. A send is a list of spans with a position that Drain moves forward, so
 * one that reports ERROR_IO_PENDING has to finish before the next can start.
 */
#include "platform/pipes/NamedPipes.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/pipes/PeerAccess.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"

namespace kw::plat {

namespace {

constexpr size_t kStageSize = 4096;          // receive buffer for small messages
constexpr size_t kReceiveBudget = 1u << 20;  // bytes per Receive call, so writes get their turn
// Linux refuses a sendmsg with more than 1024 pieces, so Drain splits longer lists over several
// calls.
constexpr size_t kMaxIov = 1024;
constexpr int kConnectRetryMs = 20;

// A vanished peer shows up under several errno values; folding them into ERROR_BROKEN_PIPE gives
// callers the same code that Receive returns at the end of the stream.
uint32_t SocketError(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ESHUTDOWN:
      return ERROR_BROKEN_PIPE;
    case ENOTCONN:
      return ERROR_PIPE_NOT_CONNECTED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    default:
      return ErrnoToWinError(err);
  }
}

// The name becomes one path component below the pipe folder: a slash would lead out of it, and a
// NUL would cut the path short in the system calls.
bool UsableName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Turns a time-out and its start into the next poll argument: 500 ms with 120 gone gives 380.
// Negative stays -1 (no limit); a spent one gives 0, so poll still checks once without blocking.
int Remaining(int timeoutMs, int64_t start) {
  if (timeoutMs < 0) return -1;
  const int64_t left = timeoutMs - (MonotonicMilliseconds() - start);
  return left > 0 ? static_cast<int>(left) : 0;
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags >= 0 && !(fdFlags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
}

// The socket address of <folder>/<name>; through the folder's descriptor when the path is too
// long for an address. false when neither fits.
bool MakeAddress(const std::string& folder, int dirFd, std::string_view name, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  std::string path = folder + "/" + std::string(name);
  // The terminating NUL must fit too: Linux has 108 bytes here, so a path of 107 characters fits
  // and one of 108 takes the detour.
  if (path.size() >= sizeof addr.sun_path) {
    if (dirFd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + std::string(name);
    if (path.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Creates each leading part in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
// leading slash. An entry that already exists counts as success, whatever its kind.
uint32_t MakeFolders(const std::string& folder, mode_t mode) {
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return ErrnoToWinError(errno);
  }
  return 0;
}

// Opens the pipe folder, creating it when missing, and gives it mode 0750 and the group.
uint32_t PrepareFolder(const std::string& adminGroup, int& dirFd, gid_t& group) {
  const std::string run = RunFolder();
  if (const uint32_t e = MakeFolders(run, 0755)) return e;
  const std::string folder = PipeFolder();
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return ErrnoToWinError(errno);
  // Owner, group and mode are checked and set through this one descriptor, so they all concern the
  // same folder even if the name is changed meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : ErrnoToWinError(errno);
  struct stat st {};
  // A folder of another user could be swapped under us: only our own is used.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // The admin group, or the process's group when there is none or it is not ours to give.
  gid_t want = ::getegid();
  uint32_t admin = 0;
  if (GroupIdOf(adminGroup, admin)) want = admin;
  // An owner of -1 leaves the owner alone. The fallback's result is ignored because the fstat
  // below reads the group the folder really has, and that one is returned for the socket file.
  if (st.st_gid != want && ::fchown(fd, static_cast<uid_t>(-1), want) != 0 && want != ::getegid())
    (void)::fchown(fd, static_cast<uid_t>(-1), ::getegid());
  if (::fstat(fd, &st) != 0) {
    const uint32_t e = ErrnoToWinError(errno);
    ::close(fd);
    return e;
  }
  group = st.st_gid;
  // The umask may have narrowed the mode given to mkdir, and an existing folder can have any mode,
  // so it is set explicitly.
  if (::fchmod(fd, 0750) != 0) {
    const uint32_t e = ErrnoToWinError(errno);
    ::close(fd);
    return e;
  }
  dirFd = fd;
  return 0;
}

// Whether a live server listens at the address (a stale socket file refuses connections).
bool SomeoneListens(const sockaddr_un& addr) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return true;  // cannot tell: leave the file alone
  const int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(probe);
  // EAGAIN means that the listener's queue is full, so a server is alive. A stale file gives
  // ECONNREFUSED and therefore false.
  return r == 0 || err == EAGAIN;
}

}  // namespace

std::string PipeFolder() { return RunFolder() + "/pipe"; }

std::string PipeSocketPath(std::string_view pipeName) { return PipeFolder() + "/" + std::string(pipeName); }

// lstat does not follow a link, so a link at the name does not count as a pipe. Only the file is
// examined; whether a server still listens shows in ConnectPipe.
bool PipeExists(std::string_view pipeName) {
  struct stat st;
  return ::lstat(PipeSocketPath(pipeName).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- PipeConnection ----

PipeConnection::PipeConnection(int fd) : fd_(fd) {
  if (fd_ >= 0) SetNonBlocking(fd_);
}

PipeConnection::~PipeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Sent data stays charged to the sending AF_UNIX socket until the peer reads it, which is why the
// outgoing queue tells what is unread.
int64_t PipeConnection::Unread() const {
  int queued = 0;
  return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool PipeConnection::PeerCredentials(uint32_t& pid, uint32_t& uid, uint32_t& gid) const {
  return plat::PeerCredentials(fd_, pid, uid, gid);
}

// ---- PipeFrameReader ----

void PipeFrameReader::Finish(const Sink& received) {
  body_.resize(bodySize_);
  std::string message = std::move(body_);
  // All state is back at a message boundary before the sink runs, so InMessage is already false
  // inside it.
  body_ = std::string();
  inBody_ = false;
  headGot_ = 0;
  received(std::move(message));
}

uint32_t PipeFrameReader::Feed(const char* p, size_t left, const Sink& received) {
  while (left > 0) {
    if (!inBody_) {
      // A length can arrive split over several reads; headGot_ remembers how many of its four
      // bytes are here. With 3 present, one more byte completes it and the rest of the input is
      // body.
      const size_t take = std::min(left, size_t{4} - headGot_);
      std::memcpy(head_ + headGot_, p, take);
      headGot_ += take;
      p += take;
      left -= take;
      if (headGot_ < 4) break;
      // Bytes 2C 01 00 00 give 0x2C + 0x100 = 300. The top byte is widened to unsigned first, so
      // that the shift cannot reach a sign bit.
      const uint32_t size = head_[0] | (head_[1] << 8) | (head_[2] << 16) | (static_cast<uint32_t>(head_[3]) << 24);
      // Tested before any body buffer is made. headGot_ stays 4, so feeding more bytes reports the
      // same error again.
      if (size > kMaxPipeMessage) return ERROR_INVALID_DATA;
      inBody_ = true;
      bodySize_ = size;
      bodyGot_ = 0;
      body_.clear();
      // Completed here, because the input may end with this length and the loop would then stop
      // before reaching the test at the bottom.
      if (size == 0) {
        Finish(received);
        continue;
      }
    }
    const size_t take = std::min(left, bodySize_ - bodyGot_);
    // After BodyRoom the buffer can already be larger than the bytes received; then it is not
    // resized.
    if (body_.size() < bodyGot_ + take) body_.resize(bodyGot_ + take);
    std::memcpy(body_.data() + bodyGot_, p, take);
    bodyGot_ += take;
    p += take;
    left -= take;
    if (bodyGot_ == bodySize_) Finish(received);
  }
  return 0;
}

// Empty when less than atLeast is missing: such a short rest goes through Feed, where one read can
// also bring the messages behind it.
std::span<char> PipeFrameReader::BodyRoom(size_t atLeast) {
  if (!inBody_ || bodySize_ - bodyGot_ < atLeast || bodySize_ == bodyGot_) return {};
  // Grows only once the buffer is full, to double or 64 KiB more, whichever is larger, but not
  // past the announced size. With 4092 bytes here the next size is 69628; with 200000 it is
  // 400000.
  if (body_.size() <= bodyGot_) body_.resize(std::min(bodySize_, std::max(bodyGot_ * 2, bodyGot_ + size_t{65536})));
  return {body_.data() + bodyGot_, body_.size() - bodyGot_};
}

void PipeFrameReader::BodyFilled(size_t count, const Sink& received) {
  bodyGot_ += std::min(count, body_.size() - bodyGot_);
  if (bodyGot_ == bodySize_) Finish(received);
}

uint32_t PipeConnection::Receive(const std::function<void(std::string&& message)>& received, size_t maxMessages) {
  if (stage_.empty()) stage_.resize(kStageSize);
  size_t budget = kReceiveBudget;
  size_t handed = 0;
  const std::function<void(std::string&& message)> counted = [&](std::string&& message) {
    ++handed;
    received(std::move(message));
  };
  // Without a limit the sink is called directly; handed then stays 0 and the budget alone bounds
  // the loop.
  const auto& sink = maxMessages == SIZE_MAX ? received : counted;
  // Leaving through the budget or the message limit also returns 0, with data possibly still in
  // the socket. poll is level-triggered, so the next Wait reports it at once.
  while (budget > 0 && handed < maxMessages) {
    ssize_t n;
    // The rest of a long message goes straight into its buffer.
    const std::span<char> room = reader_.BodyRoom(kStageSize);
    if (!room.empty()) {
      n = ::recv(fd_, room.data(), room.size(), 0);
      if (n > 0) {
        // The last read can exceed what is left of the budget; the min stops the unsigned value
        // from wrapping around.
        budget -= std::min(budget, static_cast<size_t>(n));
        reader_.BodyFilled(static_cast<size_t>(n), sink);
        continue;
      }
    } else {
      n = ::recv(fd_, stage_.data(), stage_.size(), 0);
      if (n > 0) {
        budget -= std::min(budget, static_cast<size_t>(n));
        if (const uint32_t e = reader_.Feed(stage_.data(), static_cast<size_t>(n), sink)) return e;
        continue;
      }
    }
    if (n == 0) return ERROR_BROKEN_PIPE;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return SocketError(errno);
  }
  return 0;
}

uint32_t PipeConnection::StartSend(const Piece* messages, size_t count) {
  // The pending spans point into heads_ and the caller's buffers, so a new send would overwrite
  // lengths that are still going out.
  if (SendPending()) return ERROR_IO_PENDING;
  // All sizes are checked before anything is queued, so one oversized message stops the whole
  // batch with no byte sent.
  for (size_t i = 0; i < count; ++i)
    if (messages[i].count > kMaxPipeMessage) return ERROR_INVALID_DATA;
  // Sized once up front: the spans keep pointers into this vector, and growing it later would
  // leave them dangling.
  heads_.resize(4 * count);
  spans_.clear();
  spans_.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    unsigned char* h = heads_.data() + 4 * i;
    const uint32_t n = messages[i].count;
    h[0] = static_cast<unsigned char>(n);
    h[1] = static_cast<unsigned char>(n >> 8);
    h[2] = static_cast<unsigned char>(n >> 16);
    h[3] = static_cast<unsigned char>(n >> 24);
    spans_.push_back(Span{reinterpret_cast<const char*>(h), 4});
    // An empty message is its length alone. Drain passes a span only while it has sent bytes to
    // account for, so an empty span at the end would never be passed.
    if (n > 0) spans_.push_back(Span{static_cast<const char*>(messages[i].data), n});
  }
  spanPos_ = 0;
  spanOff_ = 0;
  return Drain();
}

uint32_t PipeConnection::ContinueSend() { return SendPending() ? Drain() : 0; }

uint32_t PipeConnection::Drain() {
  iovec iov[kMaxIov];
  while (spanPos_ < spans_.size()) {
    size_t k = 0;
    for (size_t i = spanPos_; i < spans_.size() && k < kMaxIov; ++i, ++k) {
      // Only the first span can be partly sent; the later ones go out from their beginning.
      const size_t skip = i == spanPos_ ? spanOff_ : 0;
      iov[k].iov_base = const_cast<char*>(spans_[i].data + skip);
      iov[k].iov_len = spans_[i].size - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that would by default end
    // the process.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_IO_PENDING;
      const uint32_t e = SocketError(errno);
      // A hard error drops the whole send, so SendPending turns false and ContinueSend has nothing
      // left to retry.
      spans_.clear();
      spanPos_ = spanOff_ = 0;
      return e;
    }
    size_t sent = static_cast<size_t>(n);
    // Charges the bytes sent against the spans in order. With spans of 4 and 10 and 9 bytes sent,
    // the first is done and spanOff_ is 5 in the second.
    while (sent > 0 && spanPos_ < spans_.size()) {
      const size_t rest = spans_[spanPos_].size - spanOff_;
      if (sent < rest) {
        spanOff_ += sent;
        sent = 0;
      } else {
        sent -= rest;
        ++spanPos_;
        spanOff_ = 0;
      }
    }
  }
  spans_.clear();
  spanPos_ = spanOff_ = 0;
  return 0;
}

uint32_t PipeConnection::Wait(Event* const* events, size_t count, int timeoutMs, Ready& ready, bool read) {
  ready = Ready{};
  // Seven events and the socket fit. Null events take no slot, so index maps a slot back to the
  // caller's position: for {null, A}, A has slot 0 and index 1.
  pollfd fds[8];
  int index[8];
  size_t n = 0;
  for (size_t i = 0; i < count && n < 7; ++i) {
    if (!events[i]) continue;
    if (!events[i]->Valid()) return ERROR_INVALID_HANDLE;
    fds[n] = pollfd{events[i]->Descriptor(), POLLIN, 0};
    index[n++] = static_cast<int>(i);
  }
  const size_t self = n;
  // poll reports POLLHUP and POLLERR even when not asked for, so a wait with no requested flags
  // still ends when the connection does.
  fds[n++] = pollfd{fd_, static_cast<short>((read ? POLLIN : 0) | (SendPending() ? POLLOUT : 0)), 0};
  const int64_t start = MonotonicMilliseconds();
  for (;;) {
    const int r = ::poll(fds, n, Remaining(timeoutMs, start));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoToWinError(errno);
    }
    if (r == 0) return ERROR_TIMEOUT;
    break;
  }
  for (size_t i = 0; i < self; ++i) {
    // The lowest signalled position wins. The socket's state is filled in as well, so one call can
    // report both.
    if (fds[i].revents & POLLIN) {
      ready.event = index[i];
      break;
    }
  }
  const short re = fds[self].revents;
  if (re & POLLNVAL) return ERROR_INVALID_HANDLE;
  // Hang-up and error count as readable, and as writable during a send, so that the next Receive
  // or ContinueSend picks up the actual error.
  ready.readable = (re & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready.writable = SendPending() && (re & (POLLOUT | POLLHUP | POLLERR)) != 0;
  return 0;
}

uint32_t PipeConnection::ReadMessage(std::string& message, int timeoutMs) {
  const int64_t start = MonotonicMilliseconds();
  for (;;) {
    if (!ready_.empty()) {
      message = std::move(ready_.front());
      ready_.pop_front();
      return 0;
    }
    const uint32_t e = Receive([this](std::string&& m) { ready_.push_back(std::move(m)); });
    // Messages that arrived together with an error are handed out first; a closed stream is
    // reported again by a later Receive.
    if (!ready_.empty()) continue;
    if (e != 0) return e;
    Ready r;
    if (const uint32_t w = Wait(nullptr, 0, Remaining(timeoutMs, start), r)) return w;
  }
}

uint32_t PipeConnection::WriteMessage(std::string_view message, int timeoutMs) {
  const int64_t start = MonotonicMilliseconds();
  if (message.size() > kMaxPipeMessage) return ERROR_INVALID_DATA;
  const Piece piece{message.data(), static_cast<uint32_t>(message.size())};
  uint32_t e = StartSend(&piece, 1);
  while (e == ERROR_IO_PENDING) {
    Ready r;
    if (const uint32_t w = Wait(nullptr, 0, Remaining(timeoutMs, start), r)) {
      // The message must not be left half-sent behind a caller that gives up on it.
      spans_.clear();
      spanPos_ = spanOff_ = 0;
      return w;
    }
    e = ContinueSend();
  }
  return e;
}

// ---- PipeListener ----

PipeListener::~PipeListener() { Close(); }

uint32_t PipeListener::Open(std::string_view pipeName, bool firstInstance, const std::string& adminGroup) {
  // An earlier pipe of this listener is given up first, even if the new opening then fails.
  Close();
  if (!UsableName(pipeName)) return ERROR_INVALID_NAME;
  int dirFd = -1;
  gid_t group = 0;
  if (const uint32_t e = PrepareFolder(adminGroup, dirFd, group)) return e;
  sockaddr_un addr{};
  if (!MakeAddress(PipeFolder(), dirFd, pipeName, addr)) {
    ::close(dirFd);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  const std::string name(pipeName);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const uint32_t e = ErrnoToWinError(errno);
    ::close(dirFd);
    return e;
  }
  // The error is computed as the argument, before the closes in here can change errno.
  auto fail = [&](uint32_t e) {
    ::close(fd);
    ::close(dirFd);
    return e;
  };
  // At most two binds: when the name is taken, the first round clears a stale socket file or finds
  // the name already free, and a second failure is final.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EADDRINUSE || attempt > 0) return fail(ErrnoToWinError(errno));
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // Anything but a socket at the name is left in place, since it cannot be the remains of a
    // pipe.
    if (!S_ISSOCK(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (SomeoneListens(addr)) return fail(firstInstance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
    // Left behind by a server that ended without cleaning up.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(ErrnoToWinError(errno));
  }
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(ErrnoToWinError(errno));
  // Device and inode identify the file just bound; Close compares them before it removes the name.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (::fchownat(dirFd, name.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0) {
    // Keeps the process's group.
  }
  // The mode is set before listening starts. Until then connects are refused, so no client gets in
  // under the mode that bind chose.
  if (::fchmodat(dirFd, name.c_str(), 0660, 0) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const uint32_t e = ErrnoToWinError(errno);
    ::unlinkat(dirFd, name.c_str(), 0);
    return fail(e);
  }
  // The members are set only after every step has succeeded, so a failed Open leaves the listener
  // closed.
  fd_ = fd;
  dirFd_ = dirFd;
  name_ = name;
  adminGroup_ = adminGroup;
  return 0;
}

// The file is compared and removed while the socket is still open: the bound socket keeps its
// inode in use, so no newer file can carry the same number. A second call finds both descriptors
// at -1 and does nothing.
void PipeListener::Close() {
  if (fd_ >= 0) {
    struct stat st {};
    // Only the file this listener made: a later server may own the name by now.
    if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlinkat(dirFd_, name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  if (dirFd_ >= 0) {
    ::close(dirFd_);
    dirFd_ = -1;
  }
}

uint32_t PipeListener::Accept(Event& stop, std::unique_ptr<PipeConnection>& client, int timeoutMs) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  if (!stop.Valid()) return ERROR_INVALID_HANDLE;
  const int64_t start = MonotonicMilliseconds();
  for (;;) {
    pollfd fds[2] = {{stop.Descriptor(), POLLIN, 0}, {fd_, POLLIN, 0}};
    // The time-out covers the whole call; refused clients do not restart it.
    const int r = ::poll(fds, 2, Remaining(timeoutMs, start));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoToWinError(errno);
    }
    if (r == 0) return ERROR_TIMEOUT;
    // Tested before the listening socket, so a stop wins over clients already queued.
    if (fds[0].revents & POLLIN) return ERROR_OPERATION_ABORTED;
    if (!(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // The client may have gone between poll and accept; the non-blocking socket then returns
      // here instead of hanging, and the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return ErrnoToWinError(errno);
    }
    if (!PeerIsAdmitted(c, adminGroup_)) {
      ::close(c);
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    client = std::make_unique<PipeConnection>(c);
    return 0;
  }
}

// ---- client side ----

uint32_t ConnectPipe(std::string_view pipeName, int timeoutMs, std::unique_ptr<PipeConnection>& connection) {
  if (!UsableName(pipeName)) return ERROR_INVALID_NAME;
  const std::string folder = PipeFolder();
  const int64_t start = MonotonicMilliseconds();
  // The answer when time runs out; each retryable failure replaces it, so the caller learns the
  // latest reason.
  uint32_t last = ERROR_FILE_NOT_FOUND;
  for (;;) {
    int dirFd = -1;
    sockaddr_un addr{};
    if (!MakeAddress(folder, -1, pipeName, addr)) {
      // Opened anew in each round, because the server may create the folder while we wait. O_PATH
      // suffices for naming it and needs no read permission.
      dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dirFd < 0 && errno != ENOENT) return ErrnoToWinError(errno);
      if (dirFd >= 0 && !MakeAddress(folder, dirFd, pipeName, addr)) {
        ::close(dirFd);
        return ERROR_FILENAME_EXCED_RANGE;
      }
    }
    int err = ENOENT;
    // The address is still empty when the path is too long and its folder is missing; that counts
    // as ENOENT and is retried.
    if (addr.sun_path[0] != '\0') {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        err = errno;
        if (dirFd >= 0) ::close(dirFd);
        return ErrnoToWinError(err);
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        if (dirFd >= 0) ::close(dirFd);
        ucred cred{};
        socklen_t len = sizeof cred;
        // For a connecting socket the kernel gives the credentials recorded when the server called
        // listen. The check comes before the connection is handed out, so nothing is sent to a
        // server of another user.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
            (cred.uid != 0 && cred.uid != ::geteuid())) {
          ::close(fd);
          return ERROR_ACCESS_DENIED;
        }
        connection = std::make_unique<PipeConnection>(fd);
        return 0;
      }
      err = errno;
      ::close(fd);
    }
    if (dirFd >= 0) ::close(dirFd);
    if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
    if (err == EAGAIN)
      last = ERROR_PIPE_BUSY;
    else if (err == ENOENT || err == ECONNREFUSED)
      last = ERROR_FILE_NOT_FOUND;
    else if (err != EINTR)
      return ErrnoToWinError(err);
    // No limit is treated as INT_MAX milliseconds, about 24 days. A time-out of 0 makes exactly
    // one attempt unless time is left.
    const int left = Remaining(timeoutMs < 0 ? INT_MAX : timeoutMs, start);
    if (left <= 0) return last;
    // The last pause is cut to the time left: with 7 ms remaining it sleeps 7, not 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kConnectRetryMs)));
  }
}

}  // namespace kw::plat
