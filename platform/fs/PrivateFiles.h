// Small files that hold a secret of the machine's administrator (a password setting): read
// only when nobody but their owner, the service's own user, can read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kw::plat {

// Reads the native file path whole (at most limit bytes). 0, or the Windows error: 2 when it
// does not exist, 5 when it is no regular file (a link is not followed), is owned by another
// user or can be read or written by its group or others, 223 when it is longer than limit.
uint32_t ReadPrivateFile(const std::string& nativePath, size_t limit, std::string& bytes);

}  // namespace kw::plat
