// kwtest-python, the tests' python3: a run in its server must be the run the interpreter would
// make, and leave nothing behind for the next.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/tools/TestSupport.h"

namespace {

using kwtest::Quote;

class PythonLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    kwtest::WriteFile(dir_ + "/data.txt", "contents\n");
    kwtest::WriteFile(dir_ + "/helper.py", "COUNT = 0\n");
    kwtest::WriteFile(dir_ + "/script.py",
                      "import os, sys, helper\nhelper.COUNT += 1\n"
                      "print(__name__, sys.argv, helper.COUNT,\n"
                      "      sys.path[0] == os.path.dirname(os.path.abspath(sys.argv[0])))\n");
    ASSERT_EQ(kwtest::Run("cd " + Quote(dir_) + " && " + kwtest::RealPython() +
                          " -c \"import zipfile; zipfile.ZipFile('a.zip', 'w').writestr('in.txt', 'x')\"")
                  .exitCode,
              0);
  }
  // The command line in the scratch folder with $PY standing for the interpreter.
  kwtest::CommandResult In(const std::string& python, const std::string& command) const {
    return kwtest::Run("cd " + Quote(dir_) + " && PY=" + python + " && " + command);
  }
  kwtest::CommandResult Served(const std::string& command) const { return In(kwtest::Python(), command); }
  int ServerPid() const { return std::stoi(Served("$PY -c 'import os; print(os.getpid())'").output); }

  kwtest::ScratchRoot root_;
  std::string dir_ = root_.Path();
};

// Whether the process has ended (a zombie has: its parent is whoever adopted it).
bool Gone(int pid) {
  for (int i = 0; i < 3000; ++i) {
    std::string stat;
    try {
      stat = kwtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(PythonLauncher, RunsAsTheInterpreterWould) {
  const char* cases[] = {
      "$PY -c 'import sys; print(sys.argv)' a 'b c' ''",
      "$PY -c 'import sys; sys.exit(3)'",
      "$PY -c 'import sys; sys.exit(\"bad\")' 2>&1",
      "$PY -c 'import sys; print(\"out\"); print(\"err\", file=sys.stderr); raise ValueError(\"x\")' 2>&1 >/dev/null",
      "$PY -c 'import os; print(\"partly\", flush=True); os._exit(7)'",
      "$PY script.py one 'two words'",
      "$PY \"$PWD\"/script.py abs | sed \"s|$PWD|DIR|g\"",
      "$PY -m zipfile -l a.zip",
      "$PY -m zipfile -t a.zip",
      "printf 'abc\\ndef' | $PY -c 'import sys; print(sys.stdin.read()[::-1])'",
      "$PY -c 'print(open(\"data.txt\").read(), end=\"\")'",
      "FOO=bar $PY -c 'import os; print(os.environ[\"FOO\"], \"PWD\" in os.environ)'",
      "umask 027 && $PY -c 'import os; os.close(os.open(\"f\", os.O_CREAT)); print(oct(os.stat(\"f\").st_mode))'",
      "$PY -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 4)' | md5sum",
      "$PY -c 'import sys; sys.stdout.write(\"x\" * 3000000)' | $PY -c 'import sys; print(len(sys.stdin.read()))'",
      "$PY -c 'import subprocess; print(subprocess.run([\"echo\", \"child\"], capture_output=True).stdout)'",
      "$PY -c 'import threading; t = threading.Thread(target=print, args=(\"thread\",)); t.start()'",
      "$PY -c 'import sys; print(1); sys.stdout.close()'",
  };
  for (const char* c : cases) {
    const auto ours = Served(c);
    const auto theirs = In(kwtest::RealPython(), c);
    EXPECT_EQ(ours.exitCode, theirs.exitCode) << c;
    EXPECT_EQ(ours.output, theirs.output) << c;
  }
}

// Consecutive runs share a server, and none sees what another changed.
TEST_F(PythonLauncher, ARunLeavesNothingForTheNext) {
  const int pid = ServerPid();
  const auto change = Served(
      "$PY -c 'import os, sys, signal, warnings; os.environ[\"LEAK\"] = \"1\"; os.chdir(\"/\"); os.umask(0o077); "
      "sys.path.append(\"/nowhere\"); signal.signal(signal.SIGTERM, signal.SIG_IGN); warnings.simplefilter(\"error\"); "
      "sys.stdout = open(os.devnull, \"w\")'");
  EXPECT_EQ(change.exitCode, 0);
  EXPECT_EQ(Served("$PY script.py && $PY script.py").output,
            "__main__ ['script.py'] 1 True\n__main__ ['script.py'] 1 True\n");
  const auto after = Served(
      "umask 022 && $PY -c 'import os, sys, signal, warnings; print(os.environ.get(\"LEAK\"), os.getcwd() == "
      "os.environ[\"PWD\"], oct(os.umask(0)), \"/nowhere\" in sys.path, signal.getsignal(signal.SIGTERM) == "
      "signal.SIG_DFL, warnings.filters[0][0])'");
  EXPECT_EQ(after.output, "None True 0o22 False True default\n");
  EXPECT_EQ(ServerPid(), pid);
}

// A run that leaves a thread or a child behind, or ends the process, ends its server; the next
// run gets a new one.
TEST_F(PythonLauncher, ARunThatCannotBeUndoneEndsItsServer) {
  const char* cases[] = {
      "$PY -c 'import threading, time; threading.Thread(target=time.sleep, args=(60,), daemon=True).start()'",
      "$PY -c 'import subprocess; subprocess.Popen([\"sleep\", \"60\"], stdout=subprocess.DEVNULL)'",
      "$PY -c 'import os; os._exit(0)'",
      "$PY -c 'import atexit; atexit.register(print, \"at exit\")'",
      "$PY -c 'import zipfile; zipfile.ZIP64_LIMIT = 100'",
      "$PY -c 'import zipfile; zipfile.ZipInfo.FileHeader = None'",
  };
  for (const char* c : cases) {
    const int pid = ServerPid();
    EXPECT_EQ(Served(c).exitCode, 0) << c;
    EXPECT_TRUE(Gone(pid)) << c;
    EXPECT_NE(ServerPid(), pid) << c;
  }
  const auto fresh =
      Served("$PY -c 'import zipfile; print(zipfile.ZIP64_LIMIT, zipfile.ZipInfo.FileHeader is not None)'");
  EXPECT_EQ(fresh.output, "2147483647 True\n");
}

// A process with other limits is not served by this program's server: the run sees its limits.
TEST_F(PythonLauncher, OtherLimitsAreAnotherServersOrTheInterpreters) {
  const int pid = ServerPid();
  const int code = kwtest::RunInChild(false, [&] {
    rlimit low{100, 100};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    const auto r =
        Served("$PY -c 'import os, resource; print(resource.getrlimit(resource.RLIMIT_NOFILE)[0], os.getpid())'");
    return r.output == "100 " + std::to_string(pid) + "\n" || r.output.rfind("100 ", 0) != 0 ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ServerPid(), pid);
}

// The server ends with the program it serves (here a shell), also in the middle of a run.
TEST_F(PythonLauncher, TheServerEndsWithItsProgram) {
  const std::string own = "export KWTEST_PYTHON_SERVER=kwtest-python-owner-$$ KWTEST_PYTHON_OWNER=$$; ";
  const std::string py = kwtest::Python();
  const std::string hang = py + " -c \"import os, time; print(os.getpid(), flush=True); time.sleep(600)\"";
  const std::string cases[] = {
      own + py + " -c \"import os; print(os.getpid())\"",
      own + "(" + hang + " 2>/dev/null &) | head -1",
  };
  for (const std::string& c : cases) {
    const auto r = kwtest::Run("sh -c '" + c + "'");
    ASSERT_EQ(r.exitCode, 0) << c;
    EXPECT_TRUE(Gone(std::stoi(r.output))) << c;
  }
}

// A launcher killed while its run loops ends the run, as the interpreter would end, and with
// it the server; the next run gets another.
TEST_F(PythonLauncher, AKilledLauncherEndsItsRun) {
  const int before = ServerPid();
  const auto r = Served("{ $PY -c \"import os, time\nprint(os.getpid(), flush=True)\nwhile True: time.sleep(0.01)\" "
                        "> pid.txt & launcher=$!; "
                        "until [ -s pid.txt ]; do sleep 0.01; done; kill -9 $launcher; cat pid.txt; }");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(std::stoi(r.output), before);
  EXPECT_TRUE(Gone(before));
  EXPECT_NE(ServerPid(), before);
}

}  // namespace
