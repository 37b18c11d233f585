// The run-time library's base exception classes and the small texts everything above the
// platform writes: exception messages, numbers, dates and times.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/text/Strings.h"

namespace kw {

// The platform's base exception class: a message in UTF-16 (what() gives it in UTF-8).
class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message);
  const std::u16string& Message() const { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  std::u16string message_;
  std::string utf8_;
};

// The operating-system error exception: "System Error.  Code: N.\r\n" + the error's text.
class EOSError : public Exception {
 public:
  explicit EOSError(uint32_t code);
  uint32_t ErrorCode;
};

// Raises EOSError for the thread's last Windows error.
[[noreturn]] void RaiseLastOSError();

// The message of anything raised: ours in UTF-16 as it was made, another's what() read as UTF-8.
std::u16string ExceptionMessage(const std::exception& e);

// A whole number in decimal.
template <std::integral Number>
std::u16string IntToStr(Number value) {
  return plat::W(std::to_string(value));
}

// A date-time value (days since 1899-12-30, fraction = time of day) as "yyyy-mm-dd hh:nn:ss",
// "yyyy-mm-dd" and "hh:nn:ss". Rounded to the millisecond first, then the seconds cut off, so
// 23:59:59.9996 shows as the next day's 00:00:00 and never as 24:00:00.
std::string DateTimeText(double dateTime);
std::string DateText(double dateTime);
std::string TimeOfDayText(double dateTime);

}  // namespace kw
