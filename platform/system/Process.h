// The running program's own process: its arguments and its environment.
#pragma once

#include <string>
#include <vector>

namespace kw::plat {

// The arguments the program was started with, after the program name (bytes as given,
// normally UTF-8). Read once from the kernel's copy of the command line.
const std::vector<std::string>& ProgramArguments();

// The value of a variable of the process environment; "" when it is not set.
std::string GetEnvironment(const std::string& name);

// Raises the process's soft limit of open files to its hard limit (a service manager commonly
// starts a service with 1,024). False when the limit could not be read or set.
bool RaiseOpenFileLimit();

}  // namespace kw::plat
