/*
 * Carries service status and control requests as text in length-prefixed frames over a socket. One
 * table of keys drives both writing and parsing of a status, so the two directions cannot drift
 * apart. Sending and receiving turn the caller's time-out into a single deadline and pass it down
 * to the byte loops, which wait only when the socket would block. A caller that gathers bytes
 * itself can cut frames from its buffer instead, under the same length check. The user lookups at
 * the end stand apart from the framing.
 */
#include "platform/services/ServiceProtocol.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/threads/Threads.h"

namespace kw::plat::svcwire {

namespace {

// Ties a key of the status text to the member it fills, so one loop can serve all the fields.
struct Field {
  const char* key;
  uint32_t ServiceStatus::*member;
};

// Row order is the order of the written text. Parsing demands every key listed here, so a new row
// makes status text written without it unreadable.
constexpr Field kFields[] = {
    {"state", &ServiceStatus::currentState},
    {"accepted", &ServiceStatus::controlsAccepted},
    {"exit", &ServiceStatus::win32ExitCode},
    {"specific", &ServiceStatus::serviceSpecificExitCode},
    {"checkpoint", &ServiceStatus::checkPoint},
    {"waithint", &ServiceStatus::waitHint},
    {"pid", &ServiceStatus::processId},
    {"lastcontrol", &ServiceStatus::lastControlResult},
};

// Takes the whole text or fails: from_chars accepts no sign or leading blank for an unsigned
// value, the end test refuses "12x", and 4294967296 is out of range.
bool ParseNumber(std::string_view text, uint32_t& value) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Waits until the descriptor is ready for the given events, within what is left of the time-out.
bool WaitReady(int fd, short events, int64_t deadline, bool* timedOut) {
  for (;;) {
    const int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) {
      if (timedOut) *timedOut = true;
      return false;
    }
    pollfd p{fd, events, 0};
    // A result of 0 or an interrupted wait goes round again, where the time left is computed
    // afresh and an expired deadline is reported. Readiness includes error and hang-up, which the
    // caller's next send or recv then meets.
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool WriteAllBefore(int fd, const char* data, size_t size, int64_t deadline, bool* timedOut) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps even a blocking socket from holding the call past the deadline.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline, timedOut)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size, int64_t deadline, bool* timedOut) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // The peer closed its end before all bytes came. This must be tested before errno, which recv
    // does not set in this case.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, deadline, timedOut)) return false;
      continue;
    }
    return false;
  }
  return true;
}


}  // namespace

std::string FormatStatus(const ServiceStatus& status) {
  std::string out;
  for (const Field& f : kFields) {
    if (!out.empty()) out += ' ';
    out += f.key;
    out += '=';
    out += std::to_string(status.*(f.member));
  }
  return out;
}

bool ParseStatus(std::string_view text, ServiceStatus& status) {
  // Filled apart from the caller's status, which therefore stays unchanged when any item is bad or
  // missing.
  ServiceStatus parsed;
  bool seen[sizeof kFields / sizeof kFields[0]] = {};
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    if (pos >= text.size()) break;
    size_t end = text.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(pos, end - pos);
    pos = end;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = item.substr(0, eq);
    // An unknown key matches no row and is skipped, while a repeated key overwrites the earlier
    // value.
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) {
      if (key == kFields[i].key) {
        if (!ParseNumber(item.substr(eq + 1), parsed.*(kFields[i].member))) return false;
        seen[i] = true;
      }
    }
  }
  for (bool s : seen)
    if (!s) return false;
  status = parsed;
  return true;
}

// For "ERROR 1062 state=1 ..." the error becomes 1062 and the rest goes to ParseStatus. The error
// may already be set when false comes back, so use it only after true.
bool ParseAnswer(std::string_view text, uint32_t& error, ServiceStatus& status) {
  if (text.substr(0, 3) == "OK ") {
    error = 0;
    return ParseStatus(text.substr(3), status);
  }
  if (text.substr(0, 6) != "ERROR ") return false;
  text.remove_prefix(6);
  const auto space = text.find(' ');
  if (space == std::string_view::npos || !ParseNumber(text.substr(0, space), error)) return false;
  return ParseStatus(text.substr(space + 1), status);
}

bool FrameLength(const unsigned char head[4], uint32_t& size) {
  // The bytes 2C 01 00 00 give 44 + 256 = 300. The top byte is widened to unsigned first because,
  // as an int, a value of 0x80 or more would be shifted into the sign bit.
  size = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  return size != 0 && size <= kMaxFrame;
}

// Call it again after each Frame, since one read may bring several. With 12 bytes buffered and a
// length of 5, it takes 9 and leaves 3 for the next call. NeedMore and Bad leave buffer and
// payload untouched.
FrameTake TakeFrame(std::string& buffer, std::string& payload) {
  if (buffer.size() < 4) return FrameTake::NeedMore;
  uint32_t n = 0;
  // Checked before the payload is complete, so a bad length is refused at once rather than
  // gathering bytes for it.
  if (!FrameLength(reinterpret_cast<const unsigned char*>(buffer.data()), n)) return FrameTake::Bad;
  if (buffer.size() < 4 + static_cast<size_t>(n)) return FrameTake::NeedMore;
  payload.assign(buffer, 4, n);
  buffer.erase(0, 4 + static_cast<size_t>(n));
  return FrameTake::Frame;
}

uint32_t ParseRequest(std::string_view request, bool& query, uint32_t& code) {
  query = false;
  code = 0;
  if (request == "QUERY") {
    query = true;
    return 0;
  }
  if (request.substr(0, 8) != "CONTROL ") return ERROR_INVALID_FUNCTION;
  // Only the number's form is checked here, not whether the code is a known control; "CONTROL "
  // with nothing after it is a malformed code.
  return ParseNumber(request.substr(8), code) ? 0 : ERROR_INVALID_PARAMETER;
}

bool SendFrame(int fd, std::string_view payload, int timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  // Refuses the sizes that FrameLength would reject at the receiving end.
  if (payload.empty() || payload.size() > kMaxFrame) return false;
  const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  // Lowest byte first, whatever the machine's byte order: 300 goes out as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  frame.append(payload);
  return WriteAllBefore(fd, frame.data(), frame.size(), deadline, timedOut);
}

// Reads exactly one frame, leaving any following bytes in the socket. Header and payload share one
// deadline. After a failure part of a frame may already be consumed, so the next read could start
// in the middle of it.
bool ReceiveFrame(int fd, std::string& payload, int timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
  unsigned char head[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(head), 4, deadline, timedOut)) return false;
  uint32_t n = 0;
  if (!FrameLength(head, n)) return false;
  payload.assign(n, '\0');
  return ReadAll(fd, payload.data(), n, deadline, timedOut);
}



bool UserId(const std::string& user, uint32_t& uid, uint32_t& gid) {
  if (user.empty()) return false;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing user is no error for getpwnam_r: it returns 0 with found null, hence both tests. The
  // name goes first, so an account named "1500" wins over the user id 1500.
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
  }
  // A user without a name in the user database is written as its number.
  uint32_t number = 0;
  const auto r = std::from_chars(user.data(), user.data() + user.size(), number);
  if (r.ec != std::errc() || r.ptr != user.data() + user.size()) return false;
  uid = number;
  // Stands only if the number has no entry in the user database; otherwise the entry's primary
  // group replaces it.
  gid = number;
  if (::getpwuid_r(number, &pw, buffer.data(), buffer.size(), &found) == 0 && found) gid = found->pw_gid;
  return true;
}

std::string EffectiveUserName() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::to_string(::geteuid());
  // The name lies in the local buffer, so it has to be copied into the returned string before the
  // buffer goes.
  return found->pw_name;
}


}  // namespace kw::plat::svcwire
