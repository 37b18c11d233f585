// Starting another program as a child process: posix_spawn with an argument vector, never a
// shell, so nothing in a path or an argument can change what runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::plat {

// Starts the program (a Windows path, mapped to its native path) with the arguments, which
// follow the program's own name. 0 with pid set, or the Windows error (2 no such file, 5 not
// executable ...); the error is also the thread's last error.
uint32_t SpawnProgram(std::u16string_view windowsPath, const std::vector<std::string>& arguments, int& pid);
// Waits up to timeoutMs (0: only looks) for the child to end and reaps it: true with its exit
// code (128 + the signal when a signal ended it).
bool ReapChild(int pid, int& exitCode, int timeoutMs);

}  // namespace kw::plat
