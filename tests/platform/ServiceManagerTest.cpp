// The service manager, the service host and kestrowan-sc, driven through the test service
// program kwtest_service (tests/helpers).
#include "platform/services/ServiceManager.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pipes/NamedPipes.h"
#include "platform/services/ServiceHost.h"
#include "platform/system/PlatformSettings.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "tests/tools/TestSupport.h"

// Runs a real helper service and the command-line tool against the service manager, then checks
// error codes, states and the order in which handlers ran. The fixture opens a manager handle,
// installs services whose program is usually the helper, and gives the helper a calls file that it
// writes each handler call to. That file is how a test sees into the other process, so what
// happens there is polled for rather than assumed. Gate files hold a handler inside a pending
// state until the test creates them. Names and process ids are collected along the way so that
// teardown can end what is still running.
extern char** environ;

namespace {

using namespace kw::plat;

const std::string kBuild = KESTROWAN_BUILD_DIR;
const char16_t kName[] = u"KwTestService";

std::string Helper() { return kBuild + "/kwtest_service"; }
std::string Tool() { return kBuild + "/kestrowan-sc"; }
// The install switch records the program with links resolved, so the record is compared with this
// path and not with Helper(). It throws if the helper has not been built.
std::string CanonicalHelper() { return std::filesystem::canonical(Helper()).string(); }

// Polls a condition for at most 20 seconds.
bool WaitFor(const std::function<bool()>& condition) {
  // 1000 turns of 20 ms make the 20 seconds; time spent in the condition comes on top. The
  // condition may run up to 1001 times, so it must bear being repeated.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a change that came during the final sleep.
  return condition();
}

// A file that does not exist yet gives an empty list, not an error, so a test may poll the calls
// file before the helper has written to it.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Signal 0 delivers nothing and only checks the target. Only ESRCH counts as gone: EPERM means the
// process exists under another user. A child that ended but was not waited for still exists to
// this check.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The environment of this process without what would put a service program into a run mode.
std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // rfind with position 0 matches only at the start of the entry. The "=" belongs to the prefix,
    // so a longer variable name that begins the same way stays in.
    if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("INVOCATION_ID=", 0) == 0 ||
        entry.rfind("KESTROWAN_SERVICE_NAME=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  return env;
}

// Starts the helper as a direct child of the test, without the service manager, and returns its
// pid or -1. Standard output goes to /dev/null, standard error is inherited. The environment is
// taken by value because posix_spawn wants pointers to writable strings. The caller has to reap
// the child, see WaitExit.
pid_t SpawnHelper(const std::vector<std::string>& args, std::vector<std::string> env) {
  std::vector<std::string> all = {Helper()};
  all.insert(all.end(), args.begin(), args.end());
  // These arrays point into the strings of all and env, so neither may change until posix_spawn
  // has returned. Both need the closing null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits (bounded) for a child of this process; its exit code, or -1.
int WaitExit(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once, at which point the child
  // is reaped. The condition can therefore be true only one time, which is enough because WaitFor
  // stops at the first true.
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // A child ended by a signal has no exit code and is reported as -1, the same as one that had to
  // be killed here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds what one test shares with its services: the scratch root, the calls file, the manager
// handle, and the lists from which TearDown finds processes to end.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The timeout outlives a single test: the failed-start test lowers it to 3000 for one case, so
    // it is set here and again in TearDown.
    SetServiceAnswerTimeout(30000);
    ASSERT_EQ(OpenSCManager(u"", SC_MANAGER_ALL_ACCESS, manager_), 0u);
  }

  void TearDown() override {
    // Whatever a failed test left running goes.
    for (const auto& name : names_) {
      // A service the test has uninstalled, or never managed to install, fails to open and is
      // passed over.
      SC_HANDLE s = 0;
      ServiceStatus st;
      if (OpenService(manager_, name, SERVICE_QUERY_STATUS, s) == 0) {
        // The process id is 0 for a stopped service, which must not get into the list.
        if (QueryServiceStatus(s, st) == 0 && st.processId) pids_.push_back(static_cast<pid_t>(st.processId));
        CloseServiceHandle(s);
      }
    }
    for (pid_t pid : pids_) {
      // The check for a positive pid matters: kill with 0 would hit the test's own process group,
      // and with -1, the result of a failed spawn, every process it may signal. The group goes
      // first to catch what the service started; the second kill reaches a process that leads no
      // group.
      if (pid > 0 && !ProcessGone(pid)) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
    }
    CloseServiceHandle(manager_);
    SetServiceAnswerTimeout(30000);
  }

  // Builds a configuration for the helper without installing it. The name is given twice, to the
  // manager and as --name to the program, because the helper must know which service it is. --name
  // stays the first argument: the test about spelling replaces arguments[0]. Services installed in
  // one test share the same calls file.
  ServiceConfig HelperConfig(const std::vector<std::string>& extra, const std::u16string& name = kName) {
    ServiceConfig c;
    c.name = name;
    c.displayName = u"Kestrowan Test Service";
    c.programPath = Helper();
    c.arguments = {"--name=" + U8(name), "--calls=" + calls_};
    c.arguments.insert(c.arguments.end(), extra.begin(), extra.end());
    return c;
  }

  // Installs a service; 0 on failure (the test has failed then).
  SC_HANDLE Install(const ServiceConfig& config) {
    SC_HANDLE s = 0;
    const uint32_t err = CreateService(manager_, config, SERVICE_ALL_ACCESS, s);
    EXPECT_EQ(err, 0u) << WinErrorText(err);
    // Noted even when the installation failed, since TearDown skips names it cannot open. The
    // caller closes the returned handle; the record stays until it is deleted or uninstalled.
    names_.push_back(config.name);
    return s;
  }

  // Returns the error instead of checking it, because several tests expect a start to fail. The
  // process id is noted in either case, so that a service left alive by a failed start is still
  // ended by TearDown.
  uint32_t Start(SC_HANDLE s) {
    const uint32_t err = StartService(s);
    ServiceStatus st;
    if (QueryServiceStatus(s, st) == 0 && st.processId) pids_.push_back(static_cast<pid_t>(st.processId));
    return err;
  }

  ServiceStatus Query(SC_HANDLE s) {
    ServiceStatus st;
    EXPECT_EQ(QueryServiceStatus(s, st), 0u);
    return st;
  }

  // Waits for a pending state to end. ControlService may answer while the handler is still at
  // work, with PAUSE_PENDING for example, so the outcome of a control is read through here.
  ServiceStatus Settled(SC_HANDLE s) {
    ServiceStatus st;
    EXPECT_EQ(WaitForServiceState(s, st, 60000), 0u);
    return st;
  }

  // The calls recorded so far, without the thread part.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    // "custom 128 thread=svc-control" becomes "custom 128". A line without the thread part is kept
    // whole, because find then gives npos.
    for (const auto& l : Lines(calls_)) out.push_back(l.substr(0, l.find(" thread=")));
    return out;
  }

  // Looks through the whole file, so it stays true once a call has been recorded. To wait for the
  // second call of one kind, count the entries of Calls() instead.
  bool HasCall(const std::string& call) {
    for (const auto& c : Calls())
      if (c == call) return true;
    return false;
  }

  // Must stay declared before calls_, whose initializer uses its path; members are initialized in
  // the order of their declaration.
  kwtest::ScratchRoot root_;
  std::string calls_ = root_.Path() + "/calls";
  SC_HANDLE manager_ = 0;
  std::vector<std::u16string> names_;
  std::vector<pid_t> pids_;
};

// --- Installed-service records -------------------------------------------------------------

TEST_F(ServiceManagerTest, InstallSwitchWritesTheRecordAndUninstallRemovesIt) {
  // The switches are taken with a slash, one dash or two dashes, and in any of these mixtures of
  // case.
  struct Case {
    const char* install;
    const char* uninstall;
  };
  const Case cases[] = {{"/INSTALL", "/UNINSTALL"}, {"-install", "-Uninstall"}, {"/Install", "--UNINSTALL"}};
  const std::string record = ServiceRecordPath(kName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    // The two extra arguments are there to show that they end up in the record, in order, while
    // the install and silent switches do not. The service is never started here, so nothing waits
    // for the gate /g.
    const auto installed = kwtest::Run(kwtest::Quote(Helper()) + " " + c.install + " /silent --calls=" +
                                       kwtest::Quote(calls_) + " --start-gate=/g");
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(installed.output, "result=0\n");  // nothing else when silent
    // The whole file is compared, so a further line or another order fails too. The user is the
    // one who ran the installation, here the test's effective user.
    const std::vector<std::string> expected = {"# Kestrowan service record",
                                               "Name=KwTestService",
                                               "DisplayName=Kestrowan Test Service",
                                               "Program=" + CanonicalHelper(),
                                               "Argument=--calls=" + calls_,
                                               "Argument=--start-gate=/g",
                                               "User=" + std::string(::getpwuid(::geteuid())->pw_name)};
    EXPECT_EQ(Lines(record), expected);

    SC_HANDLE s = 0;
    ASSERT_EQ(OpenService(manager_, u"kwtestSERVICE", SERVICE_QUERY_CONFIG, s), 0u);  // names ignore case
    ServiceConfig config;
    ASSERT_EQ(QueryServiceConfig(s, config), 0u);
    EXPECT_EQ(config.name, kName);
    EXPECT_EQ(config.displayName, u"Kestrowan Test Service");
    EXPECT_EQ(config.programPath, CanonicalHelper());
    EXPECT_EQ(config.arguments, (std::vector<std::string>{"--calls=" + calls_, "--start-gate=/g"}));
    CloseServiceHandle(s);

    // Installing over an existing record is refused with 1073 and leaves the record in place,
    // otherwise the uninstall that follows could not report 0.
    EXPECT_EQ(kwtest::Run(kwtest::Quote(Helper()) + " " + c.install + " /SILENT").output, "result=1073\n");
    const auto removed = kwtest::Run(kwtest::Quote(Helper()) + " " + c.uninstall + " /SILENT");
    EXPECT_EQ(removed.output, "result=0\n");
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_FALSE(PathExists(record));
    EXPECT_EQ(OpenService(manager_, kName, SERVICE_QUERY_STATUS, s), ERROR_SERVICE_DOES_NOT_EXIST);
    // With the record gone, a second uninstall reports 1060 rather than success.
    EXPECT_EQ(kwtest::Run(kwtest::Quote(Helper()) + " " + c.uninstall + " /SILENT").output, "result=1060\n");
  }
  // Without /SILENT the framework confirms.
  EXPECT_EQ(kwtest::Run(kwtest::Quote(Helper()) + " /INSTALL").output,
            "Service installed successfully\nresult=0\n");
  EXPECT_EQ(kwtest::Run(kwtest::Quote(Helper()) + " /UNINSTALL").output,
            "Service uninstalled successfully\nresult=0\n");
}

TEST_F(ServiceManagerTest, BadRecordsAndHandlesAreRefused) {
  struct Case {
    std::u16string name;
    std::string program;
    std::vector<std::string> arguments;
    std::string user;
    uint32_t error;
  };
  const std::string p = Helper();
  // The two long names fail for different reasons: 257 characters are too many for a name, while
  // 100 pass as a name but with the folder in front exceed the 108 bytes Linux gives a socket
  // path.
  const Case cases[] = {
      {u"", p, {}, "", ERROR_INVALID_NAME},
      {u"a/b", p, {}, "", ERROR_INVALID_NAME},
      {u"a\\b", p, {}, "", ERROR_INVALID_NAME},
      {u".", p, {}, "", ERROR_INVALID_NAME},
      {u"..", p, {}, "", ERROR_INVALID_NAME},
      {u"line\nbreak", p, {}, "", ERROR_INVALID_NAME},
      {std::u16string(257, u'x'), p, {}, "", ERROR_INVALID_NAME},
      {std::u16string(100, u'y'), p, {}, "", ERROR_FILENAME_EXCED_RANGE},  // its socket would not fit
      {u"Relative", "kwtest_service", {}, "", ERROR_INVALID_PARAMETER},
      {u"Broken", p, {"one\ntwo"}, "", ERROR_INVALID_PARAMETER},
      {u"NoSuchUser", p, {}, "no-such-user-kw", ERROR_INVALID_SERVICE_ACCOUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.name));
    SC_HANDLE s = 0;
    EXPECT_EQ(CreateService(manager_, {c.name, u"", c.program, c.arguments, c.user}, SERVICE_ALL_ACCESS, s), c.error);
    // A refused creation must leave the handle at 0, so a caller can tell by the handle alone.
    EXPECT_EQ(s, 0u);
  }
  SC_HANDLE s = Install(HelperConfig({}));
  SC_HANDLE dup = 0;
  // Names that differ only in case are the same service, so this is a duplicate and not a second
  // record.
  EXPECT_EQ(CreateService(manager_, HelperConfig({}, u"KWTESTSERVICE"), SERVICE_ALL_ACCESS, dup), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(OpenService(manager_, u"Unknown", SERVICE_ALL_ACCESS, dup), ERROR_SERVICE_DOES_NOT_EXIST);
  // Has to come directly after the failed call, before another call can set a different last
  // error.
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(OpenService(manager_, u"a/b", SERVICE_ALL_ACCESS, dup), ERROR_INVALID_NAME);
  EXPECT_EQ(OpenService(s, kName, SERVICE_ALL_ACCESS, dup), ERROR_INVALID_HANDLE);  // not a manager
  ServiceStatus st;
  EXPECT_EQ(QueryServiceStatus(manager_, st), ERROR_INVALID_HANDLE);  // not a service
  EXPECT_EQ(CloseServiceHandle(s), 0u);
  // A closed handle is recognized as such: closing it a second time gives an error instead of
  // touching something else.
  EXPECT_EQ(CloseServiceHandle(s), ERROR_INVALID_HANDLE);
  // No temporary file is left beside the record.
  size_t files = 0;
  // Also proves that the refused creations above wrote nothing: exactly one file remains, under
  // the spelling that was installed first.
  for (const auto& e : std::filesystem::directory_iterator(ServiceRecordFolder())) {
    ++files;
    EXPECT_EQ(e.path().filename().string(), "KwTestService.service");
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(ServiceManagerTest, WithoutPermissionInstallAndRemovalAreDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  root_.LetOthersIn();
  SC_HANDLE s = Install(HelperConfig({}));
  CloseServiceHandle(s);
  // The child runs as another user. It answers with a different number for each step, because a
  // failed gtest expectation inside the child would not reach this process.
  const int code = kwtest::RunInChild(true, [] {
    SC_HANDLE m = 0, svc = 0;
    if (OpenSCManager(u"", SC_MANAGER_ALL_ACCESS, m) != ERROR_ACCESS_DENIED) return 1;
    if (OpenSCManager(u"", SC_MANAGER_CONNECT, m) != 0) return 2;
    ServiceConfig c{u"Other", u"", "/bin/true", {}, ""};
    if (CreateService(m, c, SERVICE_ALL_ACCESS, svc) != ERROR_ACCESS_DENIED) return 3;
    if (OpenService(m, kName, SERVICE_ALL_ACCESS, svc) != ERROR_ACCESS_DENIED) return 4;
    // Asking for full access is denied as a whole, but the rights to query and start are granted.
    // The two refusals further down therefore have different causes: the deletion lacks the right
    // in the handle, the start has it and is refused because of the user the service runs as.
    if (OpenService(m, kName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START, svc) != 0) return 5;
    ServiceConfig read;
    if (QueryServiceConfig(svc, read) != 0 || read.name != kName) return 6;
    if (DeleteService(svc) != ERROR_ACCESS_DENIED) return 7;                // the handle lacks the right
    if (StartService(svc) != ERROR_ACCESS_DENIED) return 8;                 // runs as root
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(PathExists(ServiceRecordPath(kName)));

  // The framework's switches report 5, which the program turns into its install error message.
  if (kwtest::RunInChild(true, [] { return ::access(Helper().c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
    GTEST_SKIP() << "the build folder is not reachable for another user";
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + kwtest::Quote(Helper());
  const auto install = kwtest::Run(asNobody + " /INSTALL /SILENT --name=Other");
  EXPECT_EQ(install.output, "result=5\n");
  EXPECT_EQ(install.exitCode, 5);
  EXPECT_FALSE(PathExists(ServiceRecordPath(u"Other")));
  // Refused with the same code as the installation; the record is checked afterwards to be still
  // there.
  EXPECT_EQ(kwtest::Run(asNobody + " /UNINSTALL /SILENT").output, "result=5\n");
  EXPECT_TRUE(PathExists(ServiceRecordPath(kName)));
}

TEST_F(ServiceManagerTest, OnlyTheLocalComputerHasAManager) {
  struct Case {
    std::u16string machine;
    uint32_t error;
  };
  const std::u16string host = HostName();
  // The local computer may be named by nothing, a dot, localhost in any case or its own host name,
  // with or without the two leading backslashes as shown. Any other name is answered as
  // unreachable, without a handle.
  const Case cases[] = {{u"", 0},
                        {u".", 0},
                        {u"\\\\.", 0},
                        {u"LOCALHOST", 0},
                        {u"\\\\" + host, 0},
                        {u"\\\\ELSEWHERE-KW", RPC_S_SERVER_UNAVAILABLE},
                        {u"elsewhere-kw", RPC_S_SERVER_UNAVAILABLE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.machine));
    SC_HANDLE m = 0;
    EXPECT_EQ(OpenSCManager(c.machine, SC_MANAGER_CONNECT, m), c.error);
    EXPECT_EQ(m != 0, c.error == 0);
    if (m) CloseServiceHandle(m);
  }
}

// --- Start, controls, stop -----------------------------------------------------------------

TEST_F(ServiceManagerTest, ControlsMoveTheStatesAndReachTheHandlers) {
  SC_HANDLE s = Install(HelperConfig({}));
  ASSERT_EQ(Start(s), 0u);
  ServiceStatus st = Query(s);
  ASSERT_EQ(st.currentState, SERVICE_RUNNING);
  EXPECT_EQ(st.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
  EXPECT_EQ(st.serviceType, SERVICE_WIN32_OWN_PROCESS);
  // Taken while the service runs, since the status of a stopped service reports process id 0.
  const pid_t pid = static_cast<pid_t>(st.processId);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Start(s), ERROR_SERVICE_ALREADY_RUNNING);

  struct Step {
    uint32_t control;
    uint32_t error;
    uint32_t settled;
  };
  // The steps build on each other: each begins in the state the one before left. The codes mark
  // the borders: 128 and 255 are delivered as custom controls, 127 and 5 are in range but not
  // valid for the service, 0 and 256 are no valid parameter at all.
  const Step steps[] = {
      {SERVICE_CONTROL_PAUSE, 0, SERVICE_PAUSED},
      {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL, SERVICE_PAUSED},
      {128, 0, SERVICE_PAUSED},  // custom codes reach a paused service too
      {SERVICE_CONTROL_CONTINUE, 0, SERVICE_RUNNING},
      {SERVICE_CONTROL_CONTINUE, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      {SERVICE_CONTROL_INTERROGATE, 0, SERVICE_RUNNING},
      {255, 0, SERVICE_RUNNING},
      {127, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      {5, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      {256, ERROR_INVALID_PARAMETER, SERVICE_RUNNING},
      {0, ERROR_INVALID_PARAMETER, SERVICE_RUNNING},
      {SERVICE_CONTROL_STOP, 0, SERVICE_STOPPED},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.control);
    ServiceStatus answer;
    EXPECT_EQ(ControlService(s, step.control, answer), step.error);
    // Waiting here keeps the next step from meeting a pending state, which would refuse it with a
    // different error.
    EXPECT_EQ(Settled(s).currentState, step.settled);
  }
  // Custom codes are delivered asynchronously, but one after the other on the control thread:
  // once the stop has run, every earlier control has.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start", "main", "pause", "custom 128", "continue", "custom 255", "stop"}));
  for (const auto& line : Lines(calls_)) {
    const bool main = line.rfind("main ", 0) == 0;
    // The main routine runs on the program's first thread, which carries the program's name. The
    // other handlers, the start included, run on the control thread, so they do not overlap one
    // another.
    EXPECT_EQ(line.substr(line.find(" thread=")), main ? " thread=kwtest_service" : " thread=svc-control");
  }
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
  ServiceStatus answer;
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_PAUSE, answer), ERROR_SERVICE_NOT_ACTIVE);
  // The status is filled in although the control failed, so a caller learns the state from the
  // refusal.
  EXPECT_EQ(answer.currentState, SERVICE_STOPPED);
  st = Query(s);
  EXPECT_EQ(st.currentState, SERVICE_STOPPED);
  EXPECT_EQ(st.win32ExitCode, 0u);
  EXPECT_EQ(st.processId, 0u);
  // The program's output went to the service's log.
  EXPECT_NE(kwtest::ReadFile(ServiceLogPath(kName)).find("result=0\n"), std::string::npos);
  // And it can be started again.
  ASSERT_EQ(Start(s), 0u);
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
  EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
  CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, PendingStatesRefuseControls) {
  const std::string startGate = root_.Path() + "/start-gate", stopGate = root_.Path() + "/stop-gate";
  SC_HANDLE s = Install(HelperConfig({"--start-gate=" + startGate, "--stop-gate=" + stopGate}));
  // A value that no outcome here produces, so a start that never stored its result cannot pass as
  // 0.
  uint32_t started = 99;
  // StartService does not return before the service has left the pending state, hence the thread.
  // Until the join only EXPECT is used: an ASSERT would leave the function with the thread still
  // joinable and end the whole test program.
  std::thread starter([&] { started = StartService(s); });
  ServiceStatus st;
  EXPECT_TRUE(WaitFor([&] { return QueryServiceStatus(s, st) == 0 && st.currentState == SERVICE_START_PENDING; }));
  EXPECT_EQ(st.controlsAccepted, 0u);
  EXPECT_GT(st.waitHint, 0u);
  // Noted by hand, because the thread calls StartService directly and not the fixture's Start.
  pids_.push_back(static_cast<pid_t>(st.processId));
  ServiceStatus answer;
  for (uint32_t control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_PAUSE, 128u}) {
    EXPECT_EQ(ControlService(s, control, answer), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(answer.currentState, SERVICE_START_PENDING);
  }
  // Interrogate is the exception: it is answered in a pending state too, since it changes nothing.
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_INTERROGATE, answer), 0u);
  EXPECT_EQ(answer.currentState, SERVICE_START_PENDING);
  // The gated handler reports progress: the checkpoint moves.
  EXPECT_TRUE(WaitFor([&] { return QueryServiceStatus(s, st) == 0 && st.checkPoint >= 2; }));
  // Creating the file opens the gate and lets the start handler finish, which in turn lets the
  // thread's StartService return.
  kwtest::WriteFile(startGate, "");
  starter.join();
  EXPECT_EQ(started, 0u);
  EXPECT_EQ(Query(s).currentState, SERVICE_RUNNING);

  ASSERT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
  EXPECT_EQ(answer.currentState, SERVICE_STOP_PENDING);
  // Once the call is recorded the stop handler is known to be running and held by its gate, so the
  // refusals below meet STOP_PENDING and not a service that has already stopped.
  EXPECT_TRUE(WaitFor([&] { return HasCall("stop"); }));
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_CONTINUE, answer), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(answer.currentState, SERVICE_STOP_PENDING);
  kwtest::WriteFile(stopGate, "");
  EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
  CloseServiceHandle(s);
}

// While a pause is being carried out, a continue is kept and follows it, and a stop is taken
// at once: the stop-requested handler runs while the pause still waits, and the stop follows.
TEST_F(ServiceManagerTest, AContinueOrStopWhileAPauseIsPendingFollowsThePause) {
  const std::string gate = root_.Path() + "/pause-gate";
  SC_HANDLE s = Install(HelperConfig({"--pause-gate=" + gate}));
  ASSERT_EQ(Start(s), 0u);
  ServiceStatus answer;
  ASSERT_EQ(ControlService(s, SERVICE_CONTROL_PAUSE, answer), 0u);
  EXPECT_EQ(answer.currentState, SERVICE_PAUSE_PENDING);
  // Makes sure the pause handler has been entered and is held at the gate before the further
  // controls arrive.
  EXPECT_TRUE(WaitFor([&] { return HasCall("pause"); }));
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_CONTINUE, answer), 0u);
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_CONTINUE, answer), 0u);  // kept once
  EXPECT_EQ(answer.currentState, SERVICE_PAUSE_PENDING);
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_PAUSE, answer), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  kwtest::WriteFile(gate, "");
  EXPECT_EQ(Settled(s).currentState, SERVICE_RUNNING);
  // Two continues were accepted during the pause, yet "continue" appears once.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start", "main", "pause", "continue"}));

  // The gate is closed again, so that the second pause is held as well. It is not opened any more
  // after this: what ends the pause this time is the stop.
  std::filesystem::remove(gate);
  ASSERT_EQ(ControlService(s, SERVICE_CONTROL_PAUSE, answer), 0u);
  // HasCall("pause") would be true from the first round, so the fifth entry is awaited.
  EXPECT_TRUE(WaitFor([&] { return Calls().size() == 5; }));
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_CONTINUE, answer), 0u);
  ASSERT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
  EXPECT_EQ(answer.currentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_CONTINUE, answer), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
  // The continue kept before the stop is not carried out.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start", "main", "pause", "continue", "pause", "stop requested", "stop"}));
  CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, RefusingHandlersLeaveTheStateAsItWas) {
  SC_HANDLE s = Install(HelperConfig({"--fail-pause", "--fail-stop"}));
  ASSERT_EQ(Start(s), 0u);
  for (uint32_t control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_STOP}) {
    SCOPED_TRACE(control);
    ServiceStatus answer;
    // The control itself succeeds, because it was delivered. That the handler refused shows only
    // afterwards, in lastControlResult, with the service back in its running state.
    ASSERT_EQ(ControlService(s, control, answer), 0u);
    const ServiceStatus st = Settled(s);
    EXPECT_EQ(st.currentState, SERVICE_RUNNING);
    EXPECT_EQ(st.lastControlResult, ERROR_SERVICE_SPECIFIC_ERROR);
  }
  const auto tool = kwtest::Run(kwtest::Quote(Tool()) + " stop KwTestService 2>&1");
  EXPECT_EQ(tool.exitCode, 1);
  EXPECT_NE(tool.output.find("STATE: 4 RUNNING"), std::string::npos);
  EXPECT_NE(tool.output.find("[SC] ControlService FAILED 1066: The service reported an error of its own."),
            std::string::npos);
  CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, FailedStartsReportTheirErrorAndLeaveTheServiceStopped) {
  // Without an execute bit not even root can run the file, so the case fails with access denied
  // whoever runs the tests.
  const std::string plain = root_.Path() + "/plain-file";
  kwtest::WriteFile(plain, "not a program");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char16_t* name;
    std::string program;
    std::vector<std::string> arguments;
    // 0 stands for the usual 30000; only the program that never answers gets a shorter time.
    int answerMs;
    uint32_t error;
    uint32_t exitCode;  // reported by the query afterwards
  };
  const std::string none = root_.Path() + "/none";
  const std::string pidFile = root_.Path() + "/silent.pid";
  // The last column is 0 where the program never got as far as reporting a failure itself; the
  // error then comes only from the start. With --exit-code the given number comes back, without it
  // the service-specific error. In the last case exec keeps the shell's pid, so the pid file names
  // the sleeping process.
  const Case cases[] = {
      {u"NoFile", root_.Path() + "/missing", {}, 0, ERROR_FILE_NOT_FOUND, 0},
      {u"NoFolder", none + "/missing", {}, 0, ERROR_PATH_NOT_FOUND, 0},
      {u"NotAProgram", plain, {}, 0, ERROR_ACCESS_DENIED, 0},
      {u"EndsAtOnce", "/bin/false", {}, 0, ERROR_PROCESS_ABORTED, 0},
      {u"Refuses", Helper(), {"--name=Refuses", "--fail-start"}, 0, ERROR_SERVICE_SPECIFIC_ERROR,
       ERROR_SERVICE_SPECIFIC_ERROR},
      {u"RefusesWithCode", Helper(), {"--name=RefusesWithCode", "--fail-start", "--exit-code=1460"}, 0, 1460, 1460},
      {u"Raises", Helper(), {"--name=Raises", "--throw-start"}, 0, ERROR_EXCEPTION_IN_SERVICE,
       ERROR_EXCEPTION_IN_SERVICE},
      {u"NeverAnswers", "/bin/sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 30"}, 3000,
       ERROR_SERVICE_REQUEST_TIMEOUT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.name));
    SetServiceAnswerTimeout(c.answerMs ? c.answerMs : 30000);
    SC_HANDLE s = Install({c.name, u"", c.program, c.arguments, ""});
    const uint32_t err = Start(s);
    EXPECT_EQ(err, c.error) << WinErrorText(err);
    const ServiceStatus st = Query(s);
    EXPECT_EQ(st.currentState, SERVICE_STOPPED);
    EXPECT_EQ(st.win32ExitCode, c.exitCode);
    if (c.exitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      EXPECT_EQ(st.serviceSpecificExitCode, 1u);
    }
    // A program that reported its failure removes its socket as it ends, which may be just
    // after the start returned.
    EXPECT_TRUE(WaitFor([&] { return !PathExists(ServiceSocketPath(c.name)); }));
    CloseServiceHandle(s);
  }
  // The program that never answered was killed, not left behind.
  ASSERT_TRUE(PathExists(pidFile));
  // The file was written by the shell before it turned into sleep, which would run for 30 seconds.
  // Its disappearance shows that the timed-out start ended the process and did not merely give up
  // waiting.
  const pid_t silent = static_cast<pid_t>(std::stol(kwtest::ReadFile(pidFile)));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(silent); }));
}

TEST_F(ServiceManagerTest, UninstallStopsARunningService) {
  SC_HANDLE s = Install(HelperConfig({}));
  ASSERT_EQ(Start(s), 0u);
  const pid_t pid = static_cast<pid_t>(Query(s).processId);
  const auto removed = kwtest::Run(kwtest::Quote(Helper()) + " /UNINSTALL /SILENT");
  EXPECT_EQ(removed.output, "result=0\n");
  // An ASSERT, because back() on an empty list is undefined.
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls().back(), "stop");
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
  SC_HANDLE again = 0;
  EXPECT_EQ(OpenService(manager_, kName, SERVICE_QUERY_STATUS, again), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, ASecondInstanceAndAProgramWithoutRunModeGiveWay) {
  SC_HANDLE s = Install(HelperConfig({}));
  ASSERT_EQ(Start(s), 0u);
  // Removes the variables that select a run mode, so the results do not depend on where the tests
  // themselves were started. A variable set after this prefix still applies.
  const std::string clean = "env -u NOTIFY_SOCKET -u INVOCATION_ID -u KESTROWAN_SERVICE_NAME ";
  const auto second = kwtest::Run(clean + "KESTROWAN_SERVICE_NAME=KwTestService " + kwtest::Quote(Helper()) + " 2>&1");
  EXPECT_NE(second.output.find("The service is already running."), std::string::npos);
  EXPECT_NE(second.output.find("result=1056\n"), std::string::npos);
  EXPECT_EQ(kwtest::Run(clean + kwtest::Quote(Helper())).output, "result=1063\n");
  // A service name that is not the helper's own does not count as a run mode, so the result is the
  // same as with no name at all.
  EXPECT_EQ(kwtest::Run(clean + "KESTROWAN_SERVICE_NAME=Other " + kwtest::Quote(Helper())).output, "result=1063\n");
  EXPECT_EQ(Query(s).currentState, SERVICE_RUNNING);
  ServiceStatus answer;
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
  EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
  CloseServiceHandle(s);
}

// The program may spell its own name in another case: it serves the socket of the installed name.
TEST_F(ServiceManagerTest, AProgramSpellingItsNameInAnotherCaseIsStillReached) {
  ServiceConfig config = HelperConfig({}, u"KwCaseService");
  // Replaces the --name argument that HelperConfig puts first. The manager still knows the service
  // by the installed spelling.
  config.arguments[0] = "--name=KWCASESERVICE";
  SC_HANDLE s = Install(config);
  ASSERT_EQ(Start(s), 0u);
  EXPECT_TRUE(PathExists(ServiceSocketPath(u"KwCaseService")));
  ServiceStatus answer;
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
  EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
  CloseServiceHandle(s);
}

// --- The control socket ----------------------------------------------------------------------

TEST_F(ServiceManagerTest, OnlyAdmittedPeersAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  struct Case {
    const char* adminGroup;
    bool openFolder;  // lets the peer reach the socket, so that only the credential check stands
    bool admitted;
  };
  // The first case refuses a peer that can reach the socket, the second admits one that gets there
  // by the group permissions alone. Together they test the credential check and the file modes
  // separately.
  const Case cases[] = {{"sudo", true, false}, {"nogroup", false, true}};
  root_.LetOthersIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adminGroup);
    // The socket folder is made (and given to the admin group) by the first service that runs.
    std::filesystem::remove_all(ServiceSocketFolder());
    // Written before the service starts, because the service decides by it who gets the folder and
    // who is admitted.
    root_.WriteConfig(std::string("[Access]\nAdminGroup=") + c.adminGroup + "\n");
    SC_HANDLE s = Install(HelperConfig({}));
    ASSERT_EQ(Start(s), 0u);
    const pid_t pid = static_cast<pid_t>(Query(s).processId);

    const std::string folder = ServiceSocketFolder(), socketPath = ServiceSocketPath(kName);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    const group* g = ::getgrnam(c.adminGroup);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    if (c.openFolder) {
      ::chmod(folder.c_str(), 0755);
      ::chmod(socketPath.c_str(), 0666);
    }
    const bool admitted = c.admitted;
    const int code = kwtest::RunInChild(true, [&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socketPath.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 20;
      // The length 5 in four bytes, lowest first, then the five bytes of the text. That makes 9
      // bytes to send; the array itself has one more for the closing zero.
      const char request[] = "\x05\x00\x00\x00QUERY";
      // A refused peer may find the connection closed already. Without MSG_NOSIGNAL the send could
      // then kill the child with SIGPIPE. Its result does not matter, the read below decides.
      [[maybe_unused]] ssize_t sent = ::send(fd, request, 9, MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return 21;
      char buf[256] = {};
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      // The first four bytes are the length of the answer. The buffer is zeroed and one byte is
      // held back, so what follows can be read as a terminated string.
      const bool answered = n > 4 && std::string(buf + 4).rfind("OK state=4 ", 0) == 0;
      if (answered != admitted) return 22;
      if (!admitted && n > 0) return 23;  // closed without a word
      // Through the manager: refused peers see access denied.
      SC_HANDLE mm = 0, ss = 0;
      ServiceStatus status;
      if (OpenSCManager(u"", SC_MANAGER_CONNECT, mm) != 0 || OpenService(mm, kName, SERVICE_QUERY_STATUS, ss) != 0)
        return 24;
      const uint32_t q = QueryServiceStatus(ss, status);
      if (admitted ? (q != 0 || status.currentState != SERVICE_RUNNING) : q != ERROR_ACCESS_DENIED) return 25;
      return 0;
    });
    EXPECT_EQ(code, 0);
    // The service goes on serving those it admits.
    EXPECT_EQ(Query(s).currentState, SERVICE_RUNNING);
    ServiceStatus answer;
    EXPECT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
    EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
    // The next turn deletes the socket folder and starts a service of the same name, so this
    // process has to be gone first.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
    EXPECT_EQ(DeleteService(s), 0u);
    CloseServiceHandle(s);
  }
}

// An outside client speaks the framed protocol.
TEST_F(ServiceManagerTest, TheProtocolAnswersAnOutsideClient) {
  SC_HANDLE s = Install(HelperConfig({}));
  ASSERT_EQ(Start(s), 0u);
  const std::string script = root_.Path() + "/client.py";
  // Sends its requests over one connection, which shows that an ERROR answer does not end it; only
  // the announced length of 5000 does. Of each answer the first three words are printed. A reset
  // counts as closed too, because closing a socket with unread data in it can show up that way.
  kwtest::WriteFile(script,
                    "import socket, struct, sys\n"
                    "def ask(s, payload):\n"
                    "    s.sendall(struct.pack('<I', len(payload)) + payload)\n"
                    "    head = s.recv(4, socket.MSG_WAITALL)\n"
                    "    if len(head) < 4: return None\n"
                    "    return s.recv(struct.unpack('<I', head)[0], socket.MSG_WAITALL).decode()\n"
                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                    "s.settimeout(10)\n"
                    "s.connect(sys.argv[1])\n"
                    "for p in [b'QUERY', b'CONTROL 4', b'CONTROL 127', b'CONTROL 300', b'CONTROL x', b'HELLO']:\n"
                    "    a = ask(s, p)\n"
                    "    print(' '.join(a.split()[:3]))\n"
                    "s.sendall(struct.pack('<I', 5000) + b'x' * 5000)\n"
                    "try:\n"
                    "    print('closed' if s.recv(16) == b'' else 'answered')\n"
                    "except ConnectionResetError:\n"
                    "    print('closed')\n");
  const auto out = kwtest::Run(std::string(kwtest::Python()) + " " + kwtest::Quote(script) + " " +
                               kwtest::Quote(ServiceSocketPath(kName)));
  // accepted=3 is stop (1) plus pause and continue (2). Control 127 is in range but refused with
  // 1052; 300 and x are not usable as a control and give 87; an unknown command gives 1.
  EXPECT_EQ(out.output,
            "OK state=4 accepted=3\n"
            "OK state=4 accepted=3\n"
            "ERROR 1052 state=4\n"
            "ERROR 87 state=4\n"
            "ERROR 87 state=4\n"
            "ERROR 1 state=4\n"
            "closed\n");
  ServiceStatus answer;
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
  EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
  CloseServiceHandle(s);
}

// One admission rule for the pipe and the control socket: the groups the peer process holds
// count, as the kernel reports them; a group database entry is neither needed nor enough
// (nobody is no member of the admin group in the database).
TEST_F(ServiceManagerTest, OneAdmissionRuleForThePipeAndTheControlSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const group* g = ::getgrnam("sudo");
  ASSERT_NE(g, nullptr);
  // Copied out at once: getgrnam returns storage that a later group lookup may overwrite.
  const gid_t admin = g->gr_gid;
  root_.LetOthersIn();
  std::filesystem::remove_all(ServiceSocketFolder());
  root_.WriteConfig("[Access]\nAdminGroup=sudo\n");
  SC_HANDLE s = Install(HelperConfig({}));
  ASSERT_EQ(Start(s), 0u);
  PipeListener pipe;
  ASSERT_EQ(pipe.Open("KwAdmissionPipe", false, "sudo"), 0u);
  // Both folders and sockets open to everyone: only the credential checks stand.
  for (const std::string& folder : {ServiceSocketFolder(), PipeFolder()}) ::chmod(folder.c_str(), 0755);
  const std::string control = ServiceSocketPath(kName), pipePath = PipeSocketPath("KwAdmissionPipe");
  for (const std::string& socket : {control, pipePath}) ::chmod(socket.c_str(), 0666);

  struct Case {
    const char* what;
    gid_t gid;
    std::vector<gid_t> groups;
    bool admitted;
  };
  // The first two cases hold the admin group's id in different places, as a supplementary or as
  // the effective group, and either one must do. The last shows that having some supplementary
  // group is not enough.
  const Case cases[] = {
      {"the admin group's id among the supplementary groups", 65534, {admin}, true},
      {"the admin group as the effective group", admin, {}, true},
      {"no groups", 65534, {}, false},
      {"other supplementary groups", 65534, {4, 65534}, false},
  };
  auto connectTo = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
  };
  // What arrives within 10 s: the bytes, "" at the end of the stream.
  auto firstBytes = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::string("(nothing)");
    char buf[256] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event stop(true, false);
    std::unique_ptr<PipeConnection> accepted;
    uint32_t acceptResult = 99;
    // Accept does not return for a refused peer but goes on waiting, up to 20 seconds, until stop
    // is set. A refused case therefore ends with a result other than 0.
    std::thread server([&] {
      acceptResult = pipe.Accept(stop, accepted, 20000);
      if (acceptResult == 0) accepted->WriteMessage("hi", 2000);
    });
    const uint64_t refusedBefore = pipe.Refused();
    const int code = kwtest::RunInChild(false, [&] {
      // The order is needed: changing the groups takes root's rights, which setuid gives up.
      if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.gid) != 0 || ::setuid(65534) != 0)
        return 30;
      // Bits, so that both servers are tried even if the first decides wrongly; 3 means both did.
      int result = 0;
      const int ctl = connectTo(control);
      if (ctl < 0) return 31;
      [[maybe_unused]] ssize_t sent = ::send(ctl, "\x05\x00\x00\x00QUERY", 9, MSG_NOSIGNAL);
      const std::string answer = firstBytes(ctl);
      // An admitted peer must get the running state. For a refused one it is not enough that the
      // answer differs: nothing at all may arrive.
      if ((answer.size() > 4 && answer.compare(4, 11, "OK state=4 ") == 0) != c.admitted || (!c.admitted && !answer.empty()))
        result |= 1;
      const int p = connectTo(pipePath);
      if (p < 0) return 32;
      const std::string message = firstBytes(p);
      // The length is given as 6 because the text contains zero bytes and would otherwise end
      // after the first character.
      if ((message == std::string("\x02\x00\x00\x00hi", 6)) != c.admitted || (!c.admitted && !message.empty()))
        result |= 2;
      return result;
    });
    // Ends the waiting Accept of a refused case. The child has finished by now, and an admitted
    // one has already had its answer. The join must come before acceptResult is read.
    stop.Set();
    server.join();
    EXPECT_EQ(code, 0) << "1: the control socket, 2: the pipe decided otherwise";
    EXPECT_EQ(acceptResult == 0, c.admitted);
    EXPECT_EQ(pipe.Refused() - refusedBefore, c.admitted ? 0u : 1u);
  }
  ServiceStatus answer;
  EXPECT_EQ(ControlService(s, SERVICE_CONTROL_STOP, answer), 0u);
  EXPECT_EQ(Settled(s).currentState, SERVICE_STOPPED);
  CloseServiceHandle(s);
}

// A stop that outlasts its wait hint (3 s) without reporting progress still ends as a success
// of the tool; one that does not end is reported once the wait is over.
TEST_F(ServiceManagerTest, StopsThatOutlastTheirWaitHint) {
  SC_HANDLE s = Install(HelperConfig({"--stop-delay-ms=6000"}));
  ASSERT_EQ(Start(s), 0u);
  const auto begin = std::chrono::steady_clock::now();
  const auto r = kwtest::Run(kwtest::Quote(Tool()) + " stop KwTestService 2>&1");
  // The stop takes 6 seconds and the hint covers 3, so at least 5 seconds show that the tool
  // waited on past the hint.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("STATE: 1 STOPPED"), std::string::npos) << r.output;
  CloseServiceHandle(s);

  SC_HANDLE hung = Install(HelperConfig({"--stop-delay-ms=600000"}, u"KwHungService"));
  ASSERT_EQ(Start(hung), 0u);
  ServiceStatus st;
  ASSERT_EQ(ControlService(hung, SERVICE_CONTROL_STOP, st), 0u);
  // The stop would take ten minutes and the wait ends after a second. The status is filled in even
  // so and shows the stop still pending. The process is left to TearDown.
  EXPECT_EQ(WaitForServiceState(hung, st, 1000), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(st.currentState, SERVICE_STOP_PENDING);
  CloseServiceHandle(hung);
}

// --- kestrowan-sc ----------------------------------------------------------------------------

TEST_F(ServiceManagerTest, ToolPrintsStatesAndFailures) {
  struct Step {
    std::string arguments;
    int exitCode;
    std::string expected;  // part of the output
    bool install = false;  // install the service before this step
  };
  // One service passes through these steps in turn, so their order matters: "start" a second time
  // expects it running, "stop" a second time expects it stopped. Exit code 1 is a failed call, 2 a
  // wrong command line. The computer name is in single quotes so that the shell keeps both
  // backslashes.
  const Step steps[] = {
      {"query KwTestService", 1,
       "[SC] OpenService FAILED 1060: No such service is installed.\n"},
      {"query KwTestService", 0, "SERVICE_NAME: KwTestService\nTYPE: 10 WIN32_OWN_PROCESS\nSTATE: 1 STOPPED\n", true},
      {"start KwTestService", 0, "STATE: 4 RUNNING\nCONTROLS_ACCEPTED: 3 (STOPPABLE, PAUSABLE)\n"},
      {"start KwTestService", 1, "[SC] StartService FAILED 1056: The service is already running.\n"},
      {"pause kwtestservice", 0, "STATE: 7 PAUSED\n"},
      {"continue KwTestService", 0, "STATE: 4 RUNNING\n"},
      {"interrogate KwTestService", 0, "STATE: 4 RUNNING\n"},
      {"control 128 KwTestService", 0, "STATE: 4 RUNNING\n"},
      {"control 127 KwTestService", 1, "[SC] ControlService FAILED 1052: This control is not valid for the service now.\n"},
      {"control 256 KwTestService", 1, "[SC] ControlService FAILED 87: Invalid parameter.\n"},
      {"stop KwTestService", 0, "STATE: 1 STOPPED\n"},
      {"stop KwTestService", 1, "[SC] ControlService FAILED 1062: The service is not running.\n"},
      {"'\\\\elsewhere-kw' query KwTestService", 1, "[SC] OpenSCManager FAILED 1722: The computer cannot be reached.\n"},
      {"frobnicate KwTestService", 2, "usage: kestrowan-sc"},
      {"control x KwTestService", 2, "usage: kestrowan-sc"},
      {"query", 2, "usage: kestrowan-sc"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.arguments);
    // Only the record is needed, so the handle is closed at once; the tool opens its own.
    if (step.install) CloseServiceHandle(Install(HelperConfig({})));
    const auto r = kwtest::Run(kwtest::Quote(Tool()) + " " + step.arguments + " 2>&1");
    EXPECT_EQ(r.exitCode, step.exitCode);
    EXPECT_NE(r.output.find(step.expected), std::string::npos) << r.output;
  }
  // The tool prints the same state whether or not a custom control arrived, so the calls file has
  // to confirm it.
  EXPECT_TRUE(HasCall("custom 128"));
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls().back(), "stop");
}

// A user whom the control socket does not admit is told which socket and which group.
TEST_F(ServiceManagerTest, ToolNamesTheSocketAndGroupThatDenyAccess) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  if (kwtest::RunInChild(true, [] { return ::access(Tool().c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
    GTEST_SKIP() << "the build folder is not reachable for another user";
  root_.LetOthersIn();
  CloseServiceHandle(Install(HelperConfig({})));
  // Started by the tool, so no process id is noted here; if the test fails, TearDown finds the
  // service by its name.
  ASSERT_EQ(kwtest::Run(kwtest::Quote(Tool()) + " start KwTestService >/dev/null 2>&1").exitCode, 0);
  const auto r = kwtest::Run("setpriv --reuid=65534 --regid=65534 --clear-groups " + kwtest::Quote(Tool()) +
                             " query KwTestService 2>&1");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("FAILED 5: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[SC] the control socket " + ServiceSocketPath(u"KwTestService") +
                          " admits root, the service's own user and members of the group " + Settings().adminGroup +
                          "\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(kwtest::Run(kwtest::Quote(Tool()) + " stop KwTestService >/dev/null 2>&1").exitCode, 0);
}

// --- Under systemd ---------------------------------------------------------------------------

TEST_F(ServiceManagerTest, UnderSystemdSignalsStopAndCustomControl) {
  struct Case {
    const char* what;
    bool systemdSwitch;
    bool notifySocket;
    bool invocationId;
  };
  // Each of the three signs alone must put the program under systemd. With only the invocation id
  // there is no notify socket to report to, so that case skips the notifications.
  const Case cases[] = {{"switch", true, true, false}, {"notify socket only", false, true, false},
                        {"invocation id only", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(calls_.c_str());
    const std::string notifyPath = root_.Path() + "/notify";
    ::unlink(notifyPath.c_str());
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, notifyPath.c_str());
    // Bound before the helper starts, so that its first notification finds a receiver.
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> env = CleanEnvironment();
    if (c.notifySocket) env.push_back("NOTIFY_SOCKET=" + notifyPath);
    if (c.invocationId) env.push_back("INVOCATION_ID=0123456789abcdef");
    std::vector<std::string> args = {"--calls=" + calls_};
    if (c.systemdSwitch) args.push_back("--systemd");
    const pid_t pid = SpawnHelper(args, env);
    ASSERT_GT(pid, 0);
    pids_.push_back(pid);

    std::string notes;
    // Takes at most one datagram per poll and keeps the text of those already read, so a note that
    // came in while another was awaited is still found. The added line break makes the match run
    // to the end of a line.
    auto awaitNote = [&](const std::string& line) {
      return WaitFor([&] {
        char buf[512];
        pollfd p{notify, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
          const ssize_t n = ::recv(notify, buf, sizeof buf, 0);
          if (n > 0) notes += std::string(buf, static_cast<size_t>(n)) + "\n";
        }
        return notes.find(line + "\n") != std::string::npos;
      });
    };
    SC_HANDLE s = 0;
    if (c.notifySocket) {
      EXPECT_TRUE(awaitNote("READY=1")) << notes;
    }
    // Not installed, yet reachable through its socket: pause and continue go that way.
    ASSERT_TRUE(WaitFor([&] { return OpenService(manager_, kName, SERVICE_ALL_ACCESS, s) == 0; }));
    // The socket can be reached before the start has finished, so opening the service does not yet
    // mean it runs.
    EXPECT_TRUE(WaitFor([&] { return Query(s).currentState == SERVICE_RUNNING; }));
    ServiceStatus answer;
    EXPECT_EQ(ControlService(s, SERVICE_CONTROL_PAUSE, answer), 0u);
    EXPECT_EQ(Settled(s).currentState, SERVICE_PAUSED);
    EXPECT_EQ(ControlService(s, SERVICE_CONTROL_CONTINUE, answer), 0u);
    EXPECT_EQ(Settled(s).currentState, SERVICE_RUNNING);

    // SIGHUP arrives as custom control 128 and leaves the state alone; SIGTERM further down acts
    // as a stop.
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    EXPECT_TRUE(WaitFor([&] { return HasCall("custom 128"); }));
    EXPECT_EQ(Query(s).currentState, SERVICE_RUNNING);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    if (c.notifySocket) {
      EXPECT_TRUE(awaitNote("STOPPING=1")) << notes;
    }
    EXPECT_EQ(WaitExit(pid), 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start", "main", "pause", "continue", "custom 128", "stop"}));
    // The handle outlives the process: with the socket gone, a service that was never installed
    // reads as stopped and not as an error.
    EXPECT_EQ(Query(s).currentState, SERVICE_STOPPED);
    EXPECT_FALSE(PathExists(ServiceSocketPath(kName)));
    CloseServiceHandle(s);
    ::close(notify);
  }
}

}  // namespace
