// The platform settings: drive and share maps, code pages and the admin group, read from
// platform.conf in the configuration folder (Locations.h).
#pragma once

#include <map>
#include <string>

namespace kw::plat {

// The platform settings, read from <ConfigFolder>/platform.conf:
//   [Drives]    C=/srv/data            drive letter -> native folder
//   [Shares]    \\server\share=/srv/x  server and share (case-insensitive) -> native folder
//   [CodePages] Ansi=1252  Oem=437
//   [Access]    AdminGroup=sudo
// Malformed lines are reported once (on standard error, or to the reporter given) and ignored.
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
// Reads platform.conf again and takes its drive and share maps (the code pages and the admin
// group stay as first read). A file that cannot be read (missing, a folder, no permission)
// leaves the maps as they are: the Windows error, and in why the file, the cause and what
// stays mapped (the maps read before, or no drive or share at all).
uint32_t ReloadPathMaps(std::string& why);
// Where the reports of malformed lines go from now on, one line each ("<file>:<line>: ...");
// none: standard error. The service gives its log (ServiceLog.h).
using SettingsReporter = void (*)(const std::string& line);
void SetSettingsReporter(SettingsReporter reporter);
// One report of settings that cannot be used (platform.conf, a registry hive) to the reporter
// (in the service, a warning of its log), or to standard error.
void ReportSettingsProblem(const std::string& line);
// Replaces the settings in memory (tests).
void SetSettingsForTest(const PlatformSettings& settings);

}  // namespace kw::plat
