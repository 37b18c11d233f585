// What the system tells about the machine: host names, volumes, the program file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::plat {

// The host name (gethostname); "" when the system gives none.
std::u16string HostName();
// The canonical name of the host name (getaddrinfo AI_CANONNAME, answered from the hosts file
// or the resolver); the host name itself when it cannot be resolved.
std::u16string FullyQualifiedHostName();

struct VolumeData {
  std::u16string volumeName;        // the file-system label ("" when the volume has none)
  uint32_t serialNumber = 0;        // f_fsid folded into 32 bits (low half xor high half)
  uint32_t maxComponentLength = 0;  // f_namemax
  std::u16string fileSystemName;    // the mount table's type ("ext4", "tmpfs" ...)
};
// The volume that holds an absolute Windows path (mapped through PathMap). 0, or the Windows
// error (123 for a relative path, 2/3 when missing, 53 ...), also the thread's last error.
uint32_t GetVolumeData(std::u16string_view path, VolumeData& data);

// The running program's file as a Windows path ("\usr\sbin\prog"); "" when unknown.
std::u16string ProgramFilePath();

}  // namespace kw::plat
