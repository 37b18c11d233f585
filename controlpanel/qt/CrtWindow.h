// The console window: shows a text console's screen in the system's fixed-pitch font and
// repaints the rows the console changes. Nothing in the panel opens one.
#pragma once

#include <QWidget>

#include "controlpanel/Crt.h"

namespace kw {

class TCrtWindow : public QWidget {
 public:
  explicit TCrtWindow(TCrt& crt, QWidget* parent = nullptr);
  ~TCrtWindow() override;

  QSize CellSize() const { return {FCellWidth, FCellHeight}; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TCrt& FCrt;
  int FCellWidth = 8;
  int FCellHeight = 16;
};

}  // namespace kw
