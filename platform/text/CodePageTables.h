#pragma once

namespace kw::plat {

// Bytes 0x80..0xFF; bytes below 0x80 are ASCII in every supported page.
extern const char16_t kCodePage1252[128];
extern const char16_t kCodePage437[128];
extern const char16_t kCodePage850[128];

}  // namespace kw::plat
