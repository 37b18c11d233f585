// What kind of entry a path names, for callers that must only ever read plain files.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/system/Time.h"

namespace kw::plat {

// 0 when the path (links followed) names a regular file; else the Windows error, also set as
// the thread's last error: 2 or 3 when missing, 5 for a folder, FIFO, socket or device (which
// a read could block on or never finish). Nothing is opened. On success the file's size and
// last-write time (FILETIME, full resolution) go where asked.
uint32_t ProbeRegularFile(std::u16string_view path, int64_t* size = nullptr, FileTime* lastWrite = nullptr);

}  // namespace kw::plat
