#include "service/SyncRemoteZIP.h"

namespace kw {

bool ZipListingPart(std::u16string_view /*FileName*/, std::u16string_view /*ArchiveName*/,
                    std::u16string_view /*StoredName*/) {
  // No archive writer yet: the part goes out as plain text under its final name.
  return false;
}

}  // namespace kw
