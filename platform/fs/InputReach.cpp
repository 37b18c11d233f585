#include "platform/fs/InputReach.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/system/PlatformSettings.h"

namespace kw::plat {

namespace {

// One folder in reach in both its spellings: as configured ("." and ".." taken out) and where
// it really is (links resolved; empty while it does not exist).
struct Root {
  std::string written;
  std::string real;
};

struct Reach {
  const PlatformSettings* settings = nullptr;  // the maps it was made of (never freed)
  uint64_t watchGeneration = 0;
  std::vector<std::string> natives;  // the configured folders, native
  std::vector<Root> roots;
};

std::mutex g_lock;
std::vector<std::u16string> g_watchFolders;
uint64_t g_watchGeneration = 1;
Reach g_reach;

// "/"-separated, absolute, without empty names, "." and ".." (".." at "/" stays there).
std::string Normalized(std::string_view native) {
  std::string path;
  if (native.empty() || native[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) path = cwd;
  }
  std::vector<std::string_view> names;
  auto take = [&names](std::string_view part) {
    size_t i = 0;
    while (i <= part.size()) {
      size_t j = part.find('/', i);
      if (j == std::string_view::npos) j = part.size();
      const std::string_view n = part.substr(i, j - i);
      if (n == "..") {
        if (!names.empty()) names.pop_back();
      } else if (!n.empty() && n != ".") {
        names.push_back(n);
      }
      i = j + 1;
    }
  };
  const std::string base = path;
  take(base);
  take(native);
  std::string out;
  for (const std::string_view n : names) {
    out += '/';
    out += n;
  }
  return out.empty() ? "/" : out;
}

std::string RealPath(const std::string& native) {
  std::string out;
  if (char* real = ::realpath(native.c_str(), nullptr)) {
    out = real;
    ::free(real);
  }
  return out;
}

bool Beneath(std::string_view path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// The reach of the current maps and watch folders; made again when either changed.
Reach& Current() {
  const PlatformSettings* settings = &Settings();
  if (g_reach.settings == settings && g_reach.watchGeneration == g_watchGeneration) return g_reach;
  Reach r;
  r.settings = settings;
  r.watchGeneration = g_watchGeneration;
  for (const auto& [letter, folder] : settings->drives) r.natives.push_back(folder);
  for (const auto& [share, folder] : settings->shares) r.natives.push_back(folder);
  for (const std::u16string& folder : g_watchFolders) {
    std::string native;
    if (!folder.empty() && ToNativePath(folder, native) == 0 && !native.empty()) r.natives.push_back(native);
  }
  for (const std::string& native : r.natives) r.roots.push_back({Normalized(native), RealPath(native)});
  g_reach = std::move(r);
  return g_reach;
}

// A folder that appeared (or was moved) since the real spellings were taken is found again.
void Refresh(Reach& reach) {
  for (size_t i = 0; i < reach.roots.size(); ++i) reach.roots[i].real = RealPath(reach.natives[i]);
}

bool WrittenInReach(const Reach& reach, const std::string& path) {
  for (const Root& root : reach.roots)
    if (Beneath(path, root.written) || Beneath(path, root.real)) return true;
  return false;
}

bool RealInReach(const Reach& reach, const std::string& path) {
  for (const Root& root : reach.roots)
    if (Beneath(path, root.real)) return true;
  return false;
}

// Where an open descriptor is, as the kernel names it; empty when it cannot say.
std::string DescriptorPath(int fd) {
  char link[64], target[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, PATH_MAX);
  if (n <= 0 || target[0] != '/') return {};
  return std::string(target, static_cast<size_t>(n));
}

// Without /proc: whether one of the roots is the folder itself or one above it, by identity.
bool AboveInReach(const Reach& reach, int fd) {
  std::vector<std::pair<dev_t, ino_t>> ids;
  for (const Root& root : reach.roots) {
    struct stat st {};
    if (!root.real.empty() && ::stat(root.real.c_str(), &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
  }
  int cur = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  bool found = false;
  for (int depth = 0; cur >= 0 && depth < 4096 && !found; ++depth) {
    struct stat st {}, up {};
    if (::fstat(cur, &st) != 0) break;
    for (const auto& id : ids) found = found || (id.first == st.st_dev && id.second == st.st_ino);
    const int parent = ::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = parent;
    if (cur < 0 || ::fstat(cur, &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino)) break;
  }
  if (cur >= 0) ::close(cur);
  return found;
}

}  // namespace

void SetWatchFoldersInReach(const std::vector<std::u16string>& folders) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (folders == g_watchFolders) return;
  g_watchFolders = folders;
  ++g_watchGeneration;
}

uint32_t NativePathInReach(std::string_view native) {
  const std::string path = Normalized(native);
  std::lock_guard<std::mutex> guard(g_lock);
  Reach& reach = Current();
  if (WrittenInReach(reach, path)) return 0;
  Refresh(reach);
  return WrittenInReach(reach, path) ? 0 : ERROR_PATH_NOT_FOUND;
}

uint32_t DescriptorInReach(int fd) {
  const std::string path = DescriptorPath(fd);
  std::lock_guard<std::mutex> guard(g_lock);
  Reach& reach = Current();
  if (path.empty()) {
    if (reach.roots.empty()) return ERROR_PATH_NOT_FOUND;
    Refresh(reach);
    return AboveInReach(reach, fd) ? 0 : ERROR_PATH_NOT_FOUND;
  }
  if (RealInReach(reach, path)) return 0;
  Refresh(reach);
  return RealInReach(reach, path) ? 0 : ERROR_PATH_NOT_FOUND;
}

}  // namespace kw::plat
