#include "service/SyncSelection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/WideMasks.h"
#include "platform/text/Strings.h"

namespace kw {
namespace {

std::unique_ptr<TSelStrings> Items(std::vector<std::u16string> items) {
  return std::make_unique<TSelStrings>(std::move(items));
}

std::unique_ptr<TMaskList> MaskTexts(std::vector<std::u16string> texts) {
  auto list = std::make_unique<TMaskList>();
  for (auto& t : texts) list->push_back(TMaskListItem{t, nullptr});
  return list;
}

char16_t Up(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// The listing's question for a folder at the relative path rel ("\A\B").
int32_t Level(const tSyncSelection& sel, std::u16string_view rel) {
  const size_t cut = rel.rfind(u'\\');
  std::u16string parent(rel.substr(0, cut)), name(rel.substr(cut + 1));
  for (auto& c : parent) c = Up(c);
  for (auto& c : name) c = Up(c);
  return sel.SelectedLevel(parent, name, sel.TheLeftPath, sel.TheRightPath, true, false, false, false);
}

bool Matches(const tSyncSelection& sel, std::u16string_view rel) {
  const size_t cut = rel.rfind(u'\\');
  return sel.NameMatchesSelection(rel.substr(cut + 1), rel, true, false);
}

void Prepare(tSyncSelection& sel, std::u16string_view folderMasks, std::u16string_view subfolders,
             bool useSubfolders, std::u16string_view left = u"", std::u16string_view right = u"") {
  sel.MakeMaskObjects();
  sel.DoPrepareFolderAndFileSelection(folderMasks, subfolders, left, right, useSubfolders, true, false, false);
}

struct LevelCase {
  const char16_t* rel;
  int32_t level;
};

void ExpectLevels(const tSyncSelection& sel, std::initializer_list<LevelCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(Level(sel, c.rel), c.level) << plat::U8(c.rel);
}

TEST(SyncSelectionTest, NothingGivenSelectsEverything) {
  tSyncSelection sel;
  Prepare(sel, u"", u"", false);
  ExpectLevels(sel, {{u"\\Data", 1}, {u"\\Data\\x\\y", 1}, {u"\\Other", 1}});
  EXPECT_TRUE(Matches(sel, u"\\Data"));
  EXPECT_TRUE(Matches(sel, u"\\Data\\Temp"));
}

TEST(SyncSelectionTest, RecursiveSubfolderItem) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\DATA\\X*", true);
  ASSERT_EQ(sel.LeftSel->size(), 1u);
  EXPECT_EQ((*sel.LeftSel)[0], u"\\DATA\\X");
  EXPECT_TRUE(sel.LRecursive[0]);
  ExpectLevels(sel, {{u"\\Data\\X", 1}, {u"\\Data\\x\\Y", 1}, {u"\\DATA", 1}, {u"\\Other", 0}, {u"\\Data\\Xy", 0}});
}

TEST(SyncSelectionTest, ItemWithoutLeadingBackslashSelectsNothing) {
  tSyncSelection sel;
  Prepare(sel, u"", u"DATA\\X*", true);
  ExpectLevels(sel, {{u"\\DATA\\X", 0}, {u"\\DATA", 0}, {u"\\DATA\\X\\Y", 0}});
}

TEST(SyncSelectionTest, NonRecursiveItemSelectsOnlyItself) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\DATA\\X", true);
  ExpectLevels(sel, {{u"\\DATA\\X", 1}, {u"\\DATA\\X\\Y", 0}, {u"\\DATA", 1}});
}

TEST(SyncSelectionTest, ObsoleteItemGivesTwoWithoutExclusionTest) {
  tSyncSelection sel;
  sel.ExcludedItems = Items({u"A"});
  Prepare(sel, u"", u"\\A?", true);
  EXPECT_TRUE(sel.LObsolete[0]);
  ExpectLevels(sel, {{u"\\A", 2}, {u"\\B", 0}});
}

TEST(SyncSelectionTest, ObsoleteAndRecursiveMarks) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\A*?,\\B?*", true);
  EXPECT_TRUE(sel.LRecursive[0]);
  EXPECT_TRUE(sel.LObsolete[0]);
  EXPECT_EQ((*sel.LeftSel)[0], u"\\A");
  // "?*": recursive, and the "?" stays in the path.
  EXPECT_TRUE(sel.LRecursive[1]);
  EXPECT_FALSE(sel.LObsolete[1]);
  EXPECT_EQ((*sel.LeftSel)[1], u"\\B?");
  ExpectLevels(sel, {{u"\\A\\deep", 2}, {u"\\A", 2}});
}

TEST(SyncSelectionTest, ExcludedItemsWithAdditionalItemBelow) {
  tSyncSelection sel;
  sel.ExcludedItems = Items({u"Data\\Temp"});
  sel.AdditionalItems = Items({u"Data\\Temp\\Keep"});
  Prepare(sel, u"", u"", false);
  ExpectLevels(sel, {{u"\\Data\\Temp\\Keep", 1}, {u"\\Data\\Temp\\Other", 0}, {u"\\Data\\Temp", 0}, {u"\\Data", 1}});
  EXPECT_TRUE(sel.ItemIncludedByAdditionalItems(u"\\Data\\Temp\\Keep\\deeper"));
  EXPECT_FALSE(sel.ItemIncludedByAdditionalItems(u"\\Data\\Temp"));
}

TEST(SyncSelectionTest, AdditionalItemsIncludeWhatSubfoldersLeaveOut) {
  tSyncSelection sel;
  sel.AdditionalItems = Items({u"Extra"});
  Prepare(sel, u"", u"\\DATA*", true);
  ExpectLevels(sel, {{u"\\Extra", 1}, {u"\\extra\\sub", 1}, {u"\\Other", 0}, {u"\\Data\\x", 1}});
}

TEST(SyncSelectionTest, ExcludeMaskOnFolderAndThroughParents) {
  tSyncSelection sel;
  sel.UseExcludeFileMaskList = MaskTexts({u"Temp*"});
  sel.ExcludedItems = Items({u"Unrelated"});
  Prepare(sel, u"", u"", false);
  EXPECT_FALSE(Matches(sel, u"\\tempfiles"));
  EXPECT_FALSE(Matches(sel, u"\\Data\\TEMPfiles"));
  EXPECT_TRUE(Matches(sel, u"\\Data"));
  // Below a folder so named, the parent test excludes.
  EXPECT_FALSE(sel.ItemNotExcludedByAdditionalItemsOrParentMasks(u"\\tempfiles\\inner"));
  EXPECT_FALSE(sel.ParentNotExcludedByAdditionalItemsOrMasks(u"\\tempfiles\\inner\\x"));
  EXPECT_TRUE(sel.ItemNotExcludedByAdditionalItemsOrParentMasks(u"\\data\\inner"));
  ExpectLevels(sel, {{u"\\tempfiles\\inner", 0}, {u"\\data\\inner", 1}});
  // Asked for, the folders above are tested against the exclusions as well.
  EXPECT_FALSE(sel.NameMatchesSelection(u"inner", u"\\tempfiles\\inner", true, true));
  EXPECT_TRUE(sel.NameMatchesSelection(u"inner", u"\\tempfiles\\inner", true, false));
}

TEST(SyncSelectionTest, FolderMaskWords) {
  struct Case {
    const char16_t* masks;
    const char16_t* rel;
    bool matches;
  } cases[] = {
      {u"(none)", u"\\Data", false}, {u"(all)", u"\\Data", true},     {u"   ", u"\\Data", true},
      {u"Da*", u"\\Data", true},     {u"Da*", u"\\Other", false},     {u"\\Data\\*", u"\\Data\\x", true},
      {u"\\Data", u"\\Data\\x", true}, {u"\\Data\\*", u"\\Data", false}, {u"x;Oth*", u"\\Other", true},
  };
  for (const auto& c : cases) {
    tSyncSelection sel;
    Prepare(sel, c.masks, u"", false);
    EXPECT_EQ(Matches(sel, c.rel), c.matches) << plat::U8(c.masks) << " " << plat::U8(c.rel);
  }
}

TEST(SyncSelectionTest, FolderTestIgnoresIncludeMasks) {
  tSyncSelection sel;
  sel.UseFileMaskList = MaskTexts({u"*.txt"});
  Prepare(sel, u"", u"", false);
  EXPECT_TRUE(Matches(sel, u"\\Data"));
  EXPECT_FALSE(sel.NameMatchesSelection(u"a.doc", u"\\a.doc", false, false));
  EXPECT_TRUE(sel.NameMatchesSelection(u"a.TXT", u"\\a.TXT", false, false));
}

TEST(SyncSelectionTest, AdditionalItemsUCOverrideExcludeMask) {
  tSyncSelection sel;
  sel.UseExcludeFileMaskList = MaskTexts({u"Temp"});
  sel.AdditionalItemsUC = Items({u"DATA\\TEMP"});
  Prepare(sel, u"", u"", false);
  bool exclusion = false;
  EXPECT_TRUE(sel.NameMatchesSelection(u"Temp", u"\\Data\\Temp", true, false, &exclusion));
  EXPECT_TRUE(exclusion);
  EXPECT_FALSE(Matches(sel, u"\\Other\\Temp"));
}

TEST(SyncSelectionTest, InvalidMaskRaisesInMakeMaskObjects) {
  tSyncSelection sel;
  sel.UseExcludeFileMaskList = MaskTexts({u"ok*", u"[]"});
  EXPECT_THROW(sel.MakeMaskObjects(), EWideMaskException);
}

TEST(SyncSelectionTest, FileListsAndFileLevels) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\DOCS<A.TXT|B.TXT>,\\ALL<>", true);
  EXPECT_EQ(sel.LSelFiles[0], u"|A.TXT|B.TXT|");
  EXPECT_EQ((*sel.LeftSel)[0], u"\\DOCS");
  EXPECT_EQ(sel.LSelFiles[1], u"||");
  auto file = [&](const char16_t* path, const char16_t* name) {
    return sel.SelectedLevel(path, name, u"", u"", false, false, false, false);
  };
  EXPECT_EQ(file(u"\\docs", u"a.txt"), 1);
  EXPECT_EQ(file(u"\\DOCS", u"C.TXT"), 0);
  EXPECT_EQ(file(u"\\DOCS", u"*"), 1);
  EXPECT_EQ(file(u"\\DOCS\\SUB", u"A.TXT"), 0);
}

TEST(SyncSelectionTest, BaseIsStrippedAtFolderBoundaries) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\BASE\\SUB*,\\BASEMENT,C:\\BASE\\X,\\Base,\\\\SRV\\SHARE\\Y", true, u"C:\\Base");
  const TSelStrings& items = *sel.LeftSel;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], u"\\SUB");
  EXPECT_EQ(items[1], u"\\BASEMENT");
  EXPECT_EQ(items[2], u"\\BASE\\X");
  EXPECT_EQ(items[3], u"\\");
  EXPECT_EQ(items[4], u"\\Y");
}

TEST(SyncSelectionTest, RightSideAfterSlash) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\L1/\\R1*", true, u"C:\\Left", u"D:\\Right");
  ASSERT_EQ(sel.RightSel->size(), 1u);
  EXPECT_TRUE(sel.RRecursive[0]);
  ExpectLevels(sel, {{u"\\L1", 1}, {u"\\R1\\deep", 1}, {u"\\X", 0}});
  EXPECT_EQ(sel.TheLeftPath, u"C:\\Left");
  EXPECT_EQ(sel.TheRightPath, u"D:\\Right");
}

TEST(SyncSelectionTest, EmptyNameIsSelected) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\ONLY", true);
  EXPECT_EQ(sel.SelectedLevel(u"", u"", u"", u"", true, false, false, false), 1);
}

TEST(SyncSelectionTest, AddFoldersToSelection) {
  tSyncSelection sel;
  Prepare(sel, u"", u"", true, u"C:\\Base");
  sel.AddFoldersToSelection(u" x\\* ;y\\\r\n\r\nz;\xe4rger");
  ASSERT_EQ(sel.LeftSel->size(), 4u);
  EXPECT_EQ((*sel.LeftSel)[0], u"X");
  EXPECT_EQ((*sel.LeftSel)[1], u"Y");
  EXPECT_EQ((*sel.LeftSel)[3], u"\xc4RGER");
  EXPECT_TRUE(sel.LRecursive[2]);
  EXPECT_FALSE(sel.LObsolete[2]);
  EXPECT_EQ(sel.AdditionalSelectionString,
            u"\"\\Base\\x*\",\"\\Base\\y*\",\"\\Base\\z*\",\"\\Base\\\xe4rger*\"");
}

TEST(SyncSelectionTest, GetFolderSelectionsInfo) {
  tSyncSelection sel;
  Prepare(sel, u"", u"\\A*,\\B<X>,\\C?,\\D,\\E*<Y>", true);
  std::u16string info;
  tSyncSelection::GetFolderSelectionsInfo(u"C:\\Base", *sel.LeftSel, sel.LSelFiles, sel.LObsolete, sel.LRecursive,
                                          info);
  EXPECT_EQ(info,
            u"C:\\Base\\A (all files and subfolders)\r\n"
            u"C:\\Base\\B (selected files only)\r\n"
            u"C:\\Base\\D (all files)\r\n"
            u"C:\\Base\\E (selected files, plus all subfolders)\r\n");
}

TEST(SyncSelectionTest, ReadCommaTextCases) {
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> items;
  } cases[] = {
      {u"a,b", {u"a", u"b"}},
      {u"\"a b\",c d", {u"a b", u"c", u"d"}},
      {u"a,", {u"a", u""}},
      {u",a", {u"", u"a"}},
      {u"   ", {}},
      {u"", {}},
      {u"\"x\"\"y\"", {u"x\"y"}},
      {u" \t a , b ", {u"a", u"b"}},
      {u"\"open", {u"open"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> items;
    ReadCommaText(c.text, items);
    EXPECT_EQ(items, c.items) << plat::U8(c.text);
  }
}

TEST(SyncSelectionTest, ClearAndFree) {
  tSyncSelection sel;
  sel.UseFileMaskList = MaskTexts({u"*.txt"});
  Prepare(sel, u"", u"\\A,\\B", true);
  sel.ClearFolderSel();
  EXPECT_TRUE(sel.LeftSel->empty());
  EXPECT_TRUE(sel.LRecursive.empty());
  sel.FreeFolderSel();
  EXPECT_EQ(sel.LeftSel, nullptr);
  sel.FreeMaskLists();
  EXPECT_EQ(sel.UseFileMaskList, nullptr);
  // Prepared again after being freed.
  Prepare(sel, u"", u"\\A", true);
  ExpectLevels(sel, {{u"\\A", 1}, {u"\\B", 0}});
}

}  // namespace
}  // namespace kw
