// The control panel's text console: an 80 by 25 screen of character and attribute cells and the
// output driver that writes into it. Nothing in the panel writes to it; a console window
// (controlpanel/qt/CrtWindow) shows it. Standard input, output and error stay the process's
// own: the panel's notes without a display go to standard error, so it is never redirected and
// the exit step never erases the file behind it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace kw {

class TCrt {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  // 26 rows of 80 cells of a character byte and an attribute byte.
  static constexpr int kBufferBytes = (kRows + 1) * kColumns * 2;

  TCrt();
  ~TCrt();

  // The window was created: the text window becomes the full screen, cleared with the attribute.
  void WindowCreated();
  void WindowDestroyed() { FWindowExists = false; }
  bool WindowExists() const { return FWindowExists; }

  // The output driver; without a window the bytes are dropped.
  void Write(std::string_view bytes);
  // Text window, 1-based and inclusive, as the screen's Window(); a window that does not fit
  // the screen is ignored.
  void SetWindow(int left, int top, int right, int bottom);
  void ClrScr();
  uint8_t TextAttr = 0x07;
  // The echo switch: written bytes also go to standard error.
  bool Echo = false;

  // Cursor within the text window, 0-based.
  int CursorColumn() const { return FCol; }
  int CursorRow() const { return FRow; }
  uint8_t CharAt(int column, int row) const;  // screen cells, 0-based
  uint8_t AttrAt(int column, int row) const;

  // Told about every changed run of cells of a screen row (0-based, end exclusive), and beeps.
  std::function<void(int row, int fromColumn, int toColumn)> OnChanged;
  std::function<void()> OnBeep;

  // Windows-1252 umlauts and sharp s to their DOS code page codes; other bytes stay.
  static uint8_t ToDos(uint8_t c);

 private:
  void NewLine();
  void ClearRow(int row);
  uint8_t* Cell(int column, int row) { return FScreen.data() + (row * kColumns + column) * 2; }
  void Changed(int row, int from, int to);

  std::vector<uint8_t> FScreen;
  std::vector<uint8_t> FSecond;
  int FLeft = 0, FTop = 0, FRight = kColumns - 1, FBottom = kRows - 1;
  int FCol = 0, FRow = 0;
  bool FWindowExists = false;
};

}  // namespace kw
