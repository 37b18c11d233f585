// The base class of the foundation's dialogs: remembers its position and size in the settings
// store, flashes the taskbar entry while the program is in the background, and counts the open
// modal dialogs. Forms are created through CreateQvForm (foundation/QvForm.h), which gives no
// form when creation fails.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <string>

#include "foundation/QvForm.h"

class QTimer;

namespace kw {

class tQvForm : public QDialog {
 public:
  explicit tQvForm(QWidget* owner = nullptr);
  ~tQvForm() override;

  // Reads the remembered position; with apply a 22-letter text places the form, any other
  // centres it on the screen and is dropped.
  void LoadPositionFromRegistry(bool apply);
  // Applies PosString.
  void LoadPosition();
  void SavePosition();
  void FlashWhenInactive();
  void DonotFlashWhenInactive();
  void StopFlashing();
  bool IsMinimized() const { return isMinimized(); }
  // True when an edit control on the form, at any depth, reports a change.
  bool Modified() const;
  void QvSetFocus();
  bool CanShowModal();
  // Counts the modal level around the modal loop; returns the modal result.
  int ShowModal();
  void MakeImagesTransparent() {}
  void AutoResolveCollisions() {}
  // The position name: PosName, else the form's object name.
  std::u16string PositionName() const;
  // The placement now, and the desktop it lies on.
  TFormPlacement CurrentPlacement() const;
  static TDesktopArea Desktop();
  // One tick of the flash timer.
  void FlashTimerTick();

  std::unique_ptr<QTimer> FlashTimer;
  bool Flashing = false;
  bool AutoLoadPosition = true;
  bool AutoSavePosition = true;
  bool CanVaryWindowSize = true;
  bool bsDialogCanVaryWindowSizeToo = false;
  std::u16string PosName;
  std::u16string PosString;
  bool LoadedPosition = false;
  int AutoResolveWidth = 0;
  int AutoResolveHeight = 0;
  // A dialog border: a fixed-size dialog (the remembered size applies only with the flag above).
  bool DialogBorder = true;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // After the derived form's constructor: loads the remembered position.
  void FormCreated();
};

inline QString ToQString(std::u16string_view s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::u16string FromQString(const QString& s) { return s.toStdU16String(); }

}  // namespace kw
