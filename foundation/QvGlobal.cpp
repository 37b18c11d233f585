/*
 * Gives a worker thread its own log file, held in a thread-local record. OpenThreadLog must
 * succeed first; until then ThreadLogFile returns null and WriteThreadLogLine drops its line.
 * Write errors are kept as a pending code in the record instead of being thrown. Threads share the
 * base name, guarded by a mutex, and an atomic count.
 */
#include "foundation/QvGlobal.h"

#include <mutex>
#include <utility>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/RtlBase.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"

namespace kw {

namespace {

std::mutex gBaseNameMutex;
std::u16string& BaseName() {
  // Allocated once and never freed, so the string still exists when the destructor of gGlobalLife
  // clears it at exit.
  static std::u16string& name = *new std::u16string;
  return name;
}
std::atomic<int32_t> gThreadLogCount{0};

struct ThreadLog {
  plat::File file;
  bool open = false;
  // Set after an attempt, so that an unforced call does not retry an open that failed; a forced
  // one does.
  bool tried = false;
  uint32_t ioResult = 0;  // the pending I/O result of this module's writes
};
thread_local ThreadLog tLog;

void WriteTo(plat::File& file, std::string_view text, uint32_t& ioResult) {
  if (ioResult != 0) return;  // like the run-time's {$I-}: nothing more after an error
  if (!file.IsOpen()) {
    ioResult = plat::ERROR_INVALID_HANDLE;
    return;
  }
  if (file.Write(text.data(), text.size()) != static_cast<int64_t>(text.size())) {
    // A short write without an error code is taken as a full disk.
    ioResult = file.LastError() ? file.LastError() : plat::ERROR_DISK_FULL;
  }
}

uint32_t TakeIoResult() { return std::exchange(tLog.ioResult, 0); }

struct GlobalLife {
  GlobalLife() {
    Checkpoint(u"QvGlobal.ini");
    Checkpoint(u"QvGlobal ini done");
  }
  ~GlobalLife() {
    std::lock_guard<std::mutex> lock(gBaseNameMutex);
    BaseName().clear();
  }
} gGlobalLife;

}  // namespace

std::u16string ThreadLogBaseName() {
  std::lock_guard<std::mutex> lock(gBaseNameMutex);
  return BaseName();
}

void SetThreadLogBaseName(std::u16string_view baseName) {
  std::lock_guard<std::mutex> lock(gBaseNameMutex);
  BaseName() = baseName;
}

int32_t ThreadLogCount() { return gThreadLogCount.load(std::memory_order_relaxed); }

bool OpenThreadLog(bool force, plat::File* callerLog) {
  try {
    if ((force || ThreadLogsEnabled.load(std::memory_order_relaxed)) && !IsMainThread() && !tLog.open &&
        (force || !tLog.tried)) {
      // Counted before the open, so a failed attempt counts too.
      gThreadLogCount.fetch_add(1, std::memory_order_relaxed);
      const std::u16string name =
          ThreadLogBaseName() + u".thread" + IntToStr(plat::CurrentThreadId()) + u".log";
      tLog.ioResult = 0;
      if (const uint32_t e = tLog.file.Open(name, plat::GENERIC_WRITE, plat::FILE_SHARE_READ,
                                            plat::Disposition::CreateAlways)) {
        tLog.ioResult = e;
      } else {
        // The literal is in two parts because the "F" of "FTP" would otherwise be read as another
        // hex digit of \xBF.
        WriteTo(tLog.file, "\xEF\xBB\xBF" "FTP Log for separate thread\r\n", tLog.ioResult);
      }
      // Taking the result also clears it; left pending, it would make WriteTo skip the report to
      // callerLog below.
      const uint32_t result = TakeIoResult();
      tLog.open = result == 0;
      if (!tLog.open) tLog.file.Close();
      if (callerLog) {
        WriteTo(*callerLog,
                "IndyLogging to " + plat::WideToAnsi(name) + ", IOresult=" + std::to_string(result) + "\r\n",
                tLog.ioResult);
      }
      tLog.tried = true;
    }
    // What is pending here can come from the report just written to callerLog.
    const uint32_t pending = TakeIoResult();
    if (callerLog && pending != 0) {
      uint32_t ignored = 0;
      WriteTo(*callerLog, "IndyLogging? IOresult=" + std::to_string(pending) + "\r\n", ignored);
    }
    return tLog.open && (callerLog || pending == 0);
  } catch (...) {
    return false;  // the call never raises
  }
}

plat::File* ThreadLogFile() { return tLog.open ? &tLog.file : nullptr; }

void WriteThreadLogLine(std::string_view line) {
  if (!tLog.open) return;
  std::string out(line);
  out += "\r\n";
  uint32_t ignored = 0;
  WriteTo(tLog.file, out, ignored);
}

std::string LowBytesToAnsi(std::u16string_view s) {
  std::string out(s.size(), '\0');
  // U+00E4 becomes byte E4, and U+20AC becomes AC.
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(s[i] & 0xFF);
  return out;
}

}  // namespace kw
