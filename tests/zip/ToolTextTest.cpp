// kestrowan-zip's command-line text: native paths in the engine's syntax, and printable names.
#include "zip/tools/ToolText.h"

#include <gtest/gtest.h>

#include "platform/fs/CurrentFolder.h"

namespace kw {
namespace {

TEST(ToolTextTest, NativePathsBecomeAbsoluteEnginePaths) {
  const std::u16string here = plat::GetCurrentFolder();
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

TEST(ToolTextTest, ControlCharactersAreShownInCaretForm) {
  EXPECT_EQ(ShownText(u"plain name.txt"), "plain name.txt");
  EXPECT_EQ(ShownText(std::u16string(u"a\0b", 3)), "a^@b");
  EXPECT_EQ(ShownText(u"line\nfake 0 entry"), "line^Jfake 0 entry");
  EXPECT_EQ(ShownText(u"cr\r\x7f"), "cr^M^?");
  EXPECT_EQ(ShownText(u"über中"), "über中");
}

}  // namespace
}  // namespace kw
