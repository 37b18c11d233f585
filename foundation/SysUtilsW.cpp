#include "foundation/SysUtilsW.h"

#include "platform/Locale.h"
#include "platform/Strings.h"

namespace kw {

int LocaleCompareTextW(std::u16string_view a, std::u16string_view b) {
  return plat::LocaleCompareIgnoreCase(a, b);
}

int LocaleCompareA(std::string_view a, std::string_view b, uint32_t flags) {
  const std::u16string wa = plat::AnsiToWide(a), wb = plat::AnsiToWide(b);
  return (flags & NORM_IGNORECASE) ? plat::LocaleCompareIgnoreCase(wa, wb) : plat::LocaleCompare(wa, wb);
}

}  // namespace kw
