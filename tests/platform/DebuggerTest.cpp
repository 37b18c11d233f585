#include "platform/Debugger.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// The tracer of this process as the kernel reports it.
std::string TracerPidLine() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("TracerPid:", 0) == 0) return line;
  return {};
}

}  // namespace

TEST(Debugger, AgreesWithTheStatusFile) {
  const std::string line = TracerPidLine();
  ASSERT_FALSE(line.empty());
  const bool traced = std::stol(line.substr(line.find(':') + 1)) != 0;
  EXPECT_EQ(kw::plat::DebuggerAttached(), traced);
  // Asked again, the same answer (nothing cached that could go stale either way).
  EXPECT_EQ(kw::plat::DebuggerAttached(), traced);
}

TEST(Debugger, SeesATracer) {
  if (kw::plat::DebuggerAttached()) GTEST_SKIP() << "already running under a debugger";
  const pid_t pid = fork();
  if (pid == 0) {
    const bool before = kw::plat::DebuggerAttached();
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
    // The parent is the tracer now. _exit: the leak checker cannot run in a traced process.
    _exit(!before && kw::plat::DebuggerAttached() ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "tracing not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
