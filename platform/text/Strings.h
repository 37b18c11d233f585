// Text representations: UTF-16 strings (std::u16string), 8-bit byte strings (std::string),
// exact UTF-8 conversion and our own code-page tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::plat {

// Code-page numbers as Windows knows them.
constexpr int CP_WINDOWS_1252 = 1252;
constexpr int CP_OEM_437 = 437;
constexpr int CP_OEM_850 = 850;
constexpr int CP_UTF8 = 65001;

// UTF-8 -> UTF-16. Surrogate pairs come from 4-byte sequences; each byte of an invalid
// sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 -> UTF-8. A lone surrogate becomes U+FFFD (EF BF BD).
std::string Utf16ToUtf8(std::u16string_view utf16);
bool IsValidUtf8(std::string_view bytes);

// U+DC80..U+DCFF stand for the native name bytes 0x80..0xFF that are not UTF-8 (PathMap).
inline bool IsNameByteStandIn(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }
// The UTF-8 of names in listings and requests: exact as above, except that the stand-ins
// U+DC80..U+DCFF keep their 3-byte form ED B2 80..ED B3 BF both ways, so that a listed name can
// be named back. Every other lone surrogate still becomes U+FFFD; valid text is unchanged.
std::u16string NameUtf8ToUtf16(std::string_view utf8);
std::string Utf16ToNameUtf8(std::u16string_view utf16);
// The valid UTF-8 sequence at bytes[i]: its length and code point; 0 when invalid.
size_t DecodeUtf8Sequence(std::string_view bytes, size_t i, char32_t& codePoint);
void AppendUtf8(std::string& out, char32_t codePoint);

bool IsSupportedCodePage(int codePage);
// 8-bit text in a code page -> UTF-16 (every byte maps; 65001 decodes UTF-8).
std::u16string AnsiToWide(std::string_view bytes, int codePage);
// UTF-16 -> 8-bit text in a code page; characters the page lacks become '?'.
std::string WideToAnsi(std::u16string_view text, int codePage);
// True when every character of the text exists in the code page.
bool FitsCodePage(std::u16string_view text, int codePage);

// The active pages are settings (PlatformSettings.h); defaults 1252 and 437.
int ActiveAnsiCodePage();
int ActiveOemCodePage();

// The system 8-bit code page in both directions.
inline std::u16string AnsiToWide(std::string_view bytes) { return AnsiToWide(bytes, ActiveAnsiCodePage()); }
inline std::string WideToAnsi(std::u16string_view text) { return WideToAnsi(text, ActiveAnsiCodePage()); }

// Case of the letters a to z only (names of drives, shares, keys, services and hosts), for
// 8-bit and UTF-16 characters alike.
template <typename Char>
constexpr Char UpperCaseAZ(Char c) {
  return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - ('a' - 'A')) : c;
}
// True when a and b are equal but for the case of a to z.
bool SameTextAZ(std::u16string_view a, std::u16string_view b);
bool SameTextAZ(std::string_view a, std::string_view b);

// Convenience for literals and messages.
inline std::u16string W(std::string_view utf8) { return Utf8ToUtf16(utf8); }
inline std::string U8(std::u16string_view text) { return Utf16ToUtf8(text); }

}  // namespace kw::plat
