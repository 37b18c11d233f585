// Text between kestrowan-zip's command line and the engine: native paths in the engine's
// Windows syntax, and names and messages made safe to print as one line.
#pragma once

#include <string>

namespace kw {

// A native path of the command line (bytes) as an absolute Windows-syntax path: a relative one
// is taken from the current folder; "." and ".." segments are resolved by name.
std::u16string EnginePath(const std::string& native);

// NUL and control characters in caret form (^@, ^A, ^J, ^?), as unzip lists them, so that no
// name can end a line of output or begin another.
std::string ShownText(const std::u16string& text);

}  // namespace kw
