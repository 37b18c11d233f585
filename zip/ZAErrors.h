// Engine error codes, their messages and the exception that carries them; the engine's one
// process-wide lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/RtlBase.h"

namespace kw {

constexpr int ZAMessageCount = 39;   // texts 0..38
constexpr int ZACodeTableSize = 65;  // engine codes 0..64

// Message text by index (0..38); any other index gives message 0.
const char16_t* ZAMessage(int index);
// Index of the message for an engine code; 0 for codes outside the table.
int ZAMessageIndexOfCode(int nativeError);

// One value for a %s or %d of a message. Values are data: nothing in them is interpreted.
class ZAFormatArg {
 public:
  ZAFormatArg(std::u16string_view s) : isText_(true), text_(s) {}
  ZAFormatArg(const std::u16string& s) : isText_(true), text_(s) {}
  ZAFormatArg(const char16_t* s) : isText_(true), text_(s ? s : u"") {}
  template <std::integral T>
  ZAFormatArg(T v) : number_(static_cast<int64_t>(v)) {}

  bool IsText() const { return isText_; }
  std::u16string AsText() const;

 private:
  bool isText_ = false;
  std::u16string text_;
  int64_t number_ = 0;
};

// Fills the %s and %d of one of our own message texts, in order. A placeholder without a
// value stays as it is; "%%" gives "%".
std::u16string ZAFormatMessage(std::u16string_view pattern, std::initializer_list<ZAFormatArg> args);

class EZAException : public Exception {
 public:
  // The message text stands as it is (placeholders unfilled). componentName is the name of
  // the raising archiver; empty when there is none or it has no name.
  EZAException(int nativeErr, uint32_t win32Error, std::u16string_view componentName = {});
  // The message is first filled with args.
  EZAException(int nativeErr, uint32_t win32Error, std::u16string_view componentName,
               std::initializer_list<ZAFormatArg> args);

  int NativeError;
  int ErrorCode;
  uint32_t Win32Error;  // the Windows error the text names ("- WinErr: 5"), 0 when none

  // The whole text as the constructors compose it.
  static std::u16string ComposeText(int nativeErr, uint32_t win32Error, std::u16string_view componentName,
                                    const std::u16string& message);
};

// The engine's process-wide lock, held by the entry loops of extract, test and add. It is
// recursive: an event handler running inside a loop may start another loop on the same thread.
std::recursive_mutex& ZAEngineLock();

}  // namespace kw
