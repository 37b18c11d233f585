// Files and folders made beneath a folder held open (BeneathPaths.h) for the targets of outside
// input, such as the entries of an archive being extracted.
#pragma once

#include <cstdint>
#include <string_view>

namespace kw::plat {

class BeneathFolder;
class File;

// Creates every missing folder of rel (Windows syntax, "\" or "/" between names, no "..")
// beneath folder. Links on the way are followed only while they stay beneath it. 0, or the
// Windows error: 5 when a link leads out, 3 when a name on the way is a file, 123 for a name
// without native form.
uint32_t CreateFoldersBeneath(const BeneathFolder& folder, std::u16string_view rel);

// Takes the write bits from a file this process opened (read-only), or gives its owner write
// access again, through its descriptor. 0 or the Windows error.
uint32_t SetReadOnlyThroughDescriptor(const File& file, bool readOnly);

}  // namespace kw::plat
