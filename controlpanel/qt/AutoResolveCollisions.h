// The panel's layout pass for a form: labels and check boxes fit their texts, buttons their
// captions, and a control that would overlap the column left of it moves right of it; a parent
// that gets too narrow is widened. No form of the panel runs it; it serves translated texts.
#pragma once

#include <QSize>

class QWidget;

namespace kw {

// Lays out the children of parent (the form itself when parent is null); answers the form's
// resolved size when parent is the form, else an invalid size.
QSize AutoResolveCollisions(QWidget* form, QWidget* parent = nullptr);

}  // namespace kw
