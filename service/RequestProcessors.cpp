#include "service/RequestProcessors.h"

#include "service/MakeChecksums.h"
#include "service/MakeListing.h"

namespace kw {

TRequestProcessors& RequestProcessors() {
  static TRequestProcessors processors;
  return processors;
}

void InstallRequestProcessors() {
  TRequestProcessors& p = RequestProcessors();
  p.Listing = [](const std::string& requestFile, const std::u16string& folder) {
    return ProcessListingRequest(requestFile, folder);
  };
  p.Checksum = [](const std::string& requestFile, const std::string& folder) {
    return ProcessChecksumRequest(std::string_view(requestFile), std::string_view(folder));
  };
}

}  // namespace kw
