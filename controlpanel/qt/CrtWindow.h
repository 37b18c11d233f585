// The console window: shows a text console's screen, repaints the rows the console changes,
// turns key events into the console's keyboard buffer, shows the caret while a read waits, and
// offers the Size command (the next font size) in its context menu. Nothing in the panel opens
// one.
#pragma once

#include <QFont>
#include <QWidget>

#include "controlpanel/Crt.h"

namespace kw {

class TCrtWindow : public QWidget {
 public:
  // With a unit the cell follows its font size index and the Size command is offered; without
  // one the system's fixed font is used.
  explicit TCrtWindow(TCrt& crt, TCrtUnit* unit = nullptr, QWidget* parent = nullptr);
  ~TCrtWindow() override;

  QSize CellSize() const { return {FCellWidth, FCellHeight}; }
  QSize sizeHint() const override;
  // The caret: one cell wide, 2 pixels high at the foot of the cell or the full cell for a
  // block cursor; empty while none is shown.
  QRect CaretRect() const;
  // The Size command: the next font size index, written to its file; the window moves to the
  // screen's top left corner with its new size.
  void SizeCommand();
  // Puts what a key event gives into the keyboard buffer; false when the key gives nothing
  // (then it is left to the window manager, as F4 with Alt).
  bool TranslateKey(const QKeyEvent& event);
  // When set, the window's end posts the application's quit.
  bool QuitOnDestroy = false;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ApplyFontSize();
  void Character(char16_t c);
  void ShowCaret(bool show);

  TCrt& FCrt;
  TCrtUnit* FUnit;
  QFont FFont;
  int FCellWidth = 8;
  int FCellHeight = 16;
  bool FCaretShown = false;
  bool FQuit = false;
};

}  // namespace kw
