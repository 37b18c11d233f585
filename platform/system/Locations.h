// Every platform location derives from one switch, the environment variable KESTROWAN_ROOT.
// Unset, the real system folders are used; set, everything lives below that folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kw::plat {

// KESTROWAN_ROOT without a final "/", or "" when unset.
std::string RootPrefix();

std::string ConfigFolder();      // <root>/etc/kestrowan          (platform.conf)
std::string StateFolder();       // <root>/var/lib/kestrowan      (HKLM hive, service records)
std::string RunFolder();         // <root>/run/kestrowan          (control and pipe sockets)
std::string ComputersFolder();   // <state>/computers             (per-computer stores)
std::string UserConfigFolder();  // <root>/home/.config/kestrowan, else $XDG_CONFIG_HOME or ~/.config
// The private temp folder (mode 0700, owned by us), created on first use:
// <root>/tmp/kestrowan-<uid>, else $TMPDIR or /tmp, then kestrowan-<uid>.
std::string PrivateTempFolder();
// Makes a native folder and its missing parents (mode 0755 for new ones): 0 when it is a
// folder then, else the Windows error.
uint32_t MakeFolderPath(const std::string& folder);

// The platform settings, read from <ConfigFolder>/platform.conf:
//   [Drives]    C=/srv/data            drive letter -> native folder
//   [Shares]    \\server\share=/srv/x  server and share (case-insensitive) -> native folder
//   [CodePages] Ansi=1252  Oem=437
//   [Access]    AdminGroup=sudo
// Malformed lines are reported once on standard error and ignored.
struct PlatformSettings {
  std::map<char16_t, std::string> drives;        // key: upper-case drive letter
  std::map<std::u16string, std::string> shares;  // key: upper-cased "SERVER\SHARE"
  int ansiCodePage = 1252;
  int oemCodePage = 437;
  std::string adminGroup = "sudo";
};

const PlatformSettings& Settings();
// Reads the environment and platform.conf again (tests change KESTROWAN_ROOT).
void ReloadSettings();
// Replaces the settings in memory (tests).
void SetSettingsForTest(const PlatformSettings& settings);

}  // namespace kw::plat
