// A label with character-case conversion, a suffix and an optional dot leader: the base of the
// labels that the auto-labels make for the control panel's edits.
#pragma once

#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <functional>

namespace kw {

enum class CL_CharCase { ccNormal, ccUpperCase, ccLowerCase, ccProperCase };
// Reading order and alignment: right-to-left mirrors the alignment and reads right to left; the
// other two right-to-left modes only read right to left.
enum class TBiDiMode { bdLeftToRight, bdRightToLeft, bdRightToLeftNoAlign, bdRightToLeftReadingOnly };
// Vertical place of the text.
enum class TTextLayout { tlTop, tlCenter, tlBottom };
// May change the text and the font before the label draws or measures itself.
using CL_GetLabelEvent = std::function<void(QObject* Sender, QString& AText, QFont& AFont)>;

class CL_CustomLabel : public QLabel {
 public:
  explicit CL_CustomLabel(QWidget* parent = nullptr);

  bool DotLeader() const { return FDotLeader; }
  void SetDotLeader(bool value);
  const QString& Suffix() const { return FSuffix; }
  void SetSuffix(const QString& value);
  bool SuffixBeforeDots() const { return FSuffixBeforeDots; }
  void SetSuffixBeforeDots(bool value);
  CL_CharCase CharCase() const { return FCharCase; }
  void SetCharCase(CL_CharCase value);
  void SetOnGetLabel(CL_GetLabelEvent handler);
  void SetCaption(const QString& value);
  QString Caption() const { return text(); }
  void SetFocusControl(QWidget* control);
  // The control a click (and, with ShowAccelChar, the mnemonic) gives the focus to; it is the
  // QLabel's buddy only with ShowAccelChar, so that without it no mnemonic is taken.
  QWidget* FocusControl() const { return FFocusControl; }
  // Switching it off does not hold: the bounds adjustment that follows switches it on again.
  void SetAutoSize(bool value);
  bool AutoSize() const { return FAutoSize; }
  void SetWordWrap(bool value);
  void SetAlignment(Qt::Alignment value);
  // "&x" shows x as the mnemonic of the focus control and "&&" one "&"; off, "&" is a letter.
  bool ShowAccelChar() const { return FShowAccelChar; }
  void SetShowAccelChar(bool value);
  TBiDiMode BiDiMode() const { return FBiDiMode; }
  void SetBiDiMode(TBiDiMode value);
  // Shown on a right click (a context-menu request); none by default.
  QMenu* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(QMenu* menu);
  // Transparent: the parent shows through (no background of its own); the default.
  bool Transparent() const { return !autoFillBackground(); }
  void SetTransparent(bool value);
  TTextLayout Layout() const { return FLayout; }
  void SetLayout(TTextLayout value);
  // Off: the label's tooltip is not shown.
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool value);
  // Auto-sizing on, size fitted to the text.
  void AdjustBounds();
  // Ends auto-sizing for a fixed width without the bounds adjustment (the auto-label's step).
  void FixWidth() { FAutoSize = false; }

  // The text as drawn without a dot leader: the hook, the case, the suffix.
  QString DisplayText() const;
  // The text and the text flags as measured (auto-size) or drawn: an empty text, or with
  // ShowAccelChar a lone "&", gains a space when measuring; without ShowAccelChar the "&" stays
  // a letter; the flags carry the reading order.
  QString MeasuredText(int& flags) const;
  int TextFlags() const;
  // Lower case, then upper case at the start and after a space or one of -,.;/()!@#$%^&*+=" '.
  static QString ProperCase(const QString& text);
  // Drawing passes of the last paint: 1 enabled, 2 disabled (highlight offset, then shadow).
  int LastDrawPasses() const { return FLastPasses; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // Called by every property change.
  virtual void Changed() {}
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QString HookText(QFont& font) const;

  bool FDotLeader = false;
  QString FSuffix;
  bool FSuffixBeforeDots = false;
  CL_GetLabelEvent FOnGetLabel;
  CL_CharCase FCharCase = CL_CharCase::ccNormal;
  bool FAutoSize = true;
  bool FShowAccelChar = true;
  TBiDiMode FBiDiMode = TBiDiMode::bdLeftToRight;
  QPointer<QMenu> FPopupMenu;
  QPointer<QWidget> FFocusControl;
  TTextLayout FLayout = TTextLayout::tlTop;
  bool FShowHint = true;
  int FLastPasses = 0;
};

}  // namespace kw
