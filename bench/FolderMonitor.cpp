// The folder change monitor against inotifywait, both on the same tree:
//   FolderMonitor setup DIR          microseconds until every folder below DIR is watched
//   FolderMonitor toolsetup DIR      the same for `inotifywait -r -m` ("Watches established.")
//   FolderMonitor latency DIR N      N requests written three levels down: microseconds from
//                                    the writer's close until the monitor has recorded it
//   FolderMonitor toollatency DIR N  the same until inotifywait prints the event
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/FolderChanges.h"
#include "platform/fs/PathMap.h"
#include "service/RSCheckNetwork.h"

extern char** environ;

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Wanted(std::string_view name) { return name.starts_with("Kestrowan.") && name.find("$$$") != name.npos; }

// The deepest folder of the tree's first branch: three levels down.
std::string Deep(const std::string& dir) { return dir + "/d000/e000/f000"; }

void WriteRequest(const std::string& path) {
  std::ofstream(path, std::ios::binary) << "x";
}

struct Tool {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// inotifywait -r -m on dir, its standard output and error on one pipe.
Tool StartTool(const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {"inotifywait", "-r", "-m", "-e", "close_write,moved_to", "--format", "%w%f", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Tool t;
  if (posix_spawnp(&t.pid, "inotifywait", &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "inotifywait cannot be started (package inotify-tools)\n");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  t.out = fdopen(fds[0], "r");
  return t;
}

bool ReadLineWith(FILE* f, const std::string& part) {
  char line[8192];
  while (std::fgets(line, sizeof line, f))
    if (std::string(line).find(part) != std::string::npos) return true;
  return false;
}

void StopTool(Tool& t) {
  kill(t.pid, SIGTERM);
  waitpid(t.pid, nullptr, 0);
  std::fclose(t.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: FolderMonitor setup|toolsetup|latency|toollatency DIR [N]\n");
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  const int n = argc > 3 ? std::atoi(argv[3]) : 100;
  if (mode == "setup") {
    kw::plat::TreeWatch w;
    std::vector<std::string> found;
    const int64_t s = NowUs();
    if (w.Start(dir, Wanted, found) != kw::plat::TreeWatchResult::Ok) return 1;
    std::printf("%lld %zu\n", static_cast<long long>(NowUs() - s), w.WatchCount());
    return 0;
  }
  if (mode == "toolsetup") {
    const int64_t s = NowUs();
    Tool t = StartTool(dir);
    const bool ok = ReadLineWith(t.out, "Watches established");
    const int64_t e = NowUs();
    StopTool(t);
    if (!ok) return 1;
    std::printf("%lld\n", static_cast<long long>(e - s));
    return 0;
  }
  if (mode == "latency") {
    kw::TdmCheckNetwork m;
    m.SetParameters(kw::plat::NativePathToWindows(dir), 1);
    m.StartMonitoring();
    while (m.Thread->Starts.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < n; ++i) {
      const std::string path = Deep(dir) + "/Kestrowan.listrequest" + std::to_string(i) + "$$$";
      WriteRequest(path);  // closed on return
      const int64_t s = NowUs();
      while (m.ChangeCount() == 0) std::this_thread::yield();
      std::printf("%lld\n", static_cast<long long>(NowUs() - s));
      m.DeleteChangesUpTo(m.ChangeCount());
      std::remove(path.c_str());
    }
    return 0;
  }
  if (mode == "toollatency") {
    Tool t = StartTool(dir);
    if (!ReadLineWith(t.out, "Watches established")) return 1;
    for (int i = 0; i < n; ++i) {
      const std::string name = "Kestrowan.listrequest" + std::to_string(i) + "$$$";
      const std::string path = Deep(dir) + "/" + name;
      WriteRequest(path);
      const int64_t s = NowUs();
      if (!ReadLineWith(t.out, name)) return 1;
      std::printf("%lld\n", static_cast<long long>(NowUs() - s));
      std::remove(path.c_str());
    }
    StopTool(t);
    return 0;
  }
  return 2;
}
