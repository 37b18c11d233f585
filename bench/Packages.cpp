// The service's own package and listing work, for bench/Packages.sh:
//   Packages unpack <watch folder>           one package scan of a ZIP watch folder
//   Packages listing <request> <folder>      one listing request (Windows paths)
// Prints the microseconds taken.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/text/Strings.h"
#include "service/MakeListing.h"
#include "service/ServiceLink.h"
#include "service/SyncRemoteZIP.h"

int main(int argc, char** argv) {
  using namespace kw;
  const std::string mode = argc > 1 ? argv[1] : "";
  TServiceLink link;
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  if (mode == "unpack" && argc == 3) {
    ProcessIncomingPackages(link, plat::Utf8ToUtf16(argv[2]));
  } else if (mode == "listing" && argc == 4) {
    ok = ProcessListingRequest(link, plat::Utf8ToUtf16(argv[2]), plat::Utf8ToUtf16(argv[3]));
  } else {
    std::fprintf(stderr, "usage: Packages unpack <watch folder> | listing <request> <folder>\n");
    return 2;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%lld\n", static_cast<long long>(us.count()));
  return ok ? 0 : 1;
}
