// Path, name and temp-file utilities: normalising local and Internet paths, their kind and
// root, folder chains, unique temporary names with fall-back temp folders, and the texts of
// Windows error codes. The module's other half is the settings store (at the end).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RtlBase.h"
#include "platform/registry/Registry.h"
#include "platform/system/Time.h"

namespace kw {

// In an Internet path it ends the credentials part between the scheme and the host.
inline constexpr std::u16string_view CredentialsMarker = u"{.:CRED:.}";

class QvUtilsException : public Exception {
 public:
  using Exception::Exception;
};

// What a program's path routines know. The service's know the rsync scheme and the
// credentials marker, and never climb over an Internet path's host; the control panel's know
// neither and resolve every "..". Set at start-up.
struct TPathForms {
  bool Rsync = true;        // "RSYNC://" is an Internet scheme and "rsync:" a scheme of CleanPath
  bool Credentials = true;  // CleanPath keeps the credentials part of an Internet path
  bool HostGuard = true;    // ResolveDotDot stops at a ".." within an Internet path's host
};
void SetPathForms(TPathForms forms);
TPathForms PathForms();

// True when the upper-cased path begins with FTP://, SFTP://, HTTP://, GDOCS://, RSYNC://,
// HTTPS://, S3:// or AZ://.
bool IsInternetPath(std::u16string_view path);
// Normalises separators and ".."; a space as separator chooses "\" for local paths and "/"
// for URL-like ones.
void CleanPath(std::u16string_view path, char16_t separator, std::u16string& result);
std::u16string ResolveDotDot(std::u16string_view path, char16_t separator);
// a and b with exactly one separator between them; a alone when b is empty and vice versa.
std::u16string JoinPath(std::u16string_view a, std::u16string_view b, char16_t separator);
// The path below its root, with a leading separator.
std::u16string PathWithoutRoot(std::u16string_view path);
// "X:", "\\server\share\" or the text before the first "\"; raises "Invalid path" for a
// two-character path that is no drive.
std::u16string ExtractRoot(std::u16string_view path);
bool IsRootOrShare(std::u16string_view path);
bool IsSlashChar(char16_t c);
std::u16string AddTrailingBackslash(std::u16string_view s);
std::u16string StripTrailingBackslash(std::u16string_view s);
// Position of sub in s (1 for an empty sub); also the thread's LastPosition().
int32_t PosU(std::u16string_view sub, std::u16string_view s);

// 8-bit URLs: the text up to and including the last "/" (query dropped) / the text after the
// last "/" before the query, the query kept.
std::string UrlFolder(std::string_view url);
std::string UrlFileName(std::string_view url);

// The name of the first entry a search of the path finds, as the folder stores it; "" if none.
std::u16string ActualFileName(std::u16string_view path);
// Size by a search: -1 when not found, -2 for a folder. lastWrite (FILETIME) when given.
int64_t FileSizeW(std::u16string_view path, plat::FileTime* lastWrite = nullptr);
// True when a search of the pattern finds an entry or ends with 18 (no more files); searchFlags
// as FindFirstW's (fsInReach: only a folder that outside input may reach).
bool CanListFolder(std::u16string_view pattern, uint32_t searchFlags = 0);
bool CanOpenForReading(std::u16string_view path);

struct TVolumeInfo {
  std::u16string VolumeName;  // the file-system label ("" when it has none)
  uint32_t SerialNumber = 0;
  uint32_t MaxComponentLength = 0;
  std::u16string FileSystemName;
};
// Volume data of the root of the path. Raises "Invalid parameter" for a path without root.
bool VolumeInfo(std::u16string_view path, TVolumeInfo& info, int tries = 0);
// The letter of the first drive C to Z whose volume name equals the name (any case); "" if none.
std::u16string DriveOfVolume(std::u16string_view volumeName);

// %NAME% from the process environment, then a remaining %APPDATA% by AppDataFolder().
void ExpandEnvVarsInPlace(std::u16string& path);
std::u16string ExpandedPath(std::u16string_view path);
// The user's application-data folder: "AppData" of the current user's Explorer "Shell Folders",
// else of its "User Shell Folders"; else the program file's folder.
std::u16string AppDataFolder();

bool CreateDirLong(std::u16string_view path);
// Creates the folder and its missing parents; counts them in created and lists them (the
// outermost first) when a list is given. False with LastFileError() set on failure.
bool MakeSurePathExists(std::u16string_view path, int& created, std::vector<std::u16string>* createdFolders = nullptr);
bool ForceFolder(std::u16string_view path);

// Unchecked: the environment's TEMP, else the private temp folder. Checked: the folder of a
// fresh temporary name that could be created.
std::u16string TempFolder(bool checked);
// A unique temporary name in the temp folder; with the create test the name is created
// exclusively (and deleted again) to prove it usable. Raises after 1000 names.
void NewTempFileName(bool createTest, std::u16string_view extension, std::u16string& name);
// The name part that every temporary name starts with.
inline constexpr std::u16string_view TempFilePrefix = u"QvTEMP";
// folder + "\QvTEMP" + random + "-" + thread id + "-" + counter + extension, cleaned.
std::u16string TempFileNameCandidate(std::u16string_view folder, uint32_t random, uint32_t threadId, int counter,
                                     std::u16string_view extension);
// The source of the random part of temporary names (taken modulo 100000); an empty function
// restores the default (the kernel's random bytes).
void SetTempNameRandomSource(std::function<uint32_t()> source);
bool IsTempFolderError(uint64_t code);
// Moves the temp folder to the next fall-back; after the last one the original comes back.
void SwitchTempFolder();

// The text of a Windows error; 0 gives "" unless always, 32767 gives "Verify mismatch".
// The text is also stored in text.
std::u16string SysErrorText(std::u16string_view prefix, std::u16string_view suffix, bool always, std::u16string& text,
                            bool stripFullStop, uint64_t code);
// The same for the thread's last Windows error (code when that is 0).
std::u16string LastErrorTextEx(std::u16string_view prefix, std::u16string_view suffix, bool always,
                               std::u16string& text, uint64_t code);
std::u16string LastErrorText(bool always, std::u16string& text, uint64_t code);

// UTF-8 with each byte below 32 as 255 followed by the byte plus 32 (255 itself, as 255 255,
// cannot occur in UTF-8).
std::string EscapeControlChars(std::u16string_view s);
double FileTimeToLocalDateTime(plat::FileTime fileTime);

std::u16string LocalComputerName();
std::u16string LocalDnsFullName();

// ---- the settings store ----
// Named text values kept in the program's ini file or in the registry under RegistryKey,
// hiding which of the two holds a value and that values longer than one ini value may hold
// are stored as a chain of pieces (name, name + "_", name + "__", ...). The program sets the
// module values below at start, before threads use the store.

class TQvCustomINIFile;
class TRegistry;
class TAnsiRegistry;

// The section that always means the registry.
inline constexpr std::u16string_view RegistrySectionMarker = u"**REGISTRY**";

plat::HKEY RegistryRootKey();  // default HKEY_CURRENT_USER
void SetRegistryRootKey(plat::HKEY root);
// Empty until set; the first use of an empty key makes it "Software\WENDRACK".
std::u16string RegistryKey();
void SetRegistryKey(std::u16string_view key);
// A value missing under RegistryKey is moved over from here on reading ("" = no moving).
std::u16string OldRegistryKey();
void SetOldRegistryKey(std::u16string_view key);
// The ini road may be used (nothing in either program sets it).
inline std::atomic<bool> UseIniFile{false};
// A call may open an ini object of its own when UseIniFile asks for one. The control panel's
// settings road never does: it takes the ini road only with GlobalIniFile set.
inline std::atomic<bool> SettingsOpenFreshIni{true};
// When false, ini writes and deletions are skipped unless forced.
inline std::atomic<bool> IniWritesEnabled{true};
// A failed ini write is reported in a note.
inline std::atomic<bool> ReportIniWriteErrors{true};
std::u16string IniBaseName();  // default "Tamberlinq"
void SetIniBaseName(std::u16string_view name);
// The ini path used with a home folder; %HOME% is the user's home (below KESTROWAN_ROOT when set).
std::u16string HomeIniPath();  // default "%HOME%/.Tamberlinq/Tamberlinq.ini"
void SetHomeIniPath(std::u16string_view path);
std::u16string ExpandedHomeIniPath();
// The ini object of the write road (none by default).
std::shared_ptr<TQvCustomINIFile> GlobalIniFile();
void SetGlobalIniFile(std::shared_ptr<TQvCustomINIFile> ini);

// The program's ini file: <folder>\<base name>.ini with the folder from the current user's
// Explorer "Shell Folders" value "AppData", else "Personal", then the same of "User Shell
// Folders"; without any, the program file with the extension ".ini", or, when the program's
// folder may not be written, <user settings folder>\<base name>.ini ($XDG_CONFIG_HOME/kestrowan,
// below KESTROWAN_ROOT when that is set). Folders are made when missing. None when the shell
// folders cannot be read.
std::unique_ptr<TQvCustomINIFile> OpenAppDataIni(std::u16string_view baseName,
                                                 std::unique_ptr<TQvCustomINIFile> (*iniClass)(std::string_view));

// Stores a value. deleteOldPieces: stale continuation pieces go; raiseErrors: an ini write
// failure is raised instead of reported; maxRetries bounds the ini write tries (0: 50);
// force: writes even with IniWritesEnabled off, re-checks the ini file and flushes it.
void WriteSetting(std::u16string_view name, std::u16string_view value, std::u16string_view section,
                  bool deleteOldPieces = true, bool raiseErrors = false, int32_t maxRetries = 0, bool force = false);
// The stored value, "" when there is none; joinPieces puts a chain back together.
std::u16string ReadSetting(std::u16string_view name, std::u16string_view section, bool joinPieces = true,
                           bool checkHomeIni = false);
// Deletes the value and every continuation piece after it.
void DeleteSetting(std::u16string_view name, std::u16string_view section);
// The same on 8-bit strings.
void AnsiWriteSetting(std::string_view name, std::string_view value, std::string_view section,
                      bool deleteOldPieces = true, bool raiseErrors = false, int32_t maxRetries = 0, bool force = false);
std::string AnsiReadSetting(std::string_view name, std::string_view section, bool joinPieces = true,
                            bool checkHomeIni = false);
// The UTF-16 entry point: name and section by the low byte of each character.
std::string AnsiReadSettingW(std::u16string_view name, std::u16string_view section, bool joinPieces = true,
                             bool checkHomeIni = false);
void AnsiDeleteSetting(std::string_view name, std::string_view section);

// Up to 20 reads: false when the value is missing; true for a non-empty value; an empty one
// is read again at once, a failed read after 250 ms.
bool ReadRegStringRetry(TRegistry& reg, std::u16string_view name, std::u16string& value);
bool AnsiReadRegStringRetry(TAnsiRegistry& reg, std::string_view name, std::string& value);
// Closes and deletes the open key when it has neither subkeys nor values.
void DeleteKeyIfEmpty(TRegistry& reg);
void AnsiDeleteKeyIfEmpty(TAnsiRegistry& reg);

}  // namespace kw
