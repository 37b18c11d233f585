/*
 * Gathers path, temp-file and error-text helpers, and below them a settings store. A path is
 * cleaned in two stages: CleanPath collapses separators behind a protected prefix, then
 * ResolveDotDot removes ".." steps. Temp names are tried one by one, and an error of the folder
 * moves the search to the next fall-back folder. Settings calls pass through three templates that
 * choose an ini file or the registry, split long values into pieces named with added underscores,
 * and join them on reading. Path switches, random source, fall-back state and store configuration
 * are process-wide, behind atomics or mutexes.
 */
#include "foundation/QvUtils.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include "foundation/AnsiRegistry.h"
#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvExceptionReport.h"
#include "foundation/QvGlobal.h"
#include "foundation/QvIniFiles.h"
#include "foundation/RtlBase.h"
#include "foundation/RtlRegistry.h"
#include "foundation/SysUtilsW.h"
#include "foundation/UserIO.h"
#include "platform/fs/FileKind.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PathMap.h"
#include "platform/fs/TempFiles.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/system/Process.h"
#include "platform/system/Random.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"

namespace kw {

namespace {

// The module relies on 64-bit numbers turning into text exactly.
constexpr bool Int64TextIsExact() {
  constexpr char expected[] = "1234567890123456";
  int64_t v = 1234567890123456;
  char digits[24] = {};
  int n = 0;
  while (v > 0) {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  if (n != 16) return false;
  // The digits were produced lowest first, so they are compared from the back.
  for (int i = 0; i < n; ++i)
    if (digits[n - 1 - i] != expected[i]) return false;
  return true;
}
static_assert(Int64TextIsExact(), "64-bit numbers do not convert to text exactly");

constexpr uint32_t faAnyFile = 0x3F;

// Only s is folded to upper case; the prefix must already be upper-case or nothing matches.
bool StartsWithUpper(std::u16string_view s, std::u16string_view upperPrefix) {
  if (s.size() < upperPrefix.size()) return false;
  for (size_t i = 0; i < upperPrefix.size(); ++i)
    if (plat::UpperCaseAZ(s[i]) != upperPrefix[i]) return false;
  return true;
}

bool ContainsUpper(std::u16string_view s, std::u16string_view upperText) {
  // The sum on the left avoids the unsigned wrap-around that a subtraction would give for a text
  // longer than s.
  for (size_t i = 0; i + upperText.size() <= s.size(); ++i)
    if (StartsWithUpper(s.substr(i), upperText)) return true;
  return false;
}

// Where the host of an Internet path begins: after "://" and after the credentials marker.
size_t HostStart(std::u16string_view path) {
  const size_t scheme = path.find(u"://");
  size_t start = scheme == std::u16string_view::npos ? 0 : scheme + 3;
  const size_t marker = path.find(CredentialsMarker);
  // The later of the two positions wins, so a "/" inside the credentials is not taken for the end
  // of the host.
  if (marker != std::u16string_view::npos) start = std::max(start, marker + CredentialsMarker.size());
  return start;
}

// Length of the part of a local path that ".." never removes: "X:" or "\\\\server\\share\\".
size_t LocalRootLength(std::u16string_view s, char16_t separator) {
  // In "\\srv\pub\a" the server ends at 5 and the share at 9, so the root length is 10, final
  // separator included. A path that stops within the server or share is all root.
  if (s.size() >= 2 && s[0] == separator && s[1] == separator) {
    const size_t server = s.find(separator, 2);
    if (server == std::u16string_view::npos) return s.size();
    const size_t share = s.find(separator, server + 1);
    return share == std::u16string_view::npos ? s.size() : share + 1;
  }
  // The separator after the drive is not counted: "C:\a" gives 2.
  return (s.size() >= 2 && s[1] == u':') ? 2 : 0;
}

// Our text of a Windows error; numbers beyond 32 bits are no Windows errors.
std::u16string ErrorMessage(uint64_t code) {
  if (code > std::numeric_limits<uint32_t>::max()) return u"Unknown error " + IntToStr(code) + u".";
  return plat::W(plat::WinErrorText(static_cast<uint32_t>(code)));
}

// Guards g_randomSource and stays held while the source runs, so a source must not call
// SetTempNameRandomSource or ask for a temp name itself: the mutex is not recursive.
std::mutex g_randomLock;
std::function<uint32_t()> g_randomSource;

uint32_t NextRandom() {
  {
    std::lock_guard<std::mutex> lock(g_randomLock);
    if (g_randomSource) return g_randomSource() % 100000;
  }
  // Rejection keeps every value of 0..99999 equally likely.
  constexpr uint32_t limit = 42949u * 100000u;
  // The limit is 4294900000, the largest multiple of 100000 that fits in 32 bits. Only the 67296
  // values from there up are drawn again, so a second round is rare.
  for (;;) {
    uint32_t v = 0;
    plat::RandomBytes(&v, sizeof v);
    if (v < limit) return v % 100000;
  }
}

// The temp folder's fall-back chain; the folder itself is the temp-folder override.
struct TempFallback {
  std::mutex lock;
  // The three flags mark the steps already taken in the current round; SwitchTempFolder clears
  // them together when the round is over.
  bool profileTried = false;
  bool windowsTried = false;
  bool rootTried = false;
  std::u16string kept;  // the folder in force before the first switch
};

TempFallback& Fallback() {
  static TempFallback f;
  return f;
}

}  // namespace

namespace {

// Each switch is loaded by itself, so a path call that runs during SetPathForms may see some new
// and some old values.
std::atomic<bool> gRsync{true}, gCredentials{true}, gHostGuard{true};

}  // namespace

void SetPathForms(TPathForms forms) {
  gRsync.store(forms.Rsync);
  gCredentials.store(forms.Credentials);
  gHostGuard.store(forms.HostGuard);
}

TPathForms PathForms() { return {gRsync.load(), gCredentials.load(), gHostGuard.load()}; }

bool IsInternetPath(std::u16string_view path) {
  static constexpr std::u16string_view schemes[] = {u"FTP://",   u"SFTP://",  u"HTTP://", u"GDOCS://",
                                                    u"RSYNC://", u"HTTPS://", u"S3://",   u"AZ://"};
  const bool rsync = gRsync.load(std::memory_order_relaxed);
  for (const auto scheme : schemes)
    if ((rsync || scheme != u"RSYNC://") && StartsWithUpper(path, scheme)) return true;
  return false;
}

void CleanPath(std::u16string_view path, char16_t separator, std::u16string& result) {
  // Working on a copy lets the caller pass a view of the same string that receives the result.
  std::u16string s(path);
  // The protected prefix is never changed: a scheme with its "//", else the drive.
  struct SchemeWord {
    std::u16string_view lower, upper;
    size_t extra;
  };
  static constexpr SchemeWord words[] = {
      {u"ftp:", u"FTP:", 5},     {u"http:", u"HTTP:", 6}, {u"https:", u"HTTPS:", 7}, {u"gdocs:", u"GDOCS:", 7},
      {u"rsync:", u"RSYNC:", 7}, {u"s3:", u"S3:", 4},     {u"az:", u"AZ:", 4}};
  size_t prefix = 0;
  size_t firstWord = std::u16string::npos;
  const bool rsync = gRsync.load(std::memory_order_relaxed);
  for (const auto& w : words) {
    if (!rsync && w.lower == u"rsync:") continue;
    const size_t p = std::min(s.find(w.lower), s.find(w.upper));
    if (p < firstWord) {
      firstWord = p;
      prefix = p + 1 + w.extra;
    }
  }
  bool urlLike = firstWord != std::u16string::npos;
  if (!urlLike) {
    const size_t colon = s.find(u':');
    // "C:\a" keeps 3 characters. Without a colon 2 are kept, which protects the leading "\\" of a
    // share from being collapsed.
    prefix = colon == std::u16string::npos ? 2 : colon + 2;
    const size_t slash = s.find(u'/');
    // Without a known scheme, a path counts as URL-like when its first "/" comes before any "\",
    // as in "usr/lib/x"; drives and shares are excluded. The size test comes first because s[1] is
    // read after it.
    urlLike = s.size() >= 3 && s[1] != u':' && !(s[0] == u'\\' && s[1] == u'\\') && slash != std::u16string::npos &&
              s.find(u'\\') > slash;
  }
  if (gCredentials.load(std::memory_order_relaxed) && IsInternetPath(s)) {
    const size_t marker = s.find(CredentialsMarker);
    // Everything up to the end of the marker joins the prefix, so double slashes within the
    // credentials are not collapsed.
    if (marker != std::u16string::npos) prefix = std::max(prefix, marker + CredentialsMarker.size());
  }
  // The prefix can be longer than a short path, for example 3 for "C:", and the loop and resize
  // below need a position within the string.
  prefix = std::min(prefix, s.size());
  // A blank as separator asks for the one that fits the path's shape.
  if (separator == u' ') separator = urlLike ? u'/' : u'\\';

  // A run of separators after the prefix keeps only its last character.
  std::u16string tail;
  for (size_t i = prefix; i < s.size(); ++i) {
    if (IsSlashChar(s[i]) && i + 1 < s.size() && IsSlashChar(s[i + 1])) continue;
    tail += s[i];
  }
  // Only the prefix stays in s; the collapsed rest comes from tail, whose copy is complete by now.
  s.resize(prefix);
  if (urlLike) {
    // In a URL-like path the prefix keeps its characters, while the local branch below converts
    // every "/" in the whole path, and to "\" whatever separator was passed.
    for (auto& c : tail)
      if (c == u'\\') c = separator;
    s += tail;
  } else {
    s += tail;
    for (auto& c : s)
      if (c == u'/') c = u'\\';
  }
  result = ResolveDotDot(s, separator);
}

// Removes one ".." with the element before it per turn, until none is left that may be removed.
// Traced for "C:\a\b\..\c": the place is 6 and the element "b" starts at 5; erasing "\..", then
// "b", then the separator before it leaves "C:\a\c".
std::u16string ResolveDotDot(std::u16string_view path, char16_t separator) {
  std::u16string s(path);
  const std::u16string middle = {separator, u'.', u'.', separator};
  // In an Internet path the scheme and the host up to its "/" are never climbed over (unless
  // the program's forms say so); in a local one neither the drive nor the server and share.
  const bool internet = IsInternetPath(s);
  const bool hostGuard = internet && gHostGuard.load(std::memory_order_relaxed);
  // Found once before the loop. It stays valid because, with the guard on, text is only removed
  // behind the host, and when the slash itself goes the next one moves into its position.
  const size_t hostSlash = internet ? s.find(u'/', HostStart(s)) : std::u16string::npos;
  const size_t rootEnd = internet ? 0 : LocalRootLength(s, separator);
  for (;;) {
    size_t place = s.find(middle);
    // A ".." at the very start or right after a doubled separator has no element to remove. What
    // remains is the form at the end of the path, without a closing separator, which the search
    // for the middle form cannot see.
    if (place == std::u16string::npos || place == 0 || s[place - 1] == separator) {
      const size_t n = s.size();
      if (n > 3 && s[n - 3] == separator && s[n - 2] == u'.' && s[n - 1] == u'.' && s[n - 4] != separator)
        place = n - 3;
      else
        break;
    }
    if (hostGuard && (hostSlash == std::u16string::npos || place <= hostSlash)) break;
    const size_t before = s.rfind(separator, place - 1);
    const size_t elementStart = before == std::u16string::npos ? 0 : before + 1;
    const std::u16string_view element = std::u16string_view(s).substr(elementStart, place - elementStart);
    // An element of dots only, such as the first step of "..\..\a", is no folder that the next
    // ".." could cancel. Removing it would change what the path means.
    if (element.find_first_not_of(u'.') == std::u16string_view::npos) break;
    // Three characters go and the closing separator stays, so the parts on both sides remain
    // divided.
    s.erase(place, 3);
    // The parent of a root is the root itself.
    if (elementStart < rootEnd) continue;
    // For the relative "a\..\b" the element starts at 0, so "\b" is left over and its leading
    // separator has to go too, giving "b".
    s.erase(elementStart, place - elementStart);
    if (elementStart > 0)
      s.erase(elementStart - 1, 1);
    else if (!s.empty() && s[0] == separator)
      s.erase(0, 1);  // a relative path stays relative
  }
  // "C:\a\.." ends up as "C:", which would mean the drive's current folder and not its top.
  if (s.size() == 2 && s[1] == u':') s += u'\\';
  return s;
}

std::u16string JoinPath(std::u16string_view a, std::u16string_view b, char16_t separator) {
  if (b.empty()) return std::u16string(a);
  if (a.empty()) return std::u16string(b);
  // Exactly one separator is wanted at the seam: "C:\" and "\x" give "C:\x". An empty side returns
  // the other side unchanged, with no separator added.
  const bool aEnds = a.back() == separator, bStarts = b.front() == separator;
  if (aEnds && bStarts) return std::u16string(a) + std::u16string(b.substr(1));
  if (aEnds || bStarts) return std::u16string(a) + std::u16string(b);
  return std::u16string(a) + separator + std::u16string(b);
}

// The result keeps its leading separator: "\\srv\pub\a" gives "\a", "C:a" gives "\a", and an
// Internet path with only a host gives "/". A relative local path comes back unchanged.
std::u16string PathWithoutRoot(std::u16string_view path) {
  if (IsInternetPath(path)) {
    // These paths have no host, so everything after the scheme's 8 characters is already the path.
    if (StartsWithUpper(path, u"GDOCS://")) return u"/" + std::u16string(path.substr(8));
    const size_t slash = path.find(u'/', HostStart(path));
    return slash == std::u16string_view::npos ? u"/" : std::u16string(path.substr(slash));
  }
  const size_t colon = path.find(u':');
  if (colon != std::u16string_view::npos) {
    const std::u16string_view rest = path.substr(colon + 1);
    return (!rest.empty() && rest[0] == u'\\') ? std::u16string(rest) : u"\\" + std::u16string(rest);
  }
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    const size_t server = path.find(u'\\', 2);
    if (server == std::u16string_view::npos) return u"\\";
    const size_t share = path.find(u'\\', server + 1);
    return share == std::u16string_view::npos ? u"\\" : std::u16string(path.substr(share));
  }
  return std::u16string(path);
}

// A drive comes back without a backslash ("C:\a" gives "C:"), a share with its final one
// ("\\srv\pub\a" gives "\\srv\pub\"). For a relative path the first element is returned, which
// names no volume; VolumeInfo deals with that. Two characters that are not a drive raise an
// exception.
std::u16string ExtractRoot(std::u16string_view path) {
  if (path.size() == 2) {
    if (path[1] != u':') throw QvUtilsException(u"Invalid path");
    return std::u16string(path);
  }
  if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') {
    const size_t server = path.find(u'\\', 2);
    if (server == std::u16string_view::npos) return std::u16string(path);
    const size_t share = path.find(u'\\', server + 1);
    return share == std::u16string_view::npos ? std::u16string(path) : std::u16string(path.substr(0, share + 1));
  }
  return std::u16string(path.substr(0, path.find(u'\\')));
}

bool IsRootOrShare(std::u16string_view path) {
  if (IsInternetPath(path)) return false;
  // Everything shorter than 4 characters counts as a root here, the empty path and names like
  // "out" included. MakeSurePathExists therefore decides short paths by its own rule.
  if (path.size() < 4) return true;
  if (path[0] == u'\\' && path[1] == u'\\') {
    std::u16string_view rest = path.substr(2);
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    // With the leading "\\" and one final "\" gone, a server has no backslash left and a share has
    // one; "srv\pub\a" has two and is a folder.
    return std::count(rest.begin(), rest.end(), u'\\') <= 1;
  }
  return false;
}

bool IsSlashChar(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string AddTrailingBackslash(std::u16string_view s) {
  if (!s.empty() && s.back() == u'\\') return std::u16string(s);
  return std::u16string(s) + u'\\';
}

std::u16string StripTrailingBackslash(std::u16string_view s) {
  // Removes one backslash only, and turns "\" into an empty string.
  if (!s.empty() && s.back() == u'\\') s.remove_suffix(1);
  return std::u16string(s);
}

int32_t PosU(std::u16string_view sub, std::u16string_view s) { return PosW(sub, s); }

std::string UrlFolder(std::string_view url) {
  const std::string_view base = url.substr(0, url.find('?'));
  const size_t slash = base.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash + 1));
}

std::string UrlFileName(std::string_view url) {
  const std::string_view base = url.substr(0, url.find('?'));
  const size_t slash = base.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::u16string ActualFileName(std::u16string_view path) {
  TSearchRecW rec;
  std::u16string name;
  // The name is the one the search reports, so it can differ in case from the name asked for; it
  // stays empty when nothing is found.
  if (FindFirstW(path, faAnyFile, rec) == 0) name = rec.Name;
  FindCloseW(rec);
  return name;
}

// Returns -1 when nothing is found and -2 for a folder. The time is also filled in for a folder,
// but left untouched when the search fails.
int64_t FileSizeW(std::u16string_view path, plat::FileTime* lastWrite) {
  TSearchRecW rec;
  if (FindFirstW(path, faAnyFile, rec) != 0) return -1;
  const int64_t size = (rec.Attr & plat::FILE_ATTRIBUTE_DIRECTORY) ? -2 : rec.Size;
  if (lastWrite) *lastWrite = rec.FindData.lastWriteTime;
  FindCloseW(rec);
  return size;
}

bool CanListFolder(std::u16string_view pattern, uint32_t searchFlags) {
  TSearchRecW rec;
  const int result = FindFirstW(pattern, faAnyFile, rec, searchFlags);
  FindCloseW(rec);
  // A folder that opens but holds no entry ends with ERROR_NO_MORE_FILES, which still means that
  // it can be listed.
  return result == 0 || result == static_cast<int>(plat::ERROR_NO_MORE_FILES);
}

bool CanOpenForReading(std::u16string_view path) { return plat::ProbeOpenForReading(LongPathName(path)) == 0; }

// The info is filled only when true is returned. A path whose root comes out empty raises an
// exception, as does the two-character case that ExtractRoot refuses.
bool VolumeInfo(std::u16string_view path, TVolumeInfo& info, int tries) {
  std::u16string root = ExtractRoot(TrimBlanks(path));
  if (root.empty()) throw Exception(u"Invalid parameter");
  // The volume query is given a root folder, so "C:" becomes "C:\".
  if (root.back() == u':') root += u'\\';
  plat::VolumeData data;
  const uint32_t error = plat::GetVolumeData(root, data);
  if (error == 0) {
    info.VolumeName = data.volumeName;
    info.SerialNumber = data.serialNumber;
    info.MaxComponentLength = data.maxComponentLength;
    info.FileSystemName = data.fileSystemName;
    return true;
  }
  // A root that names no volume (a relative one) is taken in the fall-back folder, as if that
  // were the current folder; the process's own current folder is never changed.
  if (error == plat::ERROR_INVALID_NAME && tries < 10)
    return VolumeInfo(JoinPath(u"C:\\", root, u'\\'), info, tries + 1);
  return false;
}

std::u16string DriveOfVolume(std::u16string_view volumeName) {
  // Drives are tried from C to Z and the first match wins. The result is the bare letter without a
  // colon, or empty when no volume has the name.
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    TVolumeInfo info;
    const char16_t drive[] = {letter, u':', 0};
    if (VolumeInfo(drive, info) && LocaleCompareTextW(info.VolumeName, volumeName) == 0)
      return std::u16string(1, letter);
  }
  return {};
}

void ExpandEnvVarsInPlace(std::u16string& path) {
  std::u16string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != u'%') {
      out += path[i++];
      continue;
    }
    // A percent sign pairs with the next one. Without a partner the rest of the path is copied as
    // it stands.
    const size_t close = path.find(u'%', i + 1);
    if (close == std::u16string::npos) {
      out.append(path, i, std::u16string::npos);
      break;
    }
    const std::u16string name = path.substr(i + 1, close - i - 1);
    // An empty name ("%%") and a variable with an empty value both end up as unknown and keep
    // their percent signs.
    const std::string value = name.empty() ? std::string() : plat::GetEnvironment(plat::U8(name));
    // An unknown name stays as written.
    if (value.empty())
      out.append(path, i, close - i + 1);
    else
      out += plat::W(value);
    // Scanning goes on behind the closing sign in the source, so percent signs inside an inserted
    // value are not expanded by this loop.
    i = close + 1;
  }
  // Still present only when the environment gave no value. The test comes first because
  // AppDataFolder reads the registry and may wait through retries.
  if (ContainsUpper(out, u"%APPDATA%")) ReplaceIgnoreCase(out, u"%APPDATA%", AppDataFolder(), false, false);
  path = std::move(out);
}

std::u16string ExpandedPath(std::u16string_view path) {
  std::u16string s(path);
  ExpandEnvVarsInPlace(s);
  return s;
}

std::u16string AppDataFolder() {
  // The current user's shell folders, read as the settings store reads (with its retries);
  // without them the program file's folder, in the shape of the registry value (no final "\").
  for (const char16_t* key : {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                              u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"}) {
    TRegistry reg;
    reg.SetRootKey(plat::HKEY_CURRENT_USER);
    std::u16string folder;
    // ReadRegStringRetry reports success for non-empty text only, so an empty value moves on to
    // the second key.
    if (reg.OpenKeyReadOnly(key) && ReadRegStringRetry(reg, u"AppData", folder)) return folder;
  }
  const std::u16string folder = ExtractFilePathW(plat::ProgramFilePath());
  // A lone "\" keeps its backslash, since stripping it would leave an empty path.
  return folder.size() > 1 ? StripTrailingBackslash(folder) : folder;
}

bool CreateDirLong(std::u16string_view path) { return plat::CreateDirectory(LongPathName(path)); }

// Makes the parents first by recursion, then the folder itself. For "C:\a\b" with only the drive
// present, the calls go down to "C:\", which exists, and then make "C:\a" and "C:\a\b". The count
// is added to, not reset, and the list receives outer folders before inner ones, so undoing has to
// walk it backwards. Folders made before a failure stay in both.
bool MakeSurePathExists(std::u16string_view path, int& created, std::vector<std::u16string>* createdFolders) {
  LastFileError() = 0;
  // Also ends the recursion of a relative path, whose first element has an empty parent.
  if (path.empty()) return true;
  if (IsInternetPath(path)) {
    plat::SetLastError(plat::ERROR_DEV_NOT_EXIST);
    LastFileError() = plat::ERROR_DEV_NOT_EXIST;
    return false;
  }
  // A short path is a root only when it names a drive or the top folder ("C:", "C:\", "\");
  // "out", "o" or "a\" are folders below the current one and are made like any other.
  const bool shortRoot = path.size() < 4 && (path.find(u':') != std::u16string_view::npos || path[0] == u'\\');
  std::u16string p(path);
  // A final backslash is dropped so that the last element is not empty when the path is cut below;
  // roots such as "C:\" keep theirs.
  if ((p.size() > 3 || !shortRoot) && p.back() == u'\\') p.pop_back();
  if (DirectoryExistsW(p)) {
    LastFileError() = 0;
    return true;
  }
  // A root or share that does not exist cannot be made as a folder, so the recursion ends here
  // with an error. A short p is judged by shortRoot, because IsRootOrShare would call "out" a
  // root.
  if (p.size() < 4 ? shortRoot : IsRootOrShare(p)) {
    plat::SetLastError(plat::ERROR_DEV_NOT_EXIST);
    LastFileError() = plat::ERROR_DEV_NOT_EXIST;
    return false;
  }
  const size_t cut = p.rfind(u'\\');
  std::u16string parent = cut == std::u16string::npos ? std::u16string() : p.substr(0, cut + 1);
  // "C:\a\" loses its final backslash, while "C:\" keeps it and remains the top folder of the
  // drive.
  if (parent.size() > 3) parent.pop_back();
  if (!MakeSurePathExists(parent, created, createdFolders)) return false;
  if (CreateDirLong(p)) {
    LastFileError() = 0;
    if (createdFolders) createdFolders->push_back(p);
    ++created;
    return true;
  }
  const uint32_t error = plat::GetLastError();
  // Another thread or process made it meanwhile: it exists, but it is not ours to count.
  if (error == plat::ERROR_ALREADY_EXISTS && DirectoryExistsW(p)) {
    LastFileError() = 0;
    return true;
  }
  // Puts the error of the creation back, whatever the folder check above has left as the last
  // error.
  plat::SetLastError(error);
  LastFileError() = error;
  return false;
}

bool ForceFolder(std::u16string_view path) {
  int created = 0;
  return MakeSurePathExists(path, created);
}

// The checked form goes through NewTempFileName, so the folder returned is one where a file could
// really be created, possibly after switching folders. That method asks for the unchecked form,
// which keeps the two from calling each other endlessly.
std::u16string TempFolder(bool checked) {
  if (checked) {
    std::u16string name;
    NewTempFileName(true, u".$$$", name);
    return ExtractFilePathW(name);
  }
  std::u16string folder = GetEnvVar(u"TEMP");
  if (!folder.empty()) return folder;
  try {
    return plat::PrivateTempFolderW();
  } catch (const std::exception& e) {
    // Callers then have one exception class to expect from the temp functions.
    throw QvUtilsException(plat::W(e.what()));
  }
}

std::u16string TempFileNameCandidate(std::u16string_view folder, uint32_t random, uint32_t threadId, int counter,
                                     std::u16string_view extension) {
  const std::u16string raw = std::u16string(folder) + u"\\" + std::u16string(TempFilePrefix) + IntToStr(random) + u"-" + IntToStr(threadId) + u"-" +
                             IntToStr(static_cast<uint64_t>(counter)) + std::u16string(extension);
  std::u16string name;
  // The cleaning chooses the separator by the folder's shape and removes the doubled one that
  // arises when the folder already ends with a backslash.
  CleanPath(raw, u' ', name);
  return name;
}

void SetTempNameRandomSource(std::function<uint32_t()> source) {
  // An empty source switches NextRandom back to the system's random bytes.
  std::lock_guard<std::mutex> lock(g_randomLock);
  g_randomSource = std::move(source);
}

// Tries up to 1000 names and raises an exception when none fits; name is written only on success.
// With createTest the folder is proven by creating a file, and only then can the search change
// folders. Without it the first name not yet taken is returned.
void NewTempFileName(bool createTest, std::u16string_view extension, std::u16string& name) {
  std::u16string folder = TempFolder(false);
  // A failure is not handled here; with createTest it shows in the error of the creation below.
  ForceFolder(folder);
  // Live threads have different ids, so calls running at the same time in one process cannot build
  // the same name.
  const uint32_t threadId = plat::CurrentThreadId();
  for (int counter = 1; counter <= 1000; ++counter) {
    const std::u16string candidate = TempFileNameCandidate(folder, NextRandom(), threadId, counter, extension);
    // Anything of that name, a dangling link included, takes the name.
    plat::FindData existing;
    if (plat::GetFileInfo(candidate, existing)) continue;
    if (!createTest) {
      name = candidate;
      return;
    }
    const uint32_t error = plat::CreateNewFileExclusive(candidate);
    if (error == 0) {
      // The test file is removed again: the caller gets a free name, not a file, and has to create
      // it.
      DeleteFileLong(candidate);
      name = candidate;
      return;
    }
    // Other errors keep the folder and simply go on to the next name.
    if (IsTempFolderError(error)) {
      SwitchTempFolder();
      folder = TempFolder(false);
    }
  }
  throw QvUtilsException(u"No temp file name can be generated");
}

bool IsTempFolderError(uint64_t code) {
  static constexpr uint64_t codes[] = {2, 3, 5, 15, 20, 21, 23, 25, 26, 27, 29, 30, 31, 39, 53, 55, 59, 67};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Each call moves one step on: the profile's folder, the Windows folder, "C:\TEMP", then back to
// the folder in force before the round. After that the flags are clear and the next call begins a
// new round.
void SwitchTempFolder() {
  TempFallback& f = Fallback();
  std::lock_guard<std::mutex> lock(f.lock);
  // Remembered only at the start of a round; later the override already holds one of the fall-back
  // folders.
  if (!f.profileTried && !f.windowsTried && !f.rootTried) f.kept = GetTempFolderOverride();
  // A step whose variable is empty is passed over: "\TEMP" would be a folder at the top of
  // the file system.
  if (!f.profileTried) {
    // Marked before the variable is looked at, so a step without a value is not tried again in
    // this round.
    f.profileTried = true;
    const std::u16string profile = GetEnvVar(u"USERPROFILE");
    if (!profile.empty()) {
      const std::u16string folder = profile + u"\\TEMP";
      ForceFolder(folder);
      SetTempFolderOverride(folder);
      return;
    }
  }
  if (!f.windowsTried) {
    f.windowsTried = true;
    const std::u16string windows = GetEnvVar(u"windir");
    if (!windows.empty()) {
      SetTempFolderOverride(windows + u"\\TEMP");
      return;
    }
  }
  if (!f.rootTried) {
    f.rootTried = true;
    ForceFolder(u"C:\\TEMP");
    SetTempFolderOverride(u"C:\\TEMP");
    return;
  }
  // The settings store's ini folder joins the chain here once the store has ini objects.
  f.profileTried = f.windowsTried = f.rootTried = false;
  SetTempFolderOverride(f.kept);
}

// The text is returned and also stored in text. Code 0 gives an empty text unless always is set;
// then it is worded like any other code.
std::u16string SysErrorText(std::u16string_view prefix, std::u16string_view suffix, bool always, std::u16string& text,
                            bool stripFullStop, uint64_t code) {
  if (code == 0 && !always) {
    text.clear();
    return text;
  }
  std::u16string message = code == 32767 ? std::u16string(u"Verify mismatch") : ErrorMessage(code);
  if (stripFullStop && !message.empty() && message.back() == u'.') message.pop_back();
  text = std::u16string(prefix) + message + std::u16string(suffix);
  return text;
}

std::u16string LastErrorTextEx(std::u16string_view prefix, std::u16string_view suffix, bool always,
                               std::u16string& text, uint64_t code) {
  // Read before anything else can change it. The thread's last error takes precedence, and the
  // passed code counts only when that is 0.
  const uint32_t last = plat::GetLastError();
  const uint64_t c = last != 0 ? last : code;
  if (c == 0 && !always) {
    text.clear();
    return text;
  }
  text = std::u16string(prefix) + ErrorMessage(c) + std::u16string(suffix);
  return text;
}

std::u16string LastErrorText(bool always, std::u16string& text, uint64_t code) {
  return LastErrorTextEx({}, {}, always, text, code);
}

std::string EscapeControlChars(std::u16string_view s) {
  // The listing's form of names (see Strings.h). UTF-8 never holds the byte 255, so only
  // control bytes need the escape.
  const std::string utf8 = plat::Utf16ToNameUtf8(s);
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    // A tab, byte 9, becomes the two bytes 255 and 41. The byte after 255 is thus between 32 and
    // 63, and a reader subtracts 32 to get the original back.
    if (b < 32) {
      out += '\xFF';
      out += static_cast<char>(b + 32);
    } else {
      out += c;
    }
  }
  return out;
}

double FileTimeToLocalDateTime(plat::FileTime fileTime) { return plat::FileTimeToLocalDateTime(fileTime); }

std::u16string LocalComputerName() {
  // The computer name is the host name without its domain.
  std::u16string name = plat::HostName();
  // Without a dot, find gives npos and the whole name is kept.
  name = name.substr(0, name.find(u'.'));
  return name.empty() ? GetEnvVar(u"COMPUTERNAME") : name;
}

std::u16string LocalDnsFullName() { return plat::FullyQualifiedHostName(); }

}  // namespace kw

// ---- the settings store ----

namespace kw {

namespace {

struct StoreConfig {
  // Guards every other field of the configuration; Get and Set hold it only while copying one
  // field.
  std::mutex lock;
  plat::HKEY root = plat::HKEY_CURRENT_USER;
  std::u16string key;
  // While this is empty, ReadT does not look for values to move over.
  std::u16string oldKey;
  std::u16string iniBase = u"Tamberlinq";
  std::u16string homeIni = u"%HOME%/.Tamberlinq/Tamberlinq.ini";
  // Shared ownership lets a settings call finish with its ini object even if SetGlobalIniFile
  // replaces it meanwhile.
  std::shared_ptr<TQvCustomINIFile> global;
};

StoreConfig& Config() {
  // Never destroyed, so settings can still be read and written while static objects are torn down
  // at exit.
  static StoreConfig& c = *new StoreConfig;
  return c;
}

// The registry road's key; an empty one becomes the foundation's own on first use.
std::u16string EffectiveRegistryKey() {
  StoreConfig& c = Config();
  std::lock_guard<std::mutex> guard(c.lock);
  // The default is stored and not just returned, so RegistryKey reports it from then on. Setting
  // an empty key brings the default back on the next use.
  if (c.key.empty()) c.key = u"Software\\WENDRACK";
  return c.key;
}

template <class S>
S NoLineBreaks(S s) {
  // An ini entry is a single line. Each character is replaced one for one, so "\r\n" becomes two
  // blanks and the length does not change.
  for (auto& ch : s)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return s;
}

// The wide form: the class library's registry class; ini text in the system code page.
struct WideForm {
  using Str = std::u16string;
  using View = std::u16string_view;
  using Reg = TRegistry;
  static std::string ToIni(View s) { return plat::WideToAnsi(s); }
  static Str FromIni(const std::string& s) { return plat::AnsiToWide(s); }
  static Str FromWide(std::u16string_view s) { return Str(s); }
  static std::u16string ToWide(View s) { return std::u16string(s); }
  static bool ReadRetry(Reg& r, View name, Str& value) { return ReadRegStringRetry(r, name, value); }
  static constexpr std::u16string_view kIniWriteCheckpoint = u"Ini Write Exception: ";
  static void Note(std::u16string_view text) { ESCWarningW(text); }
};

// The 8-bit form: the 8-bit registry class; ini text as it is.
struct AnsiForm {
  using Str = std::string;
  using View = std::string_view;
  using Reg = TAnsiRegistry;
  static std::string ToIni(View s) { return std::string(s); }
  static Str FromIni(const std::string& s) { return s; }
  static Str FromWide(std::u16string_view s) { return plat::WideToAnsi(s); }
  static std::u16string ToWide(View s) { return plat::AnsiToWide(s); }
  static bool ReadRetry(Reg& r, View name, Str& value) { return AnsiReadRegStringRetry(r, name, value); }
  static constexpr std::u16string_view kIniWriteCheckpoint = u"INI Write Exception: ";
  static void Note(std::u16string_view text) { ESCWarning(plat::WideToAnsi(text)); }
};

// The ini object of one call: the program's, or a fresh one opened for the call alone.
std::shared_ptr<TQvCustomINIFile> ChooseIni(bool recheck, bool mayOpenFresh) {
  // Called for its effect only: the default key is filled in even when the call ends up using an
  // ini file.
  EffectiveRegistryKey();
  std::shared_ptr<TQvCustomINIFile> ini = GlobalIniFile();
  // A fresh ini needs the caller's consent and both switches. It is then opened when the program
  // has none, or when a recheck finds that the program's ini is not the home ini. The result may
  // be null, which sends the call to the registry.
  if (mayOpenFresh && SettingsOpenFreshIni && UseIniFile &&
      (!ini || (recheck && ini->FileName() != plat::WideToAnsi(ExpandedHomeIniPath()))))
    ini = OpenAppDataIni(IniBaseName(), &NewQvIniFile);
  return ini;
}

template <class F>
bool IniRoad(const std::shared_ptr<TQvCustomINIFile>& ini, typename F::View section) {
  // The marker as section name sends a call to the registry even when there is an ini object.
  return ini && F::ToWide(section) != RegistrySectionMarker;
}

// Declared ahead because WriteT, defined first, removes old pieces through it.
template <class F>
void DeleteT(typename F::View name, typename F::View section);

// Writes one setting; F supplies the string type, the registry class and the conversions. A value
// above the limit is split by recursion: 25000 characters with a limit of 10000 and no blanks at
// the cuts go to name (10000), name_ (10000) and name__ (5000). The call that writes the last
// piece then deletes name___ and what follows, left over from a longer old value.
template <class F>
void WriteT(typename F::View name0, typename F::View value0, typename F::View section, bool deleteOldPieces,
            bool raiseErrors, int32_t maxRetries, bool force) {
  using Str = typename F::Str;
  const Str name = NoLineBreaks(Str(name0)), value = NoLineBreaks(Str(value0));
  if (name.empty()) return;
  const std::shared_ptr<TQvCustomINIFile> ini = ChooseIni(force, true);
  // Runs on the normal way out and before an exception goes on, so a forced write flushes the file
  // in both cases. An error while flushing is swallowed and does not hide the first one.
  auto finish = [&] {
    if (!force || !ini) return;
    try {
      ini->UpdateFile();
    } catch (...) {
    }
  };
  try {
    // Without an ini object the registry's pieces are limited to 10000 characters.
    const size_t limit = ini ? static_cast<size_t>(ini->MaxStringLength()) : 10000;
    bool tail = true;
    // The cut moves left away from blanks, but not below 2000: ReadT takes a piece shorter than
    // that as the last one and would not look for the next.
    if (value.size() > limit) {
      // Never cut next to a space: the ini file would lose it at the piece's edge.
      size_t cut = limit;
      while (cut > 2000 && (value[cut - 1] == ' ' || value[cut] == ' ')) --cut;
      // The first piece leaves the old pieces alone, because the call for the rest overwrites them
      // and clears what lies beyond its own end.
      WriteT<F>(name, value.substr(0, cut), section, false, raiseErrors,
                maxRetries, false);
      Str rest = name;
      rest += '_';
      WriteT<F>(rest, value.substr(cut), section, true, raiseErrors, maxRetries, false);
      tail = false;
    } else if (IniRoad<F>(ini, section)) {
      if (!force && !IniWritesEnabled) {
        // Nothing was written, so the further pieces still belong to the stored value and must
        // stay.
        tail = false;
      } else {
        for (int32_t tries = 0;;) {
          try {
            ini->WriteString(F::ToIni(section), F::ToIni(name), F::ToIni(value));
            break;
          } catch (...) {
            // Read first in the handler, because the calls after it may change the thread's last
            // error.
            const uint32_t lastError = plat::GetLastError();
            const std::u16string message = ExceptionMessage(std::current_exception());
            ++tries;
            Checkpoint(std::u16string(F::kIniWriteCheckpoint) + message);
            // Access denied is given up at once, as waiting would not help. Otherwise a maxRetries
            // of 0 leaves the bound of 50 tries, with 49 pauses of 100 ms or about 5 seconds on
            // the calling thread; a larger maxRetries does not extend it.
            if (lastError == plat::ERROR_ACCESS_DENIED || tries >= 50 || (maxRetries > 0 && tries >= maxRetries)) {
              // Leaves through the outer handler, which still flushes a forced write.
              if (raiseErrors) throw;
              if (ReportIniWriteErrors) {
                std::u16string errorText;
                SysErrorText(u"", u"", true, errorText, false, lastError);
                // The letter in the message tells whether the object is a TQvIniFile or of another
                // ini class.
                const char16_t* letter = dynamic_cast<TQvIniFile*>(ini.get()) ? u"I" : u"M";
                F::Note(u"Error writing to INI file.\r\n\r\nException message: " + message + u"\r\nLast Win Error: " +
                        errorText + u"\r\n\r\nTried to write to section \"" + F::ToWide(section) +
                        u"\"\r\nINI file name is " + plat::AnsiToWide(ini->FileName()) +
                        u"\r\nINI object type code is " + letter + u"\r\n\r\nOption string was \"" +
                        F::ToWide(value) + u"\"");
              }
              // The old value is still in the file, so its further pieces are kept.
              tail = false;
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
      }
    } else {
      typename F::Reg reg;
      reg.SetRootKey(RegistryRootKey());
      if (reg.OpenKey(F::FromWide(EffectiveRegistryKey()), true)) {
        try {
          reg.WriteString(name, value);
        } catch (const std::exception&) {
          // On this road a failed write ends in a warning: raiseErrors and maxRetries apply to the
          // ini file only.
          ESCWarning("Reg writing problem");
        }
        reg.CloseKey();
      }
    }
    // A store that takes strings of 100000 or more is treated as one without pieces. ReadT and
    // DeleteT use the same bound, and the three must agree.
    if (tail && deleteOldPieces && (!ini || ini->MaxStringLength() < 100000)) {
      Str next = name;
      next += '_';
      DeleteT<F>(next, section);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Reads the first piece and, when joinPieces is set, appends name_, name__ and so on while the
// last piece had at least 2000 characters and the next name exists. An empty result can mean a
// missing or an empty setting; both lead on to the old key.
template <class F>
typename F::Str ReadT(typename F::View name, typename F::View section, bool joinPieces, bool checkHomeIni) {
  using Str = typename F::Str;
  Str result;
  const std::shared_ptr<TQvCustomINIFile> ini = ChooseIni(checkHomeIni, true);
  if (IniRoad<F>(ini, section)) {
    const std::string sec = F::ToIni(section);
    std::string piece = ini->ReadString(sec, F::ToIni(name), "");
    std::string whole = piece;
    if (ini->MaxStringLength() < 100000) {
      std::string next = F::ToIni(name) + "_";
      while (joinPieces && piece.size() >= 2000 && ini->ValueExists(sec, next)) {
        piece = ini->ReadString(sec, next, "");
        whole += piece;
        next += '_';
      }
    }
    // The pieces are joined in the ini file's own bytes and converted once at the end.
    result = F::FromIni(whole);
  } else {
    typename F::Reg reg;
    reg.SetRootKey(RegistryRootKey());
    if (reg.OpenKeyReadOnly(F::FromWide(EffectiveRegistryKey()))) {
      Str piece;
      // The retrying read gives false for a missing or empty value, so no further pieces are
      // looked for then.
      if (F::ReadRetry(reg, name, piece) && !piece.empty()) {
        result = piece;
        Str next(name);
        next += '_';
        while (joinPieces && piece.size() >= 2000 && reg.ValueExists(next)) {
          // A piece that cannot be read ends the joining, and what has been collected so far is
          // the result.
          if (!F::ReadRetry(reg, next, piece)) break;
          result += piece;
          next += '_';
        }
      }
      reg.CloseKey();
    }
  }
  const std::u16string oldKey = OldRegistryKey();
  // A setting not found in the current store is moved over from the old registry key: read there,
  // written through WriteT, then removed from the old key, which goes too once it is empty. The
  // caller gets the value from this same read.
  if (result.empty() && !oldKey.empty()) {
    typename F::Reg old;
    old.SetRootKey(RegistryRootKey());
    if (old.OpenKey(F::FromWide(oldKey), false) && old.ValueExists(name)) {
      try {
        result = old.ReadString(name);
      } catch (const std::exception&) {
      }
      try {
        WriteT<F>(name, result, F::FromWide(u"Main"), true, false, 0, false);
      } catch (const std::exception&) {
      }
      try {
        old.DeleteValue(name);
        // The two registry classes have separate clean-up functions, and only the matching call
        // would compile for each form.
        if constexpr (std::is_same_v<typename F::Reg, TRegistry>)
          DeleteKeyIfEmpty(old);
        else
          AnsiDeleteKeyIfEmpty(old);
      } catch (const std::exception&) {
      }
    }
  }
  return result;
}

template <class F>
void DeleteT(typename F::View name, typename F::View section) {
  // No fresh ini is opened for a deletion; without the program's own ini object the registry is
  // used.
  const std::shared_ptr<TQvCustomINIFile> ini = ChooseIni(false, false);
  if (IniRoad<F>(ini, section)) {
    if (!IniWritesEnabled) return;
    const std::string sec = F::ToIni(section);
    std::string next = F::ToIni(name);
    ini->DeleteKey(sec, next);
    if (ini->MaxStringLength() >= 100000) return;
    // Pieces are numbered by their underscores without gaps, so the first missing name ends the
    // chain.
    for (next += '_'; ini->ValueExists(sec, next); next += '_') ini->DeleteKey(sec, next);
    return;
  }
  // Both text forms use the wide class here, with the names converted.
  TRegistry reg;
  reg.SetRootKey(RegistryRootKey());
  if (!reg.OpenKey(EffectiveRegistryKey(), true)) return;
  std::u16string next = F::ToWide(name);
  reg.DeleteValue(next);
  for (next += u'_'; reg.ValueExists(next); next += u'_') reg.DeleteValue(next);
  reg.CloseKey();
}

// The user's home folder for %HOME%: below the one root when that is set.
std::u16string HomeFolder() {
  const std::string root = plat::RootPrefix();
  const std::string native = root.empty() ? plat::GetEnvironment("HOME") : root + "/home";
  // With neither a root nor HOME, the placeholder itself is returned and the path keeps it as
  // written.
  return native.empty() ? std::u16string(u"%HOME%") : plat::NativePathToWindows(native);
}

}  // namespace

namespace {
// One field of the store's configuration, read or set under its lock.
template <class T>
T Get(T StoreConfig::*field) {
  // The return value is copied before the guard is released, so the caller holds its own copy.
  std::lock_guard<std::mutex> guard(Config().lock);
  return Config().*field;
}
template <class T, class V>
void Set(T StoreConfig::*field, V value) {
  std::lock_guard<std::mutex> guard(Config().lock);
  // T(value) turns a passed view into a string of the store's own, which no longer depends on the
  // caller's text.
  Config().*field = T(value);
}
}  // namespace

plat::HKEY RegistryRootKey() { return Get(&StoreConfig::root); }
void SetRegistryRootKey(plat::HKEY root) { Set(&StoreConfig::root, root); }
std::u16string RegistryKey() { return Get(&StoreConfig::key); }
void SetRegistryKey(std::u16string_view key) { Set(&StoreConfig::key, key); }
std::u16string OldRegistryKey() { return Get(&StoreConfig::oldKey); }
void SetOldRegistryKey(std::u16string_view key) { Set(&StoreConfig::oldKey, key); }
std::u16string IniBaseName() { return Get(&StoreConfig::iniBase); }
void SetIniBaseName(std::u16string_view name) { Set(&StoreConfig::iniBase, name); }
std::u16string HomeIniPath() { return Get(&StoreConfig::homeIni); }
void SetHomeIniPath(std::u16string_view path) { Set(&StoreConfig::homeIni, path); }

std::u16string ExpandedHomeIniPath() {
  std::u16string path = HomeIniPath();
  // Replaced before the general expansion, which would otherwise insert HOME straight from the
  // environment: in native form and without regard to the root prefix.
  if (ContainsUpper(path, u"%HOME%")) ReplaceIgnoreCase(path, u"%HOME%", HomeFolder(), false, false);
  ExpandEnvVarsInPlace(path);
  std::u16string clean;
  CleanPath(path, u'\\', clean);
  return clean;
}

std::shared_ptr<TQvCustomINIFile> GlobalIniFile() {
  std::lock_guard<std::mutex> guard(Config().lock);
  // The caller's copy keeps the object alive if another one is set meanwhile.
  return Config().global;
}

void SetGlobalIniFile(std::shared_ptr<TQvCustomINIFile> ini) {
  std::lock_guard<std::mutex> guard(Config().lock);
  Config().global = std::move(ini);
}

// Builds the ini path from the shell's "AppData" folder, then "Personal", under either registry
// key. Without these it uses the program file's name or, where that folder is not writable, the
// user's settings folder. A null result makes ChooseIni's caller go to the registry.
std::unique_ptr<TQvCustomINIFile> OpenAppDataIni(std::u16string_view baseName,
                                                 std::unique_ptr<TQvCustomINIFile> (*iniClass)(std::string_view)) {
  std::u16string path;
  try {
    std::u16string folder;
    for (const char16_t* key : {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                                u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"}) {
      TRegistry reg;
      reg.SetRootKey(plat::HKEY_CURRENT_USER);
      if (!reg.OpenKeyReadOnly(key)) continue;
      if (ReadRegStringRetry(reg, u"AppData", folder) || ReadRegStringRetry(reg, u"Personal", folder)) break;
      folder.clear();
    }
    if (!folder.empty()) {
      // The shell's folders always exist on Windows; a value that names no absolute folder (an
      // unexpanded "%USERPROFILE%\\...") makes nothing below the current one.
      const bool absolute = folder[0] == u'\\' || (folder.size() > 2 && folder[1] == u':' && folder[2] == u'\\');
      if (absolute) ForceFolder(folder);
      // A folder that is not absolute is still used for the path; it is just not created.
      path = folder + u"\\" + std::u16string(baseName) + u".ini";
    } else {
      // The program file with the extension ".ini"; a program folder we may not write (an
      // installed program's) gives way to the user's settings folder.
      const std::u16string program = plat::ProgramFilePath();
      const std::u16string programFolder = ExtractFilePathW(program);
      if (!program.empty() && plat::FolderWritable(programFolder)) {
        // A dot counts as the start of an extension only behind the last backslash: "C:\a.b\prog"
        // becomes "C:\a.b\prog.ini", and "C:\x\prog.exe" becomes "C:\x\prog.ini".
        const size_t slash = program.rfind(u'\\');
        const size_t dot = program.rfind(u'.');
        path = program.substr(0, dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)
                                     ? dot : program.size()) + u".ini";
      } else {
        const std::u16string config = plat::NativePathToWindows(plat::UserConfigFolder());
        ForceFolder(config);
        path = config + u"\\" + std::u16string(baseName) + u".ini";
      }
    }
  } catch (const std::exception&) {
    return nullptr;  // the shell folders could not be read
  }
  std::u16string clean;
  CleanPath(path, u'\\', clean);
  // A null class function stands for the usual ini class.
  return (iniClass ? iniClass : &NewQvIniFile)(plat::WideToAnsi(clean));
}

void WriteSetting(std::u16string_view name, std::u16string_view value, std::u16string_view section,
                  bool deleteOldPieces, bool raiseErrors, int32_t maxRetries, bool force) {
  WriteT<WideForm>(name, value, section, deleteOldPieces, raiseErrors, maxRetries, force);
}

std::u16string ReadSetting(std::u16string_view name, std::u16string_view section, bool joinPieces, bool checkHomeIni) {
  return ReadT<WideForm>(name, section, joinPieces, checkHomeIni);
}

void DeleteSetting(std::u16string_view name, std::u16string_view section) { DeleteT<WideForm>(name, section); }

void AnsiWriteSetting(std::string_view name, std::string_view value, std::string_view section, bool deleteOldPieces,
                      bool raiseErrors, int32_t maxRetries, bool force) {
  WriteT<AnsiForm>(name, value, section, deleteOldPieces, raiseErrors, maxRetries, force);
}

std::string AnsiReadSetting(std::string_view name, std::string_view section, bool joinPieces, bool checkHomeIni) {
  return ReadT<AnsiForm>(name, section, joinPieces, checkHomeIni);
}

std::string AnsiReadSettingW(std::u16string_view name, std::u16string_view section, bool joinPieces,
                             bool checkHomeIni) {
  return AnsiReadSetting(LowBytesToAnsi(name), LowBytesToAnsi(section), joinPieces, checkHomeIni);
}

void AnsiDeleteSetting(std::string_view name, std::string_view section) {
  // Through the class library's registry class, with the names converted.
  DeleteT<WideForm>(plat::AnsiToWide(name), plat::AnsiToWide(section));
}

namespace {
// A registry read that an editor may be holding: tried 20 times, 250 ms apart.
template <class Reg, class View, class Str>
bool ReadStringRetrying(Reg& reg, View name, Str& value) {
  // A missing value gives false at once. Only an exception is followed by a pause, so a blocked
  // read can hold the calling thread for 20 times 250 ms, 5 seconds; an empty value is read again
  // without a pause and gives false in the end.
  for (int i = 0; i < 20; ++i) {
    try {
      if (!reg.ValueExists(name)) return false;
      value = reg.ReadString(name);
      if (!value.empty()) return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  return false;
}
}  // namespace

bool ReadRegStringRetry(TRegistry& reg, std::u16string_view name, std::u16string& value) {
  return ReadStringRetrying(reg, name, value);
}

bool AnsiReadRegStringRetry(TAnsiRegistry& reg, std::string_view name, std::string& value) {
  return ReadStringRetrying(reg, name, value);
}

void DeleteKeyIfEmpty(TRegistry& reg) {
  plat::RegKeyInfo info;
  // Without an open key, or when the query fails, nothing is deleted.
  if (reg.CurrentKey() == 0 || plat::RegQueryInfoKey(reg.CurrentKey(), info) != 0) return;
  if (info.subKeys != 0 || info.values != 0) return;
  // The path is taken while the key is still open, because the key is closed before it is deleted.
  // The leading backslash below makes the path count from the root key. Afterwards reg has no open
  // key.
  const std::u16string path = reg.CurrentPath();
  reg.CloseKey();
  reg.DeleteKey(u"\\" + path);
}

void AnsiDeleteKeyIfEmpty(TAnsiRegistry& reg) {
  TRegKeyInfo info;
  if (reg.CurrentKey() == 0 || !reg.GetKeyInfo(info)) return;
  if (info.NumSubKeys != 0 || info.NumValues != 0) return;
  // The same order as in the wide form: path first, then close, then delete.
  const std::string path = reg.CurrentPath();
  reg.CloseKey();
  reg.DeleteKey("\\" + path);
}

}  // namespace kw
