// The control panel's start-directory memory: the folder that was current at start, made
// current again at the end.
#pragma once

#include <cstdint>
#include <string>

namespace kw {

// Remembers the current folder (once per program; later calls keep the first).
void StandardInit();
// The remembered folder, empty before StandardInit.
std::u16string StandardStartDirectory();
// Changes back to the remembered folder; answers 0 or the Windows error code.
uint32_t StandardExit();

}  // namespace kw
