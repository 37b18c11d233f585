// Temporary files: exclusive creation and the private temp folder in Windows syntax.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kw::plat {

// Creates a new, empty file (mode 0600) and closes it again. Never opens an existing entry
// and never follows a link at the name (O_CREAT|O_EXCL|O_NOFOLLOW). 0, or the Windows error
// (80 when anything of that name exists, 3 when the folder is missing, 5 ...), which is also
// the thread's last error.
uint32_t CreateNewFileExclusive(std::u16string_view path);

// The private temp folder (Locations.h) as a Windows path, e.g. "\var\lib\kestrowan\tmp"; the path
// mapping turns it back into the native folder. Throws std::runtime_error when the folder
// cannot be made private.
std::u16string PrivateTempFolderW();

// Removes the temporary files of a folder (Windows path) that were left behind: those whose
// names (no folder) the test accepts, that are regular files of this process's user (a link,
// FIFO or device is never opened, a link never followed) and that nothing holds open: an open
// that denies all sharing must succeed, so an open of ours in any process (this one too) or
// another process writing to it keeps the file. The number of files removed; failures only
// leave files in place.
int RemoveUnheldTempFiles(std::u16string_view folder, const std::function<bool(std::u16string_view)>& matches);

}  // namespace kw::plat
