#include "service/SyncUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/Strings.h"
#include "service/InterProcessNames.h"
#include "service/ProductConstants.h"
#include "service/SyncShared.h"
#include "service/SyncTexts.h"

namespace kw {
namespace {

struct MaskStringCase {
  const char16_t* name;
  const char16_t* fullPath;
  const char16_t* mask;
  const char16_t* defaultMask;
  bool expected;
};

TEST(SyncUtilsTest, MatchesMaskStringCases) {
  const MaskStringCase cases[] = {
      // Two bare extensions; letters fold.
      {u"a.txt", u"", u".txt;.doc", u"*", true},
      {u"b.DOC", u"", u".txt;.doc", u"*", true},
      {u"a.txt1", u"", u".txt;.doc", u"*", false},
      // CR separates pieces too; blanks around pieces are trimmed.
      {u"b.doc", u"", u" .txt \r .doc ", u"*", true},
      {u"anything", u"", u"(none)", u"*", false},
      {u"anything", u"", u"(keine)", u"*", false},
      {u"anything", u"", u"(all)", u"*", true},
      {u"anything", u"", u"(alle)", u"*", true},
      {u"anything", u"", u"(ALL)", u"*", false},  // only the lower-case words
      {u"anything", u"", u"   ", u"*", true},     // blanks only: the default mask
      {u"anything", u"", u"", u"", false},
      // "(none)" ends the test at once, even before a later match.
      {u"a.txt", u"", u"(none);*.txt", u"*", false},
      {u"a.txt", u"", u"*.txt;(none)", u"*", true},
      // Path masks against the relative path.
      {u"2011", u"\\Projects\\2011", u"\\Projects\\*", u"*", true},
      {u"Projects", u"\\Projects", u"\\Projects\\*", u"*", false},
      {u"2011", u"\\Projects\\2011", u"\\Projects", u"*", true},
      {u"2011", u"\\projects\\2011", u"/PROJECTS/*", u"*", true},
      {u"2011", u"\\Other\\2011", u"\\Projects\\*", u"*", false},
      // Without a full path a path mask is taken as a name mask.
      {u"x", u"", u"\\Projects\\*", u"*", false},
      // A bare extension with a wildcard is taken as it is.
      {u"a.txt", u"", u".t?t", u"*", false},
      {u"tempfiles", u"", u"Temp*", u"*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesMaskString(c.name, c.fullPath, c.mask, c.defaultMask), c.expected)
        << plat::U8(c.mask) << " / " << plat::U8(c.name);
  }
}

std::unique_ptr<TMaskList> Masks(std::vector<std::u16string> texts, int userBoolIndex = -1) {
  auto list = std::make_unique<TMaskList>();
  for (auto& t : texts) {
    TMaskListItem item{t, std::make_unique<TMaskObject>(t)};
    list->push_back(std::move(item));
  }
  if (userBoolIndex >= 0) (*list)[static_cast<size_t>(userBoolIndex)].Mask->UserBool = true;
  return list;
}

TEST(SyncUtilsTest, MatchesMaskListFirstMatchDecides) {
  auto list = Masks({u"*.tmp", u"\\Data\\*", u"Temp*"}, 1);
  bool user = true;
  EXPECT_TRUE(MatchesMaskList(u"a.TMP", u"\\x\\a.TMP", list.get(), false, &user));
  EXPECT_FALSE(user);
  EXPECT_TRUE(MatchesMaskList(u"y", u"\\data\\y", list.get(), false, &user));
  EXPECT_TRUE(user);
  // A path mask with an empty full path is matched against the name.
  EXPECT_FALSE(MatchesMaskList(u"y", u"", list.get(), false, &user));
  EXPECT_FALSE(user);
  EXPECT_TRUE(MatchesMaskList(u"tempfiles", u"", list.get(), false));
  EXPECT_FALSE(MatchesMaskList(u"keep", u"\\keep", list.get(), true));
  // Missing or empty lists give the default.
  EXPECT_TRUE(MatchesMaskList(u"x", u"", nullptr, true));
  EXPECT_FALSE(MatchesMaskList(u"x", u"", nullptr, false));
  TMaskList empty;
  EXPECT_TRUE(MatchesMaskList(u"x", u"", &empty, true));
}

TEST(SyncUtilsTest, PosSAndLastPosS) {
  EXPECT_EQ(PosS(u"b", u"abcb"), 2);
  EXPECT_EQ(LastPosSResult(), 2);
  EXPECT_EQ(LastPosS(u"b", u"abcb"), 4);
  EXPECT_EQ(LastPosSResult(), 4);
  EXPECT_EQ(PosS(u"x", u"abc"), 0);
  EXPECT_EQ(LastPosS(u"x", u"abc"), 0);
  EXPECT_EQ(PosS(u"", u"abc"), 1);
  EXPECT_EQ(LastPosS(u"", u"abc"), 1);
}

TEST(SyncUtilsTest, SplitSchemeDefaultsAndSplit) {
  std::u16string scheme, rest;
  SplitScheme(u"bucket/key", scheme, rest, false, true, false, false, false, false);
  EXPECT_EQ(scheme, u"S3://");
  EXPECT_EQ(rest, u"bucket/key");
  SplitScheme(u"host/x", scheme, rest, false, false, false, false, false, false);
  EXPECT_EQ(scheme, u"ftp://");
  SplitScheme(u"host/x", scheme, rest, true, true, false, false, false, false);
  EXPECT_EQ(scheme, u"http://");
  SplitScheme(u" sftp://  host/x ", scheme, rest, true, false, false, false, false, false);
  EXPECT_EQ(scheme, u"sftp://");
  EXPECT_EQ(rest, u"host/x");
}

struct UrlCase {
  const char16_t* url;
  bool leadingSlash;
  const char16_t *scheme, *host, *path, *user, *password;
};

TEST(SyncUtilsTest, SplitURLCases) {
  const UrlCase cases[] = {
      {u"ftp://joe:secret@example.org/dir/file", false, u"ftp://", u"example.org", u"dir/file", u"joe", u"secret"},
      {u"ftp://joe:secret@example.org/dir/file", true, u"ftp://", u"example.org", u"/dir/file", u"joe", u"secret"},
      {u"ftp://joe@example.org", true, u"ftp://", u"example.org", u"/", u"joe", u""},
      // The only "@" lies in the path: no credentials.
      {u"ftp://example.org/a@b", false, u"ftp://", u"example.org", u"a@b", u"", u""},
      {u"ftp://u:p{.:CRED:.}ho@st/x\\y", false, u"ftp://", u"ho@st", u"x/y", u"u", u"p"},
      {u"GDOCS://me@x/docs/a", false, u"GDOCS://", u"", u"x/docs/a", u"me", u""},
      {u"/local/path", true, u"", u"", u"/local/path", u"", u""},
      {u"C:\\no\\scheme", true, u"", u"", u"C:\\no\\scheme", u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string scheme, host, path, user, password;
    SplitURL(c.url, c.leadingSlash, scheme, host, path, user, password);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

TEST(SyncUtilsTest, URLPathPart) {
  std::u16string r;
  URLPathPart(u"ftp://user:pw@host/a/b/../c", r);
  EXPECT_EQ(r, u"/a/c");
  URLPathPart(u"ftp://host", r);
  EXPECT_EQ(r, u"/");
  URLPathPart(u"C:\\Data\\x", r);
  EXPECT_EQ(r, u"C:\\Data\\x");
}

TEST(SyncUtilsTest, ConstantsAndNames) {
  EXPECT_EQ(kCopyModeNames.front(), u"cmNot");
  EXPECT_EQ(kCopyModeNames[9], u"cmLeftToRightAfterRename");
  EXPECT_EQ(kCopyModeNames.back(), u"cmDefault");
  EXPECT_EQ(kSizeUnitLetters[1], u"k");
  EXPECT_EQ(kStatusWords[1], u"Ready");
  EXPECT_EQ(kActivityWords.back(), u"Verifying");
  EXPECT_EQ(kFreeSpaceAnswers.back(), u"Copy all files without checking free space");
  EXPECT_EQ(ProgramIniBaseName(), u"Kestrowan");
  EXPECT_EQ(ProgramHomeIniPath(), u"%HOME%/.Tamberlinq\\Kestrowan");
  EXPECT_EQ(kMainInterProcessPipe, u"Kestrowan.MainInterProcessPipe");
  EXPECT_EQ(kTheListBlockName, "Kestrowan.TheList");
  std::lock_guard<std::mutex> guard(SyncShared().Lock);
  EXPECT_TRUE(SyncShared().Items.empty());
}

}  // namespace
}  // namespace kw
