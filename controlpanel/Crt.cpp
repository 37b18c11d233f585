/*
 * Keeps a grid of character and attribute cells, with a scrolling text window and cursor, and
 * reports each run of repainted cells to a callback. Keys take the opposite path: they queue in a
 * small buffer, pass an optional filter, and are read singly or as edited lines, waiting through a
 * message callback. Text files sit on top, sending their buffered bytes to this screen or to a
 * disk file. The unit ties them together: Init must run before its Input and Output are used, and
 * closing Output makes the next screen write end the program.
 */
#include "controlpanel/Crt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/QvCheckpoints.h"
#include "platform/fs/FileKind.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/AccessRights.h"
#include "platform/text/Strings.h"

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

// The window bounds must be reset before ClrScr, which clears only the current text window.
void TCrt::WindowCreated() {
  FWindowExists = true;
  SetWindow(1, 1, kColumns, kRows);
  ClrScr();
}

// Stores 0-based inclusive edges and homes the cursor without touching the cells: (11, 6, 20, 10)
// becomes columns 10 to 19 and rows 5 to 9.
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

// Two bytes per cell, row by row: column 3 of row 2 has its character at (2 * 80 + 3) * 2 = 326
// and its attribute at 327. Gives 0 off the screen or once the buffers are freed.
uint8_t TCrt::CharAt(int column, int row) const {
  if (column < 0 || column >= kColumns || row < 0 || row >= kRows || FScreen.empty()) return 0;
  return FScreen[(row * kColumns + column) * 2];
}

uint8_t TCrt::AttrAt(int column, int row) const {
  if (column < 0 || column >= kColumns || row < 0 || row >= kRows || FScreen.empty()) return 0;
  return FScreen[(row * kColumns + column) * 2 + 1];
}

void TCrt::Changed(int row, int from, int to) {
  // An empty run returns before the output check, so a write that changes no cell cannot end the
  // program here.
  if (from >= to) return;
  // The output driver paints only while the unit's standard output is open for output; else
  // the program ends at once, without its exit steps.
  if (FDriverWriting && OutputOpen && !OutputOpen()) {
    if (OnEndAtOnce)
      OnEndAtOnce();
    else
      std::_Exit(0);
    // Reached only when OnEndAtOnce returns; the run then goes unreported.
    return;
  }
  if (OnChanged) OnChanged(row, from, to);
}

void TCrt::NewLine() {
  FCol = 0;
  if (FTop + FRow < FBottom) {
    ++FRow;
    return;
  }
  // Below the last row: the window's rows move up by one and the last row is cleared.
  const int width = (FRight - FLeft + 1) * 2;
  // Goes from the top down, so each row is copied up before it is itself overwritten. The cursor
  // stays on the last row.
  for (int r = FTop; r < FBottom; ++r) {
    std::memmove(Cell(FLeft, r), Cell(FLeft, r + 1), width);
    Changed(r, FLeft, FRight + 1);
  }
  ClearRow(FBottom);
}

// The echo gets the raw bytes, even while no window exists and the screen drops them.
void TCrt::Write(std::string_view bytes) {
  if (Echo) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
  WriteCells(bytes, true);
}

void TCrt::WriteCells(std::string_view bytes, bool toDos) {
  if (!FWindowExists || FScreen.empty()) return;
  FDriverWriting = true;
  // Clears the flag on every way out, so that a later ClrScr repaints without the output check in
  // Changed.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{FDriverWriting};
  // First screen column of the run written but not yet reported. Cells are reported in runs, not
  // one by one.
  int from = FLeft + FCol;
  auto flush = [&] {
    Changed(FTop + FRow, std::min(from, FLeft + FCol), std::max(from, FLeft + FCol));
  };
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    switch (b) {
      case '\r':
        // The run ends at the cursor, so it must be reported before the cursor moves.
        flush();
        FCol = 0;
        from = FLeft;
        continue;
      case '\n':
        // Reported before NewLine, which changes the cursor's row or scrolls the cells away.
        flush();
        NewLine();
        from = FLeft + FCol;
        continue;
      case 7:
        if (OnBeep) OnBeep();
        continue;
      case 8:
        // Stops at the window's left edge; it does not go back to the row above.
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
    // Other control bytes, tab included, are dropped without moving the cursor.
    if (b < 32) continue;
    uint8_t* cell = Cell(FLeft + FCol, FTop + FRow);
    cell[0] = toDos ? ToDos(b) : b;
    cell[1] = TextAttr;
    ++FCol;
    // Wraps as soon as the last column is filled, so the cursor stays inside the window. In an 80
    // column window the 80th character reports columns 0 to 80 and moves down at once; a line feed
    // after it then leaves an empty row.
    if (FLeft + FCol > FRight) {
      Changed(FTop + FRow, std::min(from, FLeft + FCol), FRight + 1);
      NewLine();
      from = FLeft + FCol;
    }
  }
  flush();
}

void TCrt::FreeBuffers() {
  FWindowExists = false;
  // Swapping with an empty vector releases the memory, which clear() would keep. The empty FScreen
  // is what CharAt, AttrAt and WriteCells test for.
  std::vector<uint8_t>().swap(FScreen);
  std::vector<uint8_t>().swap(FSecond);
}

bool TCrt::PutChar(uint8_t ansi) {
  if (FKeys.size() >= kKeyBufferSize) return false;
  FKeys.push_back(ansi);
  return true;
}

bool TCrt::PutExtended(uint8_t code) {
  // Both bytes go in or neither, so a 0 is not left without its code. With 63 bytes held a plain
  // character still fits, an extended key does not.
  if (FKeys.size() + 2 > kKeyBufferSize) return false;
  FKeys.push_back(0);
  FKeys.push_back(code);
  return true;
}

namespace {

// Converts through UTF-16; a character that does not come out as exactly one OEM byte becomes '?'.
uint8_t AnsiToOem(uint8_t c) {
  if (c < 128) return c;
  const std::u16string wide = plat::AnsiToWide(std::string(1, static_cast<char>(c)), plat::ActiveAnsiCodePage());
  const std::string oem = plat::WideToAnsi(wide, plat::ActiveOemCodePage());
  return oem.size() == 1 ? static_cast<uint8_t>(oem[0]) : static_cast<uint8_t>('?');
}

}  // namespace

void TCrt::Filter() {
  // Only a whole key is offered, never the code half of one already begun.
  // A key the filter let pass is not asked about again.
  while (KeyFilter && !FExtendedNext && !FFrontPassed && !FKeys.empty()) {
    const bool extended = FKeys.front() == 0 && FKeys.size() >= 2;
    const uint8_t ch = extended ? 0 : AnsiToOem(FKeys.front());
    if (KeyFilter(ch, extended ? FKeys[1] : 0)) {
      FFrontPassed = true;
      return;
    }
    // A refused key goes whole, both bytes if extended, and the loop offers the next one.
    FKeys.pop_front();
    if (extended) FKeys.pop_front();
  }
}

bool TCrt::KeyPressed() {
  Filter();
  return !FKeys.empty();
}

void TCrt::Halt(int code) {
  // Set before OnHalt, which may return; ReadLine uses it to leave its loop.
  FHalted = true;
  if (OnHalt)
    OnHalt(code);
  else
    std::exit(code);
}

uint8_t TCrt::ReadKey() {
  if (!KeyPressed()) {
    FReading = true;
    if (OnReading) OnReading(true);
    bool quit = false;
    // Asks again after each message, as it may have brought no key or one the filter refused.
    // Without a WaitMessage callback an empty buffer counts as a request to quit.
    while (!KeyPressed()) {
      if (!WaitMessage || !WaitMessage()) {
        quit = true;
        break;
      }
    }
    // The end of the wait is told before Halt, which may not return.
    FReading = false;
    if (OnReading) OnReading(false);
    if (quit) {
      Halt(255);
      return 0;
    }
  }
  const uint8_t b = FKeys.front();
  FKeys.pop_front();
  // The pass belonged to the key just taken; the next one must face the filter again.
  FFrontPassed = false;
  if (FExtendedNext) {
    FExtendedNext = false;
    return b;  // an extended code is no character
  }
  // An extended key takes two calls: after PutExtended(59) the first gives 0 and the second 59.
  // FExtendedNext keeps the filter off the code in between.
  if (b == 0 && !FKeys.empty()) {
    FExtendedNext = true;
    return 0;
  }
  return AnsiToOem(b);
}

std::string TCrt::ReadLine(size_t bufferSize) {
  std::string line;
  for (;;) {
    const uint8_t ch = ReadKey();
    if (FHalted) return line;
    if (ch == 0) {
      if (FExtendedNext) ReadKey();  // the code of a key without a character
      continue;
    }
    if (ch == '\r') {
      // The line feed is what ReadLn looks for as the end of the line.
      line += "\r\n";
      WriteCells("\r\n", false);
      return line;
    }
    if (ch == 26 && CheckEOF) {
      line += static_cast<char>(26);
      return line;
    }
    if (ch == 8) {
      // With nothing typed the key is ignored, so text already on the screen before the input is
      // not erased.
      if (!line.empty()) {
        line.pop_back();
        WriteCells("\b", false);
      }
      continue;
    }
    // Two bytes stay free for CR LF: a buffer of 128 takes 126 characters.
    if (ch >= 32 && line.size() + 2 < bufferSize) {
      line += static_cast<char>(ch);
      WriteCells(std::string_view(reinterpret_cast<const char*>(&ch), 1), false);
    }
  }
}

// --- the unit's text files ---

void TCrtTextFile::AssignCrt(TCrt& crt, size_t bufferSize) {
  // Closing first sends pending output to the old target, before FCrt changes.
  Close();
  FCrt = &crt;
  FName.clear();
  FBufferSize = bufferSize;
}

void TCrtTextFile::Assign(std::u16string_view name) {
  Close();
  FCrt = nullptr;
  FName = name;
}

namespace {

// "NUL" is the null device, as on Windows.
std::u16string FilePath(const std::u16string& name) {
  // Matches the whole name in any ASCII case: "nul" is the device, "NUL.txt" an ordinary file.
  std::u16string upper = name;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return upper == u"NUL" ? plat::NullDevicePath() : name;
}

}  // namespace

uint32_t TCrtTextFile::Rewrite() {
  Close();
  FBuffer.assign(FBufferSize, '\0');
  FPos = 0;
  if (!FCrt) {
    const uint32_t e = FFile.Open(FilePath(FName), plat::GENERIC_WRITE,
                                  plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                                  plat::Disposition::CreateAlways);
    if (e != 0) return e;
  }
  // Set last, so after a failed open the file stays closed and Write returns 105.
  FMode = TMode::Output;
  return 0;
}

uint32_t TCrtTextFile::Reset() {
  Close();
  // An empty buffer makes the first ReadLn fetch data.
  FBuffer.clear();
  FPos = 0;
  if (!FCrt) {
    const uint32_t e = FFile.Open(FilePath(FName), plat::GENERIC_READ,
                                  plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                                  plat::Disposition::OpenExisting);
    if (e != 0) return e;
  }
  FMode = TMode::Input;
  return 0;
}

// Fills the buffer and flushes whenever it is full: 300 bytes through 128 go out as 128 and 128,
// with 44 left. A disk file holds those until the next flush or Close; the console gets them at
// once.
uint32_t TCrtTextFile::Write(std::string_view bytes) {
  if (FMode != TMode::Output) return 105;  // file not open for output
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), FBufferSize - FPos);
    std::memcpy(FBuffer.data() + FPos, bytes.data(), n);
    FPos += n;
    bytes.remove_prefix(n);
    if (FPos == FBufferSize)
      if (const uint32_t e = Flush()) return e;
  }
  return FCrt ? Flush() : 0;
}

uint32_t TCrtTextFile::Flush() {
  if (FMode != TMode::Output || FPos == 0) return 0;
  const std::string_view data(FBuffer.data(), FPos);
  // Emptied before writing, so bytes that fail are not sent again by a later flush.
  FPos = 0;
  if (FCrt) {
    FCrt->Write(data);
    return 0;
  }
  if (FFile.Write(data.data(), data.size()) != static_cast<int64_t>(data.size())) return 101;  // disk write error
  return 0;
}

std::string TCrtTextFile::ReadLn() {
  if (FMode != TMode::Input) return {};
  std::string line;
  for (;;) {
    // A line may span several fills, so the text gathered so far is kept across them.
    if (FPos >= FBuffer.size()) {
      FPos = 0;
      if (FCrt) {
        FBuffer = FCrt->ReadLine(FBufferSize);
      } else {
        FBuffer.assign(FBufferSize, '\0');
        const int64_t n = FFile.Read(FBuffer.data(), FBuffer.size());
        FBuffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
      // No more data: gives what was gathered, so the end of a file looks the same as an empty
      // line.
      if (FBuffer.empty()) return line;
    }
    const char c = FBuffer[FPos++];
    if (c == '\n') return line;
    if (c == 26) return line;
    if (c != '\r') line += c;
  }
}

uint32_t TCrtTextFile::Close() {
  uint32_t e = 0;
  // Flushed while the mode is still Output; otherwise Flush would do nothing and the console's
  // output check would fail.
  if (FMode == TMode::Output) e = Flush();
  FFile.Close();
  FMode = TMode::Closed;
  FPos = 0;
  return e;
}

// --- the unit ---

void TCrtUnit::OpenStdErr() {
  Checkpoint(u"OpenStdErr");
  if (FStdErrOpened) return;
  FStdErr.Assign(u"NUL");
  FStdErr.Rewrite();  // errors ignored
  // Set even when the open failed, so it is not tried again.
  FStdErrOpened = true;
  Checkpoint(u"OpenStdErrX");
}

void TCrtUnit::Init(const std::vector<std::u16string>& parameters, int showCommand) {
  if (FInitialized) return;
  FInitialized = true;
  FFontSizeIndex = ReadFontSizeIndex();
  FInput.AssignCrt(FCrt, 128);
  FInput.Reset();
  FOutput.AssignCrt(FCrt, 128);
  FOutput.Rewrite();
  // Captures this, so the unit must stay at the same address afterwards.
  FCrt.OutputOpen = [this] { return FOutput.Mode() == TCrtTextFile::TMode::Output; };
  OpenStdErr();
  FStartedMinimised = showCommand == kShowMinNoActive;
  FVisible = !FStartedMinimised;
  for (const std::u16string& p : parameters)
    if (p == u"INVISIBLE") FVisible = false;
  Checkpoint(u"Crt.init done");
}

void TCrtUnit::ExitStep() {
  // Closed first, so that buffered text reaches the file before its size is taken.
  FStdErr.Close();
  if (FStdErr.BoundToCrt() || FStdErr.Name().empty()) return;
  // Only a small regular file: the null device (and any other device) is never erased.
  const std::u16string path = FilePath(FStdErr.Name());
  uint64_t size = 0;
  // A file of 49 bytes is erased, one of 50 is kept.
  if (plat::ProbeOpenForReading(path, plat::ReadProbe::RegularFile) == 0 && plat::RegularFileSize(path, size) &&
      size < 50)
    plat::DeleteFile(path);
}

int TCrtUnit::ReadFontSizeIndex() {
  std::string bytes;
  if (!plat::ReadWholeFile(u"C:\\WINSIZE.DAT", bytes)) return 0;
  // Only the first line counts, and it must be a single digit once blanks are trimmed: " 3 " gives
  // 3, "12" gives 0.
  const std::string line = bytes.substr(0, bytes.find_first_of("\r\n"));
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  const size_t end = line.find_last_not_of(" \t") + 1;
  if (end - i != 1 || line[i] < '0' || line[i] > '5') return 0;
  return line[i] - '0';
}

bool TCrtUnit::WriteFontSizeIndex(int index) {
  return plat::WriteWholeFile(u"C:\\WINSIZE.DAT", std::to_string(index) + "\r\n");
}

bool TCrtUnit::NextFontSize() {
  // The new index holds in memory even if writing it fails.
  FFontSizeIndex = FFontSizeIndex >= 5 ? 0 : FFontSizeIndex + 1;
  return WriteFontSizeIndex(FFontSizeIndex);
}

// Raises the index until 25 rows and then 80 columns fit; both tables shrink as it grows, so the
// width step cannot undo the height step. For index 1 on 600 by 480, 480 / 25 = 19 leads to index
// 2, then 600 / 80 = 7 to index 3, a 7 by 15 cell. Index 5 is taken even if it does not fit.
TCrtUnit::TCell TCrtUnit::ChooseCell(int index, int screenWidth, int screenHeight, bool startedMinimised) {
  TCell cell;
  if (index <= 0 || index > 5 || startedMinimised) return cell;
  while (index < 5 && screenHeight / TCrt::kRows < kCellHeights[index]) ++index;
  while (index < 5 && screenWidth / TCrt::kColumns < kCellWidths[index]) ++index;
  cell.index = index;
  cell.width = kCellWidths[index];
  cell.height = kCellHeights[index];
  return cell;
}

void TCrtUnit::AdjustMeasuredCell(int& width, int& height) {
  if (height == 18) {
    height = 17;
    --width;
  } else if (height == 23) {
    height = 22;
  }
}

void TCrtUnit::WindowSize(int cellWidth, int cellHeight, int screenWidth, int screenHeight, int caption, int frame,
                          int& width, int& height) {
  // The borders are added after the limit, so the result can exceed the screen: 8 by 19 cells on
  // 640 by 480 with caption 20 and frame 4 give 648 by 488.
  width = std::min(TCrt::kColumns * cellWidth, screenWidth) + 2 * frame;
  height = std::min(caption + TCrt::kRows * cellHeight, screenHeight) + 2 * frame;
}

TCrtUnit& CrtUnit() {
  // Built on the first call and shared by all callers.
  static TCrtUnit unit;
  return unit;
}

}  // namespace kw
