// The label components offscreen: placement beside an edit, following a model, case, and the
// two drawing passes of a disabled label.
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QWidget>
#include <functional>

#include "controlpanel/qt/QvLabeledEdit.h"
#include "tests/controlpanel/PanelTestSupport.h"

namespace kw {
namespace {

// Checks labels on a shown form, in two groups. Edits with an attached label are moved,
// recaptioned and linked to a model edit, and the label's geometry, buddy and menu are read back.
// Free-standing labels are configured directly, then grabbed into images whose pixels are counted
// or compared with a reference drawn by a painter. The form owns the edits made with new and frees
// them; labels on the stack go before it and detach themselves.
class Labels : public ::testing::Test {
 protected:
  void SetUp() override {
    form_.resize(600, 400);
    form_.show();
  }
  // Stands before form_, since members are built in declaration order and a widget needs the
  // application object; in reverse order the form is destroyed first.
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
  // QRect::right() is the last column inside the rectangle, so one is added to get the edge: the
  // label ends at 283, three pixels left of the edit's 286. Its top is likewise three below the
  // edit's 135.
  EXPECT_EQ(l->geometry().right() + 1, 286 - 3);
  EXPECT_EQ(l->y(), 138);
  EXPECT_TRUE(l->alignment() & Qt::AlignRight);
  EXPECT_EQ(l->buddy(), edit);
  // Moving the edit takes the label along.
  edit->move(300, 200);
  EXPECT_EQ(l->geometry().right() + 1, 297);
  EXPECT_EQ(l->y(), 203);
}

// Both edits start at 330, so labels that merely ended beside them would begin at different
// places, the shorter caption further right. Equal x therefore shows that the model's left edge
// was taken over.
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
  // On top the label ends where the edit begins, at y 50, and starts three pixels in from the
  // edit's left edge: 200 + 3 = 203.
  EXPECT_EQ(edit->AutoLabel().TheLabel()->geometry().bottom() + 1, 50);
  EXPECT_EQ(edit->AutoLabel().TheLabel()->x(), 203);
}

TEST_F(Labels, CharCases) {
  struct Case {
    CL_CharCase charCase;
    QString text, shown;
  };
  // Proper case lowers the other letters as well, so MAX gives Max, and a capital follows a space,
  // an opening bracket, a hyphen or a slash.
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
  // The switch moves the suffix in front of the caption even though no dot leader is set here.
  s.SetSuffixBeforeDots(true);
  EXPECT_EQ(s.DisplayText(), QStringLiteral(":Interval"));
}

TEST_F(Labels, AutoSizeCannotBeSwitchedOff) {
  CL_CustomLabel l(&form_);
  l.SetCaption(QStringLiteral("A longer caption"));
  l.SetAutoSize(false);
  EXPECT_TRUE(l.AutoSize());
}

// The palette gives each pass a colour of its own: Light, the highlight, is red and Dark, the
// shadow, is blue, on a white ground. Finding both in the image shows that both passes left
// visible text.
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
  // grab() paints the label before it returns, so the pass count read next belongs to this
  // drawing.
  const QImage image = l.grab().toImage();
  EXPECT_EQ(l.LastDrawPasses(), 2);
  bool red = false, blue = false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The limits accept nearly pure colour and reject edge pixels blended with the white ground:
      // (230, 40, 40) counts as red, (255, 128, 128) does not.
      red |= c.red() > 200 && c.blue() < 80 && c.green() < 80;
      blue |= c.blue() > 200 && c.red() < 80 && c.green() < 80;
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(blue);
  l.setEnabled(true);
  l.grab();
  EXPECT_EQ(l.LastDrawPasses(), 1);
}

// The label drawn on white, as an image.
QImage Drawn(CL_CustomLabel& l) {
  QPalette p = l.palette();
  p.setColor(QPalette::Window, Qt::white);
  p.setColor(QPalette::WindowText, Qt::black);
  l.setPalette(p);
  l.SetTransparent(false);
  // Reference uses the same format, so pixels of the two images can be compared as plain numbers.
  return l.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The plain text drawn by a painter alone, in the label's font, size and alignment.
QImage Reference(const CL_CustomLabel& l, const QImage& drawn, const QString& text) {
  QImage image(drawn.size(), QImage::Format_RGB32);
  // The image size is in device pixels but the label's rectangle is in logical ones. The ratio has
  // to be set before the painter opens so that both drawings scale alike: at ratio 2 a 50 by 16
  // label fills 100 by 32 pixels.
  image.setDevicePixelRatio(l.devicePixelRatioF());
  image.fill(Qt::white);
  QPainter p(&image);
  p.setFont(l.font());
  p.setPen(Qt::black);
  p.drawText(l.rect(), static_cast<int>(l.alignment()), text);
  return image;
}

// Counts pixels darker than middle grey in the rows from up to, but not including, to. The range
// is clamped to the image, so rows outside it add nothing and an empty range gives 0.
int InkInRows(const QImage& image, int from, int to) {
  int ink = 0;
  for (int y = std::max(0, from); y < std::min(to, image.height()); ++y)
    for (int x = 0; x < image.width(); ++x) ink += QColor(image.pixel(x, y)).lightness() < 128;
  return ink;
}

// Compares each label with plain text in two zones. Above the baseline the pixels must match
// exactly; below it only the amount of ink is compared, because a mnemonic's underline has no
// counterpart in the reference.
TEST_F(Labels, AcceleratorCharactersAreMeasuredAndDrawnByShowAccelChar) {
  // With accelerators on, a doubled ampersand shows as one and underlines nothing, while a lone
  // ampersand draws nothing. That case and the empty caption still measure one space wide.
  const struct {
    const char* caption;
    bool accel;
    const char* measuredAs;  // plain text of the same width
    const char* drawnAs;     // plain text that looks the same above the underline
    bool underlined;         // the mnemonic's underline
  } cases[] = {
      {"&Limit", true, "Limit", "Limit", true},    {"&Limit", false, "&Limit", "&Limit", false},
      {"A && B", true, "A & B", "A & B", false},   {"A && B", false, "A && B", "A && B", false},
      {"x&y", true, "xy", "xy", true},             {"&", true, " ", "", false},
      {"&", false, "&", "&", false},               {"", true, " ", "", false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.caption) + (c.accel ? " with" : " without");
    CL_CustomLabel l(&form_);
    l.SetShowAccelChar(c.accel);
    l.SetCaption(QString::fromUtf8(c.caption));
    l.show();
    const QFontMetrics fm(l.font());
    EXPECT_EQ(l.width(), fm.size(0, QString::fromUtf8(c.measuredAs)).width()) << what;
    const QImage drawn = Drawn(l);
    const QImage reference = Reference(l, drawn, QString::fromUtf8(c.drawnAs));
    const qreal ratio = l.devicePixelRatioF();
    // Font metrics are in logical pixels and image rows in device pixels, hence the ratio.
    const int baseline = static_cast<int>(fm.ascent() * ratio);
    bool same = true;
    for (int y = 0; y < baseline; ++y)
      for (int x = 0; x < drawn.width(); ++x) same &= drawn.pixel(x, y) == reference.pixel(x, y);
    EXPECT_TRUE(same) << what;
    // Taking away the reference's ink cancels descenders such as the y of "x&y", so what remains
    // is the underline.
    const int below = InkInRows(drawn, baseline, drawn.height()) - InkInRows(reference, baseline, reference.height());
    EXPECT_EQ(below > 0, c.underlined) << what << ": " << below;
  }
}

TEST_F(Labels, RightToLeftMirrorsTheAlignmentOnlyInItsFullMode) {
  const struct {
    TBiDiMode mode;
    // Reading direction and side are expected separately: three modes force right-to-left text,
    // but only the full one moves left-aligned text to the right.
    bool readsRightToLeft, inkOnTheRight;
  } cases[] = {
      {TBiDiMode::bdLeftToRight, false, false},
      {TBiDiMode::bdRightToLeft, true, true},
      {TBiDiMode::bdRightToLeftNoAlign, true, false},
      {TBiDiMode::bdRightToLeftReadingOnly, true, false},
  };
  for (const auto& c : cases) {
    CL_CustomLabel l(&form_);
    l.SetCaption(QStringLiteral("Abc"));
    l.SetAlignment(Qt::AlignLeft | Qt::AlignTop);
    l.SetBiDiMode(c.mode);
    l.FixWidth();
    // The wide box leaves three short letters well clear of the middle, so the half that holds
    // more ink tells the side.
    l.resize(300, l.height());
    l.show();
    EXPECT_EQ((l.TextFlags() & Qt::TextForceRightToLeft) != 0, c.readsRightToLeft) << static_cast<int>(c.mode);
    const QImage image = Drawn(l);
    int left = 0, right = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, y)).lightness() < 128) (x < image.width() / 2 ? left : right)++;
    // Without this check a label that drew nothing would pass the three cases that expect no ink
    // majority on the right.
    EXPECT_GT(left + right, 0);
    EXPECT_EQ(right > left, c.inkOnTheRight) << static_cast<int>(c.mode);
  }
}

// State reaches the follower in two ways: what the model already had is taken over when SetModel
// links them, and later changes on the model are passed on at once.
TEST_F(Labels, AFollowerTakesItsModelsAcceleratorRuleAndPopupMenu) {
  QMenu menu;
  menu.addAction(QStringLiteral("Reset"));
  auto* first = new tQvLabeledEdit(&form_);
  first->setGeometry(330, 106, 40, 21);
  first->show();
  first->AutoLabel().SetCaption(QStringLiteral("&Polling interval:"));
  first->AutoLabel().SetKind(AL_AutoLabelKind::albLeft);
  AL_Label* model = first->AutoLabel().TheLabel();
  model->SetShowAccelChar(false);
  model->SetPopupMenu(&menu);
  auto* second = new tQvLabeledEdit(&form_);
  second->setGeometry(330, 131, 40, 21);
  second->show();
  second->AutoLabel().SetCaption(QStringLiteral("&Maximum listings:"));
  second->AutoLabel().SetKind(AL_AutoLabelKind::albLeft);
  ASSERT_TRUE(second->AutoLabel().SetModel(first));
  AL_Label* follower = second->AutoLabel().TheLabel();
  EXPECT_FALSE(follower->ShowAccelChar());
  // Without accelerator characters the "&M" is no mnemonic: the edit is no buddy, only the
  // control a click focuses.
  EXPECT_EQ(follower->FocusControl(), second);
  EXPECT_EQ(follower->buddy(), nullptr);
  EXPECT_EQ(follower->PopupMenu(), &menu);
  // The model changes: the follower follows.
  model->SetShowAccelChar(true);
  EXPECT_TRUE(follower->ShowAccelChar());
  EXPECT_EQ(follower->buddy(), second);
  model->SetPopupMenu(nullptr);
  EXPECT_EQ(follower->PopupMenu(), nullptr);
  model->SetPopupMenu(&menu);
  // A right click on the follower shows the menu.
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2), follower->mapToGlobal(QPoint(2, 2)));
  QCoreApplication::sendEvent(follower, &click);
  // The menu need not be visible when the event returns, so events are pumped until it is.
  EXPECT_TRUE(kwcpl::Pump([&] { return menu.isVisible(); }));
  menu.hide();
}

// Counts the changed hook.
class CountingLabel : public CL_CustomLabel {
 public:
  using CL_CustomLabel::CL_CustomLabel;
  // Public so that a test can reset it after its own setup and read it after each call.
  int changes = 0;

 protected:
  // Does not call the base hook; the tests using this class look at the count alone.
  void Changed() override { ++changes; }
};

// Each row pairs a call that alters a property with one that asks for the value it already has.
// The first must raise the count to 1 and the second must leave it there.
TEST_F(Labels, EachWriterCallsTheChangedHookOncePerChange) {
  QMenu menu;
  const struct {
    const char* writer;
    std::function<void(CountingLabel&)> change, again;
  } cases[] = {
      {"ShowAccelChar", [](CountingLabel& l) { l.SetShowAccelChar(false); },
       [](CountingLabel& l) { l.SetShowAccelChar(false); }},
      {"BiDiMode", [](CountingLabel& l) { l.SetBiDiMode(TBiDiMode::bdRightToLeft); },
       [](CountingLabel& l) { l.SetBiDiMode(TBiDiMode::bdRightToLeft); }},
      {"PopupMenu", [&](CountingLabel& l) { l.SetPopupMenu(&menu); }, [&](CountingLabel& l) { l.SetPopupMenu(&menu); }},
      {"Transparent", [](CountingLabel& l) { l.SetTransparent(false); },
       [](CountingLabel& l) { l.SetTransparent(false); }},
      {"Layout", [](CountingLabel& l) { l.SetLayout(TTextLayout::tlBottom); },
       [](CountingLabel& l) { l.SetLayout(TTextLayout::tlBottom); }},
      {"ShowHint", [](CountingLabel& l) { l.SetShowHint(false); }, [](CountingLabel& l) { l.SetShowHint(false); }},
      {"Caption", [](CountingLabel& l) { l.SetCaption(QStringLiteral("Other")); },
       [](CountingLabel& l) { l.SetCaption(QStringLiteral("Other")); }},
      {"WordWrap", [](CountingLabel& l) { l.SetWordWrap(true); }, [](CountingLabel& l) { l.SetWordWrap(true); }},
      {"Alignment", [](CountingLabel& l) { l.SetAlignment(Qt::AlignRight); },
       [](CountingLabel& l) { l.SetAlignment(Qt::AlignRight); }},
      {"DotLeader", [](CountingLabel& l) { l.SetDotLeader(true); }, [](CountingLabel& l) { l.SetDotLeader(true); }},
      // Switched off it is on again at once: each try is a change, switching it on is none.
      {"AutoSize", [](CountingLabel& l) { l.SetAutoSize(false); }, [](CountingLabel& l) { l.SetAutoSize(true); }},
  };
  for (const auto& c : cases) {
    // A fresh label per row keeps one writer's setting from turning the next row's change into a
    // repeat.
    CountingLabel l(&form_);
    l.SetCaption(QStringLiteral("Limit"));
    l.show();
    // Setting the caption and showing the label may already have called the hook, so counting
    // starts here.
    l.changes = 0;
    c.change(l);
    EXPECT_EQ(l.changes, 1) << c.writer;
    c.again(l);
    EXPECT_EQ(l.changes, 1) << c.writer << " kept its value";
  }
}

}  // namespace
}  // namespace kw
