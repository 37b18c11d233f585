// The toolkit-free half of the base form: the remembered position of a dialog (its 22-letter
// text in the settings store and the rules that place a form by it), the count of open modal
// dialogs, and form creation that turns a failure into a soft exception and no form.
// The form class itself is foundation/qt/QvForm.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "foundation/QvExceptionReport.h"

namespace kw {

enum TFormWindowState { wsNormal = 0, wsMinimized = 1, wsMaximized = 2 };

struct TFormPlacement {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  TFormWindowState State = wsNormal;
};

// The virtual desktop (all screens).
struct TDesktopArea {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
};

// Left, Top, Width and Height right-aligned in 5 characters each, then the state left-aligned
// in 2: "  100   50  640  480 0 ".
std::u16string PositionText(const TFormPlacement& placement);
// Applies a position text to the placement: the place only when it lies on the desktop, the
// size when varySize, pulled back onto the desktop when it would reach below it. Numbers that
// cannot be read keep the current values.
void ApplyPositionText(std::u16string_view text, const TDesktopArea& desktop, bool varySize, TFormPlacement& placement);

// The remembered position "Pos" + name in the section "**REGISTRY**".
std::u16string ReadFormPosition(std::u16string_view positionName);
void WriteFormPosition(std::u16string_view positionName, std::u16string_view text);

// The open modal dialogs.
int32_t ModalLevel();
void EnterModal();
void LeaveModal();  // never below 0

// value * pixels per inch / 96.
int32_t ScaleByPPI(int32_t value, int32_t pixelsPerInch);

// The control panel's form creation swallows a failure of the exception family (std::exception
// and what derives from it) without any report. Set at start-up.
inline std::atomic<bool> QuietFormCreation{false};

// The soft exception of a form that could not be created; called inside the handler.
inline void ReportFormCreationFailure(std::u16string_view className) {
  HandleSoftException(std::current_exception(), true, true, u"Trying to create new form " + std::u16string(className));
}

// Creates a form by make(); a failure is a soft exception ("Trying to create new form " + the
// class name) and gives nullptr, which callers must take as "no form".
template <class T, class Make>
T* CreateQvForm(Make make, std::u16string_view className) {
  try {
    return make();
  } catch (const std::exception&) {
    if (!QuietFormCreation) ReportFormCreationFailure(className);
  } catch (...) {
    if (QuietFormCreation) throw;
    ReportFormCreationFailure(className);
  }
  return nullptr;
}

}  // namespace kw
