// The commands of kestrowan-zip that change an archive. Each takes the arguments after its
// command name and answers the tool's exit status (0 every entry done, 1 a failure, 2 usage).
#pragma once

#include <string>
#include <vector>

int RunZipAdd(const std::vector<std::string>& args);
int RunZipDelete(const std::vector<std::string>& args);
int RunZipRename(const std::vector<std::string>& args);
