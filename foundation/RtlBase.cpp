/*
 * Keeps exception messages in both UTF-16 and UTF-8 and turns date-time numbers into text. The
 * UTF-8 copy is made once in the constructor, so what() can return a pointer that lives as long as
 * the exception. The text functions share Decode, which rounds the whole value to milliseconds
 * before splitting it, so the date and the time of day agree on which day it is.
 */
#include "foundation/RtlBase.h"

#include <cmath>
#include <cstdio>

#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw {

Exception::Exception(std::u16string message)
    : message_(std::move(message)), utf8_(plat::Utf16ToUtf8(message_)) {}

EOSError::EOSError(uint32_t code)
    : Exception(plat::W("System Error.  Code: " + std::to_string(code) + ".\r\n" + plat::WinErrorText(code))),
      ErrorCode(code) {}

// The error code is per thread and later system calls may replace it, so call this directly after
// the call that failed.
void RaiseLastOSError() { throw EOSError(plat::GetLastError()); }

std::u16string ExceptionMessage(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
  return plat::W(e.what());
}

namespace {

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil Decode(double dateTime) {
  const int64_t ms = std::llround(dateTime * 86400000.0);
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // The remainder takes the sign of the dividend, so times before day 0 are moved to the day
  // below: -0.25 gives rest -21600000, which becomes 64800000 and day -1, that is 18:00 on
  // 1899-12-29.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  // Days since 1970-01-01, then the civil date (proleptic Gregorian).
  const int64_t z = days - 25569 + 719468;
  // Subtracting 146096 first makes the division round down for negative z too, which keeps doe
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year. Day 306 gives mp
  // 10, hence m 1 and d 1: January 1, which belongs to the following civil year, so the year gets
  // 1 added below.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t secs = rest / 1000;
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<int>(m), static_cast<int>(d),
               static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

}  // namespace

std::string DateTimeText(double dateTime) {
  const Civil c = Decode(dateTime);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

std::string DateText(double dateTime) {
  const std::string text = DateTimeText(dateTime);
  // Cutting from the end keeps years of more than four digits whole.
  return text.substr(0, text.size() - 9);  // without " hh:nn:ss"
}

std::string TimeOfDayText(double dateTime) {
  const Civil c = Decode(dateTime);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return buf;
}

}  // namespace kw
