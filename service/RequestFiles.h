// Reading request files: the one reader of the listing and the checksum request processors.
// Header-only, like the folder check's search part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/SysUtilsW.h"
#include "platform/fs/BeneathPaths.h"

namespace kw {

// Requests are short text files: a longer one is refused unread (and deleted by its processor).
inline constexpr size_t MaxRequestFileBytes = 4 * 1024 * 1024;

// The whole request file into bytes; 0 or the Windows error. The name is resolved beneath the
// request's folder (a link leading out gives 5), opened without blocking and read only when
// it is a regular file (else 5); one that its writer still holds open gives 32, one longer
// than MaxRequestFileBytes 223.
inline uint32_t ReadRequestFile(std::u16string_view path, std::string& bytes) {
  return plat::ReadRegularFileBeneath(LongPathName(path), MaxRequestFileBytes, true, bytes);
}

}  // namespace kw
