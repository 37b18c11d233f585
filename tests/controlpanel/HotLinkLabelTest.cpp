// The hot-link label offscreen: its links, its hint and caption, and what a click opens, recorded
// through the replaceable opener.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QUrlQuery>
#include <vector>

#include "controlpanel/qt/HLLabel.h"
#include "tests/controlpanel/PanelTestSupport.h"

namespace kw {
namespace {

// Builds link labels without showing them and checks the link text they produce and what a click
// does with it. SetUp swaps the opener, which belongs to the label class and not to one label, for
// one that records the URL in opened_ and reports success; the click handler counts its runs in
// clicks_. The tests set type, URL, mail fields and flags, then compare FullLink, Hint and text,
// or click and read the two records.
class HotLink : public ::testing::Test {
 protected:
  void SetUp() override {
    THotLinkLabel::SetOpener([this](const QUrl& url) {
      opened_.push_back(url);
      return true;
    });
    label_.SetOnClick([this] { ++clicks_; });
  }
  // The opener installed by SetUp captures this fixture, so it has to be replaced before the
  // fixture is destroyed; otherwise the class would keep a callback into a dead object.
  void TearDown() override { THotLinkLabel::SetOpener({}); }
  // Sends a left press and release straight to the label, without the event queue, so the records
  // can be read on return. The label is sized first so that the point (5, 5) lies inside its 80 by
  // 20 area.
  void ClickWithMouse() {
    label_.resize(80, 20);
    const QPointF at(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, at, label_.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, label_.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&label_, &press);
    QApplication::sendEvent(&label_, &release);
  }
  // Declared ahead of label_ because members are built in declaration order and Qt needs its
  // application object before the first widget.
  struct AppFirst {
    AppFirst() { kwcpl::App(); }
  } app_;
  THotLinkLabel label_;
  std::vector<QUrl> opened_;
  int clicks_ = 0;
};

TEST_F(HotLink, EachTypeGivesItsScheme) {
  const struct {
    TUrlType type;
    const char* link;
  } cases[] = {
      {TUrlType::utFile, "file://host/x"},     {TUrlType::utFtp, "ftp://host/x"},
      {TUrlType::utGopher, "gopher://host/x"}, {TUrlType::utHttp, "http://host/x"},
      {TUrlType::utHttps, "https://host/x"},   {TUrlType::utMail, "mailto:host/x"},
      {TUrlType::utNews, "news:host/x"},       {TUrlType::utTelnet, "telnet:host/x"},
      {TUrlType::utWais, "wais:host/x"},       {TUrlType::utCustom, "irc://host/x"},
  };
  // The custom prefix is taken as written, slashes included, and is set once for the whole loop:
  // the nine built-in types must ignore it.
  label_.SetCustomURLType(QStringLiteral("irc://"));
  label_.SetURL(QStringLiteral("host/x"));
  for (const auto& c : cases) {
    label_.SetURLType(c.type);
    EXPECT_EQ(label_.FullLink().toStdString(), c.link);
  }
}

// The first field present follows a question mark and the next an ampersand, so once the subject
// is emptied the body moves up to the question mark.
TEST_F(HotLink, MailLinkCarriesSubjectAndBody) {
  label_.SetURLType(TUrlType::utMail);
  label_.SetURL(QStringLiteral("admin@example.org"));
  label_.SetMailSubject(QStringLiteral("Status"));
  label_.SetMailBody(QStringLiteral("Hello"));
  EXPECT_EQ(label_.FullLink().toStdString(), "mailto:admin@example.org?Subject=Status&Body=Hello");
  label_.SetMailSubject(QString());
  EXPECT_EQ(label_.FullLink().toStdString(), "mailto:admin@example.org?Body=Hello");
}

TEST_F(HotLink, SubjectAndBodyCannotAddFields) {
  label_.SetURLType(TUrlType::utMail);
  label_.SetURL(QStringLiteral("admin@example.org"));
  // Unescaped, the ampersand would start a cc field and the hash a fragment; both have to reach
  // the mail program as plain subject text.
  label_.SetMailSubject(QStringLiteral("a&cc=evil@x.org#?b"));
  label_.SetMailBody(QStringLiteral("line 1\r\nx&bcc=evil@x.org ä"));
  ClickWithMouse();
  ASSERT_EQ(opened_.size(), 1u);
  const QUrl& url = opened_[0];
  EXPECT_EQ(url.scheme().toStdString(), "mailto");
  EXPECT_EQ(url.path().toStdString(), "admin@example.org");
  EXPECT_FALSE(url.hasFragment());
  const QUrlQuery query(url);
  // Full decoding undoes the percent escapes, so the values compare with the text as it was set.
  // Exactly two items means that neither cc nor bcc became a field.
  const auto items = query.queryItems(QUrl::FullyDecoded);
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].first.toStdString(), "Subject");
  EXPECT_EQ(items[0].second.toStdString(), "a&cc=evil@x.org#?b");
  EXPECT_EQ(items[1].first.toStdString(), "Body");
  EXPECT_EQ(items[1].second, QStringLiteral("line 1\r\nx&bcc=evil@x.org ä"));
}

TEST_F(HotLink, ClickOpensTheFullLinkThenRunsOnClick) {
  label_.SetURLType(TUrlType::utHttps);
  label_.SetURL(QStringLiteral("example.org/help"));
  ClickWithMouse();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].toString().toStdString(), "https://example.org/help");
  EXPECT_EQ(clicks_, 1);
}

// Three spaces count as blank just like the empty string. The click handler still runs once per
// round, hence two clicks and no URL.
TEST_F(HotLink, BlankUrlOpensNothingButRunsOnClick) {
  for (const char* url : {"", "   "}) {
    label_.SetURL(QString::fromLatin1(url));
    label_.Click();
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(clicks_, 2);
}

TEST_F(HotLink, WithoutHoverAClickRunsNothing) {
  label_.SetURL(QStringLiteral("example.org"));
  label_.SetHover(false);
  ClickWithMouse();
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(clicks_, 0);
}

TEST_F(HotLink, HintAndCaptionFollowTheLink) {
  label_.setText(QStringLiteral("Help"));
  label_.SetURLType(TUrlType::utHttp);
  label_.SetURL(QStringLiteral("example.org"));
  EXPECT_TRUE(label_.Hint().isEmpty());
  label_.SetShowUrlHint(true);
  EXPECT_EQ(label_.Hint().toStdString(), "http://example.org");
  // A change of type alone rebuilds the hint, while the caption keeps its own text until
  // Synchronize is on.
  label_.SetURLType(TUrlType::utHttps);
  EXPECT_EQ(label_.Hint().toStdString(), "https://example.org");
  EXPECT_EQ(label_.text().toStdString(), "Help");
  label_.SetSynchronize(true);
  label_.SetURL(QStringLiteral("example.net"));
  EXPECT_EQ(label_.text().toStdString(), "https://example.net");
  // Subject and body never change the caption.
  label_.SetURLType(TUrlType::utMail);
  label_.SetMailSubject(QStringLiteral("Hi"));
  EXPECT_EQ(label_.text().toStdString(), "mailto:example.net");
  EXPECT_EQ(label_.Hint().toStdString(), "mailto:example.net?Subject=Hi");
  label_.SetShowUrlHint(false);
  EXPECT_TRUE(label_.Hint().isEmpty());
  // A hint of its own stays when the link hint is switched off.
  label_.setToolTip(QStringLiteral("own"));
  label_.SetShowUrlHint(true);
  // Set again while the link hint is on, so the tooltip no longer equals the link when the switch
  // goes off. Above, the hint still was the link and was cleared.
  label_.setToolTip(QStringLiteral("own"));
  label_.SetShowUrlHint(false);
  EXPECT_EQ(label_.Hint().toStdString(), "own");
}

TEST_F(HotLink, DefaultsAreStored) {
  EXPECT_EQ(label_.HotLinkColor(), QColor(0, 0, 255));
  EXPECT_TRUE(label_.Hover());
  EXPECT_TRUE(label_.LinkUnderlined());
  EXPECT_FALSE(label_.ShowUrlHint());
  EXPECT_FALSE(label_.Synchronize());
  EXPECT_EQ(label_.URLType(), TUrlType::utCustom);
}

}  // namespace
}  // namespace kw
