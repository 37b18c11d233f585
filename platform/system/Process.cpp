/*
 * Gives the program its own arguments, its environment values and a higher open-file limit. The
 * command line is split on the first request and kept for the life of the process, while the
 * environment is looked up anew on each call.
 */
#include "platform/system/Process.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kw::plat {

namespace {

std::vector<std::string> ReadCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A NUL ends each argument, and a last piece without one runs to the end of the data. Empty
    // arguments survive: "p\0\0b\0" gives "p", "" and "b".
    if (end == std::string::npos) end = all.size();
    parts.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!parts.empty()) parts.erase(parts.begin());  // the program name
  return parts;
}

}  // namespace

const std::vector<std::string>& ProgramArguments() {
  static const std::vector<std::string> arguments = ReadCommandLine();
  return arguments;
}

std::string GetEnvironment(const std::string& name) {
  // A name holding '=' cannot match, because '=' ends the name in an environment entry.
  if (name.empty() || name.find('=') != std::string::npos) return {};
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace kw::plat
