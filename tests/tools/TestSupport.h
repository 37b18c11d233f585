// Helpers shared by the test programs.
#pragma once

#include <string>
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
// The Debian python interpreter used as an outside oracle.
inline const char* Python() { return "/usr/bin/python3"; }
// Folder of the test sources (python helpers live there).
std::string TestSourceDir();

void WriteFile(const std::string& nativePath, const std::string& bytes);
std::string ReadFile(const std::string& nativePath);

}  // namespace kwtest
