// The engine's own wildcard match of entry and file names ("*" and "?" only).
#pragma once

#include <string>
#include <string_view>

namespace kw {

// Lower-cases the letters A to Z only; every other character stays as it is.
char16_t ZALowerChar(char16_t c);
std::u16string ZALowerCase(std::u16string_view s);

// True when name matches mask. "*.*" matches every name. A "*" stands for any run of
// characters as long as a name character is left to try; once the name is used up only
// nothing or a single final "*" may be left of the mask. IgnoreCase folds A to Z only.
bool WildcardMatch(std::u16string_view name, std::u16string_view mask, bool ignoreCase);

}  // namespace kw
