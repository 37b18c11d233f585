// The panel's forms of the dialog steps against the foundation's: where the progress dialog
// shows, and whether the question dialog flashes.
#include <gtest/gtest.h>

#include <QWidget>

#include "controlpanel/qt/PanelForms.h"
#include "foundation/qt/Decision.h"
#include "foundation/qt/Progress.h"
#include "tests/controlpanel/PanelTestSupport.h"

namespace kw {
namespace {

class PanelDialogs : public ::testing::Test {
 protected:
  void TearDown() override {
    UseServiceDialogForms();
    GetProgressForm()->hide();
  }
  struct AppFirst {
    AppFirst() { kwcpl::App(); }
  } app_;
  QWidget main_;
};

TEST_F(PanelDialogs, ProgressShowsBelowTheTopOfTheMainFormCentred) {
  main_.setGeometry(200, 150, 600, 400);
  main_.show();
  TFProgress* p = GetProgressForm();
  p->hide();
  p->move(3, 4);
  UsePanelDialogForms([this]() -> QWidget* { return &main_; });
  p->StartMsg(u"Copying", 100, true, false, false);
  p->ShowItNow();
  const QRect m = main_.frameGeometry();
  EXPECT_EQ(p->frameGeometry().top(), m.top() + 50);
  EXPECT_EQ(p->frameGeometry().left(), m.left() + (m.width() - p->frameGeometry().width()) / 2);
  p->Stop();
  p->hide();
  // The service's form leaves the dialog where it was.
  UseServiceDialogForms();
  p->move(3, 4);
  p->StartMsg(u"Copying", 100, true, false, false);
  p->ShowItNow();
  EXPECT_EQ(p->pos(), QPoint(3, 4));
  p->Stop();
}

TEST_F(PanelDialogs, OnlyTheServiceFormOfTheQuestionFlashes) {
  {
    TFDecision service;
    service.show();
    ASSERT_TRUE(service.FlashTimer);
    EXPECT_TRUE(service.FlashTimer->isActive());
  }
  UsePanelDialogForms({});
  TFDecision panel;
  panel.show();
  EXPECT_FALSE(panel.FlashTimer && panel.FlashTimer->isActive());
}

}  // namespace
}  // namespace kw
