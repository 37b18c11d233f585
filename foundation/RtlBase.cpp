#include "foundation/RtlBase.h"

#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw {

Exception::Exception(std::u16string message)
    : message_(std::move(message)), utf8_(plat::Utf16ToUtf8(message_)) {}

EOSError::EOSError(uint32_t code)
    : Exception(plat::W("System Error.  Code: " + std::to_string(code) + ".\r\n" + plat::WinErrorText(code))),
      ErrorCode(code) {}

void RaiseLastOSError() { throw EOSError(plat::GetLastError()); }

}  // namespace kw
