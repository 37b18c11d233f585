// Cryptographically strong random bytes from the kernel.
#pragma once

#include <cstddef>

namespace kw::plat {

// Fills count bytes, each uniform over 0..255. Blocks only until the kernel's pool is
// initialised (early boot); throws std::system_error when no random source answers.
void RandomBytes(void* buffer, size_t count);

}  // namespace kw::plat
