// The control panel's text console: an 80 by 25 screen of character and attribute cells, the
// output driver that writes into it, the keyboard buffer and the input driver that reads lines
// from it, and the console unit with its own Input, Output and standard-error text files. Nothing
// in the panel writes to it or opens its window (controlpanel/qt/CrtWindow shows one). The unit's
// text files are its own objects: the process's standard input, output and error stay as they
// are (the panel's notes without a display go to standard error).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/File.h"

namespace kw {

enum class TCrtCursorShape { csUnderline, csBlock, csHidden };

class TCrt {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  // 26 rows of 80 cells of a character byte and an attribute byte.
  static constexpr int kBufferBytes = (kRows + 1) * kColumns * 2;
  static constexpr size_t kKeyBufferSize = 64;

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
  // Ctrl+C ends the program (and the window's Close command is there).
  bool CheckBreak = true;
  // The input driver ends a line at byte 26 too.
  bool CheckEOF = false;
  TCrtCursorShape CursorShape = TCrtCursorShape::csUnderline;

  // Cursor within the text window, 0-based.
  int CursorColumn() const { return FCol; }
  int CursorRow() const { return FRow; }
  // The cursor on the screen, 0-based.
  int ScreenColumn() const { return FLeft + FCol; }
  int ScreenRow() const { return FTop + FRow; }
  uint8_t CharAt(int column, int row) const;  // screen cells, 0-based
  uint8_t AttrAt(int column, int row) const;

  // Told about every changed run of cells of a screen row (0-based, end exclusive), and beeps.
  std::function<void(int row, int fromColumn, int toColumn)> OnChanged;
  std::function<void()> OnBeep;
  // Asked before the output driver repaints: whether the unit's standard output is still open
  // for output. When it is not, the program ends at once without its exit steps (OnEndAtOnce,
  // by default _Exit(0)).
  std::function<bool()> OutputOpen;
  std::function<void()> OnEndAtOnce;

  // Windows-1252 umlauts and sharp s to their DOS code page codes; other bytes stay.
  static uint8_t ToDos(uint8_t c);

  // The keyboard buffer: characters (in the ANSI code page) and keys without one (a 0 and the
  // extended code). A key that does not fit is dropped (false).
  bool PutChar(uint8_t ansi);
  bool PutExtended(uint8_t code);
  // The buffered bytes as they stand.
  std::string BufferedKeys() const { return std::string(FKeys.begin(), FKeys.end()); }

  // Asked about the first buffered key before it is read: the character in the OEM code page
  // (ch), or 0 and the extended code; false removes the key.
  std::function<bool(uint8_t ch, uint8_t extended)> KeyFilter;
  // Whether a key waits (after the filter).
  bool KeyPressed();
  // The next key, in the OEM code page (an extended key: 0, then its code). While none waits
  // the window's messages are served; a request to quit ends the program with 255 (and gives 0).
  uint8_t ReadKey();
  // The input driver: reads keys into a line until carriage return (stored as CR LF, echoed as
  // a new line) or, with CheckEOF, byte 26; backspace removes and un-echoes the last character;
  // bytes from 32 are stored and echoed while fewer than bufferSize - 2 are held. The code of
  // an extended key is no character and is passed over.
  std::string ReadLine(size_t bufferSize);
  // A read waits for a key (the window shows the caret meanwhile).
  bool Reading() const { return FReading; }

  // Serves the window's messages until one arrived; false when the program is asked to quit.
  std::function<bool()> WaitMessage;
  // Told when a read starts and stops waiting.
  std::function<void(bool reading)> OnReading;
  // Ends the program; by default exit() with the code.
  std::function<void(int code)> OnHalt;
  void Halt(int code);
  bool Halted() const { return FHalted; }

  // The second buffer, kept zero.
  const std::vector<uint8_t>& SecondBuffer() const { return FSecond; }
  bool HasBuffers() const { return !FScreen.empty(); }
  // The unit's finalization: the cell buffers go.
  void FreeBuffers();

 private:
  void WriteCells(std::string_view bytes, bool toDos);
  void NewLine();
  void ClearRow(int row);
  uint8_t* Cell(int column, int row) { return FScreen.data() + (row * kColumns + column) * 2; }
  void Changed(int row, int from, int to);
  void Filter();

  std::vector<uint8_t> FScreen;
  std::vector<uint8_t> FSecond;
  std::deque<uint8_t> FKeys;
  int FLeft = 0, FTop = 0, FRight = kColumns - 1, FBottom = kRows - 1;
  int FCol = 0, FRow = 0;
  bool FWindowExists = false;
  bool FReading = false;
  bool FExtendedNext = false;  // the last byte read was the 0 of an extended key
  bool FHalted = false;
  bool FFrontPassed = false;
  bool FDriverWriting = false;  // the filter let the first buffered key pass
};

// A text file of the console unit: bound to the console's drivers, or to a file by its Windows
// path ("NUL" is the null device).
class TCrtTextFile {
 public:
  enum class TMode { Closed, Input, Output };

  void AssignCrt(TCrt& crt, size_t bufferSize = 128);
  void Assign(std::u16string_view name);
  // Open for writing (a file is made or emptied) and for reading; 0 or the Windows error.
  uint32_t Rewrite();
  uint32_t Reset();
  // Buffered; the console's flushes after every write, as its flush step is its write step.
  uint32_t Write(std::string_view bytes);
  // Reads a line (without its CR LF) through the input driver.
  std::string ReadLn();
  uint32_t Flush();
  uint32_t Close();
  TMode Mode() const { return FMode; }
  const std::u16string& Name() const { return FName; }
  size_t BufferSize() const { return FBufferSize; }
  bool BoundToCrt() const { return FCrt != nullptr; }

 private:
  TCrt* FCrt = nullptr;
  std::u16string FName;
  plat::File FFile;
  size_t FBufferSize = 128;
  std::string FBuffer;
  size_t FPos = 0;
  TMode FMode = TMode::Closed;
};

// The console unit: its screen, its own Input, Output and standard-error text files, the font
// size index and the visibility flag. The program has one (CrtUnit()); tests make their own.
class TCrtUnit {
 public:
  // Cell widths and heights of the font size indexes 1 to 5 ("Courier New").
  static constexpr std::array<int, 6> kCellWidths{0, 9, 8, 7, 6, 5};
  static constexpr std::array<int, 6> kCellHeights{0, 22, 19, 15, 12, 8};
  static constexpr int kShowMinNoActive = 7;

  TCrt& Crt() { return FCrt; }
  TCrtTextFile& Input() { return FInput; }
  TCrtTextFile& Output() { return FOutput; }
  TCrtTextFile& StdErr() { return FStdErr; }

  // The start-up (once): the font size index, Input and Output bound to the drivers, standard
  // error on the null device, the visibility flag, the checkpoint "Crt.init done".
  void Init(const std::vector<std::u16string>& parameters, int showCommand);
  bool Initialized() const { return FInitialized; }
  // The standard-error text file assigned to "NUL" and opened for writing, once.
  void OpenStdErr();
  // The exit step: closes standard error and erases its file when that is a regular file of
  // fewer than 50 bytes (a device, the null device above all, is never touched).
  void ExitStep();
  // The finalization: frees the cell buffers.
  void Finalize() { FCrt.FreeBuffers(); }

  int FontSizeIndex() const { return FFontSizeIndex; }
  void SetFontSizeIndex(int index) { FFontSizeIndex = index; }
  // The next index (after 5 back to 0), written to "C:\WINSIZE.DAT"; false when it cannot be.
  bool NextFontSize();
  bool Visible() const { return FVisible; }
  bool StartedMinimised() const { return FStartedMinimised; }

  // The first line of "C:\WINSIZE.DAT" as an index; 0 when missing, unmapped or not 0 to 5.
  static int ReadFontSizeIndex();
  static bool WriteFontSizeIndex(int index);

  struct TCell {
    int index = 0;  // the index used: raised while the screen is too small
    int width = 0, height = 0;  // 0 for the system's fixed font
  };
  // The cell asked for on a screen of that size (pixels).
  static TCell ChooseCell(int index, int screenWidth, int screenHeight, bool startedMinimised);
  // A measured cell height of 18 becomes 17 (and the width one less), 23 becomes 22.
  static void AdjustMeasuredCell(int& width, int& height);
  // The window's size: the smaller of 80 cells and the screen's width, the smaller of the
  // caption and 25 cells and the screen's height, each with both frame borders.
  static void WindowSize(int cellWidth, int cellHeight, int screenWidth, int screenHeight, int caption, int frame,
                         int& width, int& height);

 private:
  TCrt FCrt;
  TCrtTextFile FInput, FOutput, FStdErr;
  int FFontSizeIndex = 0;
  bool FVisible = true;
  bool FStartedMinimised = false;
  bool FInitialized = false;
  bool FStdErrOpened = false;
};

TCrtUnit& CrtUnit();

}  // namespace kw
