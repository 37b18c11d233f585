/*
 * Asks a yes/no question in a modal dialog and gives 1, 0 or -1, unless unattended mode or a
 * remembered answer settles it first. AskQuestion fills in the texts and flags and runs the modal
 * loop; showing the form lays it out and starts the timer. The buttons, a close request and the
 * timer set the flags Yes and Canceling and end the loop. The answer is then read from those
 * flags, not from the modal result.
 */
#include "foundation/qt/Decision.h"

#include <QApplication>
#include <QShowEvent>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvGenericTextConsts.h"
#include "foundation/RtlBase.h"
#include "foundation/UserIO.h"
#include "foundation/qt/Progress.h"
#include "platform/text/Strings.h"

namespace kw {

TFDecision::TFDecision(QWidget* owner) : tQvForm(owner) {
  setObjectName(QStringLiteral("FDecision"));
  setWindowTitle(QStringLiteral("Question"));
  Label1 = new QLabel(this);
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  CountDownLabel = new QLabel(this);
  CountDownLabel->setTextFormat(Qt::PlainText);
  btCancel = new TQvButton(this);
  btCancel->setText(QStringLiteral("Cancel"));
  btCancel->ModalResult = 2;
  btJa = new TQvButton(this);
  btJa->setText(QStringLiteral("&Yes"));
  btJa->ModalResult = 1;
  btNein = new TQvButton(this);
  btNein->setText(QStringLiteral("&No"));
  // The same modal result as Yes: it only ends the loop, and the flag Yes tells the two answers
  // apart.
  btNein->ModalResult = 1;
  cbSkip = new QCheckBox(QStringLiteral("Don't ask this again"), this);
  Timer1 = new QTimer(this);
  Timer1->setInterval(100);
  Timer1->setSingleShot(false);
  resize(296, 72);
  QObject::connect(btCancel, &QPushButton::clicked, this, [this] {
    btCancelClick();
    done(btCancel->ModalResult);
  });
  QObject::connect(btJa, &QPushButton::clicked, this, [this] {
    btJaClick();
    done(btJa->ModalResult);
  });
  QObject::connect(btNein, &QPushButton::clicked, this, [this] {
    btNeinClick();
    done(btNein->ModalResult);
  });
  QObject::connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  // Must run before FormCreated: it turns AutoLoadPosition off, and FormCreated would otherwise
  // load a remembered position.
  FormCreate();
  FormCreated();
}

void TFDecision::FormCreate() {
  btJa->setText(ToQString(txtButtonYes()));
  btNein->setText(ToQString(txtButtonNo()));
  btCancel->setText(ToQString(txtButtonCancel()));
  CountDown = 0;
  AutoLoadPosition = false;
  CanVaryWindowSize = false;
}

void TFDecision::showEvent(QShowEvent* event) {
  tQvForm::showEvent(event);
  FormShow();
}

// Runs on each show, once texts and visibility are set, because the sizes depend on them.
// isVisibleTo asks about a child's own setting, whether or not the dialog is on screen yet.
void TFDecision::FormShow() {
  // Lay out: the question on top, the note below it, then the buttons in a row.
  const int dpi = logicalDpiX() > 0 ? logicalDpiX() : 96;
  const int margin = ScaleByPPI(8, dpi), buttonWidth = ScaleByPPI(75, dpi), buttonHeight = ScaleByPPI(25, dpi);
  const int width = std::max(ScaleByPPI(296, dpi), Label1->sizeHint().width() + 2 * margin);
  Label1->setGeometry(margin, margin, width - 2 * margin, Label1->heightForWidth(width - 2 * margin));
  int y = Label1->geometry().bottom() + margin;
  if (CountDownLabel->isVisibleTo(this)) {
    CountDownLabel->setGeometry(margin, y, width - 2 * margin, CountDownLabel->sizeHint().height());
    y += CountDownLabel->height() + margin;
  }
  if (cbSkip->isVisibleTo(this)) {
    cbSkip->setGeometry(margin, y, width - 2 * margin, cbSkip->sizeHint().height());
    y += cbSkip->height() + margin;
  }
  // Placed from the right, and a hidden button leaves no gap. With width 296, margin 8 and button
  // width 75, Cancel sits at 213, No at 130 and Yes at 47; without Cancel, No moves to 213 and Yes
  // to 130.
  int x = width - margin - buttonWidth;
  for (TQvButton* b : {btCancel, btNein, btJa}) {
    if (!b->isVisibleTo(this)) continue;
    b->SetBounds(x, y, buttonWidth, buttonHeight);
    x -= buttonWidth + margin;
  }
  setFixedSize(width, y + buttonHeight + margin);
  // Beside this thread's progress dialog when there is one.
  if (TFProgress* progress = CurrentProgressForm(); progress && progress->isVisible())
    move(progress->x(), progress->geometry().bottom() + margin);
  // Back to the short interval: an earlier count-down leaves 1000 behind, and Timer1Timer knows
  // its first tick by the interval.
  Timer1->setInterval(100);
  Timer1->start();
  if (FlashDecisionWhenInactive) FlashWhenInactive();
}

void TFDecision::btCancelClick() { Canceling = true; }

// Without a Cancel button the request is dropped and the dialog stays open. No button was clicked
// on this way, so the flag is set here too.
void TFDecision::reject() {
  if (!btCancel->isVisibleTo(this)) return;
  btCancelClick();
  done(btCancel->ModalResult);
}
void TFDecision::btJaClick() { Yes = true; }
void TFDecision::btNeinClick() { Yes = false; }

void TFDecision::RefreshCountDown() {
  CountDownLabel->setText(ToQString(CountDownText(CountDown, defYes)));
}

// The timer is restarted only while seconds remain. With a timeout of 3 the ticks come at about
// 0.1, 1.1, 2.1 and 3.1 seconds and leave 3, 2, 1 and 0; the last one answers.
void TFDecision::Timer1Timer() {
  const bool first = Timer1->interval() < 1000;
  Timer1->stop();
  if (first) {
    raise();
    activateWindow();
  } else if (CountDown > 0) {
    --CountDown;
  }
  if (CountDown > 0) {
    Timer1->setInterval(1000);
    Timer1->start();
    RefreshCountDown();
  } else if (MaxValue > 0) {
    // MaxValue keeps the timeout asked for. A question without one also has CountDown 0, but its
    // MaxValue of 0 keeps it open after the first tick.
    Yes = defYes;
    done(1);
  }
}

int TFDecision::AskQuestion(std::u16string_view question, bool def, bool allowCancel, tSkipTypes skip,
                            int32_t questionNumber, int32_t timeout, std::u16string_view extraText) {
  Checkpoint(u"TFS.AskQ, Timeout=" + IntToStr(timeout) + u" IsMainThread=" +
             (IsMainThread() ? u"Y" : u"N"));
  if (UnattendedMode) return def ? 1 : 0;
  int32_t remembered = 0;
  if (SkippedAnswer(questionNumber, skip, def, remembered)) return remembered;
  setWindowTitle(ToQString(txtDecisionTitle()));
  std::u16string text(question);
  if (!extraText.empty()) text += u"\n\n" + std::u16string(extraText);
  Label1->setText(ToQString(text));
  btCancel->setVisible(allowCancel);
  cbSkip->setVisible(questionNumber > 0);
  cbSkip->setChecked(false);
  // Reset for each question, since the form keeps the flags of the last one; with both false,
  // Result gives 0.
  defYes = def;
  Yes = false;
  Canceling = false;
  (def ? btJa : btNein)->setDefault(true);
  (def ? btJa : btNein)->setFocus();
  CountDown = timeout > 0 ? timeout : 0;
  MaxValue = CountDown;
  CountDownLabel->setVisible(timeout > 0);
  if (timeout > 0) RefreshCountDown();
  ShowModal();
  // A click can end the loop while the count-down runs, and the timer would go on ticking on the
  // closed form.
  Timer1->stop();
  const int result = Result();
  if (questionNumber > 0 && cbSkip->isChecked()) RememberSkippedQuestion(questionNumber, skip, result);
  return result;
}

}  // namespace kw
