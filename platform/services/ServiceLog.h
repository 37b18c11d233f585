// Where a service tells its administrator what it does. Under systemd each line goes to
// standard error, which the journal collects, with the sd-daemon priority prefix ("<3>",
// "<4>", "<6>") and no time stamp of its own (the journal stamps it), and STATUS= goes to the
// notify socket. Under the service manager each line goes to <StateFolder>/services/<Name>.log
// with its local time ("2026-12-17 06:44:18 <4>text"); past its size bound the file becomes
// <Name>.log.1 (replacing the one before) and a new one begins, so the two together stay
// within twice the bound. Standard output and error, where they were the log file, follow it.
// A line is always one line: control characters become "\xNN".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::plat {

enum class LogPriority : int { Error = 3, Warning = 4, Info = 6 };

class ServiceLog {
 public:
  static constexpr uint64_t DefaultMaxBytes = 4u << 20;

  // Chooses as ServiceHost::Run does: systemd (the journal), started by the service manager
  // under this name (the log file), or neither (nothing is written).
  static void Open(const std::vector<std::string>& arguments, std::u16string_view serviceName);
  static void OpenJournal();
  // 0 or the Windows error of the open.
  static uint32_t OpenFile(const std::string& path, uint64_t maxBytes = DefaultMaxBytes);
  static void Close();
  static bool IsOpen();
  static bool ToJournal();

  static void Write(LogPriority priority, std::string_view utf8Text);
  // systemd's STATUS= (under the journal only).
  static void SetStatus(std::string_view utf8Text);
};

// The text with every byte below 0x20 and 0x7F as "\xNN" (lower-case hex).
std::string OneLogLine(std::string_view text);

// One sd_notify datagram to the socket (a path, or "@name" for an abstract one); false when it
// could not be sent.
bool NotifySystemd(const std::string& socketPath, std::string_view text);

}  // namespace kw::plat
