// The Qt side of the user interaction: notes and questions in message boxes and the question
// dialog. A GUI program installs it at start; the service never does.
#pragma once

#include <functional>

#include "foundation/UserIO.h"

namespace kw {

class TFDecision;

// Installs the Qt message box and question dialog and lets notes show (SuppressMessages off).
// makeDecisionForm creates the question dialog (default: a new TFDecision); when it raises,
// the question gets its default.
void InstallQtUserInteraction(std::function<TFDecision*()> makeDecisionForm = {});
// Back to no user interaction, notes suppressed: the service's way.
void RemoveQtUserInteraction();

// The cursor steps of a question: an hourglass override cursor becomes the arrow (true when
// it was the hourglass), and the hourglass comes back. The override is changed in place, not
// pushed, so whoever set the hourglass still takes it back with one restore.
bool QtBusyCursorOff();
void QtBusyCursorOn();

}  // namespace kw
