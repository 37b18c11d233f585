/*
 * Answers questions about the machine: host names, the volume behind a path and the program's own
 * file. GetVolumeData does the most work: it maps the Windows path to a native one, resolves
 * links, asks the kernel for the file-system data, then finds the type in the mount table and the
 * label among udev's links. The device number from stat ties these last two sources to the path.
 * Text is handled as bytes inside and converted to UTF-16 on return.
 */
#include "platform/system/SystemInfo.h"

#include <dirent.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw::plat {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The mount table writes space, tab, newline and backslash as \ooo.
std::string UnescapeOctal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte. "\040" gives 0 * 64 + 4 * 8 + 0
    // = 32, a space; a backslash without three such digits is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// udev writes unsafe characters of a label as \xHH.
std::string UnescapeHex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // HexValue gives -1 for a character that is no hex digit, and the text then stays unchanged.
    // "\x20" becomes 2 * 16 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && HexValue(s[i + 2]) >= 0 && HexValue(s[i + 3]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 2]) * 16 + HexValue(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsBelow(const std::string& path, const std::string& mountPoint) {
  // The root needs its own case, since the test below expects a '/' after the mount point and
  // "/usr" has 'u' there.
  if (mountPoint == "/") return true;
  // The prefix must end at a path separator: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The file-system type of the mount that holds the (real) path: the deepest mount point above
// it, preferring mounts of the same device; later mounts hide earlier ones.
std::string FileSystemType(const std::string& realPath, dev_t device) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best, bestAnyDevice;
  size_t bestLength = 0, bestAnyLength = 0;
  bool found = false, foundAny = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    size_t dash = 0;
    // A varying number of optional fields starts at index 6 and is closed by "-"; the type follows
    // it. As the search starts at 6, dash == 0 can only mean that none was found.
    for (size_t i = 6; i < f.size(); ++i)
      if (f[i] == "-") {
        dash = i;
        break;
      }
    if (dash == 0 || dash + 1 >= f.size()) continue;
    const std::string mountPoint = UnescapeOctal(f[4]);
    if (!IsBelow(realPath, mountPoint)) continue;
    unsigned major = 0, minor = 0;
    const bool sameDevice = std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) == 2 && makedev(major, minor) == device;
    // With >= a later line of equal length wins, which is how a mount placed over another one
    // hides it.
    if (sameDevice && (!found || mountPoint.size() >= bestLength)) {
      found = true;
      bestLength = mountPoint.size();
      best = f[dash + 1];
    }
    if (!foundAny || mountPoint.size() >= bestAnyLength) {
      foundAny = true;
      bestAnyLength = mountPoint.size();
      bestAnyDevice = f[dash + 1];
    }
  }
  // Some file systems, btrfs for one, report a device number from stat that the mount table does
  // not show, so the deepest mount of any device is the fallback.
  return found ? best : bestAnyDevice;
}

// The label of the block device behind the file system, from udev's by-label links.
std::string Label(dev_t device) {
  DIR* dir = ::opendir("/dev/disk/by-label");
  if (!dir) return {};
  std::string label;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    const std::string link = std::string("/dev/disk/by-label/") + e->d_name;
    // stat follows the link to the device node, whose st_rdev is the device it stands for. That is
    // compared with the st_dev of a file on the volume.
    if (::stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      label = UnescapeHex(e->d_name);
      break;
    }
  }
  ::closedir(dir);
  return label;
}

}  // namespace

std::u16string HostName() {
  // The zeroed buffer is one byte longer than the size passed, so a name cut short is still
  // terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return Utf8ToUtf16(name);
}

std::u16string FullyQualifiedHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  std::string canonical = name;
  if (::getaddrinfo(name, nullptr, &hints, &result) == 0) {
    if (result && result->ai_canonname && *result->ai_canonname) canonical = result->ai_canonname;
    ::freeaddrinfo(result);
  }
  return Utf8ToUtf16(canonical);
}

uint32_t GetVolumeData(std::u16string_view path, VolumeData& data) {
  std::string native;
  if (const uint32_t e = ToNativePath(path, native)) return Fail(e);
  // A relative path would depend on the process's current folder.
  if (native.empty() || native[0] != '/') return Fail(ERROR_INVALID_NAME);
  // Links are resolved first because FileSystemType compares path prefixes, and a link may lead to
  // another mount. realpath allocates the result, which is copied and freed below.
  char* real = ::realpath(native.c_str(), nullptr);
  if (!real) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    return Fail(err == ENOENT ? MapNoEntry(native) : ErrnoToWinError(err));
  }
  const std::string realPath = real;
  ::free(real);
  struct statvfs vfs {};
  struct stat st {};
  if (::statvfs(realPath.c_str(), &vfs) != 0 || ::stat(realPath.c_str(), &st) != 0) return Fail(ErrnoToWinError(errno));
  const uint64_t fsid = vfs.f_fsid;
  // The output is written only after the last check that can fail, so an error leaves data
  // untouched. An id of 1122334455667788 (hexadecimal) folds to 55667788 xor 11223344 = 444444CC.
  data.serialNumber = static_cast<uint32_t>(fsid) ^ static_cast<uint32_t>(fsid >> 32);
  data.maxComponentLength = static_cast<uint32_t>(vfs.f_namemax);
  data.fileSystemName = Utf8ToUtf16(FileSystemType(realPath, st.st_dev));
  data.volumeName = Utf8ToUtf16(Label(st.st_dev));
  return ERROR_SUCCESS;
}

std::u16string ProgramFilePath() {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return NativePathToWindows(std::string(buffer.data(), static_cast<size_t>(n)));
}

}  // namespace kw::plat
