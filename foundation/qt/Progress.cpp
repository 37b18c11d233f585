/*
 * Shows how far a long operation has come and lets the user cancel or skip it. An operation calls
 * Start, then Report with its position again and again, then Stop. Uses can nest: FUseCount counts
 * them, and the dialog hides when it reaches 0. The buttons only set flags; Report runs the event
 * loop so that clicks arrive, then returns false if one was set. GetProgressForm makes the main
 * thread's dialog on first demand.
 */
#include "foundation/qt/Progress.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHideEvent>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvGenericTextConsts.h"
#include "foundation/RtlBase.h"
#include "platform/system/Debugger.h"
#include "platform/threads/Threads.h"

namespace kw {

namespace {

// One per thread, but assigned on the main thread only, so it stays null in the others.
thread_local TFProgress* tProgress = nullptr;
// Set when the thread's dialog dies, so that a late GetProgressForm does not build a new one.
thread_local bool tProgressDestroyed = false;

// Operations run on the main thread only (a debugger hears of other callers).
bool OnMain() {
  if (IsMainThread()) return true;
  if (plat::DebuggerAttached()) throw Exception(u"Not main thread");
  return false;
}

void ProcessMessages() { QApplication::processEvents(); }

}  // namespace

TFProgress::TFProgress(QWidget* owner) : tQvForm(owner) {
  setObjectName(QStringLiteral("FProgress"));
  Label1 = new QLabel(this);
  Label1->setTextFormat(Qt::PlainText);
  lbSubtitle = new QLabel(this);
  lbSubtitle->setTextFormat(Qt::PlainText);
  btSkip = new TQvButton(this);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setTextVisible(false);
  CancelButton = new TQvButton(this);
  QObject::connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  QObject::connect(btSkip, &QPushButton::clicked, this, [this] { btSkipClick(); });
  // FormCreate
  CancelButton->setText(ToQString(txtCancel()));
  btSkip->setText(ToQString(txtSkip()));
  AutoSavePosition = false;
  setWindowTitle(ToQString(txtProgress()));
  // Fixes the size first, because FormCreated may centre the form by its width and height.
  Layout(false);
  FormCreated();
}

TFProgress::~TFProgress() {
  // FormDestroy
  if (tProgress == this) {
    // Only the dialog that GetProgressForm registered gets here; another instance leaves the
    // pointer alone.
    tProgress = nullptr;
    tProgressDestroyed = true;
  }
}

// Centres the buttons in the width of 360. With a short Skip caption the pair takes 75 + 16 + 75 =
// 166, so Skip starts at 97 and Cancel at 188. A caption over 8 characters widens Skip to 105,
// which gives 82 and 203. Cancel alone starts at 142.
void TFProgress::Layout(bool showSkip) {
  const int w = 360, margin = 12, bw = 75, bh = 25;
  Label1->setGeometry(margin, margin, w - 2 * margin, 20);
  ProgressBar1->setGeometry(margin, 40, w - 2 * margin, 18);
  lbSubtitle->setGeometry(margin, 66, w - 2 * margin, 20);
  const int skipWidth = btSkip->text().size() > 8 ? bw + 30 : bw;
  const int y = 94;
  if (showSkip) {
    const int total = skipWidth + 16 + bw;
    btSkip->SetBounds((w - total) / 2, y, skipWidth, bh);
    CancelButton->SetBounds(btSkip->Left() + skipWidth + 16, y, bw, bh);
  } else {
    CancelButton->SetBounds((w - bw) / 2, y, bw, bh);
  }
  btSkip->setVisible(showSkip);
  setFixedSize(w, y + bh + margin);
}

void TFProgress::Start(int32_t maximum, bool showCancel, bool showSkip, bool pumpMessages) {
  if (!OnMain()) return;
  // Nested uses share the dialog, so an inner Start also wipes the flags and the position of the
  // outer one.
  FCanceled = false;
  FSkipped = false;
  setWindowTitle(ToQString(txtProgress()));
  FMax = maximum;
  // A maximum of 0 or less gives the range 0 to 0, which Qt draws as a busy bar.
  ProgressBar1->setRange(0, maximum > 0 ? maximum : 0);
  ProgressBar1->setValue(0);
  Label1->setVisible(true);
  lbSubtitle->setVisible(false);
  CancelButton->setVisible(showCancel);
  Layout(showSkip);
  ++FUseCount;
  FStartTime = plat::MonotonicMilliseconds();
  FPrevActive = QApplication::activeWindow();
  FShowLater = !isVisible();
  // hideEvent disabled the button when the dialog last closed, so it has to be enabled again here.
  UpdateCancelAction();
  if (pumpMessages)
    for (int i = 0; i < 5; ++i) ProcessMessages();
}

void TFProgress::StartMsg(std::u16string_view message, int32_t maximum, bool showCancel, bool showSkip,
                          bool pumpMessages) {
  if (!OnMain()) return;
  // Set before Start, which may already run the event loop and paint the caption.
  Label1->setText(ToQString(message));
  Start(maximum, showCancel, showSkip, pumpMessages);
}

void TFProgress::UpdateMsg(std::u16string_view message) {
  if (!OnMain()) return;
  Label1->setText(ToQString(message));
}

void TFProgress::SubTitle(std::u16string_view text) {
  if (!OnMain()) return;
  lbSubtitle->setText(ToQString(text));
  lbSubtitle->setVisible(!text.empty());
}

bool TFProgress::Report(int32_t position) {
  // True means go on, so a call from another thread does not read as cancelled.
  if (!OnMain()) return true;
  if (position >= 0) ProgressBar1->setValue(position > FMax ? FMax : position);
  // With a maximum of 300 the dialog appears after a second if the position is 100 or less; at 101
  // it stays hidden. The product is taken in 64 bits, as it can exceed 32.
  if (!isVisible() && FShowLater && FUseCount > 0 && plat::MonotonicMilliseconds() - FStartTime > 1000 &&
      static_cast<int64_t>(position) * 3 <= static_cast<int64_t>(FMax))
    ShowItNow();
  // Clicks are delivered here, so the flags are read afterwards. Other event handlers can run
  // inside this call as well.
  ProcessMessages();
  return !FCanceled && !FSkipped;
}

void TFProgress::ShowItNow() {
  if (!OnMain()) return;
  FShowLater = false;
  // Taken before show(), so that a dialog already on screen is not placed again.
  const bool wasVisible = isVisible();
  show();
  // Placed once shown, when its size is final.
  if (PlaceProgressForm && !wasVisible) PlaceProgressForm(*this);
  raise();
  UpdateCancelAction();
}

void TFProgress::Stop() {
  if (!OnMain()) return;
  // A surplus Stop does not take the count below 0, so the next Start still begins at 1.
  if (FUseCount > 0) --FUseCount;
  if (FUseCount == 0) {
    FShowLater = false;
    hide();
  }
}

void TFProgress::StopEntirely() {
  if (!OnMain()) return;
  // Drops all nested uses at once; a Stop that an outer level still makes finds 0 and only hides
  // again.
  FUseCount = 0;
  FShowLater = false;
  hide();
}

void TFProgress::SetCancelButtonCaption(std::u16string_view caption) {
  if (!OnMain()) return;
  CancelButton->setText(ToQString(caption));
}

void TFProgress::UpdateCancelAction() {
  if (!OnMain()) return;
  CancelButton->setEnabled(CancelButton->isVisibleTo(this));
}

void TFProgress::DisableCancelAction() {
  if (!OnMain()) return;
  CancelButton->setEnabled(false);
}

// Makes no new layout, so the dialog keeps its size; the next Start sets the visibility of both
// buttons again.
void TFProgress::RemoveDialogItems() {
  if (!OnMain()) return;
  CancelButton->setVisible(false);
  btSkip->setVisible(false);
  lbSubtitle->setVisible(false);
}

void TFProgress::hideEvent(QHideEvent* event) {
  DisableCancelAction();
  tQvForm::hideEvent(event);
}

void TFProgress::closeEvent(QCloseEvent* event) {
  // A visible progress dialog is closed by its operation, never by the close box.
  if (isVisible()) {
    event->ignore();
    return;
  }
  tQvForm::closeEvent(event);
}

TFProgress* GetProgressForm() {
  if (!IsMainThread()) {
    if (plat::DebuggerAttached()) throw Exception(u"FProgress called in thread");
    return tProgress;
  }
  // After its dialog was destroyed (at the program's end) a thread gets none.
  if (!tProgress && !tProgressDestroyed) {
    tProgress = CreateQvForm<TFProgress>([] { return new TFProgress(); }, u"TFProgress");
  }
  return tProgress;
}

TFProgress* CurrentProgressForm() { return tProgress; }

}  // namespace kw
