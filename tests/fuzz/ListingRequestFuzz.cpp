// The listing request reader: the request's bytes split into lines (byte-order mark
// detection) and their keywords read into a prepared selection. Nothing is listed or written;
// the drive of the request's folder maps into a scratch folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/PlatformSettings.h"
#include "service/MakeListing.h"
#include "service/RequestFiles.h"
#include "service/SyncSelection.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/kwfuzz-listing-XXXXXX";
  if (!mkdtemp(root)) return 0;
  const std::string r(root);
  ::mkdir((r + "/c").c_str(), 0700);
  ::mkdir((r + "/etc").c_str(), 0700);
  ::mkdir((r + "/etc/kestrowan").c_str(), 0700);
  std::ofstream(r + "/etc/kestrowan/platform.conf") << "[Drives]\nC=" << r << "/c\n";
  setenv("KESTROWAN_ROOT", root, 1);
  kw::plat::ReloadSettings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kw::MaxRequestFileBytes) return 0;  // the request reader refuses these unread
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  const bool utf8 = kw::SplitListingRequest(bytes, lines);
  kw::ListingJob job;
  job.Selection = std::make_unique<kw::tSyncSelection>();
  bool subfolderSelection = false;
  try {
    kw::ReadListingRequest(lines, utf8, u"C:\\req\\", job, subfolderSelection);
  } catch (const std::exception&) {
    // A refused request (bad mask, too many items) is a clean failure.
  }
  return 0;
}
