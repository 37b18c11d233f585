/*
 * Gives dialogs a remembered place, a call for attention and a count of modal levels. A derived
 * constructor ends with FormCreated, which reads the stored text into PosString; showEvent applies
 * it and hideEvent writes the placement back, each under its own flag. The flash timer lives from
 * FlashWhenInactive until the form is hidden, closed or destroyed.
 */
#include "foundation/qt/QvForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

namespace kw {

tQvForm::tQvForm(QWidget* owner) : QDialog(owner) {}

// Defined here because the header only forward-declares QTimer, and unique_ptr needs the full type
// to delete it.
tQvForm::~tQvForm() { DonotFlashWhenInactive(); }

void tQvForm::FormCreated() {
  if (AutoLoadPosition && !LoadedPosition) LoadPositionFromRegistry(true);
}

std::u16string tQvForm::PositionName() const {
  return PosName.empty() ? FromQString(objectName()) : PosName;
}

TDesktopArea tQvForm::Desktop() {
  TDesktopArea area;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Spans all screens of the virtual desktop, not just the primary one.
    const QRect r = screen->virtualGeometry();
    area = {r.x(), r.y(), r.width(), r.height()};
  }
  return area;
}

TFormPlacement tQvForm::CurrentPlacement() const {
  TFormPlacement p;
  const QRect r = geometry();
  p.Left = r.x();
  p.Top = r.y();
  p.Width = r.width();
  p.Height = r.height();
  p.State = isMaximized() ? wsMaximized : (isMinimized() ? wsMinimized : wsNormal);
  return p;
}

void tQvForm::LoadPositionFromRegistry(bool apply) {
  PosString = ReadFormPosition(PositionName());
  if (apply) {
    if (PosString.size() == 22) {
      LoadPosition();
    } else {
      // Cleared so that showEvent leaves the centred form where it is. On a desktop from 0 to 1920
      // a form 360 wide gets the left edge 780.
      PosString.clear();
      const TDesktopArea d = Desktop();
      move(d.Left + (d.Width - width()) / 2, d.Top + (d.Height - height()) / 2);
    }
  }
  LoadedPosition = true;
}

void tQvForm::LoadPosition() {
  if (PosString.empty()) return;
  TFormPlacement p = CurrentPlacement();
  // False with the default flags: a form with a dialog border takes its remembered size only when
  // the second flag allows it.
  const bool varySize = CanVaryWindowSize && (!DialogBorder || bsDialogCanVaryWindowSizeToo);
  ApplyPositionText(PosString, Desktop(), varySize, p);
  setGeometry(p.Left, p.Top, p.Width, p.Height);
  if (p.State == wsMaximized) {
    // showMaximized would bring a hidden form on screen, so for that one only the state is set.
    if (isVisible())
      showMaximized();
    else
      setWindowState(windowState() | Qt::WindowMaximized);
  }
}

void tQvForm::SavePosition() { WriteFormPosition(PositionName(), PositionText(CurrentPlacement())); }

void tQvForm::FlashWhenInactive() {
  if (!FlashTimer) {
    FlashTimer = std::make_unique<QTimer>();
    QObject::connect(FlashTimer.get(), &QTimer::timeout, this, [this] { FlashTimerTick(); });
  }
  // The first tick comes after a second and stretches the interval to a minute; calling this again
  // goes back to a second.
  FlashTimer->start(1000);
}

void tQvForm::FlashTimerTick() {
  if (!isVisible()) return;
  if (FlashTimer) FlashTimer->setInterval(60000);
  if (!QApplication::activeWindow()) {
    // A duration of 0 keeps the alert up until the window becomes active.
    QApplication::alert(this, 0);
    Flashing = true;
  } else if (Flashing) {
    StopFlashing();
  }
}

// Clears only the flag, so the timer keeps watching; DonotFlashWhenInactive ends both.
void tQvForm::StopFlashing() { Flashing = false; }

void tQvForm::DonotFlashWhenInactive() {
  FlashTimer.reset();
  StopFlashing();
}

bool tQvForm::Modified() const {
  for (const QLineEdit* e : findChildren<QLineEdit*>())
    if (e->isModified()) return true;
  for (const QTextEdit* e : findChildren<QTextEdit*>())
    if (e->document()->isModified()) return true;
  for (const QPlainTextEdit* e : findChildren<QPlainTextEdit*>())
    if (e->document()->isModified()) return true;
  return false;
}

void tQvForm::QvSetFocus() {
  if (isVisible() && isEnabled()) {
    activateWindow();
    setFocus();
  }
}

bool tQvForm::CanShowModal() {
  update();
  // exec makes the form modal while it runs, so a form already inside ShowModal gives false.
  return isEnabled() && !isModal();
}

int tQvForm::ShowModal() {
  EnterModal();
  update();
  const int result = exec();
  LeaveModal();
  return result;
}

void tQvForm::showEvent(QShowEvent* event) {
  if (AutoLoadPosition) LoadPosition();
  QDialog::showEvent(event);
}

void tQvForm::hideEvent(QHideEvent* event) {
  DonotFlashWhenInactive();
  if (AutoSavePosition) SavePosition();
  QDialog::hideEvent(event);
}

void tQvForm::closeEvent(QCloseEvent* event) {
  DonotFlashWhenInactive();
  // A form already hidden was saved by hideEvent.
  if (AutoSavePosition && isVisible()) SavePosition();
  QDialog::closeEvent(event);
}

}  // namespace kw
