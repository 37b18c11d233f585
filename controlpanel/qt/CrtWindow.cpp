/*
 * Draws a text console's screen as a grid of font cells and feeds the keyboard back into the
 * console. The console reaches the window through three callbacks, which the constructor installs
 * and the destructor clears: changed cells become repaints, the start or end of a read switches
 * the caret, and a waiting read processes Qt's events. Key events pass through TranslateKey, which
 * stores either an extended code or, by way of Character, a byte of the ANSI code page.
 * ApplyFontSize sets the cell size that painting, caret and repaint areas share.
 */
#include "controlpanel/qt/CrtWindow.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QSessionManager>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <algorithm>

#include "platform/text/Strings.h"

namespace kw {
namespace {

// The screen holds DOS code page bytes; the few the driver makes map back for drawing.
QChar FromDos(uint8_t c) {
  switch (c) {
    case 142: return QChar(0xC4);
    case 153: return QChar(0xD6);
    case 154: return QChar(0xDC);
    case 132: return QChar(0xE4);
    case 148: return QChar(0xF6);
    case 129: return QChar(0xFC);
    case 225: return QChar(0xDF);
    default: return c < 128 ? QChar(c) : QChar(u'?');
  }
}

// Extended codes of the keys without a character: without Ctrl, with Ctrl, with Alt alone.
int PlainCode(int key) {
  // Qt numbers these keys consecutively, so F3 gives 59 + 2 = 61; F11 and F12 lie outside this run
  // of codes.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F10) return 59 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_F11: return 133;
    case Qt::Key_F12: return 134;
    case Qt::Key_Home: return 71;
    case Qt::Key_Up: return 72;
    case Qt::Key_PageUp: return 73;
    case Qt::Key_Left: return 75;
    case Qt::Key_Right: return 77;
    case Qt::Key_End: return 79;
    case Qt::Key_Down: return 80;
    case Qt::Key_PageDown: return 81;
    case Qt::Key_Insert: return 82;
    case Qt::Key_Delete: return 83;
    default: return -1;
  }
}

int CtrlCode(int key) {
  switch (key) {
    case Qt::Key_Home: return 119;
    case Qt::Key_PageUp: return 132;
    case Qt::Key_Left: return 115;
    case Qt::Key_Right: return 116;
    case Qt::Key_End: return 117;
    case Qt::Key_PageDown: return 118;
    case Qt::Key_Insert: return 146;
    case Qt::Key_Delete: return 147;
    case Qt::Key_F11: return 137;
    case Qt::Key_F12: return 138;
    default: return -1;
  }
}

int AltCode(int key) {
  if (key >= Qt::Key_F1 && key <= Qt::Key_F3) return 104 + (key - Qt::Key_F1);
  if (key >= Qt::Key_F5 && key <= Qt::Key_F10) return 108 + (key - Qt::Key_F5);
  if (key == Qt::Key_Delete) return 163;
  return -1;  // F4 and the rest: the window manager's
}

}  // namespace

TCrtWindow::TCrtWindow(TCrt& crt, TCrtUnit* unit, QWidget* parent) : QWidget(parent), FCrt(crt), FUnit(unit) {
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  setCursor(Qt::ArrowCursor);
  if (!FCrt.CheckBreak) {
    // Without break checking the window has no Close command.
    setWindowFlags((windowFlags() | Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                    Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint) &
                   ~Qt::WindowCloseButtonHint);
  }
  ApplyFontSize();
  // The column range excludes its end: with cells of 8 by 16, row 2 from 3 to 5 marks x 24, y 32,
  // 16 wide and 16 high.
  FCrt.OnChanged = [this](int row, int from, int to) {
    update(from * FCellWidth, row * FCellHeight, (to - from) * FCellWidth, FCellHeight);
  };
  FCrt.OnReading = [this](bool reading) { ShowCaret(reading && hasFocus()); };
  FCrt.WaitMessage = [this] {
    // Tested before waiting, since after a quit already seen the read could block until some
    // further event, and again afterwards, since the quit may arrive during the wait itself.
    if (FQuit) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return !FQuit;
  };
  QCoreApplication::instance()->installEventFilter(this);
  // The end of the desktop session ends the program, as closing the window does.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { FCrt.Halt(0); });
  FCrt.WindowCreated();
}

TCrtWindow::~TCrtWindow() {
  QCoreApplication::instance()->removeEventFilter(this);
  FCrt.OnChanged = nullptr;
  FCrt.OnReading = nullptr;
  FCrt.WaitMessage = nullptr;
  FCrt.WindowDestroyed();
  if (QuitOnDestroy) QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
}

bool TCrtWindow::eventFilter(QObject* watched, QEvent* event) {
  // The application's quit: a read that waits ends the program.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) FQuit = true;
  return QWidget::eventFilter(watched, event);
}

void TCrtWindow::ApplyFontSize() {
  const QScreen* s = screen();
  const QRect area = s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
  const bool minimised = FUnit && FUnit->StartedMinimised();
  const TCrtUnit::TCell cell =
      TCrtUnit::ChooseCell(FUnit ? FUnit->FontSizeIndex() : 0, area.width(), area.height(), minimised);
  if (cell.height > 0) {
    FFont = QFont(QStringLiteral("Courier New"));
    FFont.setStyleHint(QFont::TypeWriter);
    FFont.setFixedPitch(true);
    FFont.setWeight(QFont::Normal);
    // QFontInfo reports the font really matched, not the one asked for: where Courier New is
    // missing, the substitute may be proportional and would not suit a grid.
    if (!QFontInfo(FFont).fixedPitch()) FFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The largest size whose line fits the cell.
    int pixels = cell.height;
    FFont.setPixelSize(pixels);
    while (pixels > 1 && QFontMetrics(FFont).height() > cell.height) FFont.setPixelSize(--pixels);
    // The cell is the size asked for; the font's own line never exceeds it.
    FCellWidth = cell.width;
    FCellHeight = cell.height;
  } else {
    FFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFontMetrics metrics(FFont);
    FCellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    FCellHeight = std::max(1, metrics.height());
  }
  TCrtUnit::AdjustMeasuredCell(FCellWidth, FCellHeight);
  setFont(FFont);
  // The maximum size is the computed window size (the window manager adds caption and frame).
  const int caption = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
  int width = 0, height = 0;
  TCrtUnit::WindowSize(FCellWidth, FCellHeight, area.width(), area.height(), caption, 0, width, height);
  // A widget's size excludes the caption, so it is taken off: a computed height of 420 with a
  // caption of 20 leaves 400. At least one row stays. The maximum is set before the resize,
  // because Qt holds a resize to the current maximum.
  setMaximumSize(width, std::max(FCellHeight, height - caption));
  resize(maximumSize());
}

QSize TCrtWindow::sizeHint() const { return {TCrt::kColumns * FCellWidth, TCrt::kRows * FCellHeight}; }

void TCrtWindow::SizeCommand() {
  if (!FUnit) return;
  FUnit->NextFontSize();
  ApplyFontSize();
  const QScreen* s = screen();
  move(s ? s->availableGeometry().topLeft() : QPoint(0, 0));
  update();
}

QRect TCrtWindow::CaretRect() const {
  if (!FCaretShown || FCrt.CursorShape == TCrtCursorShape::csHidden) return {};
  // With cells of 8 by 16, column 5 of row 3 gives x 40 and y 48; a block fills the whole cell
  // there, any other visible shape the 2 pixels from y 62.
  const int x = FCrt.ScreenColumn() * FCellWidth, y = FCrt.ScreenRow() * FCellHeight;
  if (FCrt.CursorShape == TCrtCursorShape::csBlock) return {x, y, FCellWidth, FCellHeight};
  return {x, y + FCellHeight - 2, FCellWidth, 2};
}

void TCrtWindow::ShowCaret(bool show) {
  if (FCaretShown == show) return;
  // Taken before the flag changes, because CaretRect is empty while the caret is off. At least one
  // of the two rectangles is therefore empty, and their union covers the caret's place on showing
  // and hiding alike.
  const QRect before = CaretRect();
  FCaretShown = show;
  update(before.united(CaretRect()));
}

void TCrtWindow::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // A read that began while the window lacked the focus got no caret from OnReading, so it is
  // shown here.
  if (FCrt.Reading()) ShowCaret(true);
}

void TCrtWindow::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  ShowCaret(false);
}

void TCrtWindow::closeEvent(QCloseEvent* event) {
  if (!FCrt.CheckBreak) {
    event->ignore();  // no Close command
    return;
  }
  event->accept();
  // Closing the console ends the program; on the application's quit a waiting read does.
  if (!FQuit) FCrt.Halt(0);
}

void TCrtWindow::contextMenuEvent(QContextMenuEvent* event) {
  if (!FUnit) {
    QWidget::contextMenuEvent(event);
    return;
  }
  // The system menu is the window manager's, so the Size command lives here.
  QMenu menu(this);
  menu.addAction(QStringLiteral("&Size"), this, [this] { SizeCommand(); });
  menu.exec(event->globalPos());
}

void TCrtWindow::Character(char16_t c) {
  if (c == 3 && FCrt.CheckBreak) {
    FCrt.Halt(255);
    return;
  }
  const std::string ansi = plat::WideToAnsi(std::u16string(1, c), plat::ActiveAnsiCodePage());
  // A question mark is kept only if it was typed; otherwise it stands for a character the code
  // page lacks. A result that is not exactly one byte is dropped too, as the buffer takes single
  // bytes.
  if (ansi.size() != 1 || (ansi[0] == '?' && c != u'?')) return;  // not in the ANSI code page
  FCrt.PutChar(static_cast<uint8_t>(ansi[0]));
}

bool TCrtWindow::TranslateKey(const QKeyEvent& event) {
  const int key = event.key();
  const Qt::KeyboardModifiers m = event.modifiers();
  const bool ctrl = m & Qt::ControlModifier, alt = m & Qt::AltModifier;
  // Alt alone is settled first: a key without an Alt code, such as F4 or a letter, returns false
  // and puts no character into the buffer.
  if (alt && !ctrl) {
    const int code = AltCode(key);
    if (code < 0) return false;
    FCrt.PutExtended(static_cast<uint8_t>(code));
    return true;
  }
  // A key translated here gives no character besides.
  if (key == Qt::Key_Backtab) {
    FCrt.PutExtended(15);
    return true;
  }
  if ((m & Qt::KeypadModifier) && (key == Qt::Key_Period || key == Qt::Key_Comma)) {
    FCrt.PutChar('.');
    return true;
  }
  // Left gives 75 and Ctrl+Left 115. Ctrl with Alt, which is how Windows reports AltGr, has a code
  // only for Delete, so characters typed with AltGr fall through to the text below.
  const int code = ctrl && alt ? (key == Qt::Key_Delete ? 163 : -1) : ctrl ? CtrlCode(key) : PlainCode(key);
  if (code >= 0) {
    FCrt.PutExtended(static_cast<uint8_t>(code));
    return true;
  }
  if (PlainCode(key) >= 0) return true;  // with Ctrl: nothing
  QString text = event.text();
  // Where the event carries no text, Ctrl+C gives C - A + 1 = 3, the code on which Character ends
  // the program if break checking is on.
  if (text.isEmpty() && ctrl && key >= Qt::Key_A && key <= Qt::Key_Z)
    text = QChar(static_cast<char16_t>(key - Qt::Key_A + 1));  // Ctrl+letter: its control character
  if (text.isEmpty()) return false;
  for (const QChar c : text) Character(c.unicode());
  return true;
}

void TCrtWindow::keyPressEvent(QKeyEvent* event) {
  if (!TranslateKey(*event)) QWidget::keyPressEvent(event);
}

void TCrtWindow::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setFont(FFont);
  const QRect r = event->rect();
  // The area's bottom is its last pixel inside, so a one-row update stays one row: with cells 16
  // high, pixels 32 to 47 give row 2 as both first and last. The limits keep areas outside the
  // grid from reading rows that do not exist.
  const int firstRow = std::max(0, r.top() / FCellHeight);
  const int lastRow = std::min(TCrt::kRows - 1, r.bottom() / FCellHeight);
  for (int row = firstRow; row <= lastRow; ++row) {
    int column = 0;
    while (column < TCrt::kColumns) {
      // One run of cells with the same attribute.
      const uint8_t attr = FCrt.AttrAt(column, row);
      int end = column;
      while (end < TCrt::kColumns && FCrt.AttrAt(end, row) == attr) ++end;
      // Any of bits 4 to 6 draws white on black: 0x70 is reversed, 0x07 is not. The other bits
      // change no colour here; they only end a run.
      const bool reversed = (attr & 0x70) != 0;
      painter.fillRect(QRect(column * FCellWidth, row * FCellHeight, (end - column) * FCellWidth, FCellHeight),
                       reversed ? Qt::black : Qt::white);
      painter.setPen(reversed ? Qt::white : Qt::black);
      // Each character in its own cell, so that the grid holds whatever the font's advance.
      for (int c = column; c < end; ++c)
        painter.drawText(QRect(c * FCellWidth, row * FCellHeight, FCellWidth, FCellHeight),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, QString(FromDos(FCrt.CharAt(c, row))));
      column = end;
    }
  }
  // The caret comes last, because XOR with white inverts the pixels beneath it: a background pixel
  // turns black in a plain cell and white in a reversed one. The cells are filled anew in each
  // repaint, so an earlier caret is not inverted back.
  const QRect caret = CaretRect();
  if (!caret.isEmpty()) {
    painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    painter.fillRect(caret, Qt::white);
  }
}

}  // namespace kw
