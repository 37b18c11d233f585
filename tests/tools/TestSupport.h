// Helpers shared by the test programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kwtest {

// A scratch KESTROWAN_ROOT for one test: made fresh, with drive C: mapped to <root>/c and
// the share \\server\share to <root>/share; removed again at the end.
class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& Path() const { return root_; }
  std::string DriveC() const { return root_ + "/c"; }    // native folder behind C:
  std::string Share() const { return root_ + "/share"; }  // native folder behind \\server\share
  // Writes <root>/etc/kestrowan/platform.conf and reloads the settings.
  void WriteConfig(const std::string& text) const;
  // The root is made 0700; this opens it (0755) for a child that has given up root.
  void LetOthersIn() const;

 private:
  std::string root_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
};

// Runs a shell command line (tests only) and collects its standard output.
CommandResult Run(const std::string& commandLine);
// Quotes one argument for a shell command line.
std::string Quote(const std::string& argument);
// The Debian python interpreter used as an outside oracle, as a command: kwtest-python, which
// runs it in this test program's Python server where it can (a start of the interpreter costs
// more than most checks).
const char* Python();
// The interpreter itself, for a command that another user runs.
inline const char* RealPython() { return "/usr/bin/python3"; }
// Runs python3 -c code with the arguments (each quoted); exit code and standard output.
CommandResult RunPython(const std::string& code, const std::vector<std::string>& arguments = {});
// Folder of the test sources (python helpers live there).
std::string TestSourceDir();

void WriteFile(const std::string& nativePath, const std::string& bytes);
std::string ReadFile(const std::string& nativePath);
// The text without trailing line ends and spaces.
std::string Trimmed(std::string text);

// Lower-case hex of bytes, and back (pairs of hex digits; a last odd digit is ignored).
std::string Hex(std::string_view bytes);
std::string Hex(std::span<const uint8_t> bytes);
std::vector<uint8_t> Unhex(std::string_view hex);

// Runs body in a forked child; its result comes back as the child's exit code (-1 when the
// child did not end normally or could not be made). asNobody: a child of root first becomes
// uid and gid 65534 with no groups (exit code 250 when that fails), so that permission
// checks apply to it; other callers run body as themselves.
int RunInChild(bool asNobody, const std::function<int()>& body);

// A child process holding something open until released. open runs in the child and says
// whether it opened; what it opens must outlive the call (the child ends with _exit, so
// nothing it made is destroyed: keep it on the heap, or keep a descriptor).
class ChildHolder {
 public:
  explicit ChildHolder(const std::function<bool()>& open);
  ~ChildHolder() { Release(); }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  bool Opened() const { return opened_; }
  // Lets the child end and waits for it.
  void Release();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

// nice value and scheduling policy of a thread of this process, as /proc shows them (read by
// python); a failed read is a test failure.
std::pair<int, int> ThreadNiceAndPolicy(uint32_t tid);

// Every entry below a native folder (links not followed) with its mode and size: a test takes
// one before and after and expects nothing to have appeared or changed there.
std::map<std::string, std::string> Snapshot(const std::string& folder);

// Runs body in a forked child that has given up root for nobody (uid and gid 65534, no
// supplementary groups), or as it is when the test does not run as root. The child's answer is
// body's result; a child that dies or cannot drop its rights answers false. body must not use
// gtest assertions (they would be lost with the child); let it return what it found.
bool AsNobody(const std::function<bool()>& body);

// Exchanges a folder with a link to elsewhere (renameat2 RENAME_EXCHANGE) in a child process, as
// fast as it can, from construction until Stop (or destruction); both names then hold what they
// held at the start.
class FolderSwapper {
 public:
  FolderSwapper(std::string folder, std::string link);
  ~FolderSwapper() { Stop(); }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  void Stop();

 private:
  std::string folder_, link_;
  pid_t pid_ = -1;
};

// The names of the entries of a folder that were opened from construction on (inotify IN_OPEN;
// the folder's own opening is not counted).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  std::vector<std::string> Opened();

 private:
  int fd_ = -1;
};

}  // namespace kwtest
