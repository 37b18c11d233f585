// Every platform location derives from one switch, the environment variable KESTROWAN_ROOT.
// Unset, the real system folders are used; set, everything lives below that folder.
#pragma once

#include <cstdint>
#include <string>

namespace kw::plat {

// KESTROWAN_ROOT without a final "/", or "" when unset.
std::string RootPrefix();

std::string ConfigFolder();      // <root>/etc/kestrowan          (platform.conf)
std::string StateFolder();       // <root>/var/lib/kestrowan      (HKLM hive, service records)
std::string RunFolder();         // <root>/run/kestrowan          (control and pipe sockets)
std::string ComputersFolder();   // <state>/computers             (per-computer stores)
std::string UserConfigFolder();  // <root>/home/.config/kestrowan, else $XDG_CONFIG_HOME or ~/.config
// The private temp folder (mode 0700, owned by us), created on first use: root's is
// <state>/tmp; another user's <root>/tmp/kestrowan-<uid>, else $TMPDIR or /tmp, then
// kestrowan-<uid>.
std::string PrivateTempFolder();
// Makes a native folder and its missing parents (mode 0755 for new ones): 0 when it is a
// folder then, else the Windows error.
uint32_t MakeFolderPath(const std::string& folder);

}  // namespace kw::plat
