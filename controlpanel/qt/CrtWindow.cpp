#include "controlpanel/qt/CrtWindow.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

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

}  // namespace

TCrtWindow::TCrtWindow(TCrt& crt, QWidget* parent) : QWidget(parent), FCrt(crt) {
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const QFontMetrics metrics(font());
  FCellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
  FCellHeight = std::max(1, metrics.height());
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  FCrt.OnChanged = [this](int row, int from, int to) {
    update(from * FCellWidth, row * FCellHeight, (to - from) * FCellWidth, FCellHeight);
  };
  FCrt.WindowCreated();
}

TCrtWindow::~TCrtWindow() {
  FCrt.OnChanged = nullptr;
  FCrt.WindowDestroyed();
}

QSize TCrtWindow::sizeHint() const { return {TCrt::kColumns * FCellWidth, TCrt::kRows * FCellHeight}; }

void TCrtWindow::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setFont(font());
  const QRect r = event->rect();
  const int firstRow = std::max(0, r.top() / FCellHeight);
  const int lastRow = std::min(TCrt::kRows - 1, r.bottom() / FCellHeight);
  for (int row = firstRow; row <= lastRow; ++row) {
    int column = 0;
    while (column < TCrt::kColumns) {
      // One run of cells with the same attribute.
      const uint8_t attr = FCrt.AttrAt(column, row);
      int end = column;
      QString text;
      while (end < TCrt::kColumns && FCrt.AttrAt(end, row) == attr) text += FromDos(FCrt.CharAt(end++, row));
      const bool reversed = (attr & 0x70) != 0;
      const QRect cells(column * FCellWidth, row * FCellHeight, (end - column) * FCellWidth, FCellHeight);
      painter.fillRect(cells, reversed ? Qt::black : Qt::white);
      painter.setPen(reversed ? Qt::white : Qt::black);
      painter.drawText(cells, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text);
      column = end;
    }
  }
}

}  // namespace kw
