// The writing commands of kestrowan-zip: add, delete and rename. Each takes the words after
// the command name and returns the exit status: 0 when every entry succeeded, 1 when any
// failed, 2 on a usage error. Messages go to standard error.
#pragma once

#include <string>
#include <vector>

namespace kw {

// ARCHIVE BASEDIR MASK... [--level 0-9] [--encrypt zip20|aes128|aes192|aes256]
// [--password PW] [--split BYTES] [--zip64 auto|always|never] [--comment TEXT]
int RunZipAdd(const std::vector<std::string>& args);
// ARCHIVE MASK...
int RunZipDelete(const std::vector<std::string>& args);
// ARCHIVE OLD NEW
int RunZipRename(const std::vector<std::string>& args);

}  // namespace kw
