/*
 * Draws a label whose text is worked out afresh each time: the caption passes through an optional
 * handler, then a case change, then gains a suffix and, where there is room, a row of leader dots.
 * HookText does the first two steps for both measuring and painting, so the size and the drawn
 * text agree. Setters that can alter the text's extent call AdjustBounds while auto-sizing is on,
 * which resizes the label to sizeHint. Changed reports new property values, including those that
 * arrive as Qt events.
 */
#include "controlpanel/qt/CustomLabel.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

namespace kw {

CL_CustomLabel::CL_CustomLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void CL_CustomLabel::SetDotLeader(bool value) {
  if (FDotLeader == value) return;
  FDotLeader = value;
  if (FAutoSize) AdjustBounds();
  update();
  Changed();
}

void CL_CustomLabel::SetSuffix(const QString& value) {
  if (FSuffix == value) return;
  FSuffix = value;
  if (FAutoSize) AdjustBounds();
  update();
  Changed();
}

void CL_CustomLabel::SetSuffixBeforeDots(bool value) {
  if (FSuffixBeforeDots == value) return;
  FSuffixBeforeDots = value;
  if (FAutoSize) AdjustBounds();
  update();
  Changed();
}

void CL_CustomLabel::SetCharCase(CL_CharCase value) {
  if (FCharCase == value) return;
  FCharCase = value;
  if (FAutoSize) AdjustBounds();
  update();
  Changed();
}

void CL_CustomLabel::SetOnGetLabel(CL_GetLabelEvent handler) {
  FOnGetLabel = std::move(handler);
  if (FAutoSize) AdjustBounds();
  update();
}

void CL_CustomLabel::SetCaption(const QString& value) {
  if (text() == value) return;
  setText(value);
  if (FAutoSize) AdjustBounds();
  Changed();
}

void CL_CustomLabel::SetFocusControl(QWidget* control) {
  if (FFocusControl == control) return;
  FFocusControl = control;
  // The buddy lets Qt act on the caption's accelerator, so it is set only while accelerators are
  // shown. FFocusControl keeps the control regardless, for SetShowAccelChar to restore and for
  // mousePressEvent to focus.
  setBuddy(FShowAccelChar ? control : nullptr);
  Changed();
}

void CL_CustomLabel::SetAutoSize(bool value) {
  if (FAutoSize == value) return;
  FAutoSize = value;
  // The bounds adjustment switches auto-sizing on again, as the label has always done.
  AdjustBounds();
  Changed();
}

void CL_CustomLabel::SetWordWrap(bool value) {
  if (wordWrap() == value) return;
  setWordWrap(value);
  Changed();
}

void CL_CustomLabel::SetAlignment(Qt::Alignment value) {
  if (alignment() == value) return;
  setAlignment(value);
  Changed();
}

void CL_CustomLabel::SetShowAccelChar(bool value) {
  if (FShowAccelChar == value) return;
  FShowAccelChar = value;
  setBuddy(value ? FFocusControl.data() : nullptr);
  if (FAutoSize) AdjustBounds();
  update();
  Changed();
}

void CL_CustomLabel::SetBiDiMode(TBiDiMode value) {
  if (FBiDiMode == value) return;
  FBiDiMode = value;
  // Only the full right-to-left mode mirrors the alignment (and what the label lays out).
  setLayoutDirection(value == TBiDiMode::bdRightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  if (FAutoSize) AdjustBounds();
  update();
  Changed();
}

void CL_CustomLabel::SetPopupMenu(QMenu* menu) {
  if (FPopupMenu == menu) return;
  FPopupMenu = menu;
  setContextMenuPolicy(Qt::DefaultContextMenu);
  Changed();
}

void CL_CustomLabel::SetTransparent(bool value) {
  if (Transparent() == value) return;
  setAutoFillBackground(!value);
  update();
  Changed();
}

void CL_CustomLabel::SetLayout(TTextLayout value) {
  if (FLayout == value) return;
  FLayout = value;
  const Qt::Alignment v = value == TTextLayout::tlTop      ? Qt::AlignTop
                          : value == TTextLayout::tlCenter ? Qt::AlignVCenter
                                                           : Qt::AlignBottom;
  setAlignment((alignment() & ~Qt::AlignVertical_Mask) | v);
  update();
  Changed();
}

void CL_CustomLabel::SetShowHint(bool value) {
  if (FShowHint == value) return;
  FShowHint = value;
  Changed();
}

void CL_CustomLabel::AdjustBounds() {
  // Every call leaves auto-sizing on, which is why the other setters test FAutoSize before
  // calling.
  FAutoSize = true;
  resize(sizeHint());
}

QString CL_CustomLabel::ProperCase(const QString& text) {
  static const QString breakers = QStringLiteral(" -,.;/()!@#$%^&*+=\"'");
  QString s = text.toLower();
  // "JOHN'S new-car" becomes "John'S New-Car", since the apostrophe and the hyphen count as
  // breaks. The ampersand does too, so "&open" gives "&Open".
  for (qsizetype i = 0; i < s.size(); ++i)
    if (i == 0 || breakers.contains(s[i - 1])) s[i] = s[i].toUpper();
  return s;
}

QString CL_CustomLabel::HookText(QFont& font) const {
  QString t = text();
  font = this->font();
  // The handler may replace both text and font, and the case change below applies to its text as
  // well. It runs in every paint and twice in every sizeHint, so its result should not depend on
  // how often it is called.
  if (FOnGetLabel) FOnGetLabel(const_cast<CL_CustomLabel*>(this), t, font);
  switch (FCharCase) {
    case CL_CharCase::ccUpperCase:
      t = t.toUpper();
      break;
    case CL_CharCase::ccLowerCase:
      t = t.toLower();
      break;
    case CL_CharCase::ccProperCase:
      t = ProperCase(t);
      break;
    case CL_CharCase::ccNormal:
      break;
  }
  return t;
}

QString CL_CustomLabel::DisplayText() const {
  QFont font;
  const QString t = HookText(font);
  return FSuffixBeforeDots ? FSuffix + t : t + FSuffix;
}

int CL_CustomLabel::TextFlags() const {
  int flags = static_cast<int>(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0);
  if (FShowAccelChar) flags |= Qt::TextShowMnemonic;
  switch (FBiDiMode) {
    case TBiDiMode::bdLeftToRight:
      break;
    case TBiDiMode::bdRightToLeft:
      flags |= Qt::TextForceRightToLeft;  // the alignment mirrors with it
      break;
    case TBiDiMode::bdRightToLeftNoAlign:
    case TBiDiMode::bdRightToLeftReadingOnly:
      // AlignAbsolute keeps Qt from swapping left and right, so these two modes change the reading
      // order only.
      flags |= Qt::TextForceRightToLeft | Qt::AlignAbsolute;
      break;
  }
  return flags;
}

QString CL_CustomLabel::MeasuredText(int& flags) const {
  QFont font;
  QString t = HookText(font);
  // An empty caption, or a lone accelerator mark that draws nothing, is measured as a blank, so
  // that the label keeps some width and, when wrapped, the height of a line.
  if (t.isEmpty() || (FShowAccelChar && t == QStringLiteral("&"))) t += QLatin1Char(' ');
  flags = TextFlags();
  return FSuffixBeforeDots ? FSuffix + t : t + FSuffix;
}

QSize CL_CustomLabel::sizeHint() const {
  QFont font;
  HookText(font);
  int flags = 0;
  const QString t = MeasuredText(flags);
  const QFontMetrics fm(font);
  // A wrapped label keeps its present width and takes the height the text needs there; while it
  // has no width yet, it is measured as a single line.
  if (wordWrap() && width() > 0) {
    const QRect r = fm.boundingRect(QRect(0, 0, width(), 10000), flags, t);
    return {width(), r.height()};
  }
  const QSize size = fm.size(flags & ~(Qt::TextWordWrap | Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask), t);
  return {size.width(), fm.height()};
}

void CL_CustomLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QFont font;
  QString t = HookText(font);
  p.setFont(font);
  const QFontMetrics fm(font);
  const Qt::Alignment align = alignment();
  const int flags = TextFlags();
  // Widths as drawn: a mnemonic's "&" takes no room.
  auto width = [&](const QString& text) { return fm.size(flags & Qt::TextShowMnemonic, text).width(); };
  QString trailer;
  // Dots need spare room on one side of the text: auto-sizing leaves none, and wrapped or centred
  // text has no single side to fill.
  const bool leader = FDotLeader && !FAutoSize && !wordWrap() && !(align & Qt::AlignHCenter);
  if (!leader) {
    t = FSuffixBeforeDots ? FSuffix + t : t + FSuffix;
  } else {
    if (FSuffixBeforeDots) {
      // The suffix goes on the side facing the dots: "Name" with a colon gives "Name:" before the
      // dots when left-aligned, and ":Name" after them when right-aligned.
      t = (align & Qt::AlignRight) ? FSuffix + t : t + FSuffix;
    } else {
      trailer = FSuffix;
    }
    // With 50 pixels free and a dot step of 8, six dots are added and 2 pixels remain. Text wider
    // than the label makes this negative, and no dot is added.
    int free = this->width() - width(t) - (trailer.isEmpty() ? 0 : width(trailer));
    if (align & Qt::AlignRight) {
      const int dot = fm.horizontalAdvance(QStringLiteral(" ."));
      while (free > dot) {
        trailer += QStringLiteral(" .");
        free -= dot;
      }
    } else {
      const int dot = fm.horizontalAdvance(QStringLiteral(". "));
      while (free > dot) {
        trailer = QStringLiteral(". ") + trailer;
        free -= dot;
      }
    }
  }
  // The trailer sits at the edge opposite the text, so leftover pixels fall between the dots and
  // the text.
  const int trailerFlags = Qt::AlignVCenter | ((align & Qt::AlignRight) ? Qt::AlignLeft : Qt::AlignRight);
  auto draw = [&](const QRect& r, const QColor& c) {
    p.setPen(c);
    p.drawText(r, flags, t);
    if (!trailer.isEmpty()) p.drawText(r, trailerFlags, trailer);
  };
  if (isEnabled()) {
    draw(rect(), palette().color(QPalette::WindowText));
    FLastPasses = 1;
  } else {
    // The light copy, one pixel to the right and down, goes first so that the dark text covers it
    // and the pair looks engraved.
    draw(rect().translated(1, 1), palette().color(QPalette::Light));
    draw(rect(), palette().color(QPalette::Dark));
    FLastPasses = 2;
  }
}

void CL_CustomLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::ToolTipChange:
      // Qt's own setters for palette, font and tooltip bypass the setters of this class, so their
      // changes are reported from here.
      Changed();
      break;
    default:
      break;
  }
}

void CL_CustomLabel::moveEvent(QMoveEvent* event) {
  QLabel::moveEvent(event);
  Changed();
}

void CL_CustomLabel::contextMenuEvent(QContextMenuEvent* event) {
  if (!FPopupMenu) {
    QLabel::contextMenuEvent(event);
    return;
  }
  FPopupMenu->popup(event->globalPos());
  event->accept();
}

bool CL_CustomLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && !FShowHint) {
    // Once ignored, the event goes on to the parent, whose tooltip may show; returning without
    // QLabel's handling keeps this label's own from appearing.
    event->ignore();
    return true;
  }
  return QLabel::event(event);
}

void CL_CustomLabel::mousePressEvent(QMouseEvent* event) {
  QLabel::mousePressEvent(event);
  if (QWidget* control = FFocusControl.data(); control && control->isEnabled() && control->isVisible())
    control->setFocus(Qt::MouseFocusReason);
}

}  // namespace kw
