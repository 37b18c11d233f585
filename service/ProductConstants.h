// The product's names. Only kProductName2 is read (it names the settings' ini file).
#pragma once

#include <string_view>

namespace kw {

inline constexpr std::u16string_view kProductName = u"Kestrowan";
inline constexpr std::u16string_view kProductName2 = u"Kestrowan";
inline constexpr std::u16string_view kSchedulerName = u"Kestrowan Background Scheduler";
inline constexpr std::u16string_view kUpdateCheckAddress = u"https://www.kestrowan.example/version.txt";
inline constexpr std::u16string_view kProductEmpty = u"";
inline constexpr std::u16string_view kPreviewCaption = u"Synchronization Preview";

}  // namespace kw
