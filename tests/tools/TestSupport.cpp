/*
 * Gives tests their surroundings: a throwaway root folder with its settings, shell and Python
 * commands with captured output, and forked children that give up root, hold something open or
 * keep swapping folders. The environment is the shared state: the Python server is named there
 * during static initialization, and programs started later inherit it. A scratch root also lives
 * there and in the reloaded settings, so two must not overlap: the end of one unsets the variable
 * for both. Children answer through their exit code or a pipe and leave with _exit, so the
 * parent's exit handlers and destructors do not run twice.
 */
#include "tests/tools/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/system/PlatformSettings.h"

namespace kwtest {

namespace {

// A test program run as one shard of several (the sanitizer runs), or with a filter in its
// environment, must not hand them to the programs it starts: a test that runs its own program
// with a filter of its own would find no test in that shard. Google Test has chosen the tests
// to run before a global environment is set up.
class ShardStaysHere : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    unsetenv("GTEST_SHARD_STATUS_FILE");
    unsetenv("GTEST_FILTER");
  }
};

// Registered during static initialization, before main runs the tests; Google Test owns the object
// and deletes it.
[[maybe_unused]] ::testing::Environment* const kShardStaysHere =
    ::testing::AddGlobalTestEnvironment(new ShardStaysHere);

// Gives the owner full access to the folder and every folder below it, links not followed
// (chmod -R u+rwx, without a process of its own: every test's scratch root is removed).
void OpenUpFolders(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // This comes before opendir, which needs the read right. The other bits are kept: 0550 becomes
  // 0750.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  // The names are gathered and the folder closed before going deeper, so a deep tree does not hold
  // one descriptor per level.
  std::vector<std::string> below;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems report no type. Such an entry is passed on too, and the lstat at the start
    // of the next call drops it if it is a file or a link.
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) below.push_back(path + "/" + name);
  }
  ::closedir(d);
  for (const std::string& folder : below) OpenUpFolders(folder);
}

}  // namespace

ScratchRoot::ScratchRoot() {
  char tmpl[] = "/tmp/kwtest-XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so the path is read from there
  // afterwards.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(root_ + "/c");
  std::filesystem::create_directories(root_ + "/share");
  // Set before WriteConfig, whose reload is to run with the new root in place.
  setenv("KESTROWAN_ROOT", root_.c_str(), 1);
  WriteConfig("[Drives]\nC=" + DriveC() + "\n[Shares]\n\\\\server\\share=" + Share() + "\n");
}

ScratchRoot::~ScratchRoot() {
  // With an error code remove_all reports failure instead of throwing, which would end the program
  // from a destructor.
  std::error_code ec;
  // Folders made read-only by a test are opened up again so that they can be removed.
  if (std::filesystem::remove_all(root_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    OpenUpFolders(root_);
    std::filesystem::remove_all(root_, ec);
  }
  unsetenv("KESTROWAN_ROOT");
  kw::plat::ReloadSettings();
}

void ScratchRoot::WriteConfig(const std::string& text) const {
  std::filesystem::create_directories(root_ + "/etc/kestrowan");
  WriteFile(root_ + "/etc/kestrowan/platform.conf", text);
  kw::plat::ReloadSettings();
}

void ScratchRoot::LetOthersIn() const { ::chmod(root_.c_str(), 0755); }

// Standard error is not collected. The exit code stays -1 when the shell cannot be started or is
// ended by a signal.
CommandResult Run(const std::string& commandLine) {
  CommandResult r;
  FILE* p = popen(commandLine.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// argument becomes '' and is still passed.
std::string Quote(const std::string& argument) {
  std::string q = "'";
  for (char c : argument) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

CommandResult RunPython(const std::string& code, const std::vector<std::string>& arguments) {
  std::string commandLine = std::string(Python()) + " -c " + Quote(code);
  for (const std::string& a : arguments) commandLine += " " + Quote(a);
  return Run(commandLine);
}

std::string TestSourceDir() { return KESTROWAN_TEST_SOURCE_DIR; }

namespace {
// The name of this program's Python server and the pid it lives for, for every kwtest-python
// started below it (a program started by a test names its own).
const bool kPythonServerNamed = [] {
  // The random part keeps a later program with the same pid from meeting this name. The launcher
  // appends a hash and a suffix and cuts what exceeds a socket address, so the name must stay
  // short.
  char name[64];
  std::snprintf(name, sizeof name, "kwtest-python-%d-%08x", static_cast<int>(::getpid()),
                static_cast<unsigned>(std::random_device{}()));
  ::setenv("KWTEST_PYTHON_SERVER", name, 1);
  ::setenv("KWTEST_PYTHON_OWNER", std::to_string(::getpid()).c_str(), 1);
  return true;
}();
}  // namespace

const char* Python() { return KESTROWAN_BUILD_DIR "/kwtest-python"; }

void WriteFile(const std::string& nativePath, const std::string& bytes) {
  std::ofstream out(nativePath, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + nativePath);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& nativePath) {
  std::ifstream in(nativePath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + nativePath);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  // The unsigned type matters: a negative char would index before the table. Byte 0xAF gives a,
  // then f.
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string Hex(std::span<const uint8_t> bytes) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> Unhex(std::string_view hex) {
  // Setting bit 0x20 folds capitals to small letters: F gives 5 + 10 = 15, so "4F" becomes 4 * 16
  // + 15 = 79. Other characters are not rejected; the caller passes hex digits only.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

int RunInChild(bool asNobody, const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups and gid go first, since after the uid changes the process no longer has the right to
    // change them. Setting the saved ids as well leaves no way back to root.
    if (asNobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(250);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // An exit status carries only the low 8 bits: a body returning 256 is seen as 0, and -1 as 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two pipes join parent and child: on ready the child sends one byte saying whether open
// succeeded, and go keeps it waiting. The constructor returns only after that byte, or after the
// child has ended without one.
ChildHolder::ChildHolder(const std::function<bool()>& open) {
  // Close-on-exec: a program the test starts later must not keep the go pipe open, or the
  // holder would outlive its Release.
  int ready[2], go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe");
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    const char status = open() ? '1' : '0';
    if (::write(ready[1], &status, 1) != 1) ::_exit(2);
    char c;
    // Nothing is ever written to go; the read returns 0 once the parent's end is closed, by
    // Release or by the parent's own end. The child closed its copy of that end above, or it would
    // wait for itself.
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  go_ = go[1];
  char status = '0';
  // A child that dies before answering leaves no writer on ready, as the parent closed its copy,
  // so the read returns 0 and counts as not opened.
  if (pid_ < 0 || ::read(ready[0], &status, 1) != 1) status = '0';
  ::close(ready[0]);
  opened_ = status == '1';
}

// Closing the pipe must come before the wait, which would otherwise never finish. Both members are
// then reset, so the destructor may call this again.
void ChildHolder::Release() {
  if (go_ >= 0) ::close(go_);
  go_ = -1;
  if (pid_ <= 0) return;
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::pair<int, int> ThreadNiceAndPolicy(uint32_t tid) {
  // The thread name in parentheses may itself hold spaces or parentheses, so splitting starts
  // after the last one. The first piece is then field 3 of the stat line, which makes f[16] field
  // 19, nice, and f[38] field 41, policy.
  const std::string script = "import sys\ns=open('/proc/%s/task/%s/stat'%(sys.argv[1],sys.argv[2])).read()\n"
                             "f=s[s.rindex(')')+2:].split()\nprint(f[16], f[38])\n";
  // The pid is passed along because the script runs in another process, where /proc/self would be
  // the wrong one.
  const auto r = RunPython(script, {std::to_string(::getpid()), std::to_string(tid)});
  int nice = 99, policy = -1;
  EXPECT_EQ(std::sscanf(r.output.c_str(), "%d %d", &nice, &policy), 2) << r.output;
  return {nice, policy};
}

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The mode includes the file type, so a file replaced by a link shows up too: a 12-byte file
    // with mode 0644 reads "33188/12".
    s[e.path().string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size);
  }
  return s;
}

bool AsNobody(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Exit code 2 keeps a failed drop of rights apart from body's 0 and 1; the parent takes
    // anything but 0 as false.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

FolderSwapper::FolderSwapper(std::string folder, std::string link)
    : folder_(std::move(folder)), link_(std::move(link)) {
  pid_ = ::fork();
  if (pid_ != 0) return;
  // The child never leaves this loop, so it does not return into the test; only the signal from
  // Stop ends it.
  for (;;) ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
}

// The child is reaped before looking, so no exchange can follow the check. After an odd number of
// exchanges the folder's name holds the link, and one more puts both back. This relies on the
// first path being a real folder and the second a link at the start.
void FolderSwapper::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    EXPECT_EQ(::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE), 0);
  }
}

OpenWatch::OpenWatch(const std::string& folder) {
  // Non-blocking, so that Opened can read until the queue is empty instead of waiting for the next
  // event.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd_, 0);
  EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0) << folder;
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Reading takes the events out of the queue, so each call returns only what came since the last
// one. A name can appear more than once.
std::vector<std::string> OpenWatch::Opened() {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0 && e->name[0]) names.emplace_back(e->name);
      // Records vary in length: len counts the name with its NUL padding, so a 16-byte header with
      // len 16 puts the next record 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return names;
}

}  // namespace kwtest
