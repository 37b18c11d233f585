// The layout pass offscreen: overlapping columns move apart, parents widen, and controls that
// reach beyond the rows the pass keeps are handled without leaving its arrays.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>

#include "controlpanel/qt/AutoResolveCollisions.h"
#include "tests/controlpanel/PanelTestSupport.h"

namespace kw {
namespace {

class Layout : public ::testing::Test {
 protected:
  struct AppFirst {
    AppFirst() { kwcpl::App(); }
  } app_;
  QWidget form_;
};

TEST_F(Layout, AControlOverlappingTheColumnLeftOfItMovesRightOfIt) {
  form_.resize(120, 100);
  auto* label = new QLabel(QStringLiteral("A rather long translated caption"), &form_);
  label->setGeometry(10, 10, 30, 20);
  auto* edit = new QWidget(&form_);
  edit->setGeometry(50, 12, 40, 20);
  auto* below = new QWidget(&form_);  // rows the label does not cover
  below->setGeometry(50, 60, 40, 20);
  const QSize size = AutoResolveCollisions(&form_);
  EXPECT_GT(label->width(), 30) << "the label fits its text";
  EXPECT_EQ(edit->x(), 10 + label->width() + 5);
  EXPECT_EQ(below->x(), 50);
  EXPECT_EQ(form_.width(), edit->x() + edit->width() + 5);
  EXPECT_EQ(size, form_.size());
}

TEST_F(Layout, LabelsWithLineBreaksOrWrappingKeepTheirSize) {
  form_.resize(300, 100);
  auto* broken = new QLabel(QStringLiteral("one\r\ntwo and more"), &form_);
  broken->setGeometry(10, 10, 20, 40);
  auto* wrapped = new QLabel(QStringLiteral("wrapped text here"), &form_);
  wrapped->setWordWrap(true);
  wrapped->setGeometry(10, 60, 20, 30);
  auto* button = new QPushButton(QStringLiteral("A long button caption"), &form_);
  button->setGeometry(200, 10, 10, 20);
  AutoResolveCollisions(&form_);
  EXPECT_EQ(broken->size(), QSize(20, 40));
  EXPECT_EQ(wrapped->size(), QSize(20, 30));
  EXPECT_EQ(button->width(), QFontMetrics(form_.font()).horizontalAdvance(button->text()) + 12);
}

TEST_F(Layout, ControlsBeyondTheKeptRowsStayInside) {
  form_.resize(100, 10);  // rows 0 to 20 are kept
  const QRect geometries[] = {{0, -50, 40, 30}, {0, -5, 40, 500}, {20, 15, 40, 100}, {30, 400, 40, 20}};
  std::vector<QWidget*> widgets;
  for (const QRect& g : geometries) {
    widgets.push_back(new QWidget(&form_));
    widgets.back()->setGeometry(g);
  }
  AutoResolveCollisions(&form_);
  // The tall one at the left covers rows 0 to 20, so the one at 20,15 moves right of it; the
  // ones wholly above or below the kept rows stay where they are.
  EXPECT_EQ(widgets[0]->x(), 0);
  EXPECT_EQ(widgets[2]->x(), 45);
  EXPECT_EQ(widgets[3]->x(), 30);
}

TEST_F(Layout, GroupsAreLaidOutFirstAndTabPagesWidenTheirTabs) {
  form_.resize(400, 300);
  auto* group = new QGroupBox(&form_);
  group->setGeometry(0, 0, 60, 100);
  auto* inner = new QLabel(QStringLiteral("Inner caption that is long"), group);
  inner->setGeometry(5, 20, 10, 20);
  auto* tabs = new QTabWidget(&form_);
  tabs->setGeometry(0, 120, 100, 150);
  auto* page = new QWidget;
  tabs->addTab(page, QStringLiteral("Page"));
  tabs->show();
  form_.show();
  const int pageWidth = page->width();
  auto* wide = new QWidget(page);
  wide->setGeometry(0, 0, pageWidth + 40, 20);
  const int tabsWidth = tabs->width();
  AutoResolveCollisions(&form_);
  EXPECT_EQ(group->width(), 5 + inner->width() + 5);
  EXPECT_EQ(tabs->width(), tabsWidth + 45);
}

}  // namespace
}  // namespace kw
