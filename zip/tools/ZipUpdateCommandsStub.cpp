// Stand-ins for the commands that change an archive until they are built (the coordinator
// replaces this file with them).
#include <cstdio>

#include "zip/tools/ZipUpdateCommands.h"

namespace {

int NotBuilt(const char* command) {
  std::fprintf(stderr, "kestrowan-zip: %s: not built\n", command);
  return 2;
}

}  // namespace

int RunZipAdd(const std::vector<std::string>&) { return NotBuilt("add"); }
int RunZipDelete(const std::vector<std::string>&) { return NotBuilt("delete"); }
int RunZipRename(const std::vector<std::string>&) { return NotBuilt("rename"); }
