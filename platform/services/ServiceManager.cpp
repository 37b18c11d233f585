/*
 * Controls services through files and sockets, with no central manager process: a text record in
 * the state folder describes a service, and a running one answers on its own Unix socket in the
 * run folder. A call on a handle copies the handle's data out of a mutex-guarded table, checks its
 * access bits, then reads the record or exchanges one request with the service. A socket nobody
 * listens on means STOPPED, with the exit codes the last run left in its status file. Starting
 * spawns the recorded program and polls its socket until it leaves the pending states, dies or
 * runs out of time.
 */
#include "platform/services/ServiceManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/pipes/PeerAccess.h"
#include "platform/services/ServiceProtocol.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"

extern char** environ;

namespace kw::plat {

namespace {

constexpr int kIoTimeoutMs = 5000;
constexpr int kPollMs = 20;
// Floor for a service's wait hint: a hint of 0 still gives 2000 ms without progress before the
// service counts as stalled, while a hint of 5000 is used as it is.
constexpr int kMinStallMs = 2000;
// Answer of Exchange when nothing listens on the socket.
constexpr uint32_t kNotListening = 0xFFFFFFFF;

// What a handle stands for. The access mask is stored after generic rights were mapped, and an
// entry is not changed once it is in the table.
struct HandleData {
  bool manager = false;
  uint32_t access = 0;
  std::u16string name;  // service: the name as installed
};

std::mutex g_handlesLock;
std::map<SC_HANDLE, HandleData> g_serviceHandles;
SC_HANDLE g_nextServiceHandle = 0x5C000;
// Atomic because one thread may set it while another is starting a service.
std::atomic<int> g_answerTimeoutMs{30000};

// Numbers go up by 4 (0x5C000, 0x5C004, ...) and a closed one is not handed out again, so a stale
// handle is refused instead of reaching someone else's service.
SC_HANDLE NewServiceHandle(HandleData data) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  const SC_HANDLE h = g_nextServiceHandle;
  g_nextServiceHandle += 4;
  g_serviceHandles.emplace(h, std::move(data));
  return h;
}

// A handle of the wrong kind fails just like an unknown one. The caller gets a copy, so the lock
// is not held during slow socket work, and another thread may close the handle while the operation
// goes on.
bool GetHandle(SC_HANDLE h, bool manager, HandleData& data) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  const auto it = g_serviceHandles.find(h);
  if (it == g_serviceHandles.end() || it->second.manager != manager) return false;
  data = it->second;
  return true;
}

// Adds the specific rights behind each generic bit, then strips the generic bits, so later checks
// test specific rights only. Specific bits passed in are kept.
uint32_t MapGenericManager(uint32_t access) {
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  if (access & GENERIC_READ) access |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | ACCESS_READ_CONTROL;
  if (access & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | ACCESS_READ_CONTROL;
  if (access & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | ACCESS_READ_CONTROL;
  return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

uint32_t MapGenericService(uint32_t access) {
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
              ACCESS_READ_CONTROL;
  if (access & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG | ACCESS_READ_CONTROL;
  if (access & GENERIC_EXECUTE)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | ACCESS_READ_CONTROL;
  return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// Rights that are granted only to a caller who can write the record folder; this is tested when a
// handle is opened.
constexpr uint32_t kManagerWriteRights =
    SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG | ACCESS_DELETE | ACCESS_WRITE_DAC |
    ACCESS_WRITE_OWNER;
constexpr uint32_t kServiceWriteRights = SERVICE_CHANGE_CONFIG | ACCESS_DELETE | ACCESS_WRITE_DAC | ACCESS_WRITE_OWNER;

// Whether the caller may create and remove entries in a folder (or, when it does not exist yet,
// in the nearest folder above it that does).
bool MayWriteFolder(std::string folder) {
  // Climbs one level for each path that cannot be examined: with "/a/b" missing it tries "/a",
  // then "/". The root keeps its slash, and a path of one character ends the search. AT_EACCESS
  // tests the effective user, the one later file calls will act as.
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos || folder.size() <= 1) return false;
    folder.resize(slash == 0 ? 1 : slash);
  }
}

// Leading backslashes are dropped, so "\\box" and "box" are the same. With the host name "box.lan"
// both "box.lan" and "box" match; without a dot, find gives npos and substr keeps the whole name.
bool IsLocalComputer(std::u16string_view name) {
  while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  if (name.empty() || name == u"." || SameTextAZ(name, u"localhost")) return true;
  const std::u16string host = HostName();
  if (host.empty()) return false;
  return SameTextAZ(name, host) || SameTextAZ(name, std::u16string_view(host).substr(0, host.find(u'.')));
}

// The explicit length 3 makes the NUL part of the set. A record holds one key per line, so a line
// break inside a value would begin a new entry, and a NUL would cut an argument short when it is
// passed to the program.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The record of a service: exact file name first, then a case-insensitive search of the folder.
bool FindRecord(std::u16string_view name, std::string& path, std::u16string& installedName) {
  // On an exact hit installedName is the caller's spelling; after the folder search it is the
  // file's. Socket and status paths are built from this name, so callers should go on with it and
  // not with what was typed.
  path = ServiceRecordPath(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    installedName = std::u16string(name);
    return true;
  }
  DIR* dir = ::opendir(ServiceRecordFolder().c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    std::string file = e->d_name;
    constexpr std::string_view ext = ".service";
    // A bare ".service" has no name and is skipped. CreateService's temporary files end in ".tmp-"
    // and two numbers, so a half-written record is not found here.
    if (file.size() <= ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0) continue;
    const std::u16string stem = Utf8ToUtf16(std::string_view(file).substr(0, file.size() - ext.size()));
    if (SameTextAZ(stem, name)) {
      installedName = stem;
      path = ServiceRecordFolder() + "/" + file;
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The caller's config is assigned only on success and is otherwise left as it was. O_NOFOLLOW
// makes the open fail when the record itself is a symbolic link.
uint32_t ReadRecord(const std::string& path, ServiceConfig& config) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ErrnoToWinError(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Bounds the memory an oversized file can take. The test comes after the append, so slightly
    // more than 1 MiB may be held, and what was read is still parsed.
    if (text.size() > 1 << 20) break;
  }
  ::close(fd);
  ServiceConfig c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so values may contain more of them: "Argument=--mode=fast" gives the
    // value "--mode=fast". Unknown keys are ignored; Argument lines add up in file order, and for
    // the other keys the last line counts.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Name")
      c.name = Utf8ToUtf16(value);
    else if (key == "DisplayName")
      c.displayName = Utf8ToUtf16(value);
    else if (key == "Program")
      c.programPath = value;
    else if (key == "Argument")
      c.arguments.push_back(value);
    else if (key == "User")
      c.user = value;
  }
  // The path must be absolute because Spawn changes the child's folder to "/", where a relative
  // path would mean another file.
  if (c.programPath.empty() || c.programPath[0] != '/') return ERROR_INVALID_DATA;
  config = std::move(c);
  return 0;
}

// A Windows error from a failed connect to a control socket, or kNotListening.
uint32_t ConnectError(int err) {
  // Either no socket file exists or one is left with no listener behind it. Callers take this as a
  // stopped service and not as a failure, so it needs a value apart from the Windows errors.
  if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK) return kNotListening;
  return ErrnoToWinError(err);
}

// Answer of ExchangeOnce when the service closed the connection without answering.
constexpr uint32_t kClosedOnUs = 0xFFFFFFFE;

// Two results: the return value tells whether the exchange itself worked, and answerError is what
// the service said about the request. answerError and status are meaningful only when the return
// value is 0.
uint32_t ExchangeOnce(std::u16string_view name, const std::string& request, uint32_t& answerError,
                      ServiceStatus& status) {
  const std::string path = ServiceSocketPath(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence ">=": with Linux's 108-byte sun_path the longest
  // usable path has 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoToWinError(errno);
  uint32_t result = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    result = ConnectError(errno);
  } else {
    // Only a service of root, of our own user or of the user it is installed for is believed.
    uint32_t pid = 0, uid = 0, gid = 0;
    bool trusted = PeerCredentials(fd, pid, uid, gid) && (uid == 0 || uid == ::geteuid());
    if (!trusted) {
      std::string record;
      std::u16string installed;
      ServiceConfig config;
      uint32_t ruid = 0, rgid = 0;
      trusted = FindRecord(name, record, installed) && ReadRecord(record, config) == 0 &&
                svcwire::UserId(config.user, ruid, rgid) && ruid == uid;
    }
    std::string answer;
    bool timedOut = false;
    if (!trusted)
      result = ERROR_ACCESS_DENIED;
    else if (!svcwire::SendFrame(fd, request, kIoTimeoutMs, &timedOut) ||
             !svcwire::ReceiveFrame(fd, answer, kIoTimeoutMs, &timedOut))
      result = timedOut ? ERROR_SERVICE_REQUEST_TIMEOUT : kClosedOnUs;
    else if (!svcwire::ParseAnswer(answer, answerError, status))
      result = ERROR_INVALID_DATA;
  }
  ::close(fd);
  return result;
}

// One request on the service's control socket. kNotListening when no service listens. A
// service on its way out may take a connection and close it: the request is tried again, and a
// socket that keeps closing on us does not admit us (5).
uint32_t Exchange(std::u16string_view name, const std::string& request, uint32_t& answerError, ServiceStatus& status) {
  // Five attempts with four pauses of 50 ms, so about 200 ms of waiting at most between them.
  // Other results, a time-out included, are returned at once.
  for (int attempt = 0;; ++attempt) {
    const uint32_t r = ExchangeOnce(name, request, answerError, status);
    if (r != kClosedOnUs) return r;
    if (attempt == 4) return ERROR_ACCESS_DENIED;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The status left by the last run: STOPPED with its exit code; false when there is none.
bool ReadStatusFile(std::u16string_view name, ServiceStatus& status) {
  std::ifstream in(ServiceStatusPath(name));
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  return svcwire::ParseStatus(line, status);
}

// Takes only the exit codes from the last run. Its process id is left out, since that process is
// gone and the number may belong to another one by now.
ServiceStatus StoppedStatus(std::u16string_view name) {
  ServiceStatus st;
  ServiceStatus last;
  if (ReadStatusFile(name, last)) {
    st.win32ExitCode = last.win32ExitCode;
    st.serviceSpecificExitCode = last.serviceSpecificExitCode;
  }
  return st;
}

// A missing listener is success with a stopped status, even for a name that was never installed;
// callers that care look for the record first.
uint32_t Query(std::u16string_view name, ServiceStatus& status) {
  uint32_t answerError = 0;
  const uint32_t r = Exchange(name, "QUERY", answerError, status);
  if (r == kNotListening) {
    status = StoppedStatus(name);
    return 0;
  }
  return r ? r : answerError;
}

bool IsPendingState(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

// Polls until the state is not pending. 1053 only once the time-out has passed and the service
// has shown no progress within its wait hint either: a service that outlives its hint but
// settles within the time-out is no failure, and one that keeps reporting progress is waited
// for as long as its hints say.
uint32_t WaitSettled(std::u16string_view name, ServiceStatus& status, int timeoutMs) {
  const int64_t start = MonotonicMilliseconds();
  int64_t lastProgress = start;
  // Zero is no pending state, so the first pending answer counts as progress and starts the stall
  // clock.
  uint32_t lastState = 0, lastCheckpoint = 0;
  for (;;) {
    if (const uint32_t r = Query(name, status)) return r;
    if (!IsPendingState(status.currentState)) return 0;
    const int64_t now = MonotonicMilliseconds();
    if (status.currentState != lastState || status.checkPoint != lastCheckpoint) {
      lastState = status.currentState;
      lastCheckpoint = status.checkPoint;
      lastProgress = now;
    }
    const int64_t stall = std::max<int64_t>(status.waitHint, kMinStallMs);
    // Both limits must have passed. With a time-out of 30000, a hint of 5000 and the last new
    // checkpoint at 28000 ms, waiting goes on until just after 33000 ms.
    if (now - start > timeoutMs && now - lastProgress > stall) return ERROR_SERVICE_REQUEST_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

// A spawned service program; a detached thread reaps it, so that it never stays a zombie.
struct Child {
  std::mutex lock;
  bool exited = false;
};

// The detached thread shares ownership of the Child, since it may outlive the call that started
// the service: it blocks in waitpid for as long as the service runs.
std::shared_ptr<Child> Reap(pid_t pid) {
  auto child = std::make_shared<Child>();
  std::thread([pid, child] {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Without a result (the caller lets the system reap its children) only kill(0) can tell.
    if (r != pid) return;
    std::lock_guard<std::mutex> lock(child->lock);
    child->exited = true;
  }).detach();
  return child;
}

// The flag is tested first: once the child is reaped its pid may be given to another process, and
// kill(0) would then find that one. Only ESRCH counts as gone; a process we may not signal still
// exists.
bool ChildGone(pid_t pid, Child& child) {
  {
    std::lock_guard<std::mutex> lock(child.lock);
    if (child.exited) return true;
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void WaitChild(pid_t pid, Child& child, int timeoutMs) {
  const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
  while (!ChildGone(pid, child) && MonotonicMilliseconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Variables that tell a process it was started by systemd are not handed on.
bool Inherited(const char* entry) {
  // With these handed on, a service started from a systemd unit would take itself for systemd's
  // own and choose the journal and the wrong notify socket. KESTROWAN_SERVICE_NAME is dropped
  // because Spawn adds the new service's value. The "=" keeps longer names from matching.
  static const char* const kDropped[] = {"NOTIFY_SOCKET=", "INVOCATION_ID=", "LISTEN_FDS=", "LISTEN_PID=",
                                         "LISTEN_FDNAMES=", "WATCHDOG_USEC=", "WATCHDOG_PID=",
                                         "KESTROWAN_SERVICE_NAME="};
  for (const char* d : kDropped)
    if (std::strncmp(entry, d, std::strlen(d)) == 0) return false;
  return true;
}

// On 0 the pid is set and the caller must reap it. When another user is needed, success only means
// that setpriv started; if it cannot run the program, that shows as a child that exits early.
uint32_t Spawn(const ServiceConfig& config, std::u16string_view name, pid_t& pid) {
  uint32_t uid = 0, gid = 0;
  if (!svcwire::UserId(config.user, uid, gid)) return ERROR_INVALID_SERVICE_ACCOUNT;
  if (uid != ::geteuid() && ::geteuid() != 0) return ERROR_ACCESS_DENIED;

  struct stat st {};
  // Tested up front so that a missing or non-executable program gives its own error even when
  // setpriv stands in between. The test uses the caller's effective user, not the service's.
  if (::stat(config.programPath.c_str(), &st) != 0)
    return errno == ENOENT ? MapNoEntry(config.programPath) : ErrnoToWinError(errno);
  if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, config.programPath.c_str(), X_OK, AT_EACCESS) != 0)
    return ERROR_ACCESS_DENIED;

  if (const uint32_t err = MakeFolderPath(ServiceRecordFolder())) return err;
  const std::string logPath = ServiceLogPath(name);
  // Opened with the caller's rights before any change of user, so the service can write through
  // descriptors 1 and 2 even where it could not open the file. O_APPEND keeps writers with
  // separate descriptors from overwriting each other.
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (logFd < 0) return ErrnoToWinError(errno);

  std::vector<std::string> args;
  // posix_spawn cannot switch to an arbitrary user, so setpriv does it and then executes the
  // program in the same process. The pid therefore stays the service's own, which StartAndWait
  // relies on when it compares process ids.
  if (uid != ::geteuid()) {
    args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--init-groups",
            "--"};
  }
  args.push_back(config.programPath);
  args.insert(args.end(), config.arguments.begin(), config.arguments.end());
  // These pointers refer into args, which must not change or go away before posix_spawn returns;
  // the same holds for ownName in the environment below.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string ownName = "KESTROWAN_SERVICE_NAME=" + Utf16ToUtf8(name);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (Inherited(*e)) envp.push_back(*e);
  envp.push_back(ownName.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // Must come last: file actions run in order, and this one closes logFd, which the two dup2
  // actions before it still need.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals are inherited across exec. Without the reset, a service started by
  // a program that blocks SIGTERM, for instance, would begin with it blocked too.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A new session detaches the service from the caller's terminal and makes it leader of its own
  // process group, so that StartAndWait can signal the whole group with a negative pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(logFd);
  // posix_spawn returns its error and does not report it through errno.
  if (rc != 0) return rc == ENOENT ? MapNoEntry(argv[0]) : ErrnoToWinError(rc);
  return 0;
}

// Returns 0 once the spawned process itself reports a state other than stopped, start pending or
// stop pending. The checks before the spawn are no lock between two callers; if both spawn, the
// process ids in the answers tell whose service came up.
uint32_t StartAndWait(std::u16string_view name, const ServiceConfig& config) {
  ServiceStatus status;
  if (const uint32_t r = Query(name, status)) return r;
  // Pending states count as running too. The previous run's status file is removed before the
  // spawn, so that its exit code is not taken for this run's.
  if (status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  ::unlink(ServiceStatusPath(name).c_str());

  pid_t pid = 0;
  if (const uint32_t r = Spawn(config, name, pid)) return r;
  const std::shared_ptr<Child> child = Reap(pid);

  const int64_t start = MonotonicMilliseconds();
  const int64_t answerDeadline = start + g_answerTimeoutMs.load();
  // With the default of 30000 ms the first answer is due within 30 s, and the whole start ends
  // after 10 * 30000 + 60000 = 360000 ms, even for a service that keeps reporting progress.
  const int64_t hardDeadline = start + 10 * static_cast<int64_t>(g_answerTimeoutMs.load()) + 60000;
  bool answered = false;
  int64_t lastProgress = start;
  uint32_t lastCheckpoint = 0;
  for (;;) {
    uint32_t answerError = 0;
    const uint32_t r = Exchange(name, "QUERY", answerError, status);
    const int64_t now = MonotonicMilliseconds();
    // An answer counts only when it comes from our child. One from another instance falls through
    // to the branches below, which wait for ours to exit.
    if (r == 0 && status.processId == static_cast<uint32_t>(pid)) {
      // The stall clock starts again at the first answer, so time spent before the socket was
      // served is not held against the service.
      if (!answered) {
        answered = true;
        lastProgress = now;
        lastCheckpoint = status.checkPoint;
      }
      // A service that has already stopped is a failed start even with exit code 0, so 0 is
      // replaced by an error.
      if (status.currentState == SERVICE_STOPPED)
        return status.win32ExitCode ? status.win32ExitCode : ERROR_PROCESS_ABORTED;
      if (status.currentState != SERVICE_START_PENDING && status.currentState != SERVICE_STOP_PENDING) return 0;
      if (status.checkPoint != lastCheckpoint) {
        lastCheckpoint = status.checkPoint;
        lastProgress = now;
      }
      // Unlike a process that never answered, one that stalls after answering is left running,
      // since it can still be controlled through its socket.
      if (now - lastProgress > std::max<int64_t>(status.waitHint, kMinStallMs) || now > hardDeadline)
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    } else if (ChildGone(pid, *child)) {
      // Another instance answering means ours gave way to it.
      if (r == 0 && status.processId != 0) return ERROR_SERVICE_ALREADY_RUNNING;
      // The service may have failed, written its status and removed its socket between two polls.
      // The file is used only when it carries our child's pid and a nonzero exit code.
      ServiceStatus last;
      if (ReadStatusFile(name, last) && last.processId == static_cast<uint32_t>(pid) && last.win32ExitCode)
        return last.win32ExitCode;
      return ERROR_PROCESS_ABORTED;
    } else if (!answered && now > answerDeadline) {
      // Nothing can ever control a process that does not serve its socket: it goes.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // SIGKILL does not end a process at once; the wait, 5 s at most, normally lets it disappear
      // before the caller hears of the time-out and perhaps starts again.
      WaitChild(pid, *child, 5000);
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    } else if (now > hardDeadline) {
      // Reached by a child that answered earlier and is alive but no longer gives a usable answer;
      // before a first answer the earlier deadline applies.
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

// Judges the number first, then the right: 300 is an invalid parameter, 100 an invalid control,
// and 200 needs the user-defined right. Each control has its own right, so a handle opened only to
// stop cannot pause.
uint32_t CheckControl(uint32_t control, uint32_t access) {
  if (control == 0 || control > SERVICE_CONTROL_USER_LAST) return ERROR_INVALID_PARAMETER;
  uint32_t right = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    default:
      if (control < SERVICE_CONTROL_USER_FIRST) return ERROR_INVALID_SERVICE_CONTROL;
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  return (access & right) ? 0 : ERROR_ACCESS_DENIED;
}

// Unlike Query, a missing listener is an error here, though status is still filled with the last
// exit codes. The call does not wait for a pending state to settle; WaitSettled does that.
uint32_t SendControl(std::u16string_view name, uint32_t control, ServiceStatus& status) {
  uint32_t answerError = 0;
  const uint32_t r = Exchange(name, "CONTROL " + std::to_string(control), answerError, status);
  if (r == kNotListening) {
    status = StoppedStatus(name);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  return r ? r : answerError;
}

}  // namespace

// Records and logs live in the state folder; sockets, status files and locks in the run folder.
// The names go into the paths as they are, so they must have passed CheckServiceName.
std::string ServiceRecordFolder() { return StateFolder() + "/services"; }
std::string ServiceRecordPath(std::u16string_view name) { return ServiceRecordFolder() + "/" + Utf16ToUtf8(name) + ".service"; }
std::string ServiceLogPath(std::u16string_view name) { return ServiceRecordFolder() + "/" + Utf16ToUtf8(name) + ".log"; }
std::string ServiceSocketFolder() { return RunFolder() + "/services"; }
std::string ServiceSocketPath(std::u16string_view name) { return ServiceSocketFolder() + "/" + Utf16ToUtf8(name) + ".ctl"; }
std::string ServiceStatusPath(std::u16string_view name) { return ServiceSocketFolder() + "/" + Utf16ToUtf8(name) + ".status"; }
std::string ServiceLockPath(std::u16string_view name) { return ServiceSocketFolder() + "/" + Utf16ToUtf8(name) + ".lock"; }

// The name becomes part of file names, so separators and "." or ".." would lead out of the folder.
// The limit of 256 counts UTF-16 units, so a character outside the basic plane counts as two.
uint32_t CheckServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > 256 || name == u"." || name == u"..") return ERROR_INVALID_NAME;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return ERROR_INVALID_NAME;
  // Lone surrogates have no file name.
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return ERROR_INVALID_NAME;
      // Steps over the low half of a valid pair; the next round would otherwise refuse it as a
      // lone surrogate. D83D DE00 passes, while DE00 alone does not.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return ERROR_INVALID_NAME;
    }
  }
  return 0;
}

// Zero and negative values become 1 ms. A start reads the value after its spawn, so one already
// waiting keeps its deadlines.
void SetServiceAnswerTimeout(int milliseconds) { g_answerTimeoutMs.store(milliseconds > 0 ? milliseconds : 1); }

uint32_t OpenSCManager(std::u16string_view machineName, uint32_t access, SC_HANDLE& result) {
  result = 0;
  if (!IsLocalComputer(machineName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  // The connect right is always added, so a handle can be opened with an access of 0.
  access = MapGenericManager(access) | SC_MANAGER_CONNECT;
  if ((access & kManagerWriteRights) && !MayWriteFolder(ServiceRecordFolder())) return Fail(ERROR_ACCESS_DENIED);
  result = NewServiceHandle({true, access, {}});
  return Fail(0);
}

uint32_t OpenService(SC_HANDLE manager, std::u16string_view serviceName, uint32_t access, SC_HANDLE& result) {
  result = 0;
  HandleData m;
  if (!GetHandle(manager, true, m)) return Fail(ERROR_INVALID_HANDLE);
  if (const uint32_t err = CheckServiceName(serviceName)) return Fail(err);
  std::string path;
  std::u16string installed;
  if (!FindRecord(serviceName, path, installed)) {
    // A service may run without being installed, and its socket is then enough to open it. No
    // folder search is made here, so the name must match the socket's case. Calls that need the
    // record still fail for such a handle.
    struct stat st {};
    if (::lstat(ServiceSocketPath(serviceName).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    installed = std::u16string(serviceName);
  }
  access = MapGenericService(access);
  if ((access & kServiceWriteRights) && !MayWriteFolder(ServiceRecordFolder())) return Fail(ERROR_ACCESS_DENIED);
  result = NewServiceHandle({false, access, installed});
  return Fail(0);
}

uint32_t CreateService(SC_HANDLE manager, const ServiceConfig& config, uint32_t access, SC_HANDLE& result) {
  result = 0;
  HandleData m;
  if (!GetHandle(manager, true, m)) return Fail(ERROR_INVALID_HANDLE);
  if (!(m.access & SC_MANAGER_CREATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED);
  if (const uint32_t err = CheckServiceName(config.name)) return Fail(err);
  // Checked at installation because ExchangeOnce refuses such a path: the service could be
  // installed but never controlled.
  if (ServiceSocketPath(config.name).size() >= sizeof(sockaddr_un::sun_path)) return Fail(ERROR_FILENAME_EXCED_RANGE);
  const std::string displayName = Utf16ToUtf8(config.displayName.empty() ? config.name : config.displayName);
  if (config.programPath.empty() || config.programPath[0] != '/' || HasLineBreak(config.programPath) ||
      HasLineBreak(displayName) || HasLineBreak(config.user))
    return Fail(ERROR_INVALID_PARAMETER);
  for (const auto& a : config.arguments)
    if (HasLineBreak(a)) return Fail(ERROR_INVALID_PARAMETER);
  std::string user = config.user;
  // The record names its user outright, so a later start by root still runs the service as the
  // user who installed it.
  if (user.empty()) user = svcwire::EffectiveUserName();
  uint32_t uid = 0, gid = 0;
  // The ids are not stored; the lookup only makes sure that the account exists.
  if (!svcwire::UserId(user, uid, gid)) return Fail(ERROR_INVALID_SERVICE_ACCOUNT);

  const std::string folder = ServiceRecordFolder();
  if (!MayWriteFolder(folder)) return Fail(ERROR_ACCESS_DENIED);
  if (const uint32_t err = MakeFolderPath(folder)) return Fail(err);
  std::string existing;
  std::u16string installed;
  // This search ignores case, so "Spool" and "spool" cannot both be installed one after the other.
  if (FindRecord(config.name, existing, installed)) return Fail(ERROR_SERVICE_EXISTS);

  std::string text = "# Kestrowan service record\nName=" + Utf16ToUtf8(config.name) + "\nDisplayName=" + displayName +
                     "\nProgram=" + config.programPath + "\n";
  for (const auto& a : config.arguments) text += "Argument=" + a + "\n";
  text += "User=" + user + "\n";

  const std::string finalPath = ServiceRecordPath(config.name);
  // Written under a temporary name and then renamed, so readers see a whole record or none.
  // Process and thread id keep concurrent installers from sharing the file.
  const std::string temp = folder + "/." + Utf16ToUtf8(config.name) + ".service.tmp-" + std::to_string(::getpid()) +
                           "-" + std::to_string(CurrentThreadId());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(ErrnoToWinError(errno));
  // The data is flushed before the rename; after a crash the final name could otherwise stand for
  // an empty or partial file.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  // RENAME_NOREPLACE settles a race between two installers of the same name: the second gets
  // EEXIST and does not overwrite the first one's record.
  if (ok && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(err == EEXIST ? ERROR_SERVICE_EXISTS : ErrnoToWinError(err));
  }
  // Flushing the folder makes the new name itself last through a crash. A failure here is ignored,
  // since the record is already in place.
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  result = NewServiceHandle({false, MapGenericService(access), config.name});
  return Fail(0);
}

// Stops a running service before removing its record. The stop is an attempt only: the record goes
// even when the service refuses or does not settle, and the service then stays reachable through
// its socket.
uint32_t DeleteService(SC_HANDLE service) {
  HandleData h;
  if (!GetHandle(service, false, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!(h.access & ACCESS_DELETE)) return Fail(ERROR_ACCESS_DENIED);
  std::string path;
  std::u16string installed;
  if (!FindRecord(h.name, path, installed)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (!MayWriteFolder(ServiceRecordFolder())) return Fail(ERROR_ACCESS_DENIED);
  ServiceStatus status;
  if (Query(h.name, status) == 0 && status.currentState != SERVICE_STOPPED) {
    // A stop sent during a pending state can be refused, so the service is first given time to
    // settle.
    if (IsPendingState(status.currentState)) WaitSettled(h.name, status, 30000);
    if (SendControl(h.name, SERVICE_CONTROL_STOP, status) == 0) WaitSettled(h.name, status, 30000);
  }
  if (::unlink(path.c_str()) != 0)
    return Fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ErrnoToWinError(errno));
  return Fail(0);
}

uint32_t QueryServiceConfig(SC_HANDLE service, ServiceConfig& config) {
  HandleData h;
  if (!GetHandle(service, false, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!(h.access & SERVICE_QUERY_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  std::string path;
  std::u16string installed;
  if (!FindRecord(h.name, path, installed)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  return Fail(ReadRecord(path, config));
}

// Looks for no record, so it also works for a service that was never installed or whose record was
// deleted after the handle was opened.
uint32_t QueryServiceStatus(SC_HANDLE service, ServiceStatus& status) {
  HandleData h;
  if (!GetHandle(service, false, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!(h.access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  return Fail(Query(h.name, status));
}

uint32_t StartService(SC_HANDLE service) {
  HandleData h;
  if (!GetHandle(service, false, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!(h.access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  std::string path;
  std::u16string installed;
  // Looked up again, since the record may have been deleted or replaced after the handle was
  // opened.
  if (!FindRecord(h.name, path, installed)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  ServiceConfig config;
  if (const uint32_t err = ReadRecord(path, config)) return Fail(err);
  return Fail(StartAndWait(installed, config));
}

uint32_t ControlService(SC_HANDLE service, uint32_t control, ServiceStatus& status) {
  HandleData h;
  if (!GetHandle(service, false, h)) return Fail(ERROR_INVALID_HANDLE);
  if (const uint32_t err = CheckControl(control, h.access)) return Fail(err);
  return Fail(SendControl(h.name, control, status));
}

// Returning 0 means only that the state is no longer pending. A service that failed and stopped
// also gives 0, so the caller must look at status.
uint32_t WaitForServiceState(SC_HANDLE service, ServiceStatus& status, int timeoutMs) {
  HandleData h;
  if (!GetHandle(service, false, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!(h.access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  return Fail(WaitSettled(h.name, status, timeoutMs));
}

// Takes both kinds of handle. Calls already under way go on with their copies, and closing the
// same handle twice gives an error the second time.
uint32_t CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  return Fail(g_serviceHandles.erase(handle) ? 0 : ERROR_INVALID_HANDLE);
}

const char* ServiceStateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}


}  // namespace kw::plat
