// The run-time library's base exception classes, as the foundation uses them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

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

}  // namespace kw
