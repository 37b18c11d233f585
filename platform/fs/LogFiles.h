// Log files that several threads and processes append to.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/fs/File.h"

namespace kw::plat {

// Opens the file for writing, creating it when missing, so that every Write lands at its end
// (O_APPEND): one Write of a whole block never mixes with what other processes append at the
// same time. Others may read and write it meanwhile. 0 or the Windows error.
uint32_t OpenForAppend(File& file, std::u16string_view path);

}  // namespace kw::plat
