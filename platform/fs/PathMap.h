// The one place that turns a Windows-syntax path into a native one.
//
//   "\\?\" and "\\?\UNC\" prefixes are stripped;
//   X:\rest            -> drive map (Settings().drives), unmapped: error 3
//   \\server\share\rest -> share map (Settings().shares), unknown: error 53
//   \rest              -> /rest (a native absolute path)
//   rest (relative)    -> rest, relative to the process's folder
// Each name between "\" is turned into native bytes by WideNameToNative.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::plat {

// Longest UNC remainder (after "\\?\UNC\") the long form holds.
constexpr size_t MaxUncLength = 10000;

// 0 on success, else a Windows error: 3 (unmapped drive, empty path), 53 (unknown share),
// 123 (a name that has no native form), 206 (too long).
uint32_t ToNativePath(std::u16string_view windowsPath, std::string& native);

// Why a Windows path that was not found is not there, for messages: "drive E: is not mapped",
// "drive D: is mapped to /srv/x, which does not exist" (likewise for a share), or "/srv/x/watch
// does not exist" (its native path); empty when it is there.
std::string WhyNotFound(std::u16string_view windowsPath);

// Native name bytes -> Windows name. The characters \ : * ? " < > | become U+F000 plus their
// code; bytes that are not UTF-8 become U+DC80..U+DCFF. Reversible by WideNameToNative.
std::u16string NativeNameToWide(std::string_view nativeName);
// The same into a caller's string (its storage is reused: directory walks call this per entry).
void NativeNameToWide(std::string_view nativeName, std::u16string& out);
// Windows name -> native bytes (U+F000+c back to c, U+DC80..U+DCFF back to the byte).
// False for a name that has no native form (a lone surrogate, a NUL, a "/").
bool WideNameToNative(std::u16string_view name, std::string& native);

// A native absolute path in Windows syntax: "/srv/a b" -> "\srv\a b" (names escaped).
std::u16string NativePathToWindows(std::string_view nativePath);

}  // namespace kw::plat
