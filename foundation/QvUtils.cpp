#include "foundation/QvUtils.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/SysUtilsW.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/Strings.h"
#include "platform/SystemInfo.h"
#include "platform/TempFiles.h"
#include "platform/Threads.h"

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
  for (int i = 0; i < n; ++i)
    if (digits[n - 1 - i] != expected[i]) return false;
  return true;
}
static_assert(Int64TextIsExact(), "64-bit numbers do not convert to text exactly");

constexpr uint32_t faAnyFile = 0x3F;

bool StartsWithUpper(std::u16string_view s, std::u16string_view upperPrefix) {
  if (s.size() < upperPrefix.size()) return false;
  for (size_t i = 0; i < upperPrefix.size(); ++i)
    if (plat::UpperCaseAZ(s[i]) != upperPrefix[i]) return false;
  return true;
}

bool ContainsUpper(std::u16string_view s, std::u16string_view upperText) {
  for (size_t i = 0; i + upperText.size() <= s.size(); ++i)
    if (StartsWithUpper(s.substr(i), upperText)) return true;
  return false;
}

std::u16string Number(uint64_t v) { return plat::W(std::to_string(v)); }

// Where the host of an Internet path begins: after "://" and after the credentials marker.
size_t HostStart(std::u16string_view path) {
  const size_t scheme = path.find(u"://");
  size_t start = scheme == std::u16string_view::npos ? 0 : scheme + 3;
  const size_t marker = path.find(CredentialsMarker);
  if (marker != std::u16string_view::npos) start = std::max(start, marker + CredentialsMarker.size());
  return start;
}

// Length of the part of a local path that ".." never removes: "X:" or "\\\\server\\share\\".
size_t LocalRootLength(std::u16string_view s, char16_t separator) {
  if (s.size() >= 2 && s[0] == separator && s[1] == separator) {
    const size_t server = s.find(separator, 2);
    if (server == std::u16string_view::npos) return s.size();
    const size_t share = s.find(separator, server + 1);
    return share == std::u16string_view::npos ? s.size() : share + 1;
  }
  return (s.size() >= 2 && s[1] == u':') ? 2 : 0;
}

// Our text of a Windows error; numbers beyond 32 bits are no Windows errors.
std::u16string ErrorMessage(uint64_t code) {
  if (code > std::numeric_limits<uint32_t>::max()) return u"Unknown error " + Number(code) + u".";
  return plat::W(plat::WinErrorText(static_cast<uint32_t>(code)));
}

std::mutex g_randomLock;
std::function<uint32_t()> g_randomSource;

uint32_t NextRandom() {
  {
    std::lock_guard<std::mutex> lock(g_randomLock);
    if (g_randomSource) return g_randomSource() % 100000;
  }
  // Rejection keeps every value of 0..99999 equally likely.
  constexpr uint32_t limit = 42949u * 100000u;
  for (;;) {
    uint32_t v = 0;
    plat::RandomBytes(&v, sizeof v);
    if (v < limit) return v % 100000;
  }
}

// The temp folder's fall-back chain; the folder itself is the temp-folder override.
struct TempFallback {
  std::mutex lock;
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

bool IsInternetPath(std::u16string_view path) {
  static constexpr std::u16string_view schemes[] = {u"FTP://",   u"SFTP://",  u"HTTP://", u"GDOCS://",
                                                    u"RSYNC://", u"HTTPS://", u"S3://",   u"AZ://"};
  for (const auto scheme : schemes)
    if (StartsWithUpper(path, scheme)) return true;
  return false;
}

void CleanPath(std::u16string_view path, char16_t separator, std::u16string& result) {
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
  for (const auto& w : words) {
    const size_t p = std::min(s.find(w.lower), s.find(w.upper));
    if (p < firstWord) {
      firstWord = p;
      prefix = p + 1 + w.extra;
    }
  }
  bool urlLike = firstWord != std::u16string::npos;
  if (!urlLike) {
    const size_t colon = s.find(u':');
    prefix = colon == std::u16string::npos ? 2 : colon + 2;
    const size_t slash = s.find(u'/');
    urlLike = s.size() >= 3 && s[1] != u':' && !(s[0] == u'\\' && s[1] == u'\\') && slash != std::u16string::npos &&
              s.find(u'\\') > slash;
  }
  if (IsInternetPath(s)) {
    const size_t marker = s.find(CredentialsMarker);
    if (marker != std::u16string::npos) prefix = std::max(prefix, marker + CredentialsMarker.size());
  }
  prefix = std::min(prefix, s.size());
  if (separator == u' ') separator = urlLike ? u'/' : u'\\';

  // A run of separators after the prefix keeps only its last character.
  std::u16string tail;
  for (size_t i = prefix; i < s.size(); ++i) {
    if (IsSlashChar(s[i]) && i + 1 < s.size() && IsSlashChar(s[i + 1])) continue;
    tail += s[i];
  }
  s.resize(prefix);
  if (urlLike) {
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

std::u16string ResolveDotDot(std::u16string_view path, char16_t separator) {
  std::u16string s(path);
  const std::u16string middle = {separator, u'.', u'.', separator};
  // In an Internet path the scheme and the host up to its "/" are never climbed over; in a
  // local one neither the drive nor the server and share.
  const bool internet = IsInternetPath(s);
  const size_t hostSlash = internet ? s.find(u'/', HostStart(s)) : std::u16string::npos;
  const size_t rootEnd = internet ? 0 : LocalRootLength(s, separator);
  for (;;) {
    size_t place = s.find(middle);
    if (place == std::u16string::npos || place == 0 || s[place - 1] == separator) {
      const size_t n = s.size();
      if (n > 3 && s[n - 3] == separator && s[n - 2] == u'.' && s[n - 1] == u'.' && s[n - 4] != separator)
        place = n - 3;
      else
        break;
    }
    if (internet && (hostSlash == std::u16string::npos || place <= hostSlash)) break;
    const size_t before = s.rfind(separator, place - 1);
    const size_t elementStart = before == std::u16string::npos ? 0 : before + 1;
    const std::u16string_view element = std::u16string_view(s).substr(elementStart, place - elementStart);
    if (element.find_first_not_of(u'.') == std::u16string_view::npos) break;
    s.erase(place, 3);
    // The parent of a root is the root itself.
    if (elementStart < rootEnd) continue;
    s.erase(elementStart, place - elementStart);
    if (elementStart > 0)
      s.erase(elementStart - 1, 1);
    else if (!s.empty() && s[0] == separator)
      s.erase(0, 1);  // a relative path stays relative
  }
  if (s.size() == 2 && s[1] == u':') s += u'\\';
  return s;
}

std::u16string JoinPath(std::u16string_view a, std::u16string_view b, char16_t separator) {
  if (b.empty()) return std::u16string(a);
  if (a.empty()) return std::u16string(b);
  const bool aEnds = a.back() == separator, bStarts = b.front() == separator;
  if (aEnds && bStarts) return std::u16string(a) + std::u16string(b.substr(1));
  if (aEnds || bStarts) return std::u16string(a) + std::u16string(b);
  return std::u16string(a) + separator + std::u16string(b);
}

std::u16string PathWithoutRoot(std::u16string_view path) {
  if (IsInternetPath(path)) {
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
  if (path.size() < 4) return true;
  if (path[0] == u'\\' && path[1] == u'\\') {
    std::u16string_view rest = path.substr(2);
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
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
  if (FindFirstW(path, faAnyFile, rec) == 0) name = rec.Name;
  FindCloseW(rec);
  return name;
}

int64_t FileSizeW(std::u16string_view path, plat::FileTime* lastWrite) {
  TSearchRecW rec;
  if (FindFirstW(path, faAnyFile, rec) != 0) return -1;
  const int64_t size = (rec.Attr & plat::FILE_ATTRIBUTE_DIRECTORY) ? -2 : rec.Size;
  if (lastWrite) *lastWrite = rec.FindData.lastWriteTime;
  FindCloseW(rec);
  return size;
}

bool CanListFolder(std::u16string_view pattern) {
  TSearchRecW rec;
  const int result = FindFirstW(pattern, faAnyFile, rec);
  FindCloseW(rec);
  return result == 0 || result == static_cast<int>(plat::ERROR_NO_MORE_FILES);
}

bool CanOpenForReading(std::u16string_view path) { return plat::ProbeOpenForReading(LongPathName(path)) == 0; }

bool VolumeInfo(std::u16string_view path, TVolumeInfo& info, int tries) {
  std::u16string root = ExtractRoot(TrimBlanks(path));
  if (root.empty()) throw Exception(u"Invalid parameter");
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
    const size_t close = path.find(u'%', i + 1);
    if (close == std::u16string::npos) {
      out.append(path, i, std::u16string::npos);
      break;
    }
    const std::u16string name = path.substr(i + 1, close - i - 1);
    const std::string value = name.empty() ? std::string() : plat::GetEnvironment(plat::U8(name));
    // An unknown name stays as written.
    if (value.empty())
      out.append(path, i, close - i + 1);
    else
      out += plat::W(value);
    i = close + 1;
  }
  if (ContainsUpper(out, u"%APPDATA%")) ReplaceIgnoreCase(out, u"%APPDATA%", AppDataFolder(), false, false);
  path = std::move(out);
}

std::u16string ExpandedPath(std::u16string_view path) {
  std::u16string s(path);
  ExpandEnvVarsInPlace(s);
  return s;
}

std::u16string AppDataFolder() {
  // The user's folder comes from the registry store once it exists; until then the
  // program file's folder (in the shape of the registry value: no final "\").
  const std::u16string folder = ExtractFilePathW(plat::ProgramFilePath());
  return folder.size() > 1 ? StripTrailingBackslash(folder) : folder;
}

bool CreateDirLong(std::u16string_view path) { return plat::CreateDirectory(LongPathName(path)); }

bool MakeSurePathExists(std::u16string_view path, int& created, std::vector<std::u16string>* createdFolders) {
  LastFileError() = 0;
  if (path.empty()) return true;
  if (IsInternetPath(path)) {
    plat::SetLastError(plat::ERROR_DEV_NOT_EXIST);
    LastFileError() = plat::ERROR_DEV_NOT_EXIST;
    return false;
  }
  std::u16string p(path);
  if (p.size() > 3 && p.back() == u'\\') p.pop_back();
  if (DirectoryExistsW(p)) {
    LastFileError() = 0;
    return true;
  }
  if (IsRootOrShare(p)) {
    plat::SetLastError(plat::ERROR_DEV_NOT_EXIST);
    LastFileError() = plat::ERROR_DEV_NOT_EXIST;
    return false;
  }
  const size_t cut = p.rfind(u'\\');
  std::u16string parent = cut == std::u16string::npos ? std::u16string() : p.substr(0, cut + 1);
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
  plat::SetLastError(error);
  LastFileError() = error;
  return false;
}

bool ForceFolder(std::u16string_view path) {
  int created = 0;
  return MakeSurePathExists(path, created);
}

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
    throw QvUtilsException(plat::W(e.what()));
  }
}

std::u16string TempFileNameCandidate(std::u16string_view folder, uint32_t random, uint32_t threadId, int counter,
                                     std::u16string_view extension) {
  const std::u16string raw = std::u16string(folder) + u"\\QvTEMP" + Number(random) + u"-" + Number(threadId) + u"-" +
                             Number(static_cast<uint64_t>(counter)) + std::u16string(extension);
  std::u16string name;
  CleanPath(raw, u' ', name);
  return name;
}

void SetTempNameRandomSource(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> lock(g_randomLock);
  g_randomSource = std::move(source);
}

void NewTempFileName(bool createTest, std::u16string_view extension, std::u16string& name) {
  std::u16string folder = TempFolder(false);
  ForceFolder(folder);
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
      DeleteFileLong(candidate);
      name = candidate;
      return;
    }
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

void SwitchTempFolder() {
  TempFallback& f = Fallback();
  std::lock_guard<std::mutex> lock(f.lock);
  if (!f.profileTried && !f.windowsTried && !f.rootTried) f.kept = GetTempFolderOverride();
  // A step whose variable is empty is passed over: "\TEMP" would be a folder at the top of
  // the file system.
  if (!f.profileTried) {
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
  name = name.substr(0, name.find(u'.'));
  return name.empty() ? GetEnvVar(u"COMPUTERNAME") : name;
}

std::u16string LocalDnsFullName() { return plat::FullyQualifiedHostName(); }

}  // namespace kw
