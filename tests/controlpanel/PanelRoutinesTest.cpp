// The panel's forms of the foundation routines side by side with the service's forms: the
// environment, 8-bit upper-casing, Internet paths, the case-keeping replace, and questions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "controlpanel/PanelRoutines.h"
#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvUtils.h"
#include "foundation/UserIO.h"
#include "platform/text/Strings.h"
#include "tests/controlpanel/PanelTestSupport.h"

namespace kw {
namespace {

TEST(PanelProfile, EnvironmentIsReadOnlyInThePanel) {
  setenv("KW_PANEL_PROBE", "probe value", 1);
  unsetenv("KW_PANEL_UNSET");
  SetEnvironmentSource(EnvironmentSource::None);  // the service's profile
  EXPECT_EQ(ReadEnvironmentVar(u"KW_PANEL_PROBE"), u"");
  panel::UsePanelForms();
  EXPECT_EQ(ReadEnvironmentVar(u"KW_PANEL_PROBE"), u"probe value");
  EXPECT_EQ(ReadEnvironmentVar(u"KW_PANEL_UNSET"), u"");
  setenv("TEMP", "/tmp/kw-panel-temp", 1);
  EXPECT_EQ(ReadEnvironmentVar(u"TEMP"), u"/tmp/kw-panel-temp");
  unsetenv("TEMP");
}

TEST(PanelProfile, UpperCasingTakesDosUmlauts) {
  const struct {
    unsigned char in, panel, service;
  } cases[] = {
      {'a', 'A', 'A'},   {'z', 'Z', 'Z'},   {'A', 'A', 'A'},   {132, 142, 132}, {148, 153, 148},
      {129, 154, 129},   {228, 228, 196},   {246, 246, 214},   {252, 252, 220}, {'1', '1', '1'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(panel::UpCaseGermanDos(static_cast<char>(c.in))), c.panel) << int(c.in);
    EXPECT_EQ(static_cast<unsigned char>(UpCaseGerman(static_cast<char>(c.in))), c.service) << int(c.in);
  }
  EXPECT_EQ(panel::UpperCaseGermanDos("gr\x94\xe1" "e"), "GR\x99\xe1" "E");
}

TEST(PanelProfile, RsyncIsNoInternetPathInThePanel) {
  const struct {
    const char16_t* path;
    bool panel, service;
  } cases[] = {
      {u"rsync://host/x", false, true}, {u"RSYNC://host/x", false, true}, {u"ftp://host/x", true, true},
      {u"sftp://h", true, true},        {u"Http://h", true, true},        {u"gdocs://h", true, true},
      {u"https://h", true, true},       {u"s3://b", true, true},          {u"az://c", true, true},
      {u"C:\\data", false, false},      {u"", false, false},              {u"ftp:/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel::IsInternetPath(c.path), c.panel) << plat::U8(c.path);
    EXPECT_EQ(IsInternetPath(c.path), c.service) << plat::U8(c.path);
  }
}

TEST(PanelProfile, ReplaceKeepsTheCaseOfEachFirstLetter) {
  const struct {
    const char16_t *text, *find, *replacement;
    bool firstOnly, wholeWord;
    const char16_t* result;
    bool changed;
  } cases[] = {
      {u"NAME name", u"Name", u"title", false, false, u"Title title", true},
      {u"NAME name", u"Name", u"title", true, false, u"Title name", true},
      {u"x", u"", u"y", false, false, u"x", false},
      {u"abc", u"zz", u"y", false, false, u"abc", false},
      {u"1name", u"name", u"t", false, false, u"1t", true},
      // Whole words: a separator after the occurrence counts, a letter ends the replacement.
      {u"name.x name", u"name", u"t", false, true, u"t.x t", true},
      {u"names name", u"name", u"t", false, true, u"names name", false},
      {u"name names", u"name", u"t", false, true, u"t names", true},
      // One digit on either side of the end counts as a word end; two digits do not.
      {u"name1", u"name", u"t", false, true, u"t1", true},
      {u"file1 2", u"file1", u"t", false, true, u"t 2", true},
      {u"file12", u"file1", u"t", false, true, u"file12", false},
      // A replacement holding the search text is made once only.
      {u"a a", u"a", u"aa", false, false, u"aa a", true},
      // Text that replacements and their neighbours make together is not searched again.
      {u"aab", u"ab", u"bbba", false, false, u"abbba", true},
  };
  for (const auto& c : cases) {
    std::u16string s = c.text;
    EXPECT_EQ(panel::ReplaceIgnoreCase(s, c.find, c.replacement, c.firstOnly, c.wholeWord), c.changed)
        << plat::U8(c.text);
    EXPECT_EQ(plat::U8(s), plat::U8(c.result)) << plat::U8(c.text);
  }
}

class PanelQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    kwcpl::App();
    kwcpl::Boxes::Get().Clear();
  }
  void TearDown() override {
    kwcpl::Boxes::Get().Install();
    kwcpl::Boxes::Get().Clear();
  }
};

TEST_F(PanelQuestions, TheServiceAnswersWithTheDefaultThePanelAsks) {
  // The service's profile: no user interaction, notes suppressed.
  SetUserInteraction({});
  SuppressMessages = true;
  EXPECT_TRUE(ChooseYesNo("Go on?", true, false, 0));
  EXPECT_FALSE(ChooseYesNoW(u"Go on?", false, true, true, -1));
  ESCWarning("note");
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());

  // The panel's profile: the question goes to a message box, and the box's answer holds.
  kwcpl::Boxes::Get().Install();
  ASSERT_TRUE(IsMainThread());
  EXPECT_FALSE(ChooseYesNo("Go on?", true, false, 0)) << "the recorded box answers OK, which is no Yes";
  EXPECT_FALSE(ChooseYesNoW(u"Go on?", true, true, true, -5));
  ESCWarning("note");
  const auto boxes = kwcpl::Boxes::Get().All();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].title, "Question");
  EXPECT_EQ(boxes[0].icon, TMessageIcon::Question);
  EXPECT_EQ(boxes[2].title, "NOTE");
  EXPECT_EQ(boxes[2].text, "note");
}

TEST_F(PanelQuestions, APlainThreadGetsTheDefault) {
  bool yes = false, no = true;
  std::thread t([&] {
    yes = ChooseYesNoW(u"Go on?", true, true, true, 0);
    no = ChooseYesNoW(u"Go on?", false, true, true, 0);
  });
  t.join();
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  EXPECT_TRUE(kwcpl::Boxes::Get().All().empty());
}

}  // namespace
}  // namespace kw
