/*
 * Keeps a label beside or above its control and lets other labels take their style and left edge
 * from it. The setters store a value and run Make, which rebuilds the label's text, style and
 * geometry from the stored fields, the owner and the model. When a model label changes, it calls
 * Make on the followers in its list, so both sides must stay in step: SetModel enters and removes
 * the follower, and each destructor clears the pointers the other side holds.
 */
#include "controlpanel/qt/AutoLabel.h"

#include <algorithm>
#include <cmath>

#include "controlpanel/qt/QvLabeledEdit.h"

namespace kw {

AL_Label::AL_Label(AL_AutoLabel* autoLabel, QWidget* parent) : CL_CustomLabel(parent), FAutoLabel(autoLabel) {
  setAttribute(Qt::WA_TranslucentBackground);
}

AL_Label::~AL_Label() {
  ReleaseFollowers();
  if (FAutoLabel) FAutoLabel->LabelGone();
}

void AL_Label::ReleaseFollowers() {
  // Followers that still point at this label lose their model.
  const std::vector<AL_AutoLabel*> refs = std::move(FModelRefs);
  // The list is emptied before the followers are told, so a second call, such as the one from the
  // destructor after ReleaseFollowers has already run, finds nobody left to tell.
  FModelRefs.clear();
  for (AL_AutoLabel* f : refs) f->ModelGone();
}

void AL_Label::AddModelRef(AL_AutoLabel* follower) {
  if (std::find(FModelRefs.begin(), FModelRefs.end(), follower) == FModelRefs.end()) FModelRefs.push_back(follower);
}

void AL_Label::RemoveModelRef(AL_AutoLabel* follower) {
  FModelRefs.erase(std::remove(FModelRefs.begin(), FModelRefs.end(), follower), FModelRefs.end());
}

void AL_Label::Changed() {
  // A follower's Make can change labels and lead back here; the flag ends that circle. The list is
  // copied for the loop because SetModel may alter FModelRefs while followers are being told.
  if (FNotifying) return;
  FNotifying = true;
  const std::vector<AL_AutoLabel*> refs = FModelRefs;
  for (AL_AutoLabel* f : refs) f->ModelChanged();
  FNotifying = false;
}

AL_AutoLabel::AL_AutoLabel(QWidget* owner) : FOwner(owner) {}

AL_AutoLabel::~AL_AutoLabel() {
  // Leaves the model's list first; otherwise the model label would later call Make on a destroyed
  // object.
  SetModel(nullptr);
  if (FtheLabel) {
    AL_Label* l = FtheLabel;
    FtheLabel = nullptr;
    // Detached before the delete, so the label's destructor does not call LabelGone on this
    // half-destroyed object.
    l->Detach();
    l->ReleaseFollowers();
    delete l;
  }
}

double AL_AutoLabel::Scale() const { return FOwner->logicalDpiX() / 96.0; }

QLabel* AL_AutoLabel::GetModelLabel(QWidget* control, bool create) {
  if (!control) return nullptr;
  if (auto* label = dynamic_cast<QLabel*>(control)) return label;
  if (auto* edit = dynamic_cast<tQvLabeledEdit*>(control)) {
    if (!edit->AutoLabel().TheLabel() && create) edit->AutoLabel().CreateLabel();
    return edit->AutoLabel().TheLabel();
  }
  return nullptr;
}

void AL_AutoLabel::CreateLabel() {
  if (FtheLabel) return;
  FtheLabel = new AL_Label(this, FOwner->parentWidget());
  FtheLabel->setVisible(FKind != AL_AutoLabelKind::albNone);
}

void AL_AutoLabel::ReleaseLabel() {
  if (!FtheLabel) return;
  QLabel* model = GetModelLabel(FModel, false);
  // The label is only hidden, not deleted, while a plain QLabel is the model or followers still
  // point at this label. In the other cases it is deleted, and CreateLabel makes a new one when
  // needed.
  const bool needed = (model && !dynamic_cast<AL_Label*>(model)) || FtheLabel->HasModelRefs();
  if (needed) {
    FtheLabel->hide();
    return;
  }
  AL_Label* l = FtheLabel;
  FtheLabel = nullptr;
  l->Detach();
  delete l;
}

bool AL_AutoLabel::SetModel(QWidget* control) {
  // Refusing a model for a label that has followers keeps the chain one step deep, so no ring of
  // labels can form. A null control passes, which is how a model is removed.
  if (control && ((FtheLabel && FtheLabel->HasModelRefs()) || control == FtheLabel || control == FOwner)) return false;
  if (FModel == control) return true;
  if (auto* old = dynamic_cast<AL_Label*>(GetModelLabel(FModel, false))) old->RemoveModelRef(this);
  FModel = control;
  if (auto* label = dynamic_cast<AL_Label*>(GetModelLabel(control, true)))
    label->AddModelRef(this);
  else if (control)
    CreateLabel();
  if (FtheLabel) Make();
  return true;
}

void AL_AutoLabel::SetKind(AL_AutoLabelKind value) {
  if (FKind == value) return;
  FKind = value;
  if (FKind != AL_AutoLabelKind::albNone && !FtheLabel) CreateLabel();
  Make();
}
void AL_AutoLabel::SetCaption(const QString& value) {
  FCaption = value;
  if (FtheLabel) Make();
}
void AL_AutoLabel::SetSuffix(const QString& value) {
  FSuffix = value;
  if (FtheLabel) Make();
}
void AL_AutoLabel::SetRelativePosition(int32_t value) {
  FRelativePosition = value;
  if (FtheLabel) Make();
}
void AL_AutoLabel::SetMargin(int32_t value) {
  FMargin = value;
  if (FtheLabel) Make();
}
void AL_AutoLabel::SetOptions(uint32_t value) {
  FOptions = value;
  if (FtheLabel) Make();
}

void AL_AutoLabel::Make() {
  if (FKind == AL_AutoLabelKind::albNone) {
    ReleaseLabel();
    return;
  }
  CreateLabel();
  AL_Label* l = FtheLabel;
  l->SetAutoSize(true);
  // setParent hides a widget, so the setVisible call further down is also what brings the label
  // back after a move to another parent.
  if (l->parentWidget() != FOwner->parentWidget()) l->setParent(FOwner->parentWidget());
  l->SetCaption(FCaption);
  l->SetSuffix(FSuffix);
  l->SetCharCase((FOptions & albOnlyFirstCharUpper) ? CL_CharCase::ccProperCase
                 : (FOptions & albLowerCase)       ? CL_CharCase::ccLowerCase
                                                   : CL_CharCase::ccNormal);
  l->SetDotLeader(FOptions & albDotLeader);
  if (FOptions & albDotLeader) l->SetSuffixBeforeDots(FOptions & albSuffixBeforeDots);

  l->SetLayout(TTextLayout::tlTop);
  l->SetTransparent(true);

  QLabel* model = GetModelLabel(FModel, false);
  auto* customModel = dynamic_cast<CL_CustomLabel*>(model);
  if (model) {
    if (FKind == AL_AutoLabelKind::albTop) {
      const Qt::Alignment v = model->alignment() & Qt::AlignVertical_Mask;
      l->SetLayout(customModel ? customModel->Layout()
                   : v == Qt::AlignBottom ? TTextLayout::tlBottom
                   : v == Qt::AlignVCenter ? TTextLayout::tlCenter
                                           : TTextLayout::tlTop);
    }
    l->setFont(model->font());
    // A plain label shows its "&x" as a mnemonic only when it has a buddy.
    l->SetShowAccelChar(customModel ? customModel->ShowAccelChar() : model->buddy() != nullptr);
    l->SetWordWrap(model->wordWrap());
    if (customModel) {
      l->SetDotLeader(customModel->DotLeader());
      l->SetSuffixBeforeDots(customModel->SuffixBeforeDots());
      l->SetCharCase(customModel->CharCase());
      l->SetSuffix(customModel->Suffix());
    }
  }
  // The size is taken only now, after caption, suffix, font and case are set, since these decide
  // how wide the text is. The rectangle read below builds on it.
  l->AdjustBounds();
  if (model && FKind == AL_AutoLabelKind::albTop) l->resize(l->width(), model->height());

  const double scale = Scale();
  const QRect c = FOwner->geometry();
  QRect r = l->geometry();
  if (FKind == AL_AutoLabelKind::albLeft) {
    if (FRelativePosition != 0) {
      const int rel = static_cast<int>(std::lround(std::abs(FRelativePosition) * scale));
      r.moveLeft(c.left() + (FRelativePosition > 0 ? rel : 0));
      if (FRelativePosition < 0) r.setWidth(rel);
      l->SetAlignment(Qt::AlignLeft | (l->alignment() & Qt::AlignVertical_Mask));
    } else {
      l->SetAlignment(Qt::AlignRight | (l->alignment() & Qt::AlignVertical_Mask));
      // Ends the label 3 pixels before the control: with the control at 100 and a width of 60 the
      // label starts at 37 and covers 37 to 96.
      r.moveLeft(c.left() - r.width() - 3);
    }
    r.moveTop(c.top() + FMargin);
    r.setHeight(c.height() - FMargin);
  } else {
    // A position is given in pixels at 96 dpi and measured from the control's top: -20 at 120 dpi
    // becomes -25. Zero means the label sits directly on the control's top edge.
    if (FRelativePosition != 0)
      r.moveTop(c.top() + static_cast<int>(std::lround(FRelativePosition * scale)));
    else
      r.moveTop(c.top() - r.height());
    r.moveLeft(c.left() + FMargin);
    l->SetAlignment(Qt::AlignLeft | (l->alignment() & Qt::AlignVertical_Mask));
  }
  l->SetFocusControl(FOwner);
  l->setEnabled(FOwner->isEnabled());
  // isHidden stays false for a control whose form is merely not shown yet, so a label made early
  // still appears together with the form. Testing isVisible would hide it.
  l->setVisible(!FOwner->isHidden());
  l->FixWidth();

  if (model) {
    l->SetAlignment((model->alignment() & Qt::AlignHorizontal_Mask) | (l->alignment() & Qt::AlignVertical_Mask));
    l->setPalette(model->palette());
    if ((FOptions & albAlignToModel) && model->parentWidget() == l->parentWidget()) {
      const QRect m = model->geometry();
      // Applies when the model is in another row, more than its own height away, and starts left
      // of this control. With the model at 20 and the control at 100 the label then spans 20 to
      // 99, so both rows begin at one edge.
      if (FKind == AL_AutoLabelKind::albLeft && std::abs(r.top() - m.top()) > m.height() && m.left() < c.left()) {
        r.setLeft(m.left());
        r.setRight(c.left() - 1);
      } else if (QWidget* modelControl = customModel ? customModel->FocusControl() : model->buddy();
                 FKind == AL_AutoLabelKind::albTop && std::abs(r.left() - m.left()) > m.width() && modelControl &&
                 modelControl->geometry().top() == c.top()) {
        r.moveTop(m.top());
      }
    }
    l->SetPopupMenu(customModel ? customModel->PopupMenu() : nullptr);
    l->SetShowHint(customModel ? customModel->ShowHint() : true);
    l->SetTransparent(!model->autoFillBackground());
  }
  if (r.width() == 0) {
    if (FKind == AL_AutoLabelKind::albTop)
      r.setWidth(c.width());
    else
      r.setWidth(c.left() - r.left());
  }
  l->setGeometry(r);
}

}  // namespace kw
