// The push button of the foundation's dialogs. Its Left, Top, Width and Height are the designed
// bounds; the widget itself reaches one pixel further on every side.
#pragma once

#include <QPushButton>

namespace kw {

class TQvButton : public QPushButton {
 public:
  explicit TQvButton(QWidget* parent = nullptr) : QPushButton(parent) {}

  int Left() const { return x() + 1; }
  int Top() const { return y() + 1; }
  int Width() const { return width() - 2; }
  int Height() const { return height() - 2; }
  void SetLeft(int value) { move(value - 1, y()); }
  void SetTop(int value) { move(x(), value - 1); }
  void SetWidth(int value) { resize(value + 2, height()); }
  void SetHeight(int value) { resize(width(), value + 2); }
  void SetBounds(int left, int top, int w, int h) { setGeometry(left - 1, top - 1, w + 2, h + 2); }
  // The modal result a click gives the dialog (0: none).
  int ModalResult = 0;
};

}  // namespace kw
