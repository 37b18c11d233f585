// The question dialog: a yes/no question with an optional Cancel, a count-down to the default
// answer and a "Don't ask this again" check box whose answers the settings store remembers.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QTimer>
#include <atomic>
#include <string_view>

#include "foundation/Decision.h"
#include "foundation/qt/QvButton.h"
#include "foundation/qt/QvForm.h"

namespace kw {

// The question dialog flashes an inactive window when it shows (the control panel's does not).
inline std::atomic<bool> FlashDecisionWhenInactive{true};

class TFDecision : public tQvForm {
 public:
  explicit TFDecision(QWidget* owner = nullptr);

  // 1 Yes, 0 No, -1 Cancel. A question marked as not to be asked again answers by its skip
  // mode without showing the dialog.
  int AskQuestion(std::u16string_view question, bool def, bool allowCancel, tSkipTypes skip, int32_t questionNumber,
                  int32_t timeout, std::u16string_view extraText = {});

  void FormCreate();
  void FormShow();
  void btCancelClick();
  void btJaClick();
  void btNeinClick();
  // One tick: the first (short) one only brings the dialog to the front; each later one takes
  // a second off; at 0 the default is the answer. So the dialog closes after the full time.
  void Timer1Timer();
  // Escape and the close box act as Cancel, and only when Cancel is offered.
  void reject() override;

  QLabel* Label1;
  QLabel* CountDownLabel;
  TQvButton* btCancel;
  TQvButton* btJa;
  TQvButton* btNein;
  QCheckBox* cbSkip;
  QTimer* Timer1;

  int32_t CountDown = 0;
  int32_t MaxValue = 0;
  QWidget* MyParent = nullptr;
  bool defYes = false;
  bool Canceling = false;
  bool Yes = false;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void RefreshCountDown();
  int Result() const { return Yes ? 1 : (Canceling ? -1 : 0); }
};

}  // namespace kw
