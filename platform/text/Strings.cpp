#include "platform/text/Strings.h"

#include <array>
#include <mutex>

#include "platform/system/PlatformSettings.h"
#include "platform/text/CodePageTables.h"

namespace kw::plat {

namespace {

// Serves both public overloads. Letters outside a to z must match exactly, so "é" and "É" differ.
template <typename View>
bool SameAZ(View a, View b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperCaseAZ(a[i]) != UpperCaseAZ(b[i])) return false;
  return true;
}

}  // namespace

bool SameTextAZ(std::u16string_view a, std::u16string_view b) { return SameAZ(a, b); }
bool SameTextAZ(std::string_view a, std::string_view b) { return SameAZ(a, b); }

// The index i must be below s.size(). The lead byte gives the length and the first bits, and each
// further byte adds six: E2 82 AC gives 2, then 0x82, then 0x20AC. On a return of 0, cp may hold a
// partial value and must not be used.
size_t DecodeUtf8Sequence(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 would give 0, below the minimum 0x80), values past the Unicode
  // range and encoded surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

const char16_t* UpperHalf(int codePage) {
  switch (codePage) {
    case CP_WINDOWS_1252: return kCodePage1252;
    case CP_OEM_437: return kCodePage437;
    case CP_OEM_850: return kCodePage850;
    default: return nullptr;
  }
}

// Reverse tables, built once per page.
struct ReverseTable {
  std::array<uint8_t, 65536> bytes{};  // 0: not in the page (0 itself maps to 0)
};

// Pass only a page for which UpperHalf has a table: any page other than 1252 and 437 lands in slot
// 2. The callers replace unsupported pages by 1252 beforehand.
const ReverseTable& Reverse(int codePage) {
  static std::once_flag once[3];
  static ReverseTable tables[3];
  const int slot = codePage == CP_WINDOWS_1252 ? 0 : codePage == CP_OEM_437 ? 1 : 2;
  std::call_once(once[slot], [&] {
    const char16_t* upper = UpperHalf(codePage);
    // Starts at 1 because a 0 entry means "not in the page"; callers treat U+0000 separately.
    for (int b = 1; b < 128; ++b) tables[slot].bytes[b] = static_cast<uint8_t>(b);
    for (int b = 0; b < 128; ++b) tables[slot].bytes[upper[b]] = static_cast<uint8_t>(0x80 + b);
  });
  return tables[slot];
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = DecodeUtf8Sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The stand-in whose 3-byte form starts at utf8[i], or 0.
char16_t NameByteStandInAt(std::string_view utf8, size_t i) {
  if (i + 3 > utf8.size() || static_cast<unsigned char>(utf8[i]) != 0xED) return 0;
  const auto b1 = static_cast<unsigned char>(utf8[i + 1]), b2 = static_cast<unsigned char>(utf8[i + 2]);
  if ((b1 != 0xB2 && b1 != 0xB3) || (b2 & 0xC0) != 0x80) return 0;
  // ED B2 80 gives 0xD000 | 0xC80 = U+DC80, and ED B3 BF gives U+DCFF.
  return static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

std::u16string DecodeUtf8(std::string_view utf8, bool standIns) {
  std::u16string out;
  out.reserve(utf8.size());
  char32_t cp;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = DecodeUtf8Sequence(utf8, i, cp);
    if (n == 0) {
      const char16_t standIn = standIns ? NameByteStandInAt(utf8, i) : 0;
      out += standIn ? standIn : u'\xFFFD';
      // An invalid byte is skipped alone and decoding resumes at the next one, so ED A0 80 becomes
      // three U+FFFD.
      i += standIn ? 3 : 1;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200: D83D DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string EncodeUtf8(std::u16string_view utf16, bool standIns) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF && !(standIns && IsNameByteStandIn(c))) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) { return DecodeUtf8(utf8, false); }
std::string Utf16ToUtf8(std::u16string_view utf16) { return EncodeUtf8(utf16, false); }
std::u16string NameUtf8ToUtf16(std::string_view utf8) { return DecodeUtf8(utf8, true); }
std::string Utf16ToNameUtf8(std::u16string_view utf16) { return EncodeUtf8(utf16, true); }

bool IsSupportedCodePage(int codePage) { return codePage == CP_UTF8 || UpperHalf(codePage) != nullptr; }

std::u16string AnsiToWide(std::string_view bytes, int codePage) {
  if (codePage == CP_UTF8) return Utf8ToUtf16(bytes);
  const char16_t* upper = UpperHalf(codePage);
  // An unsupported page is read as 1252, just as WideToAnsi writes it.
  if (!upper) upper = kCodePage1252;
  std::u16string out(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[i] = b < 0x80 ? b : upper[b - 0x80];
  }
  return out;
}

std::string WideToAnsi(std::u16string_view text, int codePage) {
  if (codePage == CP_UTF8) return Utf16ToUtf8(text);
  if (!UpperHalf(codePage)) codePage = CP_WINDOWS_1252;
  const ReverseTable& rev = Reverse(codePage);
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const uint8_t b = rev.bytes[c];
    // Each UTF-16 unit gives exactly one byte, so a surrogate pair takes two places in the result.
    out[i] = (b != 0 || c == 0) ? static_cast<char>(b) : '?';
  }
  return out;
}

bool FitsCodePage(std::u16string_view text, int codePage) {
  if (codePage == CP_UTF8) return true;
  if (!UpperHalf(codePage)) codePage = CP_WINDOWS_1252;
  const ReverseTable& rev = Reverse(codePage);
  for (char16_t c : text)
    if (c != 0 && rev.bytes[c] == 0) return false;
  return true;
}

int ActiveAnsiCodePage() { return Settings().ansiCodePage; }
int ActiveOemCodePage() { return Settings().oemCodePage; }

}  // namespace kw::plat
