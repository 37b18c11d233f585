// The process's current folder in Windows syntax, for the callers that resolve relative names
// against it. Nothing in the system changes it; it is only read.
#pragma once

#include <string>

namespace kw::plat {

// The current folder as a native absolute path in Windows syntax ("\home\x" for /home/x),
// without a trailing backslash (the root is "\"). Empty when it cannot be read.
std::u16string GetCurrentFolder();

}  // namespace kw::plat
