/*
 * Remembers the folder that is current when StandardInit first runs and makes it current again in
 * StandardExit; one record behind a mutex holds it.
 */
#include "controlpanel/Standard.h"

#include <mutex>

#include "foundation/QvCheckpoints.h"
#include "platform/fs/CurrentFolder.h"

namespace kw {
namespace {

struct StartFolder {
  std::mutex lock;
  bool set = false;
  std::u16string folder;
};

StartFolder& Start() {
  static StartFolder start;
  return start;
}

}  // namespace

void StandardInit() {
  StartFolder& s = Start();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.set) return;
  s.folder = plat::GetCurrentFolder();
  s.set = true;
}

std::u16string StandardStartDirectory() {
  StartFolder& s = Start();
  std::lock_guard<std::mutex> g(s.lock);
  return s.folder;
}

uint32_t StandardExit() {
  Checkpoint(u"StandardExit.fini start");
  const std::u16string folder = StandardStartDirectory();
  // An empty folder means nothing usable was recorded, so the current folder stays as it is and
  // the result is 0.
  const uint32_t error = folder.empty() ? 0 : plat::SetCurrentFolder(folder);
  Checkpoint(u"StandardExit.fini done");
  return error;
}

}  // namespace kw
