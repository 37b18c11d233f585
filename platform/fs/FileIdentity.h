// The identity of a file or folder (device and inode), for telling whether two paths lead to
// the same object - a folder walk uses it to see a link that leads back to an ancestor.
#pragma once

#include <cstdint>
#include <string_view>

namespace kw::plat {

// Device and inode of the object the Windows-syntax path names, following links. False with
// the thread's last Windows error when it cannot be reached.
bool GetFileIdentity(std::u16string_view path, uint64_t& device, uint64_t& inode);

}  // namespace kw::plat
