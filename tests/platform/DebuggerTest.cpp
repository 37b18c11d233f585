#include "platform/system/Debugger.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/tools/TestSupport.h"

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
  // The child leaves with _exit, so the leak checker does not run in the traced process.
  const int code = kwtest::RunInChild(false, [] {
    const bool before = kw::plat::DebuggerAttached();
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 77;
    // The parent is the tracer now.
    return !before && kw::plat::DebuggerAttached() ? 0 : 1;
  });
  ASSERT_NE(code, -1) << "the child could not be made or did not end normally";
  if (code == 77) GTEST_SKIP() << "tracing not allowed here";
  EXPECT_EQ(code, 0);
}
