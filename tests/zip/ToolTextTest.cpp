// kestrowan-zip's command-line text: native paths in the engine's syntax, and printable names.
#include "zip/tools/ToolText.h"

#include <gtest/gtest.h>

#include "platform/fs/CurrentFolder.h"
#include "platform/text/Strings.h"

namespace kw {
namespace {

// The expected values follow from the path's text: empty names and "." drop out, and ".." takes
// back the name before it. At the root there is nothing to take back, so "/../../etc" gives
// "\etc".
TEST(ToolTextTest, NativePathsBecomeAbsoluteEnginePaths) {
  const std::u16string here = plat::GetCurrentFolder();
  // With an empty folder the value for "a.zip" would be "\a.zip", the same as for a file at the
  // root, so the test stops first.
  ASSERT_FALSE(here.empty());
  const struct {
    std::string native;
    std::u16string engine;
  } cases[] = {
      {"/srv/data/a.zip", u"\\srv\\data\\a.zip"},
      {"/srv/./data//a.zip", u"\\srv\\data\\a.zip"},
      {"/srv/x/../a.zip", u"\\srv\\a.zip"},
      {"/../../etc", u"\\etc"},
      {"/", u"\\"},
      {"//server/share", u"\\server\\share"},  // never a UNC share
      {"a.zip", here + u"\\a.zip"},
      {"out/./x/../y/", here + u"\\out\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnginePath(c.native), c.engine) << c.native;
}

// Entry names as the engine hands them to the extract event ("\\" between names).
TEST(ToolTextTest, NamesBelowTheTargetHaveNoDriveOrShareAndSingleSeparators) {
  const struct {
    std::u16string name;
    bool below;
    std::u16string made;
  } cases[] = {
      {u"a\\b.txt", true, u"a\\b.txt"},
      {u"a\\\\double.txt", true, u"a\\double.txt"},
      {u"a\\/\\b\\", true, u"a\\b\\"},
      {u"\\abs.txt", true, u"\\abs.txt"},  // one leading separator: the engine drops it
      {u"C:\\x.txt", false, u""},
      {u"c:x.txt", false, u""},
      {u"\\\\server\\share\\x.txt", false, u""},
      {u"\\/server\\share", false, u""},
  };
  for (const auto& c : cases) {
    // NameBelowTarget tidies its argument in place, so it gets a copy and the table's name stays
    // as it was for the messages.
    std::u16string name = c.name;
    EXPECT_EQ(NameBelowTarget(name), c.below) << plat::U8(c.name);
    if (c.below) {
      EXPECT_EQ(name, c.made) << plat::U8(c.name);
    }
  }
}

TEST(ToolTextTest, ControlCharactersAreShownInCaretForm) {
  EXPECT_EQ(ShownText(u"plain name.txt"), "plain name.txt");
  // The length is given because a pointer alone would end the string at the zero.
  EXPECT_EQ(ShownText(std::u16string(u"a\0b", 3)), "a^@b");
  EXPECT_EQ(ShownText(u"line\nfake 0 entry"), "line^Jfake 0 entry");
  // The letter shown is the code with bit 0x40 flipped: 0x0D becomes 0x4D, "M", and 0x7F becomes
  // 0x3F, "?".
  EXPECT_EQ(ShownText(u"cr\r\x7f"), "cr^M^?");
  EXPECT_EQ(ShownText(u"über中"), "über中");
}

// The engine form of a typed path is replaced where it ends at a name boundary, so "\srv\a.zipper"
// stays. Separators after the match turn round too: "src/" gives "src/dir/b.txt". A message that
// still holds "x\..\a.zip" matches nothing.
TEST(ToolTextTest, MessagesNameThePathsAsTyped) {
  const std::u16string here = plat::GetCurrentFolder();
  const struct {
    std::u16string message;
    std::vector<std::string> typed;
    std::string shown;
  } cases[] = {
      {u"File \"\\srv\\a.zip\" not found", {"/srv/a.zip"}, "File \"/srv/a.zip\" not found"},
      {u"Cannot open file \"" + here + u"\\src\\dir\\b.txt\"", {"a.zip", "src/"}, "Cannot open file \"src/dir/b.txt\""},
      {u"File \"" + here + u"\\x\\..\\a.zip\"", {"x/../a.zip"}, "File \"" + plat::U8(here) + "\\x\\..\\a.zip\""},
      {u"File \"\\srv\\a.zipper\" not found", {"/srv/a.zip"}, "File \"\\srv\\a.zipper\" not found"},
      {u"line\nbreak \\srv\\a.zip", {"/srv/a.zip"}, "line^Jbreak /srv/a.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownWithTypedPaths(c.message, c.typed), c.shown) << ShownText(c.message);
}

TEST(ToolTextTest, PasswordFailuresInWords) {
  // Code 67 covers both cases, and the flag tells whether a password was given. Code 12 has no
  // words and gives an empty string.
  EXPECT_EQ(PasswordWords(67, false), "the entry is encrypted and no password was given");
  EXPECT_EQ(PasswordWords(67, true), "wrong password");
  EXPECT_EQ(PasswordWords(12, true), "");
}

}  // namespace
}  // namespace kw
