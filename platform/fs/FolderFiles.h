// Files of one folder named beneath that folder's descriptor, for clearing what a request
// left behind in a folder that others may write into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::plat {

class BeneathFolder;

// Removes the entries of these plain names (no separator, not "." or "..") from the folder:
// a file, or a link itself (never what it leads to); a folder in a name's place stays. Only the
// folder's own path is resolved as a path. 0 when none of the names is left, else the Windows
// error of the first that is (also the thread's last error); a name that was never there is no
// error.
uint32_t DeleteFilesInFolder(std::u16string_view folder, const std::vector<std::u16string>& names);
// The same in a folder held open: nothing is looked up by its path.
uint32_t DeleteFilesInFolder(const BeneathFolder& folder, const std::vector<std::u16string>& names);

}  // namespace kw::plat
