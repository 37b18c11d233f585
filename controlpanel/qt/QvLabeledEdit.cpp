/*
 * A line edit that passes its visibility, enabled state, moves and resizes on to its auto-label,
 * as long as that has a label to act on.
 */
#include "controlpanel/qt/QvLabeledEdit.h"

#include <QEvent>

namespace kw {

tQvLabeledEdit::tQvLabeledEdit(QWidget* parent) : QLineEdit(parent), FAutoLabel(new AL_AutoLabel(this)) {}

tQvLabeledEdit::~tQvLabeledEdit() {
  AL_AutoLabel* a = FAutoLabel;
  // Cleared before the delete, so an event raised while the auto-label goes away finds null
  // instead of a half-destroyed object.
  FAutoLabel = nullptr;
  delete a;
}

void tQvLabeledEdit::setVisible(bool visible) {
  QLineEdit::setVisible(visible);
  if (FAutoLabel && FAutoLabel->TheLabel() && FAutoLabel->Kind() != AL_AutoLabelKind::albNone)
    FAutoLabel->TheLabel()->setVisible(visible);
}

void tQvLabeledEdit::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::EnabledChange && FAutoLabel && FAutoLabel->TheLabel())
    FAutoLabel->TheLabel()->setEnabled(isEnabled());
}

void tQvLabeledEdit::moveEvent(QMoveEvent* event) {
  QLineEdit::moveEvent(event);
  if (FAutoLabel && FAutoLabel->TheLabel()) FAutoLabel->Make();
}

void tQvLabeledEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  if (FAutoLabel && FAutoLabel->TheLabel()) FAutoLabel->Make();
}

}  // namespace kw
