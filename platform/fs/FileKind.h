// What kind of entry a path names, for callers that must only ever read plain files.
#pragma once

#include <cstdint>
#include <string_view>

namespace kw::plat {

// Which entries a probe accepts besides regular files.
enum class ReadProbe {
  AnyFile,      // anything but a folder (a FIFO or device is opened, never read)
  RegularFile,  // regular files only: a FIFO, socket or device gives 5 (a read could block or never end)
};

// The one "can this be opened for reading" probe: opens the path (links followed) for
// reading without blocking (O_NONBLOCK: a FIFO without a writer does not hold it up), looks
// at what was opened and closes it again. 0, or the Windows error, also set as the thread's
// last error: 2 or 3 when missing, 5 for a folder or when reading is denied, 32 when a lock
// refuses the open.
uint32_t ProbeOpenForReading(std::u16string_view path, ReadProbe accept = ReadProbe::AnyFile);

// Whether the folder of a Windows path exists and this process (its effective user) may make
// files in it.
bool FolderWritable(std::u16string_view folder);

// The size of the regular file a Windows path names (links followed); false for anything else
// (a device, a FIFO, a folder) and when it is missing.
bool RegularFileSize(std::u16string_view path, uint64_t& size);

// The null device as a Windows path: what "NUL" names on Windows.
std::u16string NullDevicePath();

}  // namespace kw::plat
