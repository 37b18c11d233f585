/*
 * Parses platform.conf into a settings object and publishes it through an atomic pointer that
 * readers follow without a lock. The first call of Settings loads the file; later reloads build a
 * new object, swap the pointer under g_settingsLock and put the old object on a list that is never
 * freed, so references handed out earlier stay valid. A published object is not modified.
 * Complaints are gathered while parsing and reported after the lock is released, since the mutex
 * is not recursive and a reporter may call Settings itself.
 */
#include "platform/system/PlatformSettings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <mutex>
#include <vector>

#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"

namespace kw::plat {

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The limit of six digits keeps std::stoi from overflowing. On false, out is left as it was.
bool ParseCodePage(const std::string& v, int& out) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 6) return false;
  const int cp = std::stoi(v);
  if (!IsSupportedCodePage(cp)) return false;
  out = cp;
  return true;
}

constexpr size_t kMaxConfigBytes = 1 << 20;

std::string ConfigFile() { return ConfigFolder() + "/platform.conf"; }

// The file's bytes; false with errno set when it cannot be read (missing, a folder, no
// permission, larger than 1 MiB).
bool ReadConfig(const std::string& file, std::string& text) {
  text.clear();
  // O_NONBLOCK keeps open from waiting for a writer if the path is a FIFO. A folder opens without
  // error here, but the first read then fails with EISDIR.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before appending, so text never grows past the limit. The test for n < 0
    // has to come first, as a negative n cast to size_t would be a huge number.
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      const int e = n < 0 ? errno : EFBIG;
      ::close(fd);
      // close may change errno, so the cause is saved before it and put back for the caller.
      errno = e;
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::atomic<SettingsReporter> g_reporter{nullptr};

// The reporter is loaded once, so the lines of one call go to one place even if it is replaced
// meanwhile.
void Report(const std::vector<std::string>& lines) {
  const SettingsReporter reporter = g_reporter.load();
  for (const std::string& line : lines) {
    if (reporter)
      reporter(line);
    else
      std::cerr << line << "\n";
  }
}

// The settings of the text, and in complaints the reports of its malformed lines.
PlatformSettings* Parse(const std::string& file, const std::string& text, std::vector<std::string>& complaints) {
  // The caller owns the result: ReloadPathMaps deletes it after copying the maps, while Load's
  // result is published and kept.
  auto* s = new PlatformSettings();
  std::istringstream in(text);
  std::string line, section;
  int number = 0;
  auto complain = [&](const char* what) {
    complaints.push_back(file + ":" + std::to_string(number) + ": " + what + ", line ignored: " + line);
  };
  // A map is kept whatever its folder is now (it may be mounted later), but a folder that is
  // not there is named when the file is read.
  auto checkFolder = [&](const std::string& what, const std::string& folder) {
    struct stat st {};
    const char* wrong = nullptr;
    if (::stat(folder.c_str(), &st) != 0)
      wrong = errno == ENOENT || errno == ENOTDIR ? "a folder that does not exist" : nullptr;
    else if (!S_ISDIR(st.st_mode))
      wrong = "a file that is not a folder";
    if (wrong)
      complaints.push_back(file + ":" + std::to_string(number) + ": " + what + " maps to " + wrong + ": " + folder);
  };
  // Starts as true so that a setting before any section header is reported as unknown rather than
  // skipped silently.
  bool knownSection = true;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      if (t.back() != ']') {
        complain("malformed section header");
        continue;
      }
      section = Trim(t.substr(1, t.size() - 2));
      // An unknown section is reported once at its header, and its lines are then skipped without
      // further reports.
      knownSection = false;
      for (const char* known : {"Drives", "Shares", "CodePages", "Access"})
        if (strcasecmp(section.c_str(), known) == 0) knownSection = true;
      if (!knownSection)
        complaints.push_back(file + ":" + std::to_string(number) + ": unknown section, its lines are ignored: " + t);
      continue;
    }
    if (!knownSection) continue;
    // The first "=" splits the line, so a folder name may itself contain one.
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      complain("expected name=value");
      continue;
    }
    const std::string name = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (strcasecmp(section.c_str(), "Drives") == 0) {
      std::string letter = name;
      // "c" and "c:" both end up as the key C, and a later line for the same drive replaces the
      // earlier one.
      if (letter.size() == 2 && letter[1] == ':') letter.resize(1);
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])) || value.empty() ||
          value[0] != '/') {
        complain("expected a drive letter and an absolute folder");
        continue;
      }
      const char16_t drive = UpperCaseAZ(static_cast<char16_t>(letter[0]));
      s->drives[drive] = value;
      checkFolder(std::string("drive ") + static_cast<char>(drive) + ":", value);
    } else if (strcasecmp(section.c_str(), "Shares") == 0) {
      std::u16string key = Utf8ToUtf16(name);
      while (!key.empty() && key.front() == u'\\') key.erase(0, 1);
      while (!key.empty() && key.back() == u'\\') key.pop_back();
      // With the outer backslashes gone, exactly one must be left, between server and share:
      // "\\srv\data" becomes the key "SRV\DATA", while "\\srv" and "\\srv\a\b" are refused.
      const auto sep = key.find(u'\\');
      if (sep == std::u16string::npos || sep == 0 || key.find(u'\\', sep + 1) != std::u16string::npos ||
          value.empty() || value[0] != '/') {
        complain("expected \\\\server\\share and an absolute folder");
        continue;
      }
      for (char16_t& c : key) c = UpperCaseAZ(c);
      s->shares[key] = value;
      checkFolder("share " + name, value);
    } else if (strcasecmp(section.c_str(), "CodePages") == 0) {
      int cp = 0;
      if (!ParseCodePage(value, cp)) {
        complain("unsupported code page");
        continue;
      }
      if (strcasecmp(name.c_str(), "Ansi") == 0) {
        s->ansiCodePage = cp;
      } else if (strcasecmp(name.c_str(), "Oem") == 0) {
        s->oemCodePage = cp;
      } else {
        complain("unknown code-page setting");
      }
    } else if (strcasecmp(section.c_str(), "Access") == 0 && strcasecmp(name.c_str(), "AdminGroup") == 0) {
      s->adminGroup = value;
    } else {
      complain("unknown setting");
    }
  }
  return s;
}

// Null until the first load. Every store happens under g_settingsLock; loads with acquire see the
// object fully built.
std::atomic<PlatformSettings*> g_settings{nullptr};
std::mutex g_settingsLock;
std::string g_lastText;  // what the settings were parsed from (under the lock)

// Call with g_settingsLock held, because g_lastText is written here.
PlatformSettings* Load(std::vector<std::string>& complaints) {
  const std::string file = ConfigFile();
  std::string text;
  ReadConfig(file, text);  // a file that cannot be read gives the defaults
  g_lastText = text;
  return Parse(file, text, complaints);
}
// Replaced settings stay alive and reachable: readers may still hold them.
std::vector<PlatformSettings*>* const g_retired = new std::vector<PlatformSettings*>();

}  // namespace

const PlatformSettings& Settings() {
  PlatformSettings* s = g_settings.load(std::memory_order_acquire);
  if (s) return *s;
  std::vector<std::string> complaints;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // Another thread may have finished loading while this one waited for the lock; without the
    // second look the file would be parsed twice and the first object lost.
    s = g_settings.load(std::memory_order_acquire);
    if (!s) {
      s = Load(complaints);
      g_settings.store(s, std::memory_order_release);
    }
  }
  Report(complaints);  // outside the lock: a reporter may map paths
  return *s;
}

void ReloadSettings() {
  std::vector<std::string> complaints;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // Load runs before the exchange, so readers keep getting the old settings until the new ones
    // are complete.
    if (auto* old = g_settings.exchange(Load(complaints), std::memory_order_acq_rel)) g_retired->push_back(old);
  }
  Report(complaints);
}

uint32_t ReloadPathMaps(std::string& why) {
  why.clear();
  const std::string file = ConfigFile();
  std::string text;
  if (!ReadConfig(file, text)) {
    // Copied first, because Settings may load the file and overwrite errno.
    const int e = errno;
    const PlatformSettings& now = Settings();
    why = "cannot read " + file + ": " + std::strerror(e) +
          (now.drives.empty() && now.shares.empty() ? "; no drive or share is mapped"
                                                    : "; the drive and share maps read before stay in force");
    return ErrnoToWinError(e);
  }
  // Makes sure settings exist, as the copy below dereferences the pointer. This has to come before
  // the lock, which Settings may take itself. If this call did the first load from the same text,
  // the comparison below ends the work.
  Settings();
  std::vector<std::string> complaints;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // Unchanged: nothing to do, and its malformed lines were reported when it was read.
    if (text == g_lastText) return 0;
    // The whole text is parsed, so complaints cover every section, although only the two maps are
    // taken from the result.
    const std::unique_ptr<PlatformSettings> fresh(Parse(file, text, complaints));
    // The maps are changed in a copy, since readers may be going through the current object
    // without a lock. The copy also carries over the code pages and the admin group.
    auto* next = new PlatformSettings(*g_settings.load(std::memory_order_acquire));
    next->drives = fresh->drives;
    next->shares = fresh->shares;
    g_lastText = text;
    if (auto* old = g_settings.exchange(next, std::memory_order_acq_rel)) g_retired->push_back(old);
  }
  Report(complaints);
  return 0;
}

// Passing null sends later reports to standard error again.
void SetSettingsReporter(SettingsReporter reporter) { g_reporter.store(reporter); }

void ReportSettingsProblem(const std::string& line) {
  Report({line});
  std::cerr << std::flush;
}

// Stores a copy, so the caller's object need not outlive the call.
void SetSettingsForTest(const PlatformSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  if (auto* old = g_settings.exchange(new PlatformSettings(settings), std::memory_order_acq_rel))
    g_retired->push_back(old);
}

}  // namespace kw::plat
