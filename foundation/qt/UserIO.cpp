/*
 * Connects the foundation's notes and questions to Qt by filling a TUserInteraction with callbacks
 * and handing it over. A question builds a fresh dialog, asks and destroys it; a message box lives
 * only for its call.
 */
#include "foundation/qt/UserIO.h"

#include <QApplication>
#include <QCursor>
#include <QMessageBox>
#include <memory>

#include "foundation/qt/Decision.h"

namespace kw {

namespace {

int QtMessageBox(std::u16string_view text, std::u16string_view title, TMessageIcon icon, TMessageButtons buttons) {
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(ToQString(title));
  box.setText(ToQString(text));
  // Plain text, so that markup in a message shows as it was written.
  box.setTextFormat(Qt::PlainText);
  switch (icon) {
    case TMessageIcon::Information: box.setIcon(QMessageBox::Information); break;
    case TMessageIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case TMessageIcon::Question: box.setIcon(QMessageBox::Question); break;
  }
  switch (buttons) {
    case TMessageButtons::OK: box.setStandardButtons(QMessageBox::Ok); break;
    case TMessageButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case TMessageButtons::YesNoCancel:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      break;
  }
  if (buttons != TMessageButtons::OK) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // Counts as a modal level just like tQvForm::ShowModal, so the two calls around exec must stay
  // paired.
  EnterModal();
  const int answer = box.exec();
  LeaveModal();
  switch (answer) {
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Ok: return kIdOk;
    // Cancel lands here, together with any result not listed above.
    default: return kIdCancel;
  }
}

}  // namespace

void InstallQtUserInteraction(std::function<TFDecision*()> makeDecisionForm) {
  if (!makeDecisionForm) makeDecisionForm = [] { return new TFDecision(); };
  TUserInteraction interaction;
  interaction.MessageBox = &QtMessageBox;
  interaction.DecisionDialog = [make = std::move(makeDecisionForm)](const TDecisionRequest& r) -> std::optional<int32_t> {
    std::unique_ptr<TFDecision> form(CreateQvForm<TFDecision>(make, u"TFDecision"));
    // The empty optional says that no dialog could be made, which differs from the answer 0 for
    // No.
    if (!form) return std::nullopt;
    return form->AskQuestion(r.Question, r.DefaultYes, r.AllowCancel, static_cast<tSkipTypes>(r.Skip),
                             r.QuestionNumber, r.Timeout, r.ExtraText);
  };
  interaction.BusyCursorOff = &QtBusyCursorOff;
  interaction.BusyCursorOn = &QtBusyCursorOn;
  SetUserInteraction(std::move(interaction));
  // Notes are let through last, once the functions that show them are in place.
  SuppressMessages = false;
}

bool QtBusyCursorOff() {
  const QCursor* cursor = QApplication::overrideCursor();
  if (!cursor || cursor->shape() != Qt::WaitCursor) return false;
  QApplication::changeOverrideCursor(Qt::ArrowCursor);
  return true;
}

void QtBusyCursorOn() {
  // Does nothing when the override has gone meanwhile. It would turn any other override shape into
  // the hourglass too, so it belongs after a QtBusyCursorOff that gave true.
  if (QApplication::overrideCursor()) QApplication::changeOverrideCursor(Qt::WaitCursor);
}

void RemoveQtUserInteraction() {
  SetUserInteraction({});
  SuppressMessages = true;
}

}  // namespace kw
