// Pieces of the commit that the other writing operations share: the temporary file beside a
// target and the rename that puts it into place.
#pragma once

#include <string>
#include <string_view>

namespace kw {

// Creates a new, empty file "FC<random>.tmp" in the folder of target (never over anything that
// exists, never through a link) and returns its name; EZAException 23 when none can be made.
std::u16string ZANewFileBeside(std::u16string_view target);
// Renames from over to (replacing it at once); EZAException 23 with to when that fails.
void ZAReplaceFile(std::u16string_view from, std::u16string_view to);

}  // namespace kw
