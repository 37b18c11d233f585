// Exception reports: a block of lines about an exception, written to the caller's open text
// file or appended to the exception log "VurnExceptions.log" in the temp folder. Also the
// soft-exception handler and the text of an exception message.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs/File.h"

namespace kw {

// The exception log's path: "%TEMP%" expanded (the temp folder when TEMP is not set) +
// "\VurnExceptions.log".
std::u16string ExceptionLogPath();

// Writes the report block of the exception. Never raises: a log that cannot be opened is
// skipped. Blocks are written whole, one writer at a time, each in one write.
void WriteExceptionReport(std::exception_ptr error, std::u16string_view where, plat::File* file = nullptr);
void WriteExceptionReport(const std::exception& error, std::u16string_view where, plat::File* file = nullptr);

// The block itself (lines ending in CR LF); a soft exception gives its message alone.
std::string ExceptionReportBlock(std::exception_ptr error, std::u16string_view where);

// The exception's class name as reports show it ("EThread"; other classes keep their
// namespace) and its message.
std::u16string ExceptionClassName(std::exception_ptr error);
std::u16string ExceptionMessage(std::exception_ptr error);
// A graceful close of a connection: reported by its message alone.
bool IsSoftException(std::exception_ptr error);

// Reports an exception that must not end the calling thread.
void HandleSoftException(std::exception_ptr error, bool log, bool showWithoutMainForm, std::u16string_view where);
// Shows the note of a soft exception on the main thread; the user-interaction routines set it.
// Without one the note goes to standard error.
void SetSoftExceptionNote(std::function<void(std::u16string_view text)> note);

// "Exception %s in module %s at %p." ... into the buffer (cut to its size, with a final NUL);
// returns the length of the text.
int ExceptionMessageText(std::exception_ptr error, uintptr_t address, char16_t* buffer, int size);
// The message in an "Application Error" box: a line on standard error in the service.
void ShowExceptionMessage(std::exception_ptr error, uintptr_t address);

}  // namespace kw
