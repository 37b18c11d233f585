/*
 * Decides whether a folder or file belongs to a selection, using name masks, a two-sided subfolder
 * selection and lists of extra and excluded paths. DoPrepareFolderAndFileSelection parses the
 * selection text into item lists with flag vectors that share their index. SelectedLevel brings a
 * path into the same form as those items and compares the two, so preparation must come first.
 * NameMatchesSelection works from masks instead. Both can end in the same walk up the parent
 * folders, where the nearest listed folder decides and an extra item beats an excluded one at the
 * same level.
 */
#include "service/SyncSelection.h"

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvAnsiStrings.h"
#include "foundation/QvUtils.h"
#include "foundation/SysUtilsW.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// s begins with prefix, letters a-z compared without case.
bool StartsWithFolded(std::u16string_view s, std::u16string_view prefix) {
  // The loop indexes s by the length of prefix, so a shorter s has to be turned away first.
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (plat::UpperCaseAZ(s[i]) != plat::UpperCaseAZ(prefix[i])) return false;
  return true;
}

void SlashesToBackslashes(std::u16string& s) {
  for (auto& c : s)
    if (c == u'/') c = u'\\';
}

// A list that was not set counts as empty, which spares the callers a null check.
bool InList(const TSelStrings* list, std::u16string_view s) { return list && IndexOfSelText(*list, s) >= 0; }

// Removes one separator at most. The extra and excluded lists are searched with paths that have no
// leading separator, so "\DOCS" has to become "DOCS" before a lookup.
void StripLeadingSeparator(std::u16string& s) {
  if (!s.empty() && (s.front() == u'/' || s.front() == u'\\')) s.erase(0, 1);
}

std::u16string LastElement(std::u16string_view path) {
  const size_t cut = path.rfind(u'\\');
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

// Linear search; with duplicates the lowest index is returned.
int32_t IndexOfSelText(const TSelStrings& list, std::u16string_view s) {
  for (size_t i = 0; i < list.size(); ++i)
    if (LocaleCompareTextW(list[i], s) == 0) return static_cast<int32_t>(i);
  return -1;
}

// Each pass of the main loop reads one item and then at most one comma. The text A B,"C,D", gives
// four items: A, B, C,D and an empty one. Two commas in a row also give an empty item between
// them.
void ReadCommaText(std::u16string_view text, std::vector<std::u16string>& items) {
  items.clear();
  // Text ends at a NUL as the character-pointer reading it stands for does.
  const size_t nul = text.find(u'\0');
  // The main loop depends on this cut: a NUL is neither a blank nor an item character, so p would
  // stay on it and empty items would be added without end.
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  const size_t n = text.size();
  // False at the end of the text, which is what stops the skipping loops there.
  auto isBlank = [&](size_t i) { return i < n && text[i] >= 1 && text[i] <= 32; };
  size_t p = 0;
  while (isBlank(p)) ++p;
  while (p < n) {
    std::u16string item;
    if (text[p] == u'"') {
      ++p;
      // Commas and blanks are plain characters here. A quote that is not closed takes the rest of
      // the text into the item.
      while (p < n) {
        if (text[p] == u'"') {
          if (p + 1 < n && text[p + 1] == u'"') {
            item += u'"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += text[p++];
      }
    } else {
      const size_t start = p;
      while (p < n && text[p] > 32 && text[p] != u',') ++p;
      item.assign(text.substr(start, p - start));
    }
    items.push_back(std::move(item));
    while (isBlank(p)) ++p;
    if (p < n && text[p] == u',') {
      // Applies only when the comma is the last character: "A," gives A and an empty item, but "A,
      // " gives just A.
      if (p + 1 == n) items.emplace_back();
      do {
        ++p;
      } while (isBlank(p));
    }
  }
}

tSyncSelection::tSyncSelection() : LeftSel(std::make_unique<TSelStrings>()), RightSel(std::make_unique<TSelStrings>()) {}

tSyncSelection::~tSyncSelection() {
  AdditionalItems.reset();
  AdditionalItemsUC.reset();
  ExcludedItems.reset();
  FreeMaskLists();
  FreeFolderSel();
}

// Replaces the object of every item in both lists, so it can be repeated after the texts change.
// If one mask raises, the items before it already hold their new objects and the rest keep what
// they had.
void tSyncSelection::MakeMaskObjects() {
  for (TMaskList* list : {UseFileMaskList.get(), UseExcludeFileMaskList.get()}) {
    if (!list) continue;
    for (TMaskListItem& item : *list) item.Mask = std::make_unique<TMaskObject>(item.Text);
  }
}

void tSyncSelection::DoPrepareFolderAndFileSelection(std::u16string_view AFolderMasks,
                                                     std::u16string_view SubfolderSelections,
                                                     std::u16string_view RealLeftPath,
                                                     std::u16string_view RealRightPath, bool AUseSubfolderSelection,
                                                     bool UseUpperCase, bool LeftFolderSelExcludesBasePath,
                                                     bool RightFolderSelExcludesBasePath) {
  TheFolderMasks = std::u16string(AFolderMasks);
  TheLeftPath = std::u16string(RealLeftPath);
  TheRightPath = std::u16string(RealRightPath);
  UseSubfolderSelection = AUseSubfolderSelection;
  if (!LeftSel) LeftSel = std::make_unique<TSelStrings>();
  if (!RightSel) RightSel = std::make_unique<TSelStrings>();
  LeftSel->clear();
  RightSel->clear();

  // Only the first slash separates the sides. Without one, the whole text is the left side and the
  // right side is empty.
  const size_t slash = SubfolderSelections.find(u'/');
  std::u16string left(SubfolderSelections.substr(0, slash));
  std::u16string right(slash == std::u16string_view::npos ? std::u16string_view() : SubfolderSelections.substr(slash + 1));
  // CheckSide compares the items exactly with a path that SelectedLevel has put in upper case.
  // When UseUpperCase is false, the text must therefore already be in upper case to match.
  if (UseUpperCase) {
    left = UpperCaseW(left);
    right = UpperCaseW(right);
  }
  ReadCommaText(left, *LeftSel);
  ReadCommaText(right, *RightSel);

  // Sized after parsing, since PrepareSide writes to these vectors by item index without a check.
  // Assigning also drops the flags of an earlier preparation.
  LRecursive.assign(LeftSel->size(), false);
  LObsolete.assign(LeftSel->size(), false);
  LSelFiles.assign(LeftSel->size(), std::u16string());
  RRecursive.assign(RightSel->size(), false);
  RObsolete.assign(RightSel->size(), false);
  RSelFiles.assign(RightSel->size(), std::u16string());

  // An empty base tells PrepareSide that there is no base path to take off the items, only a root.
  std::u16string leftBase = LeftFolderSelExcludesBasePath ? std::u16string() : PathWithoutRoot(RealLeftPath);
  std::u16string rightBase = RightFolderSelExcludesBasePath ? std::u16string() : PathWithoutRoot(RealRightPath);
  SlashesToBackslashes(leftBase);
  SlashesToBackslashes(rightBase);
  PrepareSide(*LeftSel, LRecursive, LObsolete, LSelFiles, leftBase);
  PrepareSide(*RightSel, RRecursive, RObsolete, RSelFiles, rightBase);
}

// Takes the markers off from the end inwards: file list, then "?", then "*". "DOCS*?" becomes
// DOCS, recursive and obsolete, whereas in "DOCS?*" only the "*" is recognised and the "?" stays
// in the name.
void tSyncSelection::PrepareSide(TSelStrings& items, std::vector<bool>& recursive, std::vector<bool>& obsolete,
                                 std::vector<std::u16string>& selFiles, std::u16string_view base) {
  for (size_t i = 0; i < items.size(); ++i) {
    std::u16string item = items[i];
    const size_t lt = item.find(u'<');
    if (lt != std::u16string::npos) {
      // DOCS<A.TXT|B.TXT> -> DOCS with the file list |A.TXT|B.TXT|
      const size_t last = item.size() - 1;
      // The last character is dropped as the closing bracket. The bars added around the names let
      // CheckSide search for a whole name.
      const std::u16string files = last > lt ? item.substr(lt + 1, last - lt - 1) : std::u16string();
      selFiles[i] = u"|" + files + u"|";
      item.resize(lt);
    }
    if (!item.empty() && item.back() == u'?') {
      obsolete[i] = true;
      item.pop_back();
    }
    if (!item.empty() && item.back() == u'*') {
      recursive[i] = true;
      item.pop_back();
    }
    bool stripped = false;
    // The base must end at a folder boundary: with base \DATA, the item \DATA\DOCS becomes \DOCS,
    // while \DATABASE is not cut. Indexing item at base.size() is in range, because an item that
    // starts with the base and differs in size is longer.
    if (!base.empty() && base != u"\\" && StartsWithFolded(item, base) &&
        (base.back() == u'\\' || item.size() == base.size() || item[base.size()] == u'\\')) {
      std::u16string rest = item.substr(base.size());
      if (rest.empty() || rest.front() != u'\\') rest = CleanedPath(u"\\" + rest);
      item = std::move(rest);
      stripped = true;
    }
    if (!stripped) item = PathWithoutRoot(item);
    items[i] = std::move(item);
  }
}

// The tests run in order: include masks, exclude masks, parent folders if asked for, and last
// AdditionalItemsUC, which can overturn a refusal by any of them. The two output flags report the
// mask result alone, so the method can return true with PMatchesExclusion set.
bool tSyncSelection::NameMatchesSelection(std::u16string_view n, std::u16string_view fullpath, bool isDir,
                                          bool CheckParentExcluded, bool* PMatchesExclusion,
                                          bool* PIsGlobalExclusion) const {
  if (PMatchesExclusion) *PMatchesExclusion = false;
  if (PIsGlobalExclusion) *PIsGlobalExclusion = false;
  bool included;
  if (isDir)
    included = TheFolderMasks.empty() || MatchesMaskString(n, fullpath, TheFolderMasks, u"*");
  else
    included = MatchesMaskList(n, fullpath, UseFileMaskList.get(), true);

  bool result = included;
  bool exclusion = false;
  bool globalExclusion = false;
  // A folder refused by the folder masks is still tested when the caller wants the exclusion flag.
  // For a file that the include masks refuse, the flag stays false without the exclude masks being
  // tried.
  if (included || (PMatchesExclusion && isDir && !TheFolderMasks.empty())) {
    exclusion = MatchesMaskList(n, fullpath, UseExcludeFileMaskList.get(), false, &globalExclusion);
    if (exclusion) result = false;
  }
  // The folders above the item against the exclusions, when asked for.
  if (result && CheckParentExcluded) {
    std::u16string path(fullpath);
    StripLeadingSeparator(path);
    if (!ParentsNotExcluded(std::move(path))) result = false;
  }
  if (!result && AdditionalItemsUC && !AdditionalItemsUC->empty() && fullpath.size() > 1 &&
      fullpath.front() == u'\\') {
    if (IndexOfSelText(*AdditionalItemsUC, plat::UpperCaseUnicode(fullpath.substr(1))) >= 0) result = true;
  }
  if (PMatchesExclusion) *PMatchesExclusion = exclusion;
  if (PIsGlobalExclusion) *PIsGlobalExclusion = globalExclusion;
  return result;
}

// For a folder, Path is the parent and Name is appended to it; for a file, Path stays the
// containing folder and Name is matched against the file lists. The path is then made relative to
// the base, compared with both sides, and finally corrected by the extra and excluded lists.
int32_t tSyncSelection::SelectedLevel(std::u16string_view Path, std::u16string_view Name,
                                      std::u16string_view ThisLeftPath, std::u16string_view ThisRightPath,
                                      bool isFolder, bool AdjustNamingRightToLeft, bool isRightSide,
                                      bool ContainsBasePath) const {
  std::u16string lp = TheLeftPath, rp = TheRightPath, path(Path);
  if (IsInternetPath(path)) {
    std::u16string part;
    URLPathPart(path, part);
    path = std::move(part);
    if (!path.empty() && path.back() == u'/') path.pop_back();
  }
  if (IsInternetPath(lp)) {
    std::u16string part;
    URLPathPart(lp, part);
    lp = std::move(part);
  }
  if (IsInternetPath(rp)) {
    std::u16string part;
    URLPathPart(rp, part);
    rp = std::move(part);
  }
  // Trailing separators would spoil the prefix comparison below. A drive root keeps its own:
  // "C:\DATA\" becomes "C:\DATA", but "C:\" stays.
  auto trimBase = [](std::u16string& s) {
    while (s.size() > 3 && s[s.size() - 2] != u':' && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
  };
  trimBase(rp);
  trimBase(lp);

  // A folder without a name is selected before any list is looked at.
  if (isFolder && Name.empty()) return 1;
  if (isFolder)
    path = path.empty() ? u"\\" + UpperCaseW(Name) : UpperCaseW(JoinPath(path, Name, u'\\'));
  else
    path = UpperCaseW(path);

  // Renames a path below the right folder as if it lay below the left one, so that it can match
  // items named after the left side.
  if (AdjustNamingRightToLeft) {
    const std::u16string right = UpperCaseW(ThisRightPath);
    if (StartsWith(path, right)) path = CleanedPath(UpperCaseW(ThisLeftPath) + u"\\" + path.substr(right.size()));
  }
  if (!path.empty() && path.back() == u'\\') path.pop_back();

  const std::u16string base = UpperCaseW(isRightSide ? rp : lp);
  if (ContainsBasePath && StartsWith(path, base) &&
      (path.size() == base.size() || path[base.size()] == u'\\' || path[base.size()] == u'/')) {
    path.erase(0, base.size());
    SlashesToBackslashes(path);
    if (path.empty() || path.front() != u'\\') path = CleanedPath(u"\\" + path);
  } else {
    SlashesToBackslashes(path);
    path = PathWithoutRoot(path);
  }

  int32_t result = 1;
  if (UseSubfolderSelection) {
    std::u16string fileKey;
    // The bars keep A.TXT from matching inside |DATA.TXT|. The name "*" leaves the key empty, and
    // CheckSide then accepts the folder whatever its file list holds.
    if (!isFolder && Name != u"*") fileKey = u"|" + UpperCaseW(Name) + u"|";
    result = 0;
    CheckSide(LeftSel.get(), LRecursive, LObsolete, LSelFiles, path, isFolder, fileKey, result);
    // A left result of 2 is not final: the right side may still raise the path to a plain
    // selection.
    if (result != 1) CheckSide(RightSel.get(), RRecursive, RObsolete, RSelFiles, path, isFolder, fileKey, result);
  }
  const std::u16string itemPath = isFolder ? path : JoinPath(path, Name, u'\\');
  // The nearest entry wins across these two steps. With DOCS extra and DOCS\OLD excluded, the file
  // DOCS\OLD\A.TXT is first raised to 1 through DOCS and then set back to 0. A result of 2 passes
  // both steps unchanged.
  if (result == 0 && ItemIncludedByAdditionalItems(itemPath)) result = 1;
  if (result == 1 && !ItemNotExcludedByAdditionalItemsOrParentMasks(itemPath)) result = 0;
  return result;
}

// Tries three relations between item and path: equal, item above path, path above item. It never
// resets result to 0, so a side without a match leaves the other side's finding in place.
void tSyncSelection::CheckSide(const TSelStrings* items, const std::vector<bool>& recursive,
                               const std::vector<bool>& obsolete, const std::vector<std::u16string>& selFiles,
                               std::u16string_view p0, bool isFolder, std::u16string_view fileKey, int32_t& result) {
  if (!items) return;
  for (size_t i = 0; i < items->size(); ++i) {
    std::u16string_view item = (*items)[i];
    std::u16string_view p = p0;
    // The root may be written as "\" or as nothing; these two lines make both spellings equal.
    if (item == u"\\" && p.empty()) item = {};
    if (p == u"\\" && item.empty()) p = {};
    const size_t l = p.size();
    const int32_t level = 1 + (i < obsolete.size() && obsolete[i] ? 1 : 0);
    if (l == item.size() && p == item) {
      const std::u16string_view files = i < selFiles.size() ? std::u16string_view(selFiles[i]) : std::u16string_view();
      // A file missing from the item's file list does not end the search, as a later item may
      // still select it.
      if (isFolder || files.empty() || fileKey.empty() || files.find(fileKey) != std::u16string_view::npos)
        result = level;
    } else if (l > item.size() && !item.empty() && p.substr(0, item.size()) == item &&
               (item.back() == u'\\' || p[item.size()] == u'\\')) {
      // The item is a folder above P.
      if (i < recursive.size() && recursive[i]) result = level;
    } else if (l < item.size() && isFolder && l > 0 && item.substr(0, l) == p &&
               (item[l] == u'\\' || p.back() == u'\\')) {
      // P lies on the way to a selected item.
      result = 1;
    }
    // Only 1 ends the scan; after a 2, a later item that is not obsolete can still improve the
    // result.
    if (result == 1) return;
  }
}

// Tests the path itself and then each folder above it, so DOCS\A.TXT is included when DOCS is
// listed.
bool tSyncSelection::ItemIncludedByAdditionalItems(std::u16string_view widename) const {
  if (!AdditionalItems) return false;
  std::u16string path(widename);
  StripLeadingSeparator(path);
  if (path.empty()) return false;
  do {
    if (InList(AdditionalItems.get(), path)) return true;
  } while (RemoveLastPathElement(path, u'\\'));
  return false;
}

// The extra list is asked first, so a path in both lists is included. The exclude masks are not
// applied to the path itself, only to its parents.
bool tSyncSelection::NotExcludedFrom(std::u16string path) const {
  if (InList(AdditionalItems.get(), path)) return true;
  if (InList(ExcludedItems.get(), path)) return false;
  return ParentsNotExcluded(std::move(path));
}

// The first hit ends the walk, so an extra folder shields what is below it from exclusions higher
// up. Masks see only the folder's own name, with an empty full path.
bool tSyncSelection::ParentsNotExcluded(std::u16string path) const {
  while (RemoveLastPathElement(path, u'\\')) {
    if (InList(AdditionalItems.get(), path)) return true;
    if (InList(ExcludedItems.get(), path)) return false;
    if (MatchesMaskList(LastElement(path), u"", UseExcludeFileMaskList.get(), false)) return false;
  }
  return true;
}

// Without excluded items the answer is true at once and the exclude masks are not applied to the
// parents. NameMatchesSelection starts the parent walk directly and so does not depend on that
// list.
bool tSyncSelection::ItemNotExcludedByAdditionalItemsOrParentMasks(std::u16string_view widename) const {
  if (!ExcludedItems || ExcludedItems->empty() || widename.empty()) return true;
  std::u16string path(widename);
  StripLeadingSeparator(path);
  return NotExcludedFrom(std::move(path));
}

// Judges the containing folder: \DOCS\OLD\A.TXT is decided by DOCS\OLD. An item at the top has no
// such folder and passes.
bool tSyncSelection::ParentNotExcludedByAdditionalItemsOrMasks(std::u16string_view widename) const {
  std::u16string path(widename);
  StripLeadingSeparator(path);
  if (path.empty() || !RemoveLastPathElement(path, u'\\')) return true;
  return ItemNotExcludedByAdditionalItemsOrParentMasks(path);
}

// Adds recursive items to the left side. Call it after DoPrepareFolderAndFileSelection, which
// empties LeftSel and sets the TheLeftPath used here; AdditionalSelectionString is not reset there
// and keeps growing.
void tSyncSelection::AddFoldersToSelection(std::u16string_view str) {
  if (!LeftSel) LeftSel = std::make_unique<TSelStrings>();
  while (!str.empty()) {
    const size_t end = str.find_first_of(u";\r\n");
    std::u16string piece = TrimBlanks(str.substr(0, end));
    str = end == std::u16string_view::npos ? std::u16string_view() : str.substr(end + 1);
    // The order of the three cuts matters: "DOCS\*" loses the star and then the backslash, so
    // "DOCS\*", "DOCS*" and "DOCS\" all become DOCS.
    if (!piece.empty() && piece.back() == u'\\') piece.pop_back();
    if (!piece.empty() && piece.back() == u'*') piece.pop_back();
    if (!piece.empty() && piece.back() == u'\\') piece.pop_back();
    if (piece.empty()) continue;
    LeftSel->push_back(plat::UpperCaseUnicode(piece));
    // Pads vectors that are too short, so that the values pushed next land at the index of the new
    // item.
    LRecursive.resize(LeftSel->size() - 1, false);
    LObsolete.resize(LeftSel->size() - 1, false);
    LSelFiles.resize(LeftSel->size() - 1);
    LRecursive.push_back(true);
    LObsolete.push_back(false);
    LSelFiles.emplace_back();
    if (!AdditionalSelectionString.empty()) AdditionalSelectionString += u',';
    // Written as comma text with the star for recursion; the quotes keep commas and blanks in a
    // folder name from splitting the item.
    AdditionalSelectionString += u"\"" + JoinPath(PathWithoutRoot(TheLeftPath), piece, u'\\') + u"*\"";
  }
}

// The flag vectors may be shorter than Items; a missing entry counts as not set.
void tSyncSelection::GetFolderSelectionsInfo(std::u16string_view Base, const TSelStrings& Items,
                                             const std::vector<std::u16string>& SelFiles,
                                             const std::vector<bool>& Obsolete, const std::vector<bool>& Recursive,
                                             std::u16string& Info) {
  Info.clear();
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i < Obsolete.size() && Obsolete[i]) continue;
    const bool recursive = i < Recursive.size() && Recursive[i];
    const bool files = i < SelFiles.size() && !SelFiles[i].empty();
    Info += JoinPath(Base, StripTrailingBackslash(Items[i]), u'\\');
    Info += u' ';
    if (recursive && files)
      Info += u"(selected files, plus all subfolders)";
    else if (recursive)
      Info += u"(all files and subfolders)";
    else if (files)
      Info += u"(selected files only)";
    else
      Info += u"(all files)";
    Info += u"\r\n";
  }
}

// The flags go together with the lists to keep the indexes aligned. UseSubfolderSelection is not
// touched: while it is true, the emptied lists select nothing in SelectedLevel by themselves.
void tSyncSelection::ClearFolderSel() {
  if (LeftSel) LeftSel->clear();
  if (RightSel) RightSel->clear();
  LRecursive.clear();
  RRecursive.clear();
  LObsolete.clear();
  RObsolete.clear();
  LSelFiles.clear();
  RSelFiles.clear();
}

// Afterwards both pointers are null, which CheckSide takes as no items and
// DoPrepareFolderAndFileSelection repairs by creating new lists.
void tSyncSelection::FreeFolderSel() {
  ClearFolderSel();
  LeftSel.reset();
  RightSel.reset();
}

// The compiled masks belong to the list items and go with them, so lists set later need
// MakeMaskObjects again to have any.
void tSyncSelection::FreeMaskLists() {
  UseFileMaskList.reset();
  UseExcludeFileMaskList.reset();
}

}  // namespace kw
