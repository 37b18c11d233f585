#include "tests/tools/TestSupport.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Locations.h"

namespace kwtest {

ScratchRoot::ScratchRoot() {
  char tmpl[] = "/tmp/kwtest-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(root_ + "/c");
  std::filesystem::create_directories(root_ + "/share");
  setenv("KESTROWAN_ROOT", root_.c_str(), 1);
  WriteConfig("[Drives]\nC=" + DriveC() + "\n[Shares]\n\\\\server\\share=" + Share() + "\n");
}

ScratchRoot::~ScratchRoot() {
  std::error_code ec;
  // Folders made read-only by a test are opened up again so that they can be removed.
  Run("chmod -R u+rwx " + Quote(root_) + " 2>/dev/null");
  std::filesystem::remove_all(root_, ec);
  unsetenv("KESTROWAN_ROOT");
  kw::plat::ReloadSettings();
}

void ScratchRoot::WriteConfig(const std::string& text) const {
  std::filesystem::create_directories(root_ + "/etc/kestrowan");
  WriteFile(root_ + "/etc/kestrowan/platform.conf", text);
  kw::plat::ReloadSettings();
}

CommandResult Run(const std::string& commandLine) {
  CommandResult r;
  FILE* p = popen(commandLine.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Quote(const std::string& argument) {
  std::string q = "'";
  for (char c : argument) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::string TestSourceDir() { return KESTROWAN_TEST_SOURCE_DIR; }

void WriteFile(const std::string& nativePath, const std::string& bytes) {
  std::ofstream out(nativePath, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + nativePath);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& nativePath) {
  std::ifstream in(nativePath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + nativePath);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kwtest
