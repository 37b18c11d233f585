// kwtest-python: "python3 ARGS" for the tests. A run of -c CODE, -m MODULE or SCRIPT goes to the
// test program's Python server (python_server.py) with this process's standard streams, folder,
// umask and environment, and this process exits with its status; where no server can take it
// (another run holds it, or another user, limits, namespaces or interpreter options), the
// interpreter itself is run. The server is started on first use and ends with the test program.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char kPython[] = "/usr/bin/python3";

[[noreturn]] void RunInterpreter(char** argv) {
  argv[0] = const_cast<char*>(kPython);
  ::execv(kPython, argv);
  std::fprintf(stderr, "kwtest-python: cannot run %s: %s\n", kPython, std::strerror(errno));
  std::_Exit(127);
}

// Only the plain forms are served; any other option is the interpreter's.
bool Servable(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string first = argv[1];
  if (first == "-c" || first == "-m") return argc >= 3;
  return first[0] != '-';
}

// What the server must share with this process for its run to be the same run; the server
// computes its own the same way.
std::string Identity() {
  std::string id = std::to_string(::geteuid()) + " " + std::to_string(::getegid()) + " ";
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? n : 0);
  if (n > 0 && ::getgroups(n, groups.data()) != n) groups.clear();
  std::sort(groups.begin(), groups.end());
  for (size_t i = 0; i < groups.size(); ++i) id += (i ? "," : "") + std::to_string(groups[i]);
  id += " ";
  for (int r = 0; r < 16; ++r) {
    rlimit l{};
    ::getrlimit(static_cast<__rlimit_resource>(r), &l);
    id += (r ? "," : "") + std::to_string(static_cast<long long>(l.rlim_cur)) + ":" +
          std::to_string(static_cast<long long>(l.rlim_max));
  }
  for (const char* ns : {"mnt", "user", "net", "pid"}) {
    struct stat st {};
    ::stat((std::string("/proc/self/ns/") + ns).c_str(), &st);
    id += " " + std::to_string(st.st_ino);
  }
  // The interpreter's settings from the environment are fixed when it starts.
  std::vector<std::string> settings;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PYTHON", 6) == 0) settings.emplace_back(*e);
  std::sort(settings.begin(), settings.end());
  for (const std::string& s : settings) id += " " + s;
  return id;
}

std::string Hash(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

sockaddr_un Abstract(const std::string& name, socklen_t& length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// A connection to the server of the name, if one listens there and runs as this user (anyone
// can bind an abstract name: it gets no request of ours).
int Connect(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length;
  const sockaddr_un a = Abstract(name, length);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid())
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Starts the server in a session of its own, with nothing of this process open but a pipe
// that it closes once it listens; returns when it listens or has ended.
void StartServer(const std::string& name, const char* owner) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::dup2(ready[1], 3);
    ::close_range(4, ~0u, 0);
    if (::chdir("/") != 0) std::_Exit(1);
    // Memory freed by one run stays for the next: trimmed and mapped afresh each time, the
    // large buffers of a run cost a page fault per page again and again (a minute for a run
    // that builds a 2 MB bytes object 16 bytes at a time).
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string keep = std::string(tunables ? tunables : "") + (tunables ? ":" : "") +
                             "glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=1073741824";
    ::setenv("GLIBC_TUNABLES", keep.c_str(), 1);
    ::execl(kPython, kPython, KWTEST_PYTHON_SERVER_SCRIPT, name.c_str(), owner, "3", nullptr);
    std::_Exit(127);
  }
  ::close(ready[1]);
  char c;
  if (pid > 0)
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
  ::close(ready[0]);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends the request: its length and the descriptors (folder, standard input, output, error),
// then identity, umask, the arguments and the environment, each ended by a NUL.
bool SendRequest(int conn, const std::string& id, int argc, char** argv) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  std::string payload = id + '\0' + std::to_string(mask) + '\0' + std::to_string(argc - 1) + '\0';
  for (int i = 1; i < argc; ++i) payload += std::string(argv[i]) + '\0';
  for (char** e = environ; *e; ++e) payload += std::string(*e) + '\0';
  payload.pop_back();

  const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) return false;
  const int fds[4] = {cwd, 0, 1, 2};
  const uint64_t length = payload.size();
  iovec iov{const_cast<uint64_t*>(&length), sizeof length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  const bool sent = ::sendmsg(conn, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof length);
  ::close(cwd);
  return sent && WriteAll(conn, payload);
}

}  // namespace

int main(int argc, char** argv) {
  const char* token = std::getenv("KWTEST_PYTHON_SERVER");
  const char* owner = std::getenv("KWTEST_PYTHON_OWNER");
  if (!token || !owner || !Servable(argc, argv)) RunInterpreter(argv);

  // One server per identity; one run at a time in it, held by a name bound while it lasts.
  const std::string id = Identity();
  const std::string name = std::string(token) + "-" + Hash(id);
  const int hold = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length;
  const sockaddr_un lock = Abstract(name + "-run", length);
  if (hold < 0 || ::bind(hold, reinterpret_cast<const sockaddr*>(&lock), length) != 0) RunInterpreter(argv);

  int conn = Connect(name);
  if (conn < 0) {
    StartServer(name, owner);
    conn = Connect(name);
  }
  char answer = 0;
  if (conn < 0 || !SendRequest(conn, id, argc, argv) || !ReadAll(conn, &answer, 1) || answer != 'A') {
    if (conn >= 0) ::close(conn);
    ::close(hold);
    RunInterpreter(argv);
  }
  int32_t status = 1;
  if (!ReadAll(conn, &status, sizeof status)) {
    std::fprintf(stderr, "kwtest-python: the Python server ended during the run of %s\n", argv[1]);
    return 1;
  }
  return status;
}
