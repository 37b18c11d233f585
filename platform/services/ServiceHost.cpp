/*
 * Runs a program as a service with two threads beside the caller's main loop: one runs the
 * handlers, the other answers clients on a Unix socket and picks up signals. A socket frame or a
 * signal byte becomes a queued request, and the control thread takes requests in order, so start,
 * stop, pause, continue and custom handlers never overlap. Status, queue and flags are shared
 * under one mutex, which is released while such a handler runs. Setup takes the lock file before
 * it touches the socket or status file of an earlier instance. The end comes from the control
 * thread: it marks the service finished and quits the main loop, then both threads are joined
 * before the descriptors are closed.
 */
#include "platform/services/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/pipes/PeerAccess.h"
#include "platform/services/ServiceLog.h"
#include "platform/services/ServiceProtocol.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"

namespace kw::plat {

namespace {

// A connection beyond this number is accepted and closed at once, without an answer.
constexpr size_t kMaxClients = 16;
// Compared after each poll, and a poll waits at most one second, so a silent client goes shortly
// after 30 s.
constexpr int64_t kIdleClientMs = 30000;
constexpr int kAnswerTimeoutMs = 1000;

// The write end of the running host's self-pipe; the signal handler only writes one byte to it.
std::atomic<int> g_signalPipe{-1};

// Runs in signal context, so it takes no lock and calls only write. The pipe is non-blocking: when
// it is full the byte is dropped and the handler still returns. errno is put back because the
// interrupted code may be about to read it.
extern "C" void OnServiceSignal(int sig) {
  const int saved = errno;
  const int fd = g_signalPipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Index i here belongs to savedActions[i]; installing and restoring both rely on the same order.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// readlink adds no terminating zero, so the length comes from its result. Empty when the link
// cannot be read.
std::string ExecutablePath() {
  std::vector<char> buffer(4097);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// Linux takes at most 15 characters here and refuses a longer name, leaving the old one.
void SetThreadName(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

// The state another instance's socket reports; 0 when nothing answers.
uint32_t StateOfOtherInstance(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating zero: on Linux sun_path has 108 bytes, so 107
  // characters is the longest path.
  if (socketPath.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  uint32_t state = 0;
  std::string answer;
  uint32_t error = 0;
  ServiceStatus status;
  // The chain stops at the first step that fails and leaves state at 0, which TakeLock treats like
  // an instance on its way out.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      svcwire::SendFrame(fd, "QUERY", kAnswerTimeoutMs) && svcwire::ReceiveFrame(fd, answer, kAnswerTimeoutMs) &&
      svcwire::ParseAnswer(answer, error, status))
    state = status.currentState;
  ::close(fd);
  return state;
}

}  // namespace

// What the host's state (a class of the header) holds: not file-local.
namespace host {

// Stop, Pause, Continue and Custom were checked against the state before they were queued. The two
// Signal forms are checked only when the control thread takes them, since the state may change
// while they wait.
enum class Op { Start, Stop, Pause, Continue, Custom, SignalStop, SignalCustom };

struct Request {
  Op op;
  uint32_t code = 0;
  // Where the service settles again when the stop handler refuses or raises.
  uint32_t previousState = 0;
  bool kept = false;  // a continue that came while a pause was being carried out
};

// The descriptor is a plain number without an owner: moving a Client copies it, so SocketLoop must
// close it exactly once. The buffer holds received bytes that do not yet make a whole frame.
struct Client {
  int fd;
  std::string buffer;
  int64_t lastActive;
};

}  // namespace host

using host::Client;
using host::Op;
using host::Request;

struct ServiceHost::Impl {
  ServiceOptions options;
  Handler onStart, onStop, onPause, onContinue;
  CustomHandler onCustom;
  std::function<void()> onStopRequested;

  // Guards status, the exit codes, the queue and the flags below. It is not recursive, so code
  // that already holds it must not call the public methods that lock it.
  mutable std::mutex mutex;
  std::condition_variable wake;
  ServiceStatus status;
  bool exitCodeSet = false;
  uint32_t exitCode = 0, specificCode = 0;
  std::deque<Request> queue;
  // While a pause or continue is carried out, a stop taken meanwhile follows it (stopTaken),
  // and so does a continue that came during a pause (continueKept).
  bool stopTaken = false;
  bool continueKept = false;
  // Set once, by Finish. It ends ControlLoop, turns later controls into 1062 and lets RunService
  // leave its main loop.
  bool finished = false;
  bool shutdown = false;

  bool systemd = false;
  std::string notifySocket;
  MainLoop* loop = nullptr;
  std::string socketPath, statusPath, lockPath;
  // -1 means not open. wakeFd ends SocketLoop; the signal pair is the self-pipe; lockFd holds the
  // instance lock for as long as it stays open.
  int listenFd = -1, lockFd = -1, signalRead = -1, signalWrite = -1, wakeFd = -1;
  struct sigaction savedActions[sizeof kSignals / sizeof kSignals[0]] = {};
  std::thread socketThread, controlThread;

  std::string Name8() const { return Utf16ToUtf8(options.name); }
  uint32_t Accepted() const {
    return (options.acceptStop ? SERVICE_ACCEPT_STOP : 0) | (options.acceptPauseContinue ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
  }

  // The framework's own failures, in the service's log when it has one.
  void Log(const std::string& line) const {
    if (ServiceLog::IsOpen())
      ServiceLog::Write(LogPriority::Error, Name8() + ": " + line);
    else
      std::fprintf(stderr, "%s: %s\n", Name8().c_str(), line.c_str());
  }

  // Called with the mutex released, so a slow send does not hold up status queries. Without a
  // notify socket nothing is sent, even when systemd is set.
  void Notify(const std::string& text) const {
    if (notifySocket.empty()) return;
    if (!NotifySystemd(notifySocket, text)) Log("cannot notify systemd: " + std::string(std::strerror(errno)));
  }

  // The caller holds the mutex.
  void Enqueue(Request r) {
    queue.push_back(r);
    wake.notify_all();
  }

  // Runs a handler on the control thread: 0, 1066 refused, 1064 raised.
  uint32_t Call(const std::function<bool()>& handler, const char* what) {
    // A handler that was not set counts as success, so a service without a pause handler still
    // pauses. Exceptions end here because one leaving the thread function would terminate the
    // process. The caller releases the mutex first, which lets a handler use ReportProgress,
    // SetExitCode and Status.
    try {
      if (!handler || handler()) return 0;
      return ERROR_SERVICE_SPECIFIC_ERROR;
    } catch (const std::exception& e) {
      Log(std::string(what) + " raised: " + e.what());
    } catch (...) {
      Log(std::string(what) + " raised an exception");
    }
    return ERROR_EXCEPTION_IN_SERVICE;
  }

  void WriteStatusFile(const ServiceStatus& st) const {
    // The line is written to a temporary file and renamed, so a reader never finds half a line. A
    // failure is not reported; the temporary file is removed.
    const std::string temp = statusPath + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const std::string line = svcwire::FormatStatus(st) + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), statusPath.c_str()) != 0) ::unlink(temp.c_str());
  }

  // The service has stopped: status, status file, end of the main loop.
  void Finish(std::unique_lock<std::mutex>& lock, uint32_t win32, uint32_t specific) {
    status.currentState = SERVICE_STOPPED;
    status.controlsAccepted = 0;
    status.checkPoint = 0;
    status.waitHint = 0;
    status.win32ExitCode = win32;
    status.serviceSpecificExitCode = specific;
    finished = true;
    const ServiceStatus st = status;
    // The file is written and the loop told to quit without the mutex, from the copy taken above,
    // so clients still get answers. The file comes first, so it is in place before the loop is
    // told to end. The caller gets its lock back held, as ControlLoop expects.
    lock.unlock();
    WriteStatusFile(st);
    loop->Quit(static_cast<int>(win32));
    lock.lock();
  }

  // Ends a pending state: the controls are accepted again and the progress counters cleared. The
  // mutex must be held.
  void Settle(uint32_t state) {
    status.currentState = state;
    status.controlsAccepted = Accepted();
    status.checkPoint = 0;
    status.waitHint = 0;
  }

  void BeginPending(uint32_t state) {
    status.currentState = state;
    status.checkPoint = 0;
    status.waitHint = options.waitHint;
    // Only start and stop refuse further controls. A pending pause or continue keeps the accepted
    // set, because a stop can still be taken then.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) status.controlsAccepted = 0;
  }

  // Holds the mutex except around handlers and notifications. After each handler the state must be
  // looked at afresh, since the socket thread may have taken a stop or a continue meanwhile.
  void ControlLoop() {
    SetThreadName("svc-control");
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished) {
      wake.wait(lock, [&] { return shutdown || !queue.empty(); });
      // The wait ends with an empty queue only on shutdown, so requests already queued are carried
      // out first.
      if (queue.empty()) break;
      Request r = queue.front();
      queue.pop_front();
      switch (r.op) {
        case Op::Start: {
          lock.unlock();
          const uint32_t result = Call(onStart, "start");
          lock.lock();
          if (result == 0) {
            // The state is settled before systemd hears of it, so a client that asks after READY
            // finds the service running.
            Settle(SERVICE_RUNNING);
            lock.unlock();
            if (systemd) Notify("READY=1\nSTATUS=Running");
            lock.lock();
          } else {
            // A code set by the service wins only when it is not 0, so a failed start cannot end
            // as success. A start handler that returns false gives 1066 with specific code 1;
            // after SetExitCode(5, 0) it gives 5 and 0; after SetExitCode(0, 7) again 1066 and 1;
            // an exception gives 1064 and 0.
            const uint32_t code = exitCodeSet && exitCode ? exitCode : result;
            const uint32_t specific = exitCodeSet && exitCode ? specificCode : (result == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0);
            Log("start failed: " + std::to_string(code));
            Finish(lock, code, specific);
          }
          break;
        }
        case Op::SignalStop:
          // Dropped when a stop is already under way. A signal that came during the start waits in
          // the queue behind it and finds the service running here.
          if (status.currentState != SERVICE_RUNNING && status.currentState != SERVICE_PAUSED) break;
          // Nobody filled this in when the request was queued, and the stop below needs it should
          // the handler fail.
          r.previousState = status.currentState;
          BeginPending(SERVICE_STOP_PENDING);
          [[fallthrough]];
        case Op::Stop: {
          lock.unlock();
          if (systemd) Notify("STOPPING=1");
          // The status says stop pending by now, whichever way the request came. A handler that
          // returns false leaves the service alive: one that was running settles as running again,
          // with 1066 as the last control result.
          const uint32_t result = Call(onStop, "stop");
          lock.lock();
          status.lastControlResult = result;
          stopTaken = false;
          if (result == 0) {
            Finish(lock, exitCodeSet ? exitCode : 0, exitCodeSet ? specificCode : 0);
          } else {
            Settle(r.previousState);
          }
          break;
        }
        case Op::Pause:
        case Op::Continue: {
          const bool pause = r.op == Op::Pause;
          if (r.kept) {
            // Kept while the pause ran; a pause that failed left nothing to continue.
            continueKept = false;
            // The pause that succeeded has moved the state to continue pending already. A stop
            // taken meanwhile would have removed this entry from the queue.
            if (status.currentState != SERVICE_CONTINUE_PENDING) break;
          }
          lock.unlock();
          const uint32_t result = Call(pause ? onPause : onContinue, pause ? "pause" : "continue");
          lock.lock();
          status.lastControlResult = result;
          // Success of a pause and failure of a continue both end paused; the other two end
          // running. For a failed pause, (false) == true is false, so the service is running.
          const uint32_t settled = (result == 0) == pause ? SERVICE_PAUSED : SERVICE_RUNNING;
          // The status stays at stop pending and is not settled. The queued stop carries the
          // pending state it was taken in, for example pause pending, which is no state to return
          // to; it becomes paused or running here.
          if (stopTaken) {
            // The stop taken meanwhile is next; it returns here should it fail.
            for (Request& next : queue)
              if (next.op == Op::Stop) next.previousState = settled;
            break;
          }
          // The state goes from pause pending straight to continue pending under one lock, so no
          // client sees the service paused in between. The kept continue is already in the queue.
          if (continueKept && settled == SERVICE_PAUSED) {
            BeginPending(SERVICE_CONTINUE_PENDING);
            break;
          }
          Settle(settled);
          if (systemd) {
            // Copied before the mutex is released, as another thread may change the status during
            // the notification.
            const bool paused = status.currentState == SERVICE_PAUSED;
            lock.unlock();
            Notify(paused ? "STATUS=Paused" : "STATUS=Running");
            lock.lock();
          }
          break;
        }
        case Op::SignalCustom:
          // A SIGHUP that came during the start is carried out after it; one that meets a pending
          // state here is dropped.
          if (status.currentState != SERVICE_RUNNING && status.currentState != SERVICE_PAUSED) break;
          [[fallthrough]];
        case Op::Custom: {
          // A custom control changes no state. It may run while the status already says stop
          // pending, when a stop was taken after it was queued: the queue keeps its order.
          const uint32_t code = r.code;
          lock.unlock();
          const uint32_t result = Call([&] { return onCustom ? onCustom(code) : true; }, "custom control");
          lock.lock();
          status.lastControlResult = result;
          break;
        }
      }
    }
  }

  // Takes a stop: 0, or 1061 while the service starts or already stops.
  uint32_t TakeStop(uint32_t state) {
    // The caller holds the mutex and passes the current state. The state turns pending before the
    // request is carried out, so a second stop gets 1061.
    if (state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
      BeginPending(SERVICE_STOP_PENDING);
      Enqueue({Op::Stop, SERVICE_CONTROL_STOP, state});
      return 0;
    }
    if ((state != SERVICE_PAUSE_PENDING && state != SERVICE_CONTINUE_PENDING) || stopTaken)
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // A pause or continue is being carried out: the stop wins over a continue kept for later,
    // the running handler is told at once, and the stop follows it.
    std::erase_if(queue, [](const Request& q) { return q.kept; });
    continueKept = false;
    stopTaken = true;
    BeginPending(SERVICE_STOP_PENDING);
    Enqueue({Op::Stop, SERVICE_CONTROL_STOP, state});
    // Called only when the stop meets a pending pause or continue, on the socket thread and with
    // the mutex held. The callback must be short and must not call Status, SetExitCode or
    // ReportProgress, which would wait for the same mutex.
    if (onStopRequested) {
      try {
        onStopRequested();
      } catch (...) {
        Log("stop request raised an exception");
      }
    }
    return 0;
  }

  // Takes a control request: 0 (queued, or interrogate) or the Windows error.
  uint32_t Accept(uint32_t code) {
    // Allowed in every state, stopped too, as the answer carries the status anyway.
    if (code == SERVICE_CONTROL_INTERROGATE) return 0;
    if (code == 0 || code > SERVICE_CONTROL_USER_LAST) return ERROR_INVALID_PARAMETER;
    // With the Windows values (interrogate 4, user codes 128 to 255) code 6 gives 1052, while 0
    // and 300 gave 87 above.
    if (code < SERVICE_CONTROL_USER_FIRST && code > SERVICE_CONTROL_INTERROGATE) return ERROR_INVALID_SERVICE_CONTROL;
    const uint32_t state = status.currentState;
    if (finished || state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    const bool settled = state == SERVICE_RUNNING || state == SERVICE_PAUSED;
    switch (code) {
      case SERVICE_CONTROL_STOP:
        if (!options.acceptStop) return ERROR_INVALID_SERVICE_CONTROL;
        return TakeStop(state);
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE: {
        if (!options.acceptPauseContinue) return ERROR_INVALID_SERVICE_CONTROL;
        if (code == SERVICE_CONTROL_CONTINUE && state == SERVICE_PAUSE_PENDING && !stopTaken) {
          // Carried out once the pause is complete ("continue anyway").
          if (!continueKept) {
            continueKept = true;
            Enqueue({Op::Continue, code, SERVICE_PAUSED, true});
          }
          return 0;
        }
        // A pending state gives 1061, a settled but unsuitable one 1052: pausing a paused service
        // is the second case.
        if (!settled) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        const bool pause = code == SERVICE_CONTROL_PAUSE;
        if (state != (pause ? SERVICE_RUNNING : SERVICE_PAUSED)) return ERROR_INVALID_SERVICE_CONTROL;
        // Pending from this moment, so the answer to this very request shows it and a further
        // pause is refused.
        BeginPending(pause ? SERVICE_PAUSE_PENDING : SERVICE_CONTINUE_PENDING);
        Enqueue({pause ? Op::Pause : Op::Continue, code, state});
        return 0;
      }
      default:
        // The state stays settled, so several custom controls can wait in the queue together.
        if (!settled) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        Enqueue({Op::Custom, code, state});
        return 0;
    }
  }

  // Request and status are handled under one lock, so the answer shows the state just after the
  // request was taken. "OK" means taken, not carried out: a stop of a running service is answered
  // with stop pending. Errors carry the status too.
  std::string Answer(const std::string& request) {
    bool query = false;
    uint32_t code = 0;
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t error = svcwire::ParseRequest(request, query, code);
    if (error == 0 && !query) error = Accept(code);
    const std::string st = svcwire::FormatStatus(status);
    return error ? "ERROR " + std::to_string(error) + " " + st : "OK " + st;
  }

  // Runs on the socket thread, not in signal context, and may therefore lock. SIGHUP becomes the
  // first user control code; SIGTERM and SIGINT stop the service even when acceptStop is off,
  // since that option is checked only for clients. A stop during a stop is ignored.
  void OnSignal(int sig) {
    std::lock_guard<std::mutex> lock(mutex);
    if (finished) return;
    if (sig == SIGHUP) {
      Enqueue({Op::SignalCustom, SERVICE_CONTROL_USER_FIRST, 0});
    } else if (status.currentState == SERVICE_START_PENDING) {
      Enqueue({Op::SignalStop, SERVICE_CONTROL_STOP, 0});  // once started
    } else {
      TakeStop(status.currentState);  // also at once while a pause runs
    }
  }

  // Serves one client's buffered frames; false when the client is to be closed.
  bool Serve(Client& c) {
    std::string request;
    // One receive may bring several frames or a part of one: whole frames are answered in turn and
    // the rest stays in the buffer for the next receive.
    for (;;) {
      switch (svcwire::TakeFrame(c.buffer, request)) {
        case svcwire::FrameTake::NeedMore: return true;
        case svcwire::FrameTake::Bad: return false;
        case svcwire::FrameTake::Frame: break;
      }
      if (!svcwire::SendFrame(c.fd, Answer(request), kAnswerTimeoutMs)) return false;
    }
  }

  void SocketLoop() {
    SetThreadName("svc-socket");
    std::vector<Client> clients;
    for (;;) {
      // The order is fixed: the three own descriptors first, then client i at index 3 + i.
      std::vector<pollfd> fds = {{wakeFd, POLLIN, 0}, {signalRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
      // The limit of one second lets idle clients be found when nothing else happens.
      const int r = ::poll(fds.data(), fds.size(), 1000);
      // After an interrupted poll the revents are still 0, so the pass below does nothing but the
      // idle check.
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        unsigned char sigs[32];
        ssize_t n;
        // Reads until the non-blocking pipe is empty; each byte is one signal number.
        while ((n = ::read(signalRead, sigs, sizeof sigs)) > 0)
          for (ssize_t i = 0; i < n; ++i) OnSignal(sigs[i]);
      }
      const int64_t now = MonotonicMilliseconds();
      std::vector<Client> kept;
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        bool keep = true;
        if (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            c.buffer.append(buf, static_cast<size_t>(n));
            c.lastActive = now;
            keep = Serve(c);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            keep = false;
          }
        } else if (now - c.lastActive > kIdleClientMs) {
          keep = false;
        }
        if (keep)
          kept.push_back(std::move(c));
        else
          ::close(c.fd);
      }
      clients = std::move(kept);
      // New clients come after the pass over the old ones, because fds was built for the old list
      // and has no entry for them.
      if (fds[2].revents & POLLIN) {
        for (;;) {
          const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          // Refused connections are still accepted and closed; left waiting, they would wake the
          // poll again at once.
          if (clients.size() >= kMaxClients || !PeerIsAdmitted(fd, Settings().adminGroup)) {
            ::close(fd);
            continue;
          }
          clients.push_back({fd, {}, now});
        }
      }
    }
    // Nobody connects any more: first the name goes, then the socket, then the clients.
    ::unlink(socketPath.c_str());
    ::close(listenFd);
    // Keeps CloseAll from closing the same number again, which may belong to another file by then.
    listenFd = -1;
    for (const Client& c : clients) ::close(c.fd);
  }

  uint32_t PrepareSocketFolder() {
    if (const uint32_t err = MakeFolderPath(RunFolder())) return err;
    const std::string folder = ServiceSocketFolder();
    // The mode given to mkdir is cut by the umask, hence the chmod after it. Mode and group are
    // set only on a folder made here; one that exists is left as it is and only checked below.
    if (::mkdir(folder.c_str(), 0750) == 0) {
      ::chmod(folder.c_str(), 0750);
      uint32_t gid = 0;
      if (::geteuid() == 0 && GroupIdOf(Settings().adminGroup, gid)) {
        if (::chown(folder.c_str(), 0, gid) != 0) Log("cannot give the socket folder to the admin group");
      }
    } else if (errno != EEXIST) {
      return ErrnoToWinError(errno);
    }
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link fails the folder check.
    if (::lstat(folder.c_str(), &st) != 0) return ErrnoToWinError(errno);
    // Never a link, never a folder of someone else.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) return ERROR_ACCESS_DENIED;
    return 0;
  }

  uint32_t TakeLock() {
    lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (lockFd < 0) return ErrnoToWinError(errno);
    // An instance on its way out (stopped, or no longer answering) is waited for.
    const int64_t deadline = MonotonicMilliseconds() + 10000;
    for (;;) {
      // The kernel drops a flock when its descriptor is closed, also when the process dies, so a
      // lock file left behind does not block the next start.
      if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) return 0;
      if (errno != EWOULDBLOCK && errno != EINTR) return ErrnoToWinError(errno);
      const uint32_t other = StateOfOtherInstance(socketPath);
      // An instance that answers, for example with running, ends the wait at once. No answer or
      // stopped means another try every 20 ms, for 10 s in all.
      if ((other != 0 && other != SERVICE_STOPPED) || MonotonicMilliseconds() > deadline)
        return ERROR_SERVICE_ALREADY_RUNNING;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  uint32_t Listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(socketPath.c_str());  // stale: we hold the lock
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) return ErrnoToWinError(errno);
    // bind creates the socket file. Mode and group are set before listen, and until then
    // connections are refused, so no client gets in under the first mode.
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return ErrnoToWinError(errno);
    ::chmod(socketPath.c_str(), 0660);
    uint32_t gid = 0;
    if (::geteuid() == 0 && GroupIdOf(Settings().adminGroup, gid) && ::chown(socketPath.c_str(), 0, gid) != 0)
      Log("cannot give the control socket to the admin group");
    if (::listen(listenFd, 16) != 0) return ErrnoToWinError(errno);
    return 0;
  }

  uint32_t InstallSignals() {
    int p[2];
    // Both ends are non-blocking: the handler must not hang on a full pipe, and the reader must be
    // able to drain it.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoToWinError(errno);
    signalRead = p[0];
    signalWrite = p[1];
    // Published before the handlers are installed, so the first signal already finds the pipe.
    g_signalPipe.store(signalWrite);
    struct sigaction sa {};
    sa.sa_handler = OnServiceSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) ::sigaction(kSignals[i], &sa, &savedActions[i]);
    return 0;
  }

  void RestoreSignals() {
    // Without an open pipe nothing was installed, and savedActions would hold only zeros. The old
    // actions come back first, and the pipe is withdrawn before CloseAll closes it.
    if (signalWrite < 0) return;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) ::sigaction(kSignals[i], &savedActions[i], nullptr);
    g_signalPipe.store(-1);
  }

  void CloseAll() {
    // The lock comes last, so a waiting instance gets it only after everything else is closed.
    for (int* fd : {&listenFd, &signalRead, &signalWrite, &wakeFd, &lockFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  uint32_t RunService(MainLoop& mainLoop) {
    loop = &mainLoop;
    socketPath = ServiceSocketPath(options.name);
    statusPath = ServiceStatusPath(options.name);
    lockPath = ServiceLockPath(options.name);
    // Each step runs only when the ones before it succeeded. The result is the setup error or,
    // after a full run, the exit code of the service.
    uint32_t err = PrepareSocketFolder();
    if (!err) err = TakeLock();
    if (!err) {
      ::unlink(statusPath.c_str());
      err = Listen();
    }
    if (!err) {
      wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wakeFd < 0) err = ErrnoToWinError(errno);
    }
    if (!err) err = InstallSignals();
    if (err) {
      Log("cannot serve the control socket " + socketPath + ": " + WinErrorText(err));
      // Read before CloseAll resets it. The socket file is removed only when this instance opened
      // a socket; after a failed lock it belongs to the other instance.
      const bool listening = listenFd >= 0;
      RestoreSignals();
      CloseAll();
      if (listening) ::unlink(socketPath.c_str());
      return err;
    }
    {
      // Done before the threads start, so the first client already sees start pending and the
      // start is first in the queue.
      std::lock_guard<std::mutex> lock(mutex);
      status = ServiceStatus();
      status.processId = static_cast<uint32_t>(::getpid());
      BeginPending(SERVICE_START_PENDING);
      Enqueue({Op::Start, 0, SERVICE_STOPPED});
    }
    controlThread = std::thread([this] { ControlLoop(); });
    socketThread = std::thread([this] { SocketLoop(); });
    for (;;) {
      // Run again until the service has finished: a main loop ended by others only asks for a
      // stop, and when the stop handler refuses it the service goes on.
      mainLoop.Run();
      std::lock_guard<std::mutex> lock(mutex);
      if (finished) break;
      // The loop was ended by someone else: the service stops.
      Enqueue({Op::SignalStop, SERVICE_CONTROL_STOP, 0});
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      shutdown = true;
      wake.notify_all();
    }
    // The control thread goes first; the socket thread still answers meanwhile, so clients can see
    // the stopped state. Writing to the eventfd then wakes its poll and ends it.
    controlThread.join();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    socketThread.join();
    ::unlink(socketPath.c_str());
    RestoreSignals();
    CloseAll();
    std::lock_guard<std::mutex> lock(mutex);
    return status.win32ExitCode;
  }

  uint32_t Install(bool silent) {
    SC_HANDLE manager = 0, service = 0;
    uint32_t err = OpenSCManager(u"", SC_MANAGER_ALL_ACCESS, manager);
    if (!err) {
      // Registers the path of the running executable, so the program installs itself.
      ServiceConfig config{options.name, options.displayName, ExecutablePath(), options.arguments, options.user};
      err = CreateService(manager, config, SERVICE_ALL_ACCESS, service);
      // The service handle exists only after success, the manager handle in both cases.
      if (!err) CloseServiceHandle(service);
      CloseServiceHandle(manager);
    }
    if (!silent) {
      if (err)
        std::fprintf(stderr, "Service installation failed: %s\n", WinErrorText(err).c_str());
      else
        std::printf("Service installed successfully\n");
    }
    return err;
  }

  uint32_t Uninstall(bool silent) {
    SC_HANDLE manager = 0, service = 0;
    uint32_t err = OpenSCManager(u"", SC_MANAGER_ALL_ACCESS, manager);
    if (!err) {
      // An unknown name fails here and is reported like any other error; silent drops the text,
      // never the returned code.
      err = OpenService(manager, options.name, SERVICE_ALL_ACCESS, service);
      if (!err) {
        err = DeleteService(service);
        CloseServiceHandle(service);
      }
      CloseServiceHandle(manager);
    }
    if (!silent) {
      if (err)
        std::fprintf(stderr, "Service removal failed: %s\n", WinErrorText(err).c_str());
      else
        std::printf("Service uninstalled successfully\n");
    }
    return err;
  }
};

ServiceHost::ServiceHost(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.displayName.empty()) options.displayName = options.name;
  impl_->options = std::move(options);
}

// Defined here, where Impl is complete, as the unique_ptr needs it to delete the object.
ServiceHost::~ServiceHost() = default;

// The handlers are stored without the mutex and read by the service's threads, so they must be set
// before Run.
void ServiceHost::OnStart(Handler handler) { impl_->onStart = std::move(handler); }
void ServiceHost::OnStop(Handler handler) { impl_->onStop = std::move(handler); }
void ServiceHost::OnPause(Handler handler) { impl_->onPause = std::move(handler); }
void ServiceHost::OnContinue(Handler handler) { impl_->onContinue = std::move(handler); }
void ServiceHost::OnCustomControl(CustomHandler handler) { impl_->onCustom = std::move(handler); }
void ServiceHost::OnStopRequested(std::function<void()> handler) { impl_->onStopRequested = std::move(handler); }

// "--install", "-install" and "/Install" all match INSTALL; "install" without a prefix and
// "/install=1" do not. The double dash is tried first, as otherwise one dash would stay in the
// name.
bool ServiceHost::HasSwitch(const std::vector<std::string>& arguments, const std::string& name) {
  for (const std::string& a : arguments) {
    std::string_view s = a;
    if (s.substr(0, 2) == "--")
      s.remove_prefix(2);
    else if (!s.empty() && (s[0] == '/' || s[0] == '-'))
      s.remove_prefix(1);
    else
      continue;
    if (s.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(s[i])) == std::toupper(static_cast<unsigned char>(name[i]));
    if (same) return true;
  }
  return false;
}

// One sign is enough: the switch, the notify socket or the invocation id that systemd gives its
// units.
bool ServiceHost::StartedBySystemd(const std::vector<std::string>& arguments) {
  return HasSwitch(arguments, "SYSTEMD") || !GetEnvironment("NOTIFY_SOCKET").empty() ||
         !GetEnvironment("INVOCATION_ID").empty();
}

uint32_t ServiceHost::Run(const std::vector<std::string>& arguments, MainLoop& loop) {
  const bool silent = HasSwitch(arguments, "SILENT");
  // Installing and removing return before any thread, socket or lock is made; with both switches
  // given, install wins.
  if (HasSwitch(arguments, "INSTALL")) return impl_->Install(silent);
  if (HasSwitch(arguments, "UNINSTALL")) return impl_->Uninstall(silent);
  if (const uint32_t err = CheckServiceName(impl_->options.name)) return err;
  impl_->notifySocket = GetEnvironment("NOTIFY_SOCKET");
  impl_->systemd = StartedBySystemd(arguments);
  const std::string startedAs = GetEnvironment("KESTROWAN_SERVICE_NAME");
  const bool byManager = !startedAs.empty() && SameTextAZ(Utf8ToUtf16(startedAs), impl_->options.name);
  // Started by hand, without systemd or the manager's variable, the program gets 1063 and no
  // handler runs.
  if (!impl_->systemd && !byManager) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  // The socket is named as the service was installed, which is what its clients look for.
  if (byManager) impl_->options.name = Utf8ToUtf16(startedAs);
  return impl_->RunService(loop);
}

void ServiceHost::ReportProgress(uint32_t waitHintMs) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Ignored unless something is pending. The counter starts at 0 with each pending state, so the
  // third report of a slow start shows 3.
  if (!IsPending(impl_->status.currentState)) return;
  ++impl_->status.checkPoint;
  impl_->status.waitHint = waitHintMs;
}

// Takes effect when a start fails or a stop succeeds, so a handler must call it before it returns.
void ServiceHost::SetExitCode(uint32_t win32ExitCode, uint32_t serviceSpecificExitCode) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->exitCodeSet = true;
  impl_->exitCode = win32ExitCode;
  impl_->specificCode = serviceSpecificExitCode;
}

ServiceStatus ServiceHost::Status() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->status;
}

// False until Run has looked at the arguments and the environment.
bool ServiceHost::UnderSystemd() const { return impl_->systemd; }

}  // namespace kw::plat
