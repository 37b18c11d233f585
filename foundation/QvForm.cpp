/*
 * Turns a form's placement into fixed-column text and back, keeps that text in the settings store,
 * and counts open modal dialogs. ApplyPositionText cuts the text at the very offsets PositionText
 * writes, so a change of column widths must be made in both. The modal count is one atomic for the
 * whole process.
 */
#include "foundation/QvForm.h"

#include <atomic>
#include <cstdio>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvUtils.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

std::atomic<int32_t> gModalLevel{0};

// The number in text[from, from + count) with blanks trimmed, or fallback.
int32_t Field(std::u16string_view text, size_t from, size_t count, int32_t fallback) {
  if (from >= text.size()) return fallback;
  const std::string digits = plat::U8(TrimBlanks(text.substr(from, count)));
  if (digits.empty()) return fallback;
  char* end = nullptr;
  const long v = std::strtol(digits.c_str(), &end, 10);
  // The whole field must be a number: "12" gives 12, "12x" the fallback.
  return end && *end == '\0' ? static_cast<int32_t>(v) : fallback;
}

}  // namespace

std::u16string PositionText(const TFormPlacement& p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%5d%5d%5d%5d%-2d", p.Left, p.Top, p.Width, p.Height, static_cast<int>(p.State));
  return plat::W(buf);
}

void ApplyPositionText(std::u16string_view text, const TDesktopArea& desktop, bool varySize, TFormPlacement& p) {
  if (text.empty()) return;
  const int32_t state = Field(text, 20, 2, p.State);
  if (state != wsMaximized) {
    const int32_t left = Field(text, 0, 5, p.Left), top = Field(text, 5, 5, p.Top);
    // Both coordinates are taken or neither. With desktop.Left 0 a Left of -20 still passes, while
    // -21 keeps the old place.
    if (left < desktop.Width && top < desktop.Height && left >= desktop.Left - 20 && top >= desktop.Top - 20) {
      p.Left = left;
      p.Top = top;
    }
  }
  if (varySize) {
    p.Width = Field(text, 10, 5, p.Width);
    p.Height = Field(text, 15, 5, p.Height);
    if (p.Top + p.Height > desktop.Height) {
      p.Top = desktop.Top;
      // With desktop Top 30 and Height 1000, a form 960 high gives 990 > 980 and is cut to 1000 -
      // 60 = 940.
      if (p.Top + p.Height > desktop.Height - 20) {
        p.Height = desktop.Height - 2 * p.Top;
        if (p.Height < 50) p.Height = 50;
      }
    }
  }
  if (state == wsMaximized) p.State = wsMaximized;
}

std::u16string ReadFormPosition(std::u16string_view positionName) {
  return ReadSetting(u"Pos" + std::u16string(positionName), RegistrySectionMarker, true);
}

void WriteFormPosition(std::u16string_view positionName, std::u16string_view text) {
  WriteSetting(u"Pos" + std::u16string(positionName), text, RegistrySectionMarker, true, false, 0, true);
}

int32_t ModalLevel() { return gModalLevel.load(); }
void EnterModal() { ++gModalLevel; }
void LeaveModal() {
  int32_t level = gModalLevel.load();
  // A failed exchange reloads level, so it is tested against 0 again.
  while (level > 0 && !gModalLevel.compare_exchange_weak(level, level - 1)) {
  }
}

int32_t ScaleByPPI(int32_t value, int32_t pixelsPerInch) { return value * pixelsPerInch / 96; }

}  // namespace kw
