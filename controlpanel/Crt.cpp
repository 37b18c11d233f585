#include "controlpanel/Crt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kw {

TCrt::TCrt() : FScreen(kBufferBytes, 0), FSecond(kBufferBytes, 0) {}

TCrt::~TCrt() = default;

uint8_t TCrt::ToDos(uint8_t c) {
  switch (c) {
    case 0xC4: return 142;
    case 0xD6: return 153;
    case 0xDC: return 154;
    case 0xE4: return 132;
    case 0xF6: return 148;
    case 0xFC: return 129;
    case 0xDF: return 225;
    default: return c;
  }
}

void TCrt::WindowCreated() {
  FWindowExists = true;
  SetWindow(1, 1, kColumns, kRows);
  ClrScr();
}

void TCrt::SetWindow(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > kColumns || bottom > kRows || left > right || top > bottom) return;
  FLeft = left - 1;
  FTop = top - 1;
  FRight = right - 1;
  FBottom = bottom - 1;
  FCol = 0;
  FRow = 0;
}

void TCrt::ClearRow(int row) {
  for (int c = FLeft; c <= FRight; ++c) {
    uint8_t* cell = Cell(c, row);
    cell[0] = ' ';
    cell[1] = TextAttr;
  }
  Changed(row, FLeft, FRight + 1);
}

void TCrt::ClrScr() {
  for (int r = FTop; r <= FBottom; ++r) ClearRow(r);
  FCol = 0;
  FRow = 0;
}

uint8_t TCrt::CharAt(int column, int row) const {
  if (column < 0 || column >= kColumns || row < 0 || row >= kRows) return 0;
  return FScreen[(row * kColumns + column) * 2];
}

uint8_t TCrt::AttrAt(int column, int row) const {
  if (column < 0 || column >= kColumns || row < 0 || row >= kRows) return 0;
  return FScreen[(row * kColumns + column) * 2 + 1];
}

void TCrt::Changed(int row, int from, int to) {
  if (OnChanged && from < to) OnChanged(row, from, to);
}

void TCrt::NewLine() {
  FCol = 0;
  if (FTop + FRow < FBottom) {
    ++FRow;
    return;
  }
  // Below the last row: the window's rows move up by one and the last row is cleared.
  const int width = (FRight - FLeft + 1) * 2;
  for (int r = FTop; r < FBottom; ++r) {
    std::memmove(Cell(FLeft, r), Cell(FLeft, r + 1), width);
    Changed(r, FLeft, FRight + 1);
  }
  ClearRow(FBottom);
}

void TCrt::Write(std::string_view bytes) {
  if (Echo) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
  if (!FWindowExists) return;
  int from = FLeft + FCol;
  auto flush = [&] {
    Changed(FTop + FRow, std::min(from, FLeft + FCol), std::max(from, FLeft + FCol));
  };
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    switch (b) {
      case '\r':
        flush();
        FCol = 0;
        from = FLeft;
        continue;
      case '\n':
        flush();
        NewLine();
        from = FLeft + FCol;
        continue;
      case 7:
        if (OnBeep) OnBeep();
        continue;
      case 8:
        if (FCol > 0) {
          --FCol;
          uint8_t* cell = Cell(FLeft + FCol, FTop + FRow);
          cell[0] = ' ';
          cell[1] = TextAttr;
          from = std::min(from, FLeft + FCol);
        }
        continue;
      default:
        break;
    }
    if (b < 32) continue;
    uint8_t* cell = Cell(FLeft + FCol, FTop + FRow);
    cell[0] = ToDos(b);
    cell[1] = TextAttr;
    ++FCol;
    if (FLeft + FCol > FRight) {
      Changed(FTop + FRow, std::min(from, FLeft + FCol), FRight + 1);
      NewLine();
      from = FLeft + FCol;
    }
  }
  flush();
}

}  // namespace kw
