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
  const bool question = buttons != TMessageButtons::OK;
  if (question) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // The hourglass gives way to the normal cursor while the user answers.
  const QCursor* cursor = QApplication::overrideCursor();
  const bool busy = question && cursor && cursor->shape() == Qt::WaitCursor;
  if (busy) QApplication::setOverrideCursor(Qt::ArrowCursor);
  EnterModal();
  const int answer = box.exec();
  LeaveModal();
  if (busy) QApplication::restoreOverrideCursor();
  switch (answer) {
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Ok: return kIdOk;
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
    if (!form) return std::nullopt;
    return form->AskQuestion(r.Question, r.DefaultYes, r.AllowCancel, static_cast<tSkipTypes>(r.Skip),
                             r.QuestionNumber, r.Timeout, r.ExtraText);
  };
  SetUserInteraction(std::move(interaction));
  SuppressMessages = false;
}

void RemoveQtUserInteraction() {
  SetUserInteraction({});
  SuppressMessages = true;
}

}  // namespace kw
