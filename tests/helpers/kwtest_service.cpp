// A small service program for the service manager's tests.
//
//   kwtest_service [--name=NAME] [--calls=FILE] [--start-gate=FILE] [--stop-gate=FILE]
//                  [--pause-gate=FILE] [--fail-start] [--throw-start] [--fail-stop]
//                  [--fail-pause] [--exit-code=N] [--user=NAME] [/INSTALL|/UNINSTALL] [/SILENT]
//                  [--systemd] [--stop-delay-ms=N]
//
// Each handler appends "<event> thread=<thread name>" to the calls file. A gate makes its
// handler wait (reporting progress) until the gate file exists. Prints "result=<code>" with
// the framework's result and exits 0 for 0, else with the code when it fits, else 255.
// --stop-delay-ms makes the stop handler take that long without reporting progress.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/ServiceHost.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "platform/threads/Threads.h"

namespace {

std::string g_calls;

std::string ThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

void Record(const std::string& event) {
  if (g_calls.empty()) return;
  std::ofstream out(g_calls, std::ios::app);
  out << event << " thread=" << ThreadName() << "\n";
}

std::string Value(const std::vector<std::string>& args, const std::string& key) {
  const std::string prefix = "--" + key + "=";
  for (const auto& a : args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return {};
}

bool Flag(const std::vector<std::string>& args, const std::string& key) {
  for (const auto& a : args)
    if (a == "--" + key) return true;
  return false;
}

// Waits for the gate file (at most 20 s), reporting progress meanwhile.
bool WaitGate(kw::plat::ServiceHost& host, const std::string& gate) {
  if (gate.empty()) return true;
  for (int i = 0; i < 400; ++i) {
    if (::access(gate.c_str(), F_OK) == 0) return true;
    host.ReportProgress(3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  g_calls = Value(args, "calls");
  std::string name = Value(args, "name");
  if (name.empty()) name = "KwTestService";

  kw::plat::ServiceOptions options;
  options.name = kw::plat::W(name);
  options.displayName = kw::plat::W("Kestrowan Test Service");
  options.user = Value(args, "user");
  options.waitHint = 3000;
  for (const auto& a : args)
    if (!kw::plat::ServiceHost::HasSwitch({a}, "INSTALL") && !kw::plat::ServiceHost::HasSwitch({a}, "UNINSTALL") &&
        !kw::plat::ServiceHost::HasSwitch({a}, "SILENT"))
      options.arguments.push_back(a);

  kw::plat::ServiceHost host(options);
  kw::plat::MainLoop& loop = kw::plat::MainLoop::Main();
  host.OnStart([&] {
    Record("start");
    // The main loop runs while the service does.
    kw::plat::Event done(true, false);
    loop.PostCall([&] {
      Record("main");
      done.Set();
    });
    if (!done.Wait(60000)) return false;
    if (!WaitGate(host, Value(args, "start-gate"))) return false;
    if (Flag(args, "throw-start")) throw std::runtime_error("start raised on purpose");
    if (Flag(args, "fail-start")) {
      const std::string code = Value(args, "exit-code");
      if (!code.empty()) host.SetExitCode(static_cast<uint32_t>(std::stoul(code)));
      return false;
    }
    return true;
  });
  host.OnStop([&] {
    Record("stop");
    const std::string delay = Value(args, "stop-delay-ms");
    if (!delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(delay)));
    if (!WaitGate(host, Value(args, "stop-gate"))) return false;
    return !Flag(args, "fail-stop");
  });
  host.OnPause([&] {
    Record("pause");
    if (!WaitGate(host, Value(args, "pause-gate"))) return false;
    return !Flag(args, "fail-pause");
  });
  host.OnContinue([&] {
    Record("continue");
    return true;
  });
  // A stop that comes while a handler runs opens the pause gate, as the service's stop flag
  // ends its running tasks early.
  host.OnStopRequested([&] {
    Record("stop requested");
    const std::string gate = Value(args, "pause-gate");
    if (!gate.empty()) std::ofstream(gate).close();
  });
  host.OnCustomControl([&](uint32_t code) {
    Record("custom " + std::to_string(code));
    return true;
  });

  const uint32_t result = host.Run(args, loop);
  std::printf("result=%u\n", result);
  std::fflush(stdout);
  return result == 0 ? 0 : (result < 255 ? static_cast<int>(result) : 255);
}
