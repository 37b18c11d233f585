/*
 * Appends time-stamped trace lines to one text file per thread. Checkpoint tests the switch,
 * converts the text and hands it to WriteCheckpoint, which other code can also call directly to
 * bypass the switch. A thread's first write names and creates its file and puts a header in it;
 * later writes open the file again by the remembered name and append.
 */
#include "foundation/QvCheckpoints.h"

#include <cstdint>

#include "foundation/RtlBase.h"

#include "platform/fs/File.h"
#include "platform/fs/TempFiles.h"
#include "platform/system/SystemInfo.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"

namespace kw {

namespace {

thread_local std::u16string tCheckpointFile;  // empty until the thread's first checkpoint
// Constant-initialised, so Checkpoint already works inside static constructors of other units,
// such as the one in QvExceptionReport.cpp.
std::atomic<const std::atomic<bool>*> gSwitch{&CheckpointsEnabled};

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

// An empty result leaves tCheckpointFile empty, so the thread's next checkpoint tries again to
// name and create the file.
std::u16string CheckpointFileNameForThisThread() {
  const std::string folder = TempPath();
  if (folder.empty()) return std::u16string();
  return plat::W(folder + "QvCP-" + std::to_string(plat::CurrentThreadId()) + ".log");
}

void SetCheckpointSwitch(const std::atomic<bool>* enabled) {
  // Only the pointer is kept, so the caller's flag must outlive every later Checkpoint call.
  gSwitch.store(enabled ? enabled : &CheckpointsEnabled);
}

void Checkpoint(std::u16string_view text) {
  if (!gSwitch.load(std::memory_order_relaxed)->load(std::memory_order_relaxed)) return;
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
