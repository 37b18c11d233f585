// The console: the output driver on its screen, scrolling, the console window drawing it, the
// start-directory memory, the keyboard and its input driver, the console unit's text files,
// font sizes and exit, and an exit that leaves the file behind the process's standard error alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controlpanel/Crt.h"
#include "controlpanel/Standard.h"
#include "controlpanel/qt/CrtWindow.h"
#include "foundation/QvCheckpoints.h"
#include "platform/fs/PathMap.h"
#include "platform/fs/CurrentFolder.h"
#include "tests/controlpanel/PanelTestSupport.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

// Collects count cells of one row as text; columns and rows count from 0, and CharAt takes the
// column first.
std::string Row(const TCrt& crt, int row, int from, int count) {
  std::string s;
  for (int c = from; c < from + count; ++c) s += static_cast<char>(crt.CharAt(c, row));
  return s;
}

TEST(Console, UmlautsBecomeDosCodes) {
  TCrt crt;
  // Tells the driver that a window exists; the next test shows that output is dropped without
  // this.
  crt.WindowCreated();
  // The literal is split because a hex escape takes in every hex digit that follows: "\xdfe" would
  // be read as one escape.
  crt.Write("Gr\xf6\xdf" "e \xc4\xd6\xdc\xe4\xfc");
  // The codes of the DOS page 437: the ANSI byte 0xf6 arrives as 148 and 0xdf as 225, while plain
  // letters keep their value.
  const unsigned char expected[] = {71, 114, 148, 225, 101, ' ', 142, 153, 154, 132, 129};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(crt.CharAt(i, 0), expected[i]) << i;
  EXPECT_EQ(crt.AttrAt(0, 0), 0x07);
  EXPECT_EQ(crt.CursorColumn(), 11);
}

TEST(Console, WithoutAWindowOutputIsDropped) {
  TCrt crt;
  crt.Write("hello\r\n");
  // The cell still holds 0 rather than a blank, so nothing has touched the screen.
  EXPECT_EQ(crt.CharAt(0, 0), 0);
  EXPECT_EQ(crt.CursorColumn(), 0);
  EXPECT_EQ(crt.CursorRow(), 0);
}

TEST(Console, ControlBytes) {
  TCrt crt;
  crt.WindowCreated();
  int beeps = 0;
  crt.OnBeep = [&] { ++beeps; };
  // Step by step: the backspace takes back "c" and "d" fills its place, bytes 1 and 27 leave no
  // trace, the bell byte only beeps, and the carriage return lets "Z" replace "a". The cursor ends
  // at column 1.
  crt.Write("abc\bd\x01\x1b" "e\ax\rZ");
  EXPECT_EQ(Row(crt, 0, 0, 5), "Zbdex");
  EXPECT_EQ(beeps, 1);
  EXPECT_EQ(crt.CursorColumn(), 1);
  // The first backspace blanks column 0, where "Z" stood; the other two find the cursor at the
  // edge and do nothing.
  crt.Write("\b\b\b");  // never left of the window
  EXPECT_EQ(crt.CursorColumn(), 0);
  EXPECT_EQ(crt.CharAt(0, 0), ' ');
}

TEST(Console, LineFeedOnTheLastRowScrolls) {
  TCrt crt;
  crt.WindowCreated();
  // With 25 rows the letters run from A to Y. The line feed after Y scrolls once, so A is lost, B
  // reaches the top and the last row is blank. A line feed alone also returns to column 0.
  for (int i = 0; i < TCrt::kRows; ++i) crt.Write(std::string(1, static_cast<char>('A' + i)) + "\n");
  EXPECT_EQ(crt.CursorRow(), TCrt::kRows - 1);
  EXPECT_EQ(crt.CharAt(0, 0), 'B');
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 2), 'Y');
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 1), ' ');
  // A full row wraps onto the next one.
  crt.Write(std::string(TCrt::kColumns, 'w') + "q");
  // The wrap happened on the last row, so the screen scrolled again and carried the full row up by
  // one.
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 2), 'w');
  EXPECT_EQ(crt.CharAt(0, TCrt::kRows - 1), 'q');
}

TEST(Console, ScrollingStaysInsideTheTextWindow) {
  TCrt crt;
  crt.WindowCreated();
  crt.Write("outside");
  crt.TextAttr = 0x70;
  // The corners count from 1 and are inclusive: columns 10 to 19 and rows 1 to 2 in the 0-based
  // terms of CharAt. Three lines in two rows force one scroll, which drops "one".
  crt.SetWindow(11, 2, 20, 3);
  crt.Write("one\ntwo\nthree");
  EXPECT_EQ(Row(crt, 0, 0, 7), "outside");
  EXPECT_EQ(Row(crt, 1, 10, 3), "two");
  EXPECT_EQ(Row(crt, 2, 10, 5), "three");
  // "three" covers columns 10 to 14, so column 15 is a cell that only the scroll has cleared.
  EXPECT_EQ(crt.AttrAt(15, 2), 0x70) << "the cleared row takes the current attribute";
  crt.SetWindow(0, 1, 81, 25);  // does not fit: ignored
  // The cursor row is relative to the text window: "three" stands on screen row 2, which is row 1
  // of the window still in force.
  EXPECT_EQ(crt.CursorRow(), 1);
}

TEST(Console, WindowDrawsReversedCellsWhiteOnBlack) {
  kwcpl::App();
  TCrt crt;
  // Making the window is enough for output to arrive; no separate WindowCreated call is needed.
  TCrtWindow window(crt);
  window.resize(window.sizeHint());
  window.show();
  crt.Write("ab");
  crt.TextAttr = 0x70;
  crt.Write("\xdb\xdb");
  const QImage image = window.grab().toImage();
  const QSize cell = window.CellSize();
  // The sampled pixel is the last column of the third cell, the first one written with attribute
  // 0x70. The plain sample lies on row 3, well below the text.
  EXPECT_EQ(QColor(image.pixel(cell.width() * 3 - 1, cell.height() / 2)), QColor(Qt::black)) << "reversed cell";
  EXPECT_EQ(QColor(image.pixel(1, cell.height() * 3)), QColor(Qt::white)) << "plain cell";
}

TEST(Console, StartDirectoryIsRememberedAndRestored) {
  StandardInit();
  const std::u16string start = StandardStartDirectory();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start, plat::GetCurrentFolder());
  StandardInit();  // a second start keeps the first
  EXPECT_EQ(StandardStartDirectory(), start);
  const std::filesystem::path here = std::filesystem::current_path();
  // Moves the process away first, so the return checked below can only be the work of
  // StandardExit.
  std::filesystem::current_path("/");
  EXPECT_EQ(StandardExit(), 0u);
  EXPECT_EQ(std::filesystem::current_path(), here);
  // A folder that is not there is refused and changes nothing.
  EXPECT_NE(plat::SetCurrentFolder(u"\\kw-no-such-folder\\x"), 0u);
  EXPECT_EQ(std::filesystem::current_path(), here);
}

TEST(Console, ExitLeavesASmallStandardErrorFileInPlace) {
  char name[] = "/tmp/kw-crt-stderr-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The checks that can abort the test stand before the redirection, so an early return cannot
  // leave standard error pointing at the file.
  ASSERT_EQ(write(fd, "short\n", 6), 6);
  // Keeps the real standard error reachable, since the dup2 that follows closes descriptor 2
  // before reusing it.
  const int saved = dup(2);
  dup2(fd, 2);
  {
    // The inner block ends the console before StandardExit runs.
    TCrt crt;
    crt.WindowCreated();
    crt.Echo = true;
    crt.Write("echo");
  }
  StandardExit();
  // Restored before the checks, so later output to standard error cannot add to the file and
  // change its size.
  dup2(saved, 2);
  close(saved);
  close(fd);
  struct stat st {};
  EXPECT_EQ(stat(name, &st), 0) << "the file behind standard error stays";
  // 6 bytes of "short\n" plus 4 of "echo". Both descriptors share one file offset, so the echo
  // lands behind the first text instead of over it.
  EXPECT_EQ(st.st_size, 10);
  unlink(name);
}

// --- the keyboard ---

std::string Bytes(std::initializer_list<int> bytes) {
  // Built byte by byte because extended keys start with 0, where a string made from a plain
  // literal would end.
  std::string s;
  for (const int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(Console, KeyEventsGiveTheBufferedBytes) {
  kwcpl::App();
  const Qt::KeyboardModifiers none = Qt::NoModifier, ctrl = Qt::ControlModifier, alt = Qt::AltModifier;
  // An extended key is buffered as 0 and a second byte. F1 to F10 count up from 59, so F10 gives
  // 68; with Alt they count from 104, so F5 gives 108. Empty bytes with taken set to true mean
  // that the key is swallowed without reaching the buffer.
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char16_t* text;
    std::string bytes;
    bool taken;  // false: left to the window manager
  } cases[] = {
      {Qt::Key_A, none, u"a", "a", true},
      {Qt::Key_Adiaeresis, none, u"\u00e4", "\xe4", true},
      {Qt::Key_unknown, none, u"\u20ac", "\x80", true},  // the euro sign of the ANSI page
      {Qt::Key_unknown, none, u"\u2192", "", true},      // no such character there
      {Qt::Key_Return, none, u"\r", "\r", true},
      {Qt::Key_Backspace, none, u"\b", "\b", true},
      {Qt::Key_F1, none, u"", Bytes({0, 59}), true},
      {Qt::Key_F10, none, u"", Bytes({0, 68}), true},
      {Qt::Key_F11, none, u"", Bytes({0, 133}), true},
      {Qt::Key_F12, none, u"", Bytes({0, 134}), true},
      {Qt::Key_Home, none, u"", Bytes({0, 71}), true},
      {Qt::Key_Up, none, u"", Bytes({0, 72}), true},
      {Qt::Key_PageUp, none, u"", Bytes({0, 73}), true},
      {Qt::Key_Left, none, u"", Bytes({0, 75}), true},
      {Qt::Key_Right, none, u"", Bytes({0, 77}), true},
      {Qt::Key_End, none, u"", Bytes({0, 79}), true},
      {Qt::Key_Down, none, u"", Bytes({0, 80}), true},
      {Qt::Key_PageDown, none, u"", Bytes({0, 81}), true},
      {Qt::Key_Insert, none, u"", Bytes({0, 82}), true},
      {Qt::Key_Delete, none, u"\x7f", Bytes({0, 83}), true},  // the key's character is ignored
      {Qt::Key_Home, ctrl, u"", Bytes({0, 119}), true},
      {Qt::Key_PageUp, ctrl, u"", Bytes({0, 132}), true},
      {Qt::Key_Left, ctrl, u"", Bytes({0, 115}), true},
      {Qt::Key_Right, ctrl, u"", Bytes({0, 116}), true},
      {Qt::Key_End, ctrl, u"", Bytes({0, 117}), true},
      {Qt::Key_PageDown, ctrl, u"", Bytes({0, 118}), true},
      {Qt::Key_Insert, ctrl, u"", Bytes({0, 146}), true},
      {Qt::Key_Delete, ctrl, u"", Bytes({0, 147}), true},
      {Qt::Key_F11, ctrl, u"", Bytes({0, 137}), true},
      {Qt::Key_F12, ctrl, u"", Bytes({0, 138}), true},
      {Qt::Key_Up, ctrl, u"", "", true},
      {Qt::Key_F1, ctrl, u"", "", true},
      {Qt::Key_Delete, ctrl | alt, u"", Bytes({0, 163}), true},
      {Qt::Key_Home, ctrl | alt, u"", "", true},
      {Qt::Key_F1, alt, u"", Bytes({0, 104}), true},
      {Qt::Key_F3, alt, u"", Bytes({0, 106}), true},
      {Qt::Key_F4, alt, u"", "", false},
      {Qt::Key_F5, alt, u"", Bytes({0, 108}), true},
      {Qt::Key_F10, alt, u"", Bytes({0, 113}), true},
      {Qt::Key_Delete, alt, u"", Bytes({0, 163}), true},
      {Qt::Key_F11, alt, u"", "", false},
      {Qt::Key_X, alt, u"x", "", false},
      {Qt::Key_Backtab, Qt::ShiftModifier, u"\t", Bytes({0, 15}), true},
      {Qt::Key_Period, Qt::KeypadModifier, u".", ".", true},
      {Qt::Key_Comma, Qt::KeypadModifier, u",", ".", true},  // the decimal key of a comma keyboard
      {Qt::Key_C, ctrl, u"", "\x03", true},                   // break checking is off here
  };
  for (const auto& c : cases) {
    // A new console for each case, so the buffer holds the bytes of this key alone.
    TCrt crt;
    // With break checking on, the Ctrl+C case would end the program instead of buffering byte 3,
    // as the next test shows.
    crt.CheckBreak = false;
    TCrtWindow window(crt);
    QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString::fromUtf16(c.text));
    event.setAccepted(false);
    EXPECT_EQ(window.TranslateKey(event), c.taken) << c.key << " " << c.modifiers.toInt();
    EXPECT_EQ(crt.BufferedKeys(), c.bytes) << c.key << " " << c.modifiers.toInt();
  }
}

TEST(Console, CtrlCEndsTheProgramWithBreakChecking) {
  kwcpl::App();
  TCrt crt;
  std::vector<int> halts;
  // Records the exit code, so the test can see that an end was asked for and with which value.
  crt.OnHalt = [&](int code) { halts.push_back(code); };
  TCrtWindow window(crt);
  QKeyEvent event(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QString(QChar(3)));
  // sendEvent returns after the window has handled the event, so the result can be checked at
  // once.
  QCoreApplication::sendEvent(&window, &event);
  EXPECT_EQ(halts, std::vector<int>{255});
  EXPECT_EQ(crt.BufferedKeys(), "");
}

TEST(Console, AFullKeyboardBufferDropsKeys) {
  TCrt crt;
  // Leaves exactly one byte free. The extended key is refused whole rather than cut in half, a
  // plain key still takes the last byte, and the one after it is dropped.
  for (size_t i = 0; i < TCrt::kKeyBufferSize - 1; ++i) ASSERT_TRUE(crt.PutChar('k'));
  EXPECT_FALSE(crt.PutExtended(59)) << "an extended key needs two bytes";
  EXPECT_TRUE(crt.PutChar('l'));
  EXPECT_FALSE(crt.PutChar('m'));
  EXPECT_EQ(crt.BufferedKeys().size(), TCrt::kKeyBufferSize);
}

TEST(Console, ReadLineStoresCrLfAndBackspaceUnEchoes) {
  TCrt crt;
  crt.WindowCreated();
  // The keys are buffered beforehand, so ReadLine finds its whole line and need not wait.
  for (const char c : std::string("abc\bd")) crt.PutChar(static_cast<uint8_t>(c));
  crt.PutExtended(59);  // F1: its code is no character
  crt.PutChar('\x01');  // below 32: not stored
  crt.PutChar('\r');
  crt.PutChar('z');
  // "abc" loses its "c" to the backspace and gains "d". Reading stops at the carriage return,
  // which leaves "z" for the next call.
  EXPECT_EQ(crt.ReadLine(128), "abd\r\n");
  EXPECT_EQ(Row(crt, 0, 0, 4), "abd ");
  EXPECT_EQ(crt.CursorRow(), 1) << "the carriage return is echoed as a new line";
  EXPECT_EQ(crt.CursorColumn(), 0);
  EXPECT_EQ(crt.BufferedKeys(), "z");
  // Room for the buffer size minus 2 characters; the rest is neither stored nor echoed.
  for (const char c : std::string("bcdef\r")) crt.PutChar(static_cast<uint8_t>(c));
  // 5 - 2 leaves room for 3 characters: the "z" left over, then "b" and "c". The others are lost,
  // not kept for the next read.
  EXPECT_EQ(crt.ReadLine(5), "zbc\r\n");
  EXPECT_EQ(Row(crt, 1, 0, 4), "zbc ");
  // Byte 26 ends a line only with end-of-file checking.
  for (const char c : std::string("q\x1aw\r")) crt.PutChar(static_cast<uint8_t>(c));
  EXPECT_EQ(crt.ReadLine(128), "qw\r\n");
  crt.CheckEOF = true;
  for (const char c : std::string("q\x1aw\r")) crt.PutChar(static_cast<uint8_t>(c));
  // The line now ends with byte 26 itself and gets no CR LF; what follows stays in the buffer.
  EXPECT_EQ(crt.ReadLine(128), "q\x1a");
  EXPECT_EQ(crt.BufferedKeys(), "w\r");
}

TEST(Console, AKeyFilterThatAnswersFalseDropsTheKey) {
  TCrt crt;
  std::vector<std::pair<int, int>> asked;
  // For an extended key the filter sees 0 as the character and the second byte as extended; for a
  // plain key extended is 0.
  crt.KeyFilter = [&](uint8_t ch, uint8_t extended) {
    asked.emplace_back(ch, extended);
    return ch != 'x' && extended != 59;
  };
  crt.PutChar('x');
  crt.PutExtended(59);
  crt.PutChar(0xe4);  // a of the ANSI page: asked about and read in the OEM page (437)
  crt.PutExtended(60);
  // True because of the third key; the two refused ones in front of it do not count.
  EXPECT_TRUE(crt.KeyPressed());
  EXPECT_EQ(crt.ReadKey(), 132);
  EXPECT_EQ(crt.ReadKey(), 0);
  EXPECT_EQ(crt.ReadKey(), 60) << "the second half of a key is not filtered again";
  const std::vector<std::pair<int, int>> expected{{'x', 0}, {0, 59}, {132, 0}, {0, 60}};
  // The order of the keys, with each asked about once, although both KeyPressed and ReadKey look
  // at the third.
  EXPECT_EQ(asked, expected);
  EXPECT_FALSE(crt.KeyPressed());
}

TEST(Console, ReadKeyServesTheWindowAndShowsTheCaretWhileItWaits) {
  kwcpl::App();
  TCrt crt;
  std::vector<int> halts;
  crt.OnHalt = [&](int code) { halts.push_back(code); };
  TCrtWindow window(crt);
  window.show();
  crt.Write("ab");
  const QSize cell = window.CellSize();
  EXPECT_TRUE(window.CaretRect().isEmpty()) << "no read waits";
  std::vector<QRect> carets;
  // Runs inside the wait of the ReadKey call below, which serves events. It samples the caret in
  // each shape and after the focus is lost, then posts the key that ends the wait; without that
  // key the read would go on waiting.
  QTimer::singleShot(0, &window, [&] {
    QFocusEvent in(QEvent::FocusIn);
    QCoreApplication::sendEvent(&window, &in);
    carets.push_back(window.CaretRect());
    crt.CursorShape = TCrtCursorShape::csBlock;
    carets.push_back(window.CaretRect());
    crt.CursorShape = TCrtCursorShape::csHidden;
    carets.push_back(window.CaretRect());
    crt.CursorShape = TCrtCursorShape::csUnderline;
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(&window, &out);
    carets.push_back(window.CaretRect());
    // postEvent takes ownership and deletes the event later, so it must come from the heap; the
    // focus events above go through sendEvent and can live on the stack.
    QCoreApplication::postEvent(&window, new QKeyEvent(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "q"));
  });
  EXPECT_EQ(crt.ReadKey(), 'q');
  ASSERT_EQ(carets.size(), 4u);
  // After "ab" the cursor is in column 2. The underline takes the lowest 2 pixels of the cell, the
  // block all of it.
  EXPECT_EQ(carets[0], QRect(2 * cell.width(), cell.height() - 2, cell.width(), 2));
  EXPECT_EQ(carets[1], QRect(2 * cell.width(), 0, cell.width(), cell.height()));
  EXPECT_TRUE(carets[2].isEmpty());
  EXPECT_TRUE(carets[3].isEmpty());
  EXPECT_TRUE(halts.empty());
  // The application's quit while a read waits ends the program with 255.
  QTimer::singleShot(0, &window, [] { QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit)); });
  // The aborted read gives 0, which is also the first half of an extended key; the recorded halt
  // tells the two apart.
  EXPECT_EQ(crt.ReadKey(), 0);
  EXPECT_EQ(halts, std::vector<int>{255});
}

// CheckBreak governs the close command as well as Ctrl+C. Switched off, the window refuses to
// close, stays visible and reports no halt; left at its default, closing reports code 0, where
// Ctrl+C gives 255.
TEST(Console, WithoutBreakCheckingTheWindowHasNoCloseCommand) {
  kwcpl::App();
  std::vector<int> halts;
  {
    TCrt crt;
    crt.CheckBreak = false;
    crt.OnHalt = [&](int code) { halts.push_back(code); };
    TCrtWindow window(crt);
    window.show();
    EXPECT_FALSE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
  }
  EXPECT_TRUE(halts.empty());
  TCrt crt;
  crt.OnHalt = [&](int code) { halts.push_back(code); };
  TCrtWindow window(crt);
  window.show();
  EXPECT_TRUE(window.close()) << "closing ends the program";
  EXPECT_EQ(halts, std::vector<int>{0});
}

// Counts the application's quit events, and the markers posted behind them.
class QuitWatch : public QObject {
 public:
  int quits = 0, markers = 0;
  // Installed on the application object, the filter sees the events of other objects too, hence
  // the comparison with qApp. Returning false lets each event go on to its receiver.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::Quit) ++quits;
    if (watched == qApp && event->type() == QEvent::User) ++markers;
    return false;
  }
};

TEST(Console, AWindowAskedToPostsTheQuitAtItsEnd) {
  kwcpl::App();
  QuitWatch watch;
  qApp->installEventFilter(&watch);
  for (const bool asked : {false, true}) {
    TCrt crt;
    // On the heap, so that the delete below fixes the moment at which the quit may be posted.
    auto* window = new TCrtWindow(crt);
    window->QuitOnDestroy = asked;
    delete window;
    // Posted events arrive in order: once the marker is in, a quit posted before it is too.
    QCoreApplication::postEvent(qApp, new QEvent(QEvent::User));
    // Posting delivers nothing yet, so the count still stands at the previous round's value and
    // one more means this round's marker.
    const int marker = watch.markers + 1;
    ASSERT_TRUE(kwcpl::Pump([&] { return watch.markers == marker; }));
    // The count runs on over both rounds: 0 after the window that was not asked, 1 after the one
    // that was.
    EXPECT_EQ(watch.quits, asked ? 1 : 0) << asked;
  }
  qApp->removeEventFilter(&watch);
}

// --- the console unit ---

class ConsoleUnit : public ::testing::Test {
 protected:
  // Members are built in the order of declaration, so the application object exists before the
  // scratch root and the test body.
  kwcpl::AppFirst app_;
  kwtest::ScratchRoot root_;
  std::string SizeFile() const { return root_.DriveC() + "/WINSIZE.DAT"; }
};

TEST_F(ConsoleUnit, TheFontSizeIndexIsTheFirstLineOfItsFile) {
  EXPECT_EQ(TCrtUnit::ReadFontSizeIndex(), 0) << "missing file";
  // Only the first line counts, and blanks around the digit are ignored. A value beyond the
  // largest index, 5, falls back to 0, as do text and an empty file.
  const struct {
    const char* content;
    int index;
  } cases[] = {{"3\r\n", 3}, {"5\r\nmore", 5}, {"0", 0}, {" 2 \r\n", 2}, {"9\r\n", 0}, {"abc\r\n", 0}, {"", 0}};
  for (const auto& c : cases) {
    kwtest::WriteFile(SizeFile(), c.content);
    EXPECT_EQ(TCrtUnit::ReadFontSizeIndex(), c.index) << c.content;
  }
  kwtest::WriteFile(SizeFile(), "4\r\n");
  TCrtUnit unit;
  // Init reads the same file, so the unit starts with the stored index.
  unit.Init({}, 1);
  EXPECT_EQ(unit.FontSizeIndex(), 4);
  // A C: that is not mapped reads as a missing file.
  root_.WriteConfig("[Drives]\n");
  // The file with "4" is still there; only the way to it through the drive is gone.
  EXPECT_EQ(TCrtUnit::ReadFontSizeIndex(), 0);
}

TEST_F(ConsoleUnit, AMissingSizeFileLeavesTheSystemsFixedFont) {
  TCrtUnit unit;
  unit.Init({}, 1);
  EXPECT_EQ(unit.FontSizeIndex(), 0);
  TCrtWindow window(unit.Crt(), &unit);
  // With index 0 the cell is measured from the system's font, so the expected size is worked out
  // here from the width of "M" and passed through the same adjustment.
  const QFontMetrics fm(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  int width = fm.horizontalAdvance(QLatin1Char('M')), height = fm.height();
  TCrtUnit::AdjustMeasuredCell(width, height);
  EXPECT_EQ(window.CellSize(), QSize(width, height));
}

TEST_F(ConsoleUnit, CellSizesAndTheWindowSize) {
  const struct {
    int index, screenWidth, screenHeight;
    bool minimised;
    int used, width, height;
  } cases[] = {
      {1, 1920, 1080, false, 1, 9, 22},  {2, 1920, 1080, false, 2, 8, 19}, {5, 1920, 1080, false, 5, 5, 8},
      {1, 640, 480, false, 2, 8, 19},    // 480 / 25 = 19: one size smaller
      {1, 400, 300, false, 5, 5, 8},     // 300 / 25 = 12 gives 4, 400 / 80 = 5 then 5
      {3, 1920, 1080, true, 0, 0, 0},    // started minimised: the fixed font
      {0, 1920, 1080, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const TCrtUnit::TCell cell = TCrtUnit::ChooseCell(c.index, c.screenWidth, c.screenHeight, c.minimised);
    EXPECT_EQ(cell.index, c.used) << c.index << " " << c.screenWidth;
    EXPECT_EQ(cell.width, c.width) << c.index << " " << c.screenWidth;
    EXPECT_EQ(cell.height, c.height) << c.index << " " << c.screenWidth;
  }
  const struct {
    // Two of these samples change: 9 x 18 loses a pixel in both directions, 10 x 23 only in
    // height.
    int width, height, adjustedWidth, adjustedHeight;
  } measured[] = {{9, 18, 8, 17}, {10, 23, 10, 22}, {8, 19, 8, 19}, {9, 22, 9, 22}};
  for (const auto& m : measured) {
    int w = m.width, h = m.height;
    TCrtUnit::AdjustMeasuredCell(w, h);
    EXPECT_EQ(std::pair(w, h), std::pair(m.adjustedWidth, m.adjustedHeight)) << m.height;
  }
  int width = 0, height = 0;
  // 80 columns * 8 + 2 * 4 = 648 and 25 rows * 16 + 20 + 2 * 4 = 428.
  TCrtUnit::WindowSize(8, 16, 1920, 1080, 20, 4, width, height);
  EXPECT_EQ(std::pair(width, height), std::pair(648, 428));
  // Here the text would be larger than 600 x 300, so the result stops at that size plus 2 * 4 each
  // way: 608 x 308.
  TCrtUnit::WindowSize(8, 16, 600, 300, 20, 4, width, height);
  EXPECT_EQ(std::pair(width, height), std::pair(608, 308));
}

TEST_F(ConsoleUnit, TheSizeCommandCyclesAndWritesTheFile) {
  // Starts at the largest index, so the first command shows the step back to 0.
  kwtest::WriteFile(SizeFile(), "5\r\n");
  TCrtUnit unit;
  unit.Init({}, 1);
  ASSERT_EQ(unit.FontSizeIndex(), 5);
  TCrtWindow window(unit.Crt(), &unit);
  // Moved off the corner first; otherwise the position check below could pass without the command
  // moving anything.
  window.move(100, 100);
  window.show();
  window.SizeCommand();
  EXPECT_EQ(unit.FontSizeIndex(), 0) << "after 5 back to 0";
  EXPECT_EQ(kwtest::ReadFile(SizeFile()), "0\r\n");
  EXPECT_EQ(window.pos(), window.screen()->availableGeometry().topLeft());
  window.SizeCommand();
  EXPECT_EQ(unit.FontSizeIndex(), 1);
  EXPECT_EQ(kwtest::ReadFile(SizeFile()), "1\r\n");
  EXPECT_EQ(TCrtUnit::ReadFontSizeIndex(), 1);
  const QRect screen = window.screen()->availableGeometry();
  // Asks ChooseCell with the real screen instead of fixed numbers, because a small screen may
  // bring a smaller cell than index 1 names.
  const TCrtUnit::TCell cell = TCrtUnit::ChooseCell(1, screen.width(), screen.height(), false);
  ASSERT_GT(cell.height, 0);
  EXPECT_EQ(window.CellSize(), QSize(cell.width, cell.height)) << "the Courier New cells of index 1";
  // The window is never larger than its computed size, nor than the screen.
  const QRect area = window.screen()->availableGeometry();
  EXPECT_EQ(window.maximumWidth(), std::min(TCrt::kColumns * window.CellSize().width(), area.width()));
  EXPECT_LE(window.width(), window.maximumWidth());
}

// Show command 7 hides the window, 1 leaves it visible. Under show command 1 the word INVISIBLE as
// the second parameter hides it too, while the lower-case word standing alone does not.
TEST_F(ConsoleUnit, TheVisibilityFlag) {
  const struct {
    std::vector<std::u16string> parameters;
    int showCommand;
    bool visible;
  } cases[] = {
      {{}, 1, true},
      {{}, 7, false},
      {{u"/x", u"INVISIBLE"}, 1, false},
      {{u"invisible"}, 1, true},
  };
  for (const auto& c : cases) {
    TCrtUnit unit;
    unit.Init(c.parameters, c.showCommand);
    EXPECT_EQ(unit.Visible(), c.visible) << c.showCommand;
  }
}

TEST_F(ConsoleUnit, StartUpBindsItsOwnTextFilesAndLeavesTheProcessesAlone) {
  // Device and inode together identify a file. They are compared again at the end to show that
  // descriptor 2 still leads to the same one.
  struct stat before {};
  ASSERT_EQ(fstat(2, &before), 0);
  TCrtUnit unit;
  unit.Init({}, 1);
  EXPECT_TRUE(unit.Output().BoundToCrt());
  EXPECT_EQ(unit.Output().BufferSize(), 128u);
  EXPECT_EQ(unit.Output().Mode(), TCrtTextFile::TMode::Output);
  EXPECT_TRUE(unit.Input().BoundToCrt());
  EXPECT_EQ(unit.Input().Mode(), TCrtTextFile::TMode::Input);
  EXPECT_EQ(unit.StdErr().Name(), u"NUL");
  EXPECT_EQ(unit.StdErr().Mode(), TCrtTextFile::TMode::Output);
  EXPECT_EQ(unit.StdErr().Write("to the null device"), 0u);
  EXPECT_FALSE(std::filesystem::exists("NUL")) << "no file of that name is made";
  // Writing through the unit's output before a window exists has no effect.
  EXPECT_EQ(unit.Output().Write("Gr\xf6\xdf" "e\r\n"), 0u);
  // The write before reported success, yet the cell is still 0: dropped output is not an error.
  EXPECT_EQ(unit.Crt().CharAt(0, 0), 0);
  {
    TCrtWindow window(unit.Crt(), &unit);
    EXPECT_EQ(unit.Output().Write("Gr\xf6\xdf" "e\r\n"), 0u);
    const unsigned char expected[] = {71, 114, 148, 225, 101};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unit.Crt().CharAt(i, 0), expected[i]) << i;
    EXPECT_EQ(unit.Crt().CursorRow(), 1);
    // A line longer than the 128-byte buffer arrives whole.
    EXPECT_EQ(unit.Output().Write(std::string(150, 'w')), 0u);
    // The 150 letters start at column 0 of row 1: 80 fill that row and 70 go to row 2, so the last
    // one is in column 69.
    EXPECT_EQ(unit.Crt().CharAt(69, 2), 'w');
    // The unit's input reads a line through the input driver.
    for (const char c : std::string("line\r")) unit.Crt().PutChar(static_cast<uint8_t>(c));
    // ReadLn leaves out the line end, which TCrt::ReadLine keeps as CR LF.
    EXPECT_EQ(unit.Input().ReadLn(), "line");
  }
  // The window is gone by now, as its block has ended. Finalize then frees the console's buffers,
  // so nothing may draw from them afterwards.
  unit.ExitStep();
  unit.Finalize();
  EXPECT_FALSE(unit.Crt().HasBuffers());
  struct stat after {};
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(std::pair(after.st_dev, after.st_ino), std::pair(before.st_dev, before.st_ino));
}

TEST_F(ConsoleUnit, TheExitStepErasesOnlyASmallRegularFile) {
  // Taken before the loop, as the reference for showing that the device is still the same node
  // afterwards.
  struct stat null {};
  ASSERT_EQ(stat("/dev/null", &null), 0);
  // The limit lies between 49 and 50 bytes: 49 is erased, 50 stays. Size alone does not decide,
  // since the null device is left alone under both of its names.
  const struct {
    std::u16string name;
    std::string native;
    size_t bytes;
    bool erased;
  } cases[] = {
      {u"C:\\err10.txt", root_.DriveC() + "/err10.txt", 10, true},
      {u"C:\\err49.txt", root_.DriveC() + "/err49.txt", 49, true},
      {u"C:\\err50.txt", root_.DriveC() + "/err50.txt", 50, false},
      {u"C:\\err60.txt", root_.DriveC() + "/err60.txt", 60, false},
      {u"NUL", "/dev/null", 10, false},
      {u"\\dev\\null", "/dev/null", 0, false},
  };
  for (const auto& c : cases) {
    TCrtUnit unit;
    unit.StdErr().Assign(c.name);
    ASSERT_EQ(unit.StdErr().Rewrite(), 0u) << c.native;
    ASSERT_EQ(unit.StdErr().Write(std::string(c.bytes, 'e')), 0u);
    unit.ExitStep();
    // The file is closed in each case, whether it is erased or not.
    EXPECT_EQ(unit.StdErr().Mode(), TCrtTextFile::TMode::Closed);
    EXPECT_EQ(std::filesystem::exists(c.native), !c.erased) << c.native;
  }
  struct stat still {};
  ASSERT_EQ(stat("/dev/null", &still), 0);
  EXPECT_TRUE(S_ISCHR(still.st_mode));
  // Had the device been removed and a plain file made in its place, the inode or device number
  // would differ.
  EXPECT_EQ(std::pair(still.st_ino, still.st_rdev), std::pair(null.st_ino, null.st_rdev)) << "never touched";
  // The unit's own OpenStdErr: the null device, once.
  TCrtUnit unit;
  unit.OpenStdErr();
  unit.StdErr().Write("x");
  unit.OpenStdErr();
  EXPECT_EQ(unit.StdErr().Mode(), TCrtTextFile::TMode::Output) << "a second call leaves it open";
  unit.ExitStep();
  EXPECT_TRUE(std::filesystem::exists("/dev/null"));
}

TEST_F(ConsoleUnit, StartUpAndExitWriteTheirCheckpoints) {
  StandardInit();
  // Filled by the thread through a reference and read only after join, so no lock is needed.
  std::string lines;
  // A switch for the whole process, so it is turned off again once the thread has ended.
  CheckpointsEnabled = true;
  // A fresh thread: its checkpoint file holds only these lines.
  std::thread([&] {
    TCrtUnit unit;
    unit.Init({}, 1);
    unit.OpenStdErr();  // once done, only its first line
    unit.ExitStep();
    StandardExit();
    std::string native;
    // ToNativePath gives 0 on success. On failure lines stays empty and the first search below
    // fails the test.
    if (plat::ToNativePath(CheckpointFileNameForThisThread(), native) == 0) lines = kwtest::ReadFile(native);
  }).join();
  CheckpointsEnabled = false;
  size_t at = 0;
  for (const char* line : {"OpenStdErr", "OpenStdErrX", "Crt.init done", "OpenStdErr", "StandardExit.fini start",
                           "StandardExit.fini done"}) {
    const size_t found = lines.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << lines;
    // Each search starts behind the previous hit, so the loop checks the order too. It also makes
    // the second "OpenStdErr" a later one than that of Init.
    at = found + std::strlen(line);
  }
  // The second OpenStdErr call gets no further than its first checkpoint, so the X line must not
  // turn up after Init has finished.
  EXPECT_EQ(lines.find("OpenStdErrX", lines.find("Crt.init done")), std::string::npos) << lines;
}

TEST_F(ConsoleUnit, AClosedStandardOutputEndsTheProgramBeforeThePaint) {
  TCrtUnit unit;
  unit.Init({}, 1);
  TCrtWindow window(unit.Crt(), &unit);
  int ends = 0, paints = 0;
  unit.Crt().OnEndAtOnce = [&] { ++ends; };
  // The window's own handler is copied before it is replaced, so the counting version can still
  // pass each change on to it.
  const auto paint = unit.Crt().OnChanged;
  unit.Crt().OnChanged = [&](int row, int from, int to) {
    ++paints;
    paint(row, from, to);
  };
  unit.Output().Write("open");
  EXPECT_EQ(ends, 0);
  EXPECT_GT(paints, 0);
  // The write while the output was open has painted, so the count starts again for the closed
  // case.
  paints = 0;
  // From here a write has to call OnEndAtOnce before any change is reported, which is why the
  // paint count must still be 0 below.
  unit.Output().Close();
  unit.Crt().Write("closed");
  EXPECT_GT(ends, 0);
  EXPECT_EQ(paints, 0);
}

}  // namespace
}  // namespace kw
