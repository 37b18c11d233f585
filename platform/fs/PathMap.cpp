#include "platform/fs/PathMap.h"

#include <sys/stat.h>

#include "platform/system/Errors.h"
#include "platform/system/PlatformSettings.h"
#include "platform/text/Strings.h"

namespace kw::plat {

namespace {

constexpr char16_t kEscapeBase = 0xF000;
constexpr char16_t kByteBase = 0xDC00;  // bytes 0x80..0xFF -> U+DC80..U+DCFF

// The characters a Windows name cannot hold (besides controls, which pass as they are).
constexpr bool IsReserved(uint32_t c) {
  return c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
}

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (UpperCaseAZ(s[i]) != UpperCaseAZ(prefix[i])) return false;
  return true;
}

// Appends the names of a Windows relative path as native bytes joined by "/".
// literal: the "\\?\" form, where "/" is no separator (and so no name can hold it).
uint32_t AppendNames(std::u16string_view rest, bool literal, std::string& native) {
  std::string name;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    const bool end = i == rest.size();
    if (!end && !(rest[i] == u'\\' || (!literal && rest[i] == u'/'))) continue;
    if (!WideNameToNative(rest.substr(start, i - start), name)) return ERROR_INVALID_NAME;
    native += name;
    if (!end) native += '/';
    start = i + 1;
  }
  return ERROR_SUCCESS;
}

// The mapped folder followed by the rest of the path.
uint32_t JoinMapped(const std::string& folder, std::u16string_view rest, bool literal, std::string& native) {
  native = folder;
  size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == u'\\' || (!literal && rest[skip] == u'/'))) ++skip;
  rest.remove_prefix(skip);
  if (rest.empty()) return ERROR_SUCCESS;
  if (native.empty() || native.back() != '/') native += '/';
  return AppendNames(rest, literal, native);
}

uint32_t MapDrive(std::u16string_view path, bool literal, std::string& native) {
  const auto& drives = Settings().drives;
  const auto it = drives.find(UpperCaseAZ(path[0]));
  if (it == drives.end()) return ERROR_PATH_NOT_FOUND;
  return JoinMapped(it->second, path.substr(2), literal, native);
}

// path: "server\share\rest" (the leading "\\" or "\\?\UNC\" already gone).
uint32_t MapShare(std::u16string_view path, bool literal, std::string& native) {
  if (path.size() > MaxUncLength) return ERROR_FILENAME_EXCED_RANGE;
  auto isSep = [&](char16_t c) { return c == u'\\' || (!literal && c == u'/'); };
  size_t serverEnd = 0;
  while (serverEnd < path.size() && !isSep(path[serverEnd])) ++serverEnd;
  size_t shareEnd = serverEnd + 1;
  while (shareEnd < path.size() && !isSep(path[shareEnd])) ++shareEnd;
  if (serverEnd == 0 || serverEnd >= path.size() || shareEnd == serverEnd + 1) return ERROR_BAD_NETPATH;
  std::u16string key;
  key.reserve(shareEnd);
  for (size_t i = 0; i < shareEnd; ++i) key += (i == serverEnd) ? u'\\' : UpperCaseAZ(path[i]);
  const auto& shares = Settings().shares;
  const auto it = shares.find(key);
  if (it == shares.end()) return ERROR_BAD_NETPATH;
  return JoinMapped(it->second, path.substr(shareEnd), literal, native);
}

}  // namespace

uint32_t ToNativePath(std::u16string_view path, std::string& native) {
  native.clear();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  uint32_t result;
  if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
      path[3] == u'\\') {
    // "\\?\" passes names literally; "\\.\" (the device form) is taken like it for drives.
    const bool literal = path[2] == u'?';
    const std::u16string_view rest = path.substr(4);
    if (StartsWithNoCase(rest, u"UNC\\"))
      result = MapShare(rest.substr(4), literal, native);
    else if (rest.size() >= 2 && rest[1] == u':' && IsDriveLetter(rest[0]))
      result = MapDrive(rest, literal, native);
    else
      result = ERROR_PATH_NOT_FOUND;
  } else if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    result = MapShare(path.substr(2), false, native);
  } else if (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
    result = MapDrive(path, false, native);
  } else if (isSep(path[0])) {
    result = JoinMapped("/", path, false, native);
  } else {
    result = AppendNames(path, false, native);
  }
  if (result != ERROR_SUCCESS) native.clear();
  return result;
}

std::string WhyNotFound(std::u16string_view windowsPath) {
  auto exists = [](const std::string& native) {
    struct stat st {};
    return ::stat(native.c_str(), &st) == 0;
  };
  auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  std::u16string_view path = windowsPath;
  bool unc = false;
  if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
      path[3] == u'\\') {
    path.remove_prefix(4);
    unc = StartsWithNoCase(path, u"UNC\\");
    if (unc) path.remove_prefix(4);
  } else if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    path.remove_prefix(2);
    unc = true;
  }
  const PlatformSettings& settings = Settings();
  if (!unc && path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
    const char16_t letter = UpperCaseAZ(path[0]);
    const std::string drive = std::string("drive ") + static_cast<char>(letter) + ":";
    const auto it = settings.drives.find(letter);
    if (it == settings.drives.end()) return drive + " is not mapped";
    if (!exists(it->second)) return drive + " is mapped to " + it->second + ", which does not exist";
  } else if (unc) {
    size_t end = 0;
    while (end < path.size() && !isSep(path[end])) ++end;  // the server
    if (end < path.size()) ++end;
    while (end < path.size() && !isSep(path[end])) ++end;  // the share
    std::u16string key(path.substr(0, end));
    for (char16_t& c : key) c = isSep(c) ? u'\\' : UpperCaseAZ(c);
    const std::string name = "share \\\\" + Utf16ToUtf8(path.substr(0, end));
    const auto it = settings.shares.find(key);
    if (it == settings.shares.end()) return name + " is not mapped";
    if (!exists(it->second)) return name + " is mapped to " + it->second + ", which does not exist";
  }
  std::string native;
  if (ToNativePath(windowsPath, native) != 0 || exists(native)) return {};
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native + " does not exist";
}

void NativeNameToWide(std::string_view nativeName, std::u16string& out) {
  out.clear();
  char32_t cp = 0;
  for (size_t i = 0; i < nativeName.size();) {
    const size_t n = DecodeUtf8Sequence(nativeName, i, cp);
    if (n == 0) {
      out += static_cast<char16_t>(kByteBase + static_cast<unsigned char>(nativeName[i]));
      ++i;
      continue;
    }
    if (n == 1) {
      out += IsReserved(cp) ? static_cast<char16_t>(kEscapeBase + cp) : static_cast<char16_t>(cp);
    } else if (cp >= kEscapeBase && cp < kEscapeBase + 0x80 && IsReserved(cp - kEscapeBase)) {
      // A native name that already holds one of our escape characters keeps it as bytes,
      // so that the way back cannot confuse it with the reserved character.
      for (size_t k = 0; k < n; ++k)
        out += static_cast<char16_t>(kByteBase + static_cast<unsigned char>(nativeName[i + k]));
    } else if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
}

std::u16string NativeNameToWide(std::string_view nativeName) {
  std::u16string out;
  NativeNameToWide(nativeName, out);
  return out;
}

bool WideNameToNative(std::u16string_view name, std::string& native) {
  native.clear();
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == 0 || c == u'/') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
        AppendUtf8(native, 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (name[i + 1] - 0xDC00));
        ++i;
        continue;
      }
      return false;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
      if (c < kByteBase + 0x80 || c > kByteBase + 0xFF) return false;
      native += static_cast<char>(c - kByteBase);
      continue;
    }
    if (c >= kEscapeBase && c < kEscapeBase + 0x80 && IsReserved(c - kEscapeBase)) {
      native += static_cast<char>(c - kEscapeBase);
      continue;
    }
    AppendUtf8(native, c);
  }
  return true;
}

std::u16string NativePathToWindows(std::string_view nativePath) {
  std::u16string out, name;
  size_t start = 0;
  for (size_t i = 0; i <= nativePath.size(); ++i) {
    if (i < nativePath.size() && nativePath[i] != '/') continue;
    NativeNameToWide(nativePath.substr(start, i - start), name);
    out += name;
    if (i < nativePath.size()) out += u'\\';
    start = i + 1;
  }
  return out;
}

}  // namespace kw::plat
