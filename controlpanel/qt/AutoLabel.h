// Companion labels for controls: an auto-label makes, places and styles a label beside (left)
// or above (top) the control it belongs to, and can follow another control's label (its model)
// so that labels in different rows start at one left edge.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "controlpanel/qt/CustomLabel.h"

namespace kw {

enum class AL_AutoLabelKind { albNone, albLeft, albTop };
enum AL_AutoLabelOption : uint32_t {
  albAlignToModel = 1,
  albLowerCase = 2,
  albOnlyFirstCharUpper = 4,
  albBoldIfRequired = 8,
  albDotLeader = 16,
  albSuffixBeforeDots = 32,
};

class AL_AutoLabel;

// The label an auto-label makes; other auto-labels may use it as their model.
class AL_Label : public CL_CustomLabel {
 public:
  AL_Label(AL_AutoLabel* autoLabel, QWidget* parent);
  ~AL_Label() override;
  AL_AutoLabel* AutoLabel() const { return FAutoLabel; }
  void AddModelRef(AL_AutoLabel* follower);
  void RemoveModelRef(AL_AutoLabel* follower);
  bool HasModelRefs() const { return !FModelRefs.empty(); }
  void Detach() { FAutoLabel = nullptr; }
  void ReleaseFollowers();

 protected:
  // Followers re-align whenever this label changes.
  void Changed() override;

 private:
  AL_AutoLabel* FAutoLabel;
  std::vector<AL_AutoLabel*> FModelRefs;
  bool FNotifying = false;
};

class AL_AutoLabel {
 public:
  // owner: the labelled control.
  explicit AL_AutoLabel(QWidget* owner);
  ~AL_AutoLabel();
  AL_AutoLabel(const AL_AutoLabel&) = delete;
  AL_AutoLabel& operator=(const AL_AutoLabel&) = delete;

  AL_AutoLabelKind Kind() const { return FKind; }
  void SetKind(AL_AutoLabelKind value);
  const QString& Caption() const { return FCaption; }
  void SetCaption(const QString& value);
  const QString& Suffix() const { return FSuffix; }
  void SetSuffix(const QString& value);
  int32_t RelativePosition() const { return FRelativePosition; }
  void SetRelativePosition(int32_t value);
  int32_t Margin() const { return FMargin; }
  void SetMargin(int32_t value);
  uint32_t Options() const { return FOptions; }
  void SetOptions(uint32_t value);
  QWidget* Model() const { return FModel; }
  // Refused (false) when this label already serves as a model, or the model is this label or
  // the labelled control.
  bool SetModel(QWidget* control);
  AL_Label* TheLabel() const { return FtheLabel; }

  // Creates, places and styles the label.
  void Make();
  void ModelChanged() { Make(); }
  // Called when the model label goes away.
  void ModelGone() { FModel = nullptr; }
  // Called when the label itself goes with its parent.
  void LabelGone() { FtheLabel = nullptr; }
  // The label a control offers as a model: itself for a label, its auto-label's for a
  // labelled edit (made on request), none otherwise.
  static QLabel* GetModelLabel(QWidget* control, bool create);

 private:
  void CreateLabel();
  void ReleaseLabel();
  double Scale() const;

  AL_AutoLabelKind FKind = AL_AutoLabelKind::albNone;
  QString FCaption, FSuffix;
  int32_t FRelativePosition = 0;
  int32_t FMargin = 3;
  QPointer<QWidget> FModel;
  uint32_t FOptions = 0;
  AL_Label* FtheLabel = nullptr;
  QWidget* FOwner;
};

}  // namespace kw
