// The debug window's Qt form: its buttons and labels on screen, for window mode with a
// display. The window (service/DummyMain) keeps it up to date; its buttons call the window's
// handlers. Needs the Qt application object.
#pragma once

#include <memory>
#include <string_view>

#include "service/DummyMain.h"

class QWidget;

namespace kw {

// The view maker of a window-mode debug window: TFDummyMain form(MakeDummyMainForm).
std::unique_ptr<TDummyMainView> MakeDummyMainForm(TFDummyMain& window);
// The Qt form of a window made that way, or nullptr.
QWidget* DummyMainWidget(const TFDummyMain& window);

}  // namespace kw
