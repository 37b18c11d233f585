// The checksum request reader: byte-order mark detection and decoding, line splitting, the
// line's path check, and the resolution of each path beneath a scratch request folder that
// holds links leading in and out. Nothing is opened for reading or written.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/BeneathPaths.h"
#include "platform/system/PlatformSettings.h"
#include "service/MakeChecksums.h"
#include "service/RequestFiles.h"

namespace {
kw::plat::BeneathFolder* gRoot = nullptr;
constexpr size_t kLinesResolved = 64;  // per input: the walk is the same for every line
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/kwfuzz-checksum-XXXXXX";
  if (!mkdtemp(root)) return 0;
  const std::string r(root);
  for (const char* d : {"/c", "/c/req", "/c/req/sub", "/c/outside", "/etc", "/etc/kestrowan"})
    ::mkdir((r + d).c_str(), 0700);
  std::ofstream(r + "/c/req/a.bin") << "data";
  std::ofstream(r + "/etc/kestrowan/platform.conf") << "[Drives]\nC=" << r << "/c\n";
  ::symlink("../outside", (r + "/c/req/out").c_str());
  ::symlink("sub", (r + "/c/req/in").c_str());
  ::symlink((r + "/c/req/a.bin").c_str(), (r + "/c/req/abs").c_str());
  ::symlink("loop", (r + "/c/req/loop").c_str());
  setenv("KESTROWAN_ROOT", root, 1);
  kw::plat::ReloadSettings();
  gRoot = new kw::plat::BeneathFolder;
  gRoot->Open(u"C:\\req");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kw::MaxRequestFileBytes) return 0;  // the request reader refuses these unread
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::u16string> lines;
  if (!kw::SplitChecksumRequest(bytes, lines)) return 0;
  for (size_t i = 0; i < lines.size() && i < kLinesResolved; ++i) {
    std::u16string path;
    if (!kw::ResolveChecksumRequestLine(u"C:\\req\\", lines[i], path)) continue;
    if (!gRoot) continue;
    kw::plat::BeneathEntry target, parent;
    gRoot->ResolveTarget(lines[i], kw::plat::LinkRule::FollowInside, target);
    gRoot->ResolveParent(lines[i] + u".KestrowanMD5", kw::plat::LinkRule::FollowInside, parent);
  }
  return 0;
}
