// The working unit shared with the synchronization application: one lock and a few values.
// Nothing in the service uses them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kw {

struct TSyncShared {
  std::mutex Lock;
  std::u16string Text1;
  std::u16string Text2;
  std::vector<std::u16string> Items;
};

// Made on first use and kept until the program ends.
TSyncShared& SyncShared();

}  // namespace kw
