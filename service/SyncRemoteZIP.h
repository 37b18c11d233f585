// Packing of listing parts into ZIP archives.
#pragma once

#include <string_view>

namespace kw {

// Packs FileName into a new archive ArchiveName, stored under StoredName. True when the
// archive is complete; false leaves the caller to deliver the file unpacked.
bool ZipListingPart(std::u16string_view FileName, std::u16string_view ArchiveName, std::u16string_view StoredName);

}  // namespace kw
