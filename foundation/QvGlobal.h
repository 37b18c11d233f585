// The per-thread log file: a worker thread may keep a log of its own, so that the lines of
// concurrent threads do not mix. Off unless the program switches it on or a caller forces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/File.h"

namespace kw {

// Process-wide; set by the owning program before threads start (the system keeps both off).
inline std::atomic<bool> ThreadLogsEnabled{false};
std::u16string ThreadLogBaseName();
void SetThreadLogBaseName(std::u16string_view baseName);
// Thread logs opened so far (a statistic).
int32_t ThreadLogCount();

// Opens the calling thread's log (ThreadLogBaseName + ".thread" + thread id + ".log") when
// forced or enabled, never on the main thread, and tells whether the thread may write there.
// callerLog: an open log that hears how the opening went, or none.
bool OpenThreadLog(bool force, plat::File* callerLog = nullptr);
// The calling thread's open log, or nullptr.
plat::File* ThreadLogFile();
// Writes one line (CR LF added) to the calling thread's log when it is open.
void WriteThreadLogLine(std::string_view line);

// The low 8 bits of each UTF-16 code unit, no code-page conversion.
std::string LowBytesToAnsi(std::u16string_view s);

}  // namespace kw
