// The control panel's forms of the foundation's dialog steps: the progress dialog shows 50
// pixels below the top of the main form, centred on it, and the question dialog does not flash.
#pragma once

#include <functional>

class QWidget;

namespace kw {

// mainForm gives the panel's main form (or null, which leaves the dialog where it is).
void UsePanelDialogForms(std::function<QWidget*()> mainForm);
// Back to the foundation's own forms.
void UseServiceDialogForms();

}  // namespace kw
