// Named pipes on Linux: one AF_UNIX stream socket per pipe name at <RunFolder>/pipe/<name>.
//
// Framing: every message is a 4-byte little-endian length followed by that many bytes
// (0 .. kMaxPipeMessage; zero-length messages are legal). A larger announced length is an error
// (ERROR_INVALID_DATA) and the connection is given up.
//
// Access: the folder is mode 0750, owned by the server's user, group the admin group (the
// process's group when that group does not exist); the socket file is 0660 with the same group.
// At accept the server admits the peers that PeerAccess.h's one rule admits (root, its own user,
// a process holding the admin group) and closes everyone else at once. A client believes only a server of root or of its own user. Every descriptor is
// close-on-exec. Paths longer than a socket address holds are reached through the folder's
// descriptor (/proc/self/fd/N/<name>).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/Errors.h"
#include "platform/threads/Threads.h"

namespace kw::plat {

// Windows errors of the pipe calls that platform/Errors.h does not name.

// The largest message either end accepts: 100 MiB.
constexpr uint32_t kMaxPipeMessage = 104857600;

std::string PipeFolder();                               // <RunFolder>/pipe
std::string PipeSocketPath(std::string_view pipeName);  // <RunFolder>/pipe/<name>
// Whether a server has made the pipe (its socket is there); a client that finds none need not
// wait for one.
bool PipeExists(std::string_view pipeName);

// The receiving half of the framing over bytes: takes the stream in pieces of any size and
// hands every whole message to the sink, in order (zero-length ones too). A body's buffer grows
// with the bytes that arrive, never to an announced length at once.
class PipeFrameReader {
 public:
  using Sink = std::function<void(std::string&& message)>;
  // 0, or ERROR_INVALID_DATA for an announced length above kMaxPipeMessage (the stream cannot
  // go on after that).
  uint32_t Feed(const char* data, size_t size, const Sink& received);
  // Room to read the rest of a body straight into, when at least `atLeast` bytes of it are
  // still to come (else empty); BodyFilled then takes the number of bytes put there.
  std::span<char> BodyRoom(size_t atLeast);
  void BodyFilled(size_t count, const Sink& received);
  bool InMessage() const { return inBody_ || headGot_ > 0; }

 private:
  void Finish(const Sink& received);

  unsigned char head_[4] = {};
  size_t headGot_ = 0;
  bool inBody_ = false;
  std::string body_;
  size_t bodyGot_ = 0;
  size_t bodySize_ = 0;
};

// One end of a connected pipe: a non-blocking stream socket that sends and receives whole
// messages. Owns the descriptor.
class PipeConnection {
 public:
  explicit PipeConnection(int fd);
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  int Descriptor() const { return fd_; }
  bool PeerCredentials(uint32_t& pid, uint32_t& uid, uint32_t& gid) const;
  // Bytes sent that the peer has not read yet; -1 when the system does not tell.
  int64_t Unread() const;

  // Reads what has arrived (a bounded amount per call) and hands every whole message to
  // `received`, in order; zero-length messages too. 0: nothing more for now;
  // ERROR_BROKEN_PIPE: the peer closed its end (also in the middle of a message);
  // ERROR_INVALID_DATA: an announced length above kMaxPipeMessage; other Windows errors.
  // maxMessages: the call returns once about that many have been handed over (the messages of
  // the bytes already read still go out), so that a reader can keep what waits bounded.
  uint32_t Receive(const std::function<void(std::string&& message)>& received, size_t maxMessages = SIZE_MAX);

  struct Piece {
    const void* data;
    uint32_t count;
  };
  // Starts sending the messages, each framed; their bytes must stay valid until the send has
  // completed. 0: all sent; ERROR_IO_PENDING: the rest goes out through ContinueSend once the
  // socket is writable; ERROR_BROKEN_PIPE: the peer has gone; ERROR_INVALID_DATA: a message
  // above the limit (nothing sent). Only one send may be outstanding.
  uint32_t StartSend(const Piece* messages, size_t count);
  uint32_t ContinueSend();
  bool SendPending() const { return spanPos_ < spans_.size(); }

  struct Ready {
    int event = -1;         // index of the first signalled event, or -1
    bool readable = false;  // data, end of stream or an error to pick up with Receive
    bool writable = false;  // only reported while a send is pending
  };
  // Waits without polling until one of the events is signalled, the socket is readable, or
  // (while a send is pending) writable. Null events are skipped. Negative time-out: no limit.
  // Without read, arriving data does not end the wait (the end of the stream or an error does).
  // 0, ERROR_TIMEOUT, or the error of the wait.
  uint32_t Wait(Event* const* events, size_t count, int timeoutMs, Ready& ready, bool read = true);

  // Blocking helpers (clients, tools): one whole message within the time-out.
  // ERROR_TIMEOUT when it did not arrive or could not be sent in time.
  uint32_t ReadMessage(std::string& message, int timeoutMs);
  uint32_t WriteMessage(std::string_view message, int timeoutMs);

 private:
  uint32_t Drain();  // sends what the socket takes of the pending spans

  int fd_;
  // receiving
  PipeFrameReader reader_;
  std::vector<char> stage_;
  std::deque<std::string> ready_;  // whole messages read by ReadMessage ahead of time
  // sending
  struct Span {
    const char* data;
    size_t size;
  };
  std::vector<unsigned char> heads_;  // 4 bytes per message of the current send
  std::vector<Span> spans_;
  size_t spanPos_ = 0;  // first span not completely sent
  size_t spanOff_ = 0;  // bytes of it already sent
};

// The listening end of one pipe name.
class PipeListener {
 public:
  PipeListener() = default;
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Prepares the folder (created when missing; mode 0750 and the group enforced; refused with
  // ERROR_ACCESS_DENIED when it is not a folder of ours) and listens on the name. A live
  // server on the name: ERROR_ACCESS_DENIED with firstInstance, else ERROR_PIPE_BUSY; a stale
  // socket file is replaced. ERROR_INVALID_NAME for "", ".", ".." or a name with "/" or NUL;
  // ERROR_FILENAME_EXCED_RANGE when no socket address can hold the path.
  uint32_t Open(std::string_view pipeName, bool firstInstance, const std::string& adminGroup);
  bool Valid() const { return fd_ >= 0; }
  // Stops listening and removes the socket file when it is still the one this listener made.
  void Close();

  // Waits for a client that passes the admission check (others are closed at once and the
  // wait goes on) or for the stop event. 0 with `client` set; ERROR_OPERATION_ABORTED at the
  // stop event; ERROR_TIMEOUT; other Windows errors of accept.
  uint32_t Accept(Event& stop, std::unique_ptr<PipeConnection>& client, int timeoutMs = -1);
  // Clients closed at once by the admission check so far; may be read while another thread
  // waits in Accept.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  int fd_ = -1;
  int dirFd_ = -1;
  std::string name_;
  std::string adminGroup_;
  uint64_t dev_ = 0, ino_ = 0;  // the socket file this listener bound
  std::atomic<uint64_t> refused_{0};
};

// The client side: connects to the pipe of that name on this computer, waiting up to the
// time-out for a server that listens. The server must run as root or as our own user
// (else ERROR_ACCESS_DENIED). ERROR_FILE_NOT_FOUND when no server came within the time-out,
// ERROR_PIPE_BUSY when its queue stayed full, other Windows errors.
uint32_t ConnectPipe(std::string_view pipeName, int timeoutMs, std::unique_ptr<PipeConnection>& connection);

}  // namespace kw::plat
