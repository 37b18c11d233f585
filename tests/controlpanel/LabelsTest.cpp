// The label components offscreen: placement beside an edit, following a model, case, and the
// two drawing passes of a disabled label.
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include "controlpanel/qt/QvLabeledEdit.h"
#include "tests/controlpanel/PanelTestSupport.h"

namespace kw {
namespace {

class Labels : public ::testing::Test {
 protected:
  void SetUp() override {
    form_.resize(600, 400);
    form_.show();
  }
  struct AppFirst {
    AppFirst() { kwcpl::App(); }
  } app_;
  QWidget form_;
};

TEST_F(Labels, LeftLabelEndsThreePixelsLeftOfItsEditAtTheMargin) {
  auto* edit = new tQvLabeledEdit(&form_);
  edit->setGeometry(286, 135, 40, 21);
  edit->show();
  edit->AutoLabel().SetCaption(QStringLiteral("Polling Interval:"));
  edit->AutoLabel().SetKind(AL_AutoLabelKind::albLeft);
  AL_Label* l = edit->AutoLabel().TheLabel();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->geometry().right() + 1, 286 - 3);
  EXPECT_EQ(l->y(), 138);
  EXPECT_TRUE(l->alignment() & Qt::AlignRight);
  EXPECT_EQ(l->buddy(), edit);
  // Moving the edit takes the label along.
  edit->move(300, 200);
  EXPECT_EQ(l->geometry().right() + 1, 297);
  EXPECT_EQ(l->y(), 203);
}

TEST_F(Labels, FollowersStartAtTheirModelsLeftEdge) {
  auto* first = new tQvLabeledEdit(&form_);
  first->setGeometry(330, 106, 40, 21);
  first->show();
  first->AutoLabel().SetCaption(QStringLiteral("Polling Interval (Seconds between 1 and 60, 1 is best):"));
  first->AutoLabel().SetKind(AL_AutoLabelKind::albLeft);
  auto* second = new tQvLabeledEdit(&form_);
  second->setGeometry(330, 131, 40, 21);
  second->show();
  second->AutoLabel().SetCaption(QStringLiteral("Maximum listings:"));
  second->AutoLabel().SetKind(AL_AutoLabelKind::albLeft);
  second->AutoLabel().SetOptions(albAlignToModel);
  ASSERT_TRUE(second->AutoLabel().SetModel(first));
  EXPECT_EQ(second->AutoLabel().TheLabel()->x(), first->AutoLabel().TheLabel()->x())
      << second->AutoLabel().TheLabel()->geometry().left() << "," << second->AutoLabel().TheLabel()->geometry().width();
  // A label that serves as a model takes no model of its own; nor itself or its control.
  auto* third = new tQvLabeledEdit(&form_);
  EXPECT_FALSE(first->AutoLabel().SetModel(third));
  EXPECT_FALSE(second->AutoLabel().SetModel(second));
  // The model's caption changes: the follower re-aligns.
  first->AutoLabel().SetCaption(QStringLiteral("Short:"));
  EXPECT_EQ(second->AutoLabel().TheLabel()->x(), first->AutoLabel().TheLabel()->x());
}

TEST_F(Labels, KindNoneFreesTheLabelAndBackMakesANewOne) {
  auto* edit = new tQvLabeledEdit(&form_);
  edit->setGeometry(200, 50, 40, 21);
  edit->AutoLabel().SetCaption(QStringLiteral("Limit:"));
  edit->AutoLabel().SetKind(AL_AutoLabelKind::albLeft);
  ASSERT_NE(edit->AutoLabel().TheLabel(), nullptr);
  edit->AutoLabel().SetKind(AL_AutoLabelKind::albNone);
  EXPECT_EQ(edit->AutoLabel().TheLabel(), nullptr);
  edit->AutoLabel().SetKind(AL_AutoLabelKind::albTop);
  ASSERT_NE(edit->AutoLabel().TheLabel(), nullptr);
  EXPECT_EQ(edit->AutoLabel().TheLabel()->geometry().bottom() + 1, 50);
  EXPECT_EQ(edit->AutoLabel().TheLabel()->x(), 203);
}

TEST_F(Labels, CharCases) {
  struct Case {
    CL_CharCase charCase;
    QString text, shown;
  };
  const Case cases[] = {
      {CL_CharCase::ccProperCase, QStringLiteral("maximum listings"), QStringLiteral("Maximum Listings")},
      {CL_CharCase::ccProperCase, QStringLiteral("MAX (per-run)/total"), QStringLiteral("Max (Per-Run)/Total")},
      {CL_CharCase::ccUpperCase, QStringLiteral("Idle"), QStringLiteral("IDLE")},
      {CL_CharCase::ccLowerCase, QStringLiteral("Idle"), QStringLiteral("idle")},
      {CL_CharCase::ccNormal, QStringLiteral("Idle"), QStringLiteral("Idle")},
  };
  for (const Case& c : cases) {
    CL_CustomLabel l(&form_);
    l.SetCaption(c.text);
    l.SetCharCase(c.charCase);
    EXPECT_EQ(l.DisplayText(), c.shown) << c.text.toStdString();
  }
  CL_CustomLabel s(&form_);
  s.SetCaption(QStringLiteral("Interval"));
  s.SetSuffix(QStringLiteral(":"));
  EXPECT_EQ(s.DisplayText(), QStringLiteral("Interval:"));
  s.SetSuffixBeforeDots(true);
  EXPECT_EQ(s.DisplayText(), QStringLiteral(":Interval"));
}

TEST_F(Labels, AutoSizeCannotBeSwitchedOff) {
  CL_CustomLabel l(&form_);
  l.SetCaption(QStringLiteral("A longer caption"));
  l.SetAutoSize(false);
  EXPECT_TRUE(l.AutoSize());
}

TEST_F(Labels, DisabledLabelIsDrawnTwiceInHighlightAndShadow) {
  CL_CustomLabel l(&form_);
  l.SetCaption(QStringLiteral("Thread Priority"));
  QPalette p = l.palette();
  p.setColor(QPalette::Light, QColor(255, 0, 0));
  p.setColor(QPalette::Dark, QColor(0, 0, 255));
  p.setColor(QPalette::Window, QColor(255, 255, 255));
  l.setPalette(p);
  l.setAutoFillBackground(true);
  l.setEnabled(false);
  const QImage image = l.grab().toImage();
  EXPECT_EQ(l.LastDrawPasses(), 2);
  bool red = false, blue = false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      red |= c.red() > 200 && c.blue() < 80 && c.green() < 80;
      blue |= c.blue() > 200 && c.red() < 80 && c.green() < 80;
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(blue);
  l.setEnabled(true);
  l.grab();
  EXPECT_EQ(l.LastDrawPasses(), 1);
}

}  // namespace
}  // namespace kw
