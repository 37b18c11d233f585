// An edit with an auto-label: the control panel's number fields.
#pragma once

#include <QLineEdit>

#include "controlpanel/qt/AutoLabel.h"

namespace kw {

class tQvLabeledEdit : public QLineEdit {
 public:
  explicit tQvLabeledEdit(QWidget* parent = nullptr);
  ~tQvLabeledEdit() override;
  AL_AutoLabel& AutoLabel() { return *FAutoLabel; }
  void setVisible(bool visible) override;

 protected:
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  AL_AutoLabel* FAutoLabel;
};

}  // namespace kw
