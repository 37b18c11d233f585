// The progress dialog: a bar with a caption line, an optional subtitle, and Cancel and Skip
// buttons that a long operation polls through Report. Each thread has at most one; it lives
// on the main thread only, and every operation does nothing on another thread.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/qt/QvButton.h"
#include "foundation/qt/QvForm.h"

namespace kw {

class TFProgress;
// Places the progress dialog before it shows (main thread; the control panel sets one).
inline std::function<void(TFProgress&)> PlaceProgressForm;

class TFProgress : public tQvForm {
 public:
  explicit TFProgress(QWidget* owner = nullptr);
  ~TFProgress() override;

  // Resets the flags and the bar and counts one more use. The dialog is shown later, by Report
  // once a second has passed with at most a third done, or by ShowItNow.
  void Start(int32_t maximum, bool showCancel, bool showSkip, bool pumpMessages);
  void StartMsg(std::u16string_view message, int32_t maximum, bool showCancel, bool showSkip, bool pumpMessages);
  void UpdateMsg(std::u16string_view message);
  void SubTitle(std::u16string_view text);
  // Moves the bar (never past the maximum; a negative position leaves it); false once Cancel
  // or Skip was pressed.
  bool Report(int32_t position);
  // One use less; the last one hides the dialog.
  void Stop();
  void StopEntirely();
  void ShowItNow();
  void SetCancelButtonCaption(std::u16string_view caption);
  void UpdateCancelAction();
  void DisableCancelAction();
  void RemoveDialogItems();
  bool IsBeingUsed() const { return FUseCount >= 1; }

  void CancelButtonClick() { FCanceled = true; }
  void btSkipClick() { FSkipped = true; }
  bool Canceled() const { return FCanceled; }
  bool Skipped() const { return FSkipped; }

  QLabel* Label1;
  QLabel* lbSubtitle;
  TQvButton* btSkip;
  QProgressBar* ProgressBar1;
  TQvButton* CancelButton;

  int32_t FMax = 0;
  bool FCanceled = false;
  bool FSkipped = false;
  int64_t FStartTime = 0;  // steady milliseconds of Start
  int32_t FUseCount = 0;
  bool FShowLater = false;
  QWidget* FPrevActive = nullptr;

 protected:
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Layout(bool showSkip);
};

// The calling thread's progress dialog: on the main thread created when missing (nullptr when
// it cannot be); on another thread nullptr.
TFProgress* GetProgressForm();
// The thread's dialog when it exists, without creating one.
TFProgress* CurrentProgressForm();

}  // namespace kw
