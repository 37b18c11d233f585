/*
 * Wraps the platform's file calls for UTF-16 paths and adds path splitting and locale comparison.
 * Functions that hand a path to the file system, GetLongPathNameStr apart, first convert it with
 * LongPathName and then make the call inside Redirected. Failures are reported in two ways: some
 * functions return the error code, others return false and leave the code in the thread's
 * LastFileError(). A search runs through a record: FindFirstW opens it and sets the exclusion
 * mask, FindNextW continues with that mask, and FindCloseW releases the handle.
 */
#include "foundation/SysUtilsW.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "platform/fs/FileKind.h"
#include "platform/system/Errors.h"
#include "platform/text/Locale.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// Whether the wide and the 8-bit locale comparison may still be used; they only ever go
// from on to off and are read from any thread.
std::atomic<bool> g_wideCompareUsable{true};
std::atomic<bool> g_ansiCompareUsable{true};

// The sum 2 + 4 + 8 + 16. Entries with other attributes, such as read-only or archive, are not
// filtered out by a search.
constexpr uint32_t kExcludableAttributes = 30;  // hidden, system, volume label, folder
constexpr uint32_t kSettableAttributes = 0x31B7;
constexpr int kDeleteTries = 5;
constexpr auto kDeleteRetryWait = std::chrono::milliseconds(200);

// Runs one file call with the redirection switch honoured.
template <class Call>
auto Redirected(Call&& call) {
  void* oldState = nullptr;
  // The callers read the thread's last error after this returns, so nothing between the call and
  // the return may change it.
  if (CallNoRedirection() && DisableWow64Redirection(oldState)) {
    auto result = call();
    if (!RevertWow64Redirection(oldState)) throw Exception(u"not RevertWowRedirection");
    return result;
  }
  return call();
}

// Skips entries with excluded attributes and fills the record from the current entry.
int FindMatchingFile(TSearchRecW& rec) {
  // The current entry is tested before moving on, so FindData must already hold one. The result is
  // 0 or the error that ended the search.
  while (rec.FindData.attributes & rec.ExcludeAttr) {
    if (!plat::FindNextFile(rec.FindHandle, rec.FindData)) return static_cast<int>(plat::GetLastError());
  }
  uint32_t dos = 0;
  // A time that has no DOS form becomes 0, and the entry is still returned.
  if (!plat::FileTimeToLocalDosDateTime(rec.FindData.lastWriteTime, dos)) dos = 0;
  rec.Time = static_cast<int32_t>(dos);
  rec.Size = static_cast<int64_t>(rec.FindData.size);
  rec.Attr = rec.FindData.attributes;
  rec.Name = rec.FindData.name;
  return 0;
}

// The first entry matching the path that is not a folder; false when there is none (the
// thread's last error tells why when the search itself failed).
bool FirstFile(std::u16string_view path, plat::FindData& data) {
  const std::u16string longPath = LongPathName(path);
  const plat::FindHandle h = Redirected([&] { return plat::FindFirstFile(longPath, data); });
  if (h == plat::INVALID_FIND_HANDLE) return false;
  bool found = true;
  // A pattern may match folders first and files later, so the search continues. A plain folder
  // name has no further entry and ends as not found.
  while (data.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) {
    if (!plat::FindNextFile(h, data)) {
      found = false;
      break;
    }
  }
  plat::FindClose(h);
  return found;
}

}  // namespace

// Returns a reference to the calling thread's own slot. Success does not generally clear it, so
// read it just after a function has reported failure.
uint64_t& LastFileError() {
  thread_local uint64_t error = 0;
  return error;
}

// The lasting choice of a thread. FileExistsW copies it into CallNoRedirection, the switch that
// Redirected looks at.
bool& ThreadNoRedirection() {
  thread_local bool on = false;
  return on;
}

bool& CallNoRedirection() {
  thread_local bool on = false;
  return on;
}

// "C:/a" becomes "\\?\C:\a" and "\\srv\share" becomes "\\?\UNC\srv\share". A path that already
// begins with "\\?" gets no second prefix, and a relative one has just its slashes changed.
std::u16string LongPathName(std::u16string_view path) {
  // Also guards the access to the third character below; a bare "C:" stays as it is.
  if (path.size() <= 2) return std::u16string(path);
  std::u16string result;
  if (path[1] == u':') {
    result = u"\\\\?\\";
    result += path;
  } else if (path[0] == u'\\' && path[1] == u'\\' && path[2] != u'?') {
    // The whole path is kept: one too long for the long form fails at the file call (206)
    // instead of naming another file.
    result = u"\\\\?\\UNC\\";
    result += path.substr(2);
  } else {
    result = path;
  }
  // Windows does not convert "/" in paths with the long prefix, so it has to be done here.
  for (auto& c : result)
    if (c == u'/') c = u'\\';
  return result;
}

int FindFirstW(std::u16string_view path, uint32_t attr, TSearchRecW& rec, uint32_t flags) {
  rec.Name.clear();
  // Turns the attributes the caller accepts into those to skip: attr 16 gives the mask 14, so
  // folders are returned while hidden, system and label entries are not. Ordinary files pass with
  // any attr.
  rec.ExcludeAttr = ~attr & kExcludableAttributes;
  const std::u16string longPath = LongPathName(path);
  rec.FindHandle = Redirected([&] { return plat::FindFirstFile(longPath, rec.FindData, flags); });
  if (rec.FindHandle == plat::INVALID_FIND_HANDLE) return static_cast<int>(plat::GetLastError());
  const int result = FindMatchingFile(rec);
  // After a non-zero result the handle is already closed; the caller has to call FindCloseW after
  // a 0.
  if (result != 0) FindCloseW(rec);
  return result;
}

int FindNextW(TSearchRecW& rec) {
  if (!plat::FindNextFile(rec.FindHandle, rec.FindData)) return static_cast<int>(plat::GetLastError());
  // The handle stays open when the entries run out, so FindCloseW is still needed.
  return FindMatchingFile(rec);
}

void FindCloseW(TSearchRecW& rec) {
  rec.Name.clear();
  // Resetting the handle makes a second call harmless, as is a call on a record whose handle is 0.
  if (rec.FindHandle != 0 && rec.FindHandle != plat::INVALID_FIND_HANDLE) {
    plat::FindClose(rec.FindHandle);
    rec.FindHandle = plat::INVALID_FIND_HANDLE;
  }
}

int32_t FileAgeW(std::u16string_view path) {
  plat::FindData data;
  // Folders give -1 just like missing files, because FirstFile passes over them.
  if (!FirstFile(path, data)) return -1;
  uint32_t dos = 0;
  if (!plat::FileTimeToLocalDosDateTime(data.lastWriteTime, dos)) return -1;
  return static_cast<int32_t>(dos);
}

bool FileExistsW(std::u16string_view path) {
  CallNoRedirection() = ThreadNoRedirection();
  // Existence, not age: a file whose time has no DOS form exists all the same.
  plat::FindData data;
  bool exists = FirstFile(path, data);
  // A folder can refuse to be searched while a file in it can still be opened, so a refused search
  // is followed by an attempt to open the file. A pattern with wildcards names no single file to
  // open and is left out.
  if (!exists && plat::GetLastError() == plat::ERROR_ACCESS_DENIED &&
      path.find_first_of(u"?*") == std::u16string_view::npos) {
    const std::u16string longPath = LongPathName(path);
    exists = Redirected([&] { return plat::ProbeOpenForReading(longPath) == 0; });
  }
  // The switch holds for this call alone; left on, it would affect the thread's later file calls.
  CallNoRedirection() = false;
  return exists;
}

uint32_t FileGetAttrW(std::u16string_view path) {
  const std::u16string longPath = LongPathName(path);
  return Redirected([&] { return plat::GetFileAttributes(longPath); });
}

int FileSetAttrW(std::u16string_view path, uint32_t attr) {
  const std::u16string longPath = LongPathName(path);
  // Bits outside the mask are dropped without an error.
  if (Redirected([&] { return plat::SetFileAttributes(longPath, attr & kSettableAttributes); })) return 0;
  return static_cast<int>(plat::GetLastError());
}

bool DirectoryExistsW(std::u16string_view path) {
  const std::u16string longPath = LongPathName(path);
  const uint32_t attributes = Redirected([&] { return plat::GetFileAttributes(longPath); });
  // The failure value has all bits set, so without the first test a missing path would pass as a
  // folder.
  if (attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_DIRECTORY)) return true;
  LastFileError() = plat::GetLastError();
  return false;
}

bool RenameFileW(std::u16string_view oldName, std::u16string_view newName) {
  const std::u16string from = LongPathName(oldName), to = LongPathName(newName);
  if (Redirected([&] { return plat::MoveFile(from, to, false); })) return true;
  LastFileError() = plat::GetLastError();
  return false;
}

// Blocks for up to 800 ms: five tries with four waits of 200 ms, made when another user of the
// file causes a sharing violation. Other errors return false at once.
bool DeleteFileLong(std::u16string_view path) {
  const std::u16string longPath = LongPathName(path);
  for (int attempt = 1;; ++attempt) {
    if (Redirected([&] { return plat::DeleteFile(longPath); })) return true;
    const uint32_t error = plat::GetLastError();
    LastFileError() = error;
    if (error != plat::ERROR_SHARING_VIOLATION || attempt == kDeleteTries) return false;
    std::this_thread::sleep_for(kDeleteRetryWait);
    // Both codes are cleared so that a later successful try leaves no trace of the earlier
    // failure.
    plat::SetLastError(0);
    LastFileError() = 0;
  }
}

std::u16string GetLongPathNameStr(std::u16string_view path) {
  std::u16string result = Redirected([&] { return plat::GetLongPathName(path); });
  // An empty result means the name could not be expanded, so the caller gets its own path back.
  if (result.empty()) return std::u16string(path);
  return result;
}

std::u16string ExtractFilePathW(std::u16string_view path) {
  if (IsInternetPath(path)) {
    std::u16string_view p = path.substr(0, path.find(u'?'));
    const size_t slash = p.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string() : std::u16string(p.substr(0, slash + 1));
  }
  const size_t backslash = path.rfind(u'\\');
  if (backslash != std::u16string_view::npos) return std::u16string(path.substr(0, backslash + 1));
  // A drive without any backslash gives the drive's root: "C:a.txt" becomes "C:\".
  if (path.size() >= 2 && path[1] == u':') return std::u16string(path.substr(0, 2)) + u'\\';
  return {};
}

std::u16string ExtractFileNameW(std::u16string_view path) {
  if (IsInternetPath(path)) {
    const size_t query = path.find(u'?');
    const std::u16string_view before = path.substr(0, query);
    const size_t slash = before.rfind(u'/');
    std::u16string name(slash == std::u16string_view::npos ? before : before.substr(slash + 1));
    if (query != std::u16string_view::npos) name += path.substr(query);
    return name;
  }
  // The 1-based position of the delimiter is also the 0-based index of the character after it; 0,
  // for no delimiter, keeps the whole text.
  return std::u16string(path.substr(static_cast<size_t>(LastDelimiterW(u"\\:", path))));
}

bool RemoveLastPathElement(std::u16string& path, char16_t separator) {
  const char16_t pair[] = {separator, separator};
  const size_t twice = path.find(std::u16string_view(pair, 2));
  if (twice != std::u16string::npos && path.find(separator, twice + 2) == std::u16string::npos) {
    // A bare Internet root: only the root of the document store is cut to its scheme.
    if (std::u16string_view(path).substr(0, twice + 2) == u"GDOCS://") {
      path.resize(twice + 2);
      return true;
    }
    return false;
  }
  // Takes off the last character unseen, so a trailing separator does not count as an element of
  // its own: "C:\a\b\" and "C:\a\b" both become "C:\a". False means that nothing is left.
  if (!path.empty()) path.pop_back();
  while (!path.empty() && path.back() != separator) path.pop_back();
  if (!path.empty()) path.pop_back();
  return !path.empty();
}

// Returns a 1-based position, 0 when there is none. Halves of a surrogate pair are passed over, so
// a character outside the basic plane is not split.
int LastDelimiterW(std::u16string_view delimiters, std::u16string_view text) {
  auto isHigh = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto isLow = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  for (size_t i = text.size(); i-- > 0;) {
    const char16_t c = text[i];
    if (delimiters.find(c) == std::u16string_view::npos) continue;
    if (isLow(c) && i > 0 && isHigh(text[i - 1])) continue;
    if (isHigh(c) && i + 1 < text.size() && isLow(text[i + 1])) continue;
    return static_cast<int>(i + 1);
  }
  return 0;
}

const char16_t* StrScanW(const char16_t* text, char16_t c) {
  if (!text) return nullptr;
  for (const char16_t* p = text;; ++p) {
    // The match is tested before the end of the text, so searching for 0 finds the terminator.
    if (*p == c) return p;
    if (*p == 0) return nullptr;
  }
}

size_t StrLenW(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int LocaleCompareTextW(std::u16string_view a, std::u16string_view b) {
  // The collator reports no "not implemented" failure, so the 8-bit fall-back stays unused
  // unless the flag was turned off.
  if (g_wideCompareUsable.load(std::memory_order_relaxed)) return plat::LocaleCompareIgnoreCase(a, b);
  return LocaleCompareA(plat::WideToAnsi(a), plat::WideToAnsi(b), NORM_IGNORECASE);
}

// Both texts are widened and go to the same collator as the wide comparison. Of the flags,
// NORM_IGNORECASE alone changes the result.
int LocaleCompareA(std::string_view a, std::string_view b, uint32_t flags) {
  const std::u16string wa = plat::AnsiToWide(a), wb = plat::AnsiToWide(b);
  if (!g_ansiCompareUsable.load(std::memory_order_relaxed)) flags &= NORM_IGNORECASE;
  return (flags & NORM_IGNORECASE) ? plat::LocaleCompareIgnoreCase(wa, wb) : plat::LocaleCompare(wa, wb);
}

std::u16string WideToString(std::u16string_view s) { return std::u16string(s); }

std::string StrToUTF8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

// This system has no 32-bit-on-64-bit file-system redirection: both succeed without effect.
bool DisableWow64Redirection(void*& oldState) {
  // Redirected hands this state back to RevertWow64Redirection, so it gets a defined value even
  // though nothing was switched.
  oldState = nullptr;
  return true;
}

bool RevertWow64Redirection(void* oldState) {
  (void)oldState;
  return true;
}

}  // namespace kw
