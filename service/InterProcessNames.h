// Names of the synchronization application's pipes and shared blocks, and the ini names that
// the program gives the settings store at start (the options module's initialization sets them).
#pragma once

#include <string>
#include <string_view>

namespace kw {

inline constexpr std::u16string_view kMainInterProcessPipe = u"Kestrowan.MainInterProcessPipe";
inline constexpr std::u16string_view kSecondaryInterProcessPipe = u"Kestrowan.SecondaryInterProcessPipe";
inline constexpr std::string_view kProfileBlockName = "Kestrowan.Profile";
inline constexpr std::string_view kTheListBlockName = "Kestrowan.TheList";

// The settings store's ini base name: the product name.
std::u16string ProgramIniBaseName();
// The ini path used with a home folder: "%HOME%/.Tamberlinq" + "\" + the product name.
std::u16string ProgramHomeIniPath();

}  // namespace kw
