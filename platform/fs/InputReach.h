// What outside input may reach: the folders platform.conf maps (drives, shares) and the watch
// folders the service's settings name, as an rsync module or a Samba share is what its client
// reaches. A request or package may name any path; whatever that path maps to, or a link in it
// leads to, outside all of these fails as an unmapped drive does (3). The settings and the
// service's own locations are not outside input and are never judged here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::plat {

// The watch folders (Windows paths, as the settings hold them) that count besides the maps.
// The service sets them whenever it reads its options; the maps are always the current ones.
void SetWatchFoldersInReach(const std::vector<std::u16string>& folders);

// 0 when a native path (as ToNativePath gives it; a relative one counts from the process's
// folder) lies in reach by its words, "." and ".." taken as written; else 3. Links in it are
// not looked at: the descriptor test below judges what was opened.
uint32_t NativePathInReach(std::string_view native);

// 0 when the folder or file an open descriptor names lies in reach where it really is (links
// and ".." already resolved by the kernel); else 3.
uint32_t DescriptorInReach(int fd);

}  // namespace kw::plat
