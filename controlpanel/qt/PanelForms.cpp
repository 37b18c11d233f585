/*
 * Switches two process-wide settings of the foundation's dialogs between the panel's behaviour and
 * the default one.
 */
#include "controlpanel/qt/PanelForms.h"

#include <QWidget>

#include "foundation/qt/Decision.h"
#include "foundation/qt/Progress.h"

namespace kw {

void UsePanelDialogForms(std::function<QWidget*()> mainForm) {
  FlashDecisionWhenInactive = false;
  PlaceProgressForm = [mainForm = std::move(mainForm)](TFProgress& progress) {
    QWidget* main = mainForm ? mainForm() : nullptr;
    if (!main || main == &progress) return;
    const QRect m = main->frameGeometry();
    // With the form's left at 100, its width 800 and a dialog 300 wide, x is 100 + 250 = 350.
    progress.move(m.left() + (m.width() - progress.frameGeometry().width()) / 2, m.top() + 50);
  };
}

void UseServiceDialogForms() {
  FlashDecisionWhenInactive = true;
  PlaceProgressForm = nullptr;
}

}  // namespace kw
