/*
 * Starts a child program and later collects its exit code without blocking in the kernel. The pid
 * from SpawnProgram is what ReapChild polls for.
 */
#include "platform/system/Spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"

extern char** environ;

namespace kw::plat {

uint32_t SpawnProgram(std::u16string_view windowsPath, const std::vector<std::string>& arguments, int& pid) {
  pid = 0;
  std::string native;
  if (const uint32_t e = ToNativePath(windowsPath, native)) {
    SetLastError(e);
    return e;
  }
  std::vector<char*> argv;
  argv.push_back(native.data());
  // posix_spawn takes non-const char pointers, so the arguments are copied. The copies and native
  // must stay unchanged until the call, since argv points into them.
  std::vector<std::string> args = arguments;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default signal mask and dispositions, whatever ours are.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, native.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets mapped.
  if (rc != 0) return SetLastErrorFromErrno(rc);
  pid = static_cast<int>(child);
  SetLastError(0);
  return 0;
}

bool ReapChild(int pid, int& exitCode, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid)) {
      // A child ended by signal 9 gives 128 + 9 = 137.
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    // The deadline is tested after waitpid, so a timeout of 0 still looks once. A waitpid error,
    // such as no such child, ends the wait at once.
    if (r < 0 || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kw::plat
