// Text between kestrowan-zip's command line and the engine: native paths in the engine's
// Windows syntax, and names and messages made safe to print as one line.
#pragma once

#include <string>
#include <vector>

namespace kw {

// The usage text of every command.
extern const char kZipToolUsage[];

// The environment variable that may hold the password.
constexpr const char* kZipPasswordVariable = "KESTROWAN_ZIP_PASSWORD";

// A native path of the command line (bytes) as an absolute Windows-syntax path: a relative one
// is taken from the current folder; "." and ".." segments are resolved by name.
std::u16string EnginePath(const std::string& native);

// NUL and control characters in caret form (^@, ^A, ^J, ^?), as unzip lists them, so that no
// name can end a line of output or begin another.
std::string ShownText(const std::u16string& text);

// ShownText of an engine message or file name, where the engine's form of each path the user
// typed (and of anything below it, up to a quote or the end) is shown as typed: the message of
// "/srv/a.zip" names "/srv/a.zip", not "\srv\a.zip".
std::string ShownWithTypedPaths(const std::u16string& text, const std::vector<std::string>& typed);

// An entry name (as the engine hands it to its extract event: "\" between names) made a name
// below the extraction target: a doubled separator inside it becomes one. False when it names
// a drive ("C:...") or a share (a leading "\\\\"), which must never be mapped.
bool NameBelowTarget(std::u16string& name);

// Words for an engine code that is about the password (67: the entry needs a password that was
// not given, or the given one is wrong), to stand beside the engine's message; empty for other
// codes.
std::string PasswordWords(int nativeError, bool passwordGiven);

// The first line of a password file (without its line end). False, with the reason, when the
// file cannot be read or the line is empty.
bool ReadPasswordFile(const std::string& file, std::string& password, std::string& problem);

}  // namespace kw
