// Pieces of the commit that the other writing operations share: the temporary file beside a
// target and the rename that puts it into place.
#pragma once

#include <string>
#include <string_view>

namespace kw::plat {
class File;
}

namespace kw {

// Creates a new, empty file "FC<random>.tmp" in the folder of target (never over anything that
// exists, never through a link) and returns its name; EZAException 23 when none can be made.
std::u16string ZANewFileBeside(std::u16string_view target);
// Renames from over to (replacing it at once); EZAException 23 with to when that fails.
void ZAReplaceFile(std::u16string_view from, std::u16string_view to);
// The file an archive's name leads to: through a link the file the link names, which a new
// archive replaces (the link stays); otherwise the name itself.
std::u16string ZALinkedArchiveName(std::u16string_view fileName);
// Gives a new archive (a file beside target) the owner, group and mode of the archive target
// where one exists; EZAException 23 with target when they cannot be taken.
void ZAKeepOwnerAndMode(plat::File& written, std::u16string_view target);

}  // namespace kw
