#include "foundation/QvCheckpoints.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/fs/File.h"
#include "platform/fs/TempFiles.h"
#include "platform/system/SystemInfo.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"

namespace kw {

namespace {

thread_local std::u16string tCheckpointFile;  // empty until the thread's first checkpoint

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil Decode(double dateTime) {
  // Milliseconds since 1899-12-30, rounded once so that 23:59:59.9996 does not show 24:00.
  const int64_t ms = std::llround(dateTime * 86400000.0);
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  // Days since 1970-01-01, then the civil date (proleptic Gregorian).
  int64_t z = days - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const int64_t secs = rest / 1000;
  return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

std::string TempPath() {
  try {
    std::u16string folder = plat::PrivateTempFolderW();
    if (folder.empty() || folder.back() != u'\\') folder += u'\\';
    return plat::U8(folder);
  } catch (...) {
    return std::string();
  }
}

}  // namespace

std::string TimeOfDayText(double dateTime) {
  const Civil c = Decode(dateTime);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return buf;
}

std::string DateTimeText(double dateTime) {
  const Civil c = Decode(dateTime);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

std::u16string CheckpointFileNameForThisThread() {
  const std::string folder = TempPath();
  if (folder.empty()) return std::u16string();
  return plat::W(folder + "QvCP-" + std::to_string(plat::CurrentThreadId()) + ".log");
}

void Checkpoint(std::u16string_view text) {
  if (!CheckpointsEnabled.load(std::memory_order_relaxed)) return;
  WriteCheckpoint(plat::WideToAnsi(text));
}

void WriteCheckpoint(std::string_view text) {
  try {
    plat::File file;
    std::string out;
    if (tCheckpointFile.empty()) {
      tCheckpointFile = CheckpointFileNameForThisThread();
      if (tCheckpointFile.size() > 255) tCheckpointFile.resize(255);
      if (file.Open(tCheckpointFile, plat::GENERIC_WRITE, plat::FILE_SHARE_READ, plat::Disposition::CreateAlways))
        return;
      out = "NEW QvCP FILE\r\n-------------\r\nexe: " + plat::WideToAnsi(plat::ProgramFilePath()) +
            "\r\n-------------\r\n";
    } else {
      // Appending needs the file of the first checkpoint; a vanished one is not made again.
      if (file.Open(tCheckpointFile, plat::GENERIC_WRITE, plat::FILE_SHARE_READ, plat::Disposition::OpenExisting))
        return;
      if (file.Seek(0, 2) < 0) return;
    }
    out += TimeOfDayText(plat::NowLocalDateTime());
    out += ' ';
    out.append(text.data(), text.size());
    out += "\r\n";
    file.Write(out.data(), out.size());
  } catch (...) {
    // A failed checkpoint never disturbs the caller.
  }
}

}  // namespace kw
