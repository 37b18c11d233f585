/*
 * Builds the platform's folder paths from the environment, which is read anew on each call, so a
 * changed variable shows in the next result. A root that is not empty also takes the place of the
 * user's own variables. Most functions only join text; the two that create folders differ in how
 * they fail, one returning an error code and the other throwing.
 */
#include "platform/system/Locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/system/Errors.h"

namespace kw::plat {

namespace {

// A variable set to an empty value counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

std::string RootPrefix() {
  std::string root = EnvOr("KESTROWAN_ROOT", "");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string ConfigFolder() { return RootPrefix() + "/etc/kestrowan"; }
std::string StateFolder() { return RootPrefix() + "/var/lib/kestrowan"; }
std::string RunFolder() { return RootPrefix() + "/run/kestrowan"; }
std::string ComputersFolder() { return StateFolder() + "/computers"; }

std::string UserConfigFolder() {
  const std::string root = RootPrefix();
  if (!root.empty()) return root + "/home/.config/kestrowan";
  const std::string xdg = EnvOr("XDG_CONFIG_HOME", "");
  if (!xdg.empty()) return xdg + "/kestrowan";
  return EnvOr("HOME", "/root") + "/.config/kestrowan";
}

// Tries mkdir on each prefix in turn: "/a/b" gives "/a", then "/a/b". Searching from pos + 1 skips
// the leading slash.
uint32_t MakeFolderPath(const std::string& folder) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string path = folder.substr(0, pos);
    if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoToWinError(errno);
  }
  // A plain file also gives EEXIST above, so what the path now is gets checked here.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return ErrnoToWinError(errno);
  return S_ISDIR(st.st_mode) ? 0 : ERROR_PATH_NOT_FOUND;
}

std::string PrivateTempFolder() {
  std::string folder;
  if (::getuid() == 0) {
    // Root's lives in root's own state folder: a fixed name in a folder that anyone may write
    // (/tmp) can be taken first by anyone.
    const std::string state = StateFolder();
    // Only the parent is made this way: MakeFolderPath would create tmp with mode 0755, which the
    // check below refuses.
    if (const uint32_t e = MakeFolderPath(state))
      throw std::runtime_error("cannot create the temp folder " + state + "/tmp: error " + std::to_string(e));
    folder = state + "/tmp";
  } else {
    const std::string root = RootPrefix();
    std::string base = root.empty() ? EnvOr("TMPDIR", "/tmp") : root + "/tmp";
    // The result is not looked at, because a missing base makes the next mkdir fail and throw.
    if (!root.empty()) ::mkdir(base.c_str(), 0755);
    folder = base + "/kestrowan-" + std::to_string(::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create the temp folder " + folder + ": " + std::strerror(errno));
  struct stat st {};
  // Someone else's folder (or a link) under our name is never used.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    throw std::runtime_error("the temp folder " + folder + " is not a private folder of this user");
  return folder;
}

}  // namespace kw::plat
