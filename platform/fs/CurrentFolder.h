// The process's current folder in Windows syntax, for the callers that resolve relative names
// against it. Only the control panel's start-directory module changes it, back to where it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::plat {

// The current folder as a native absolute path in Windows syntax ("\home\x" for /home/x),
// without a trailing backslash (the root is "\"). Empty when it cannot be read.
std::u16string GetCurrentFolder();

// Makes a folder of GetCurrentFolder's form current again; 0 or the Windows error code.
uint32_t SetCurrentFolder(std::u16string_view folder);

}  // namespace kw::plat
