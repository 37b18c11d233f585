// The include and exclude rules of one listing request: which folders and files of a walked
// tree belong to the selection. The rules have a left and a right side because the same class
// serves two-sided synchronization settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/SyncUtils.h"

namespace kw {

// An ordered list of relative paths; lookups ignore case as the user's locale compares.
using TSelStrings = std::vector<std::u16string>;

// Index of s in the list (locale comparison, case ignored), -1 when absent.
int32_t IndexOfSelText(const TSelStrings& list, std::u16string_view s);

// Reads comma text: items separated by commas, blanks and control characters around items
// skipped, an unquoted blank ends an item, "..." quotes an item ("" inside stands for one),
// a comma at the very end adds an empty item.
void ReadCommaText(std::u16string_view text, std::vector<std::u16string>& items);

class tSyncSelection {
 public:
  tSyncSelection();
  ~tSyncSelection();
  tSyncSelection(const tSyncSelection&) = delete;
  tSyncSelection& operator=(const tSyncSelection&) = delete;

  std::unique_ptr<TSelStrings> AdditionalItems;    // always included, with everything below
  std::unique_ptr<TSelStrings> AdditionalItemsUC;  // upper case; included although masks exclude them
  std::unique_ptr<TSelStrings> ExcludedItems;      // excluded, with everything below
  std::unique_ptr<TMaskList> UseFileMaskList;      // include masks
  std::unique_ptr<TMaskList> UseExcludeFileMaskList;  // exclude masks
  std::unique_ptr<TSelStrings> LeftSel;            // normalised subfolder selection items
  std::unique_ptr<TSelStrings> RightSel;
  std::vector<bool> LRecursive;  // item ended in "*": covers everything below it
  std::vector<bool> RRecursive;
  std::vector<bool> LObsolete;  // item ended in "?"
  std::vector<bool> RObsolete;
  std::vector<std::u16string> LSelFiles;  // "|A.TXT|B.TXT|" or empty
  std::vector<std::u16string> RSelFiles;
  std::u16string AdditionalSelectionString;
  std::u16string TheFolderMasks;
  std::u16string TheLeftPath;
  std::u16string TheRightPath;
  bool UseSubfolderSelection = false;

  // Compiles a TMaskObject for every include and exclude mask; raises EWideMaskException.
  void MakeMaskObjects();
  void DoPrepareFolderAndFileSelection(std::u16string_view AFolderMasks, std::u16string_view SubfolderSelections,
                                       std::u16string_view RealLeftPath, std::u16string_view RealRightPath,
                                       bool AUseSubfolderSelection, bool UseUpperCase,
                                       bool LeftFolderSelExcludesBasePath, bool RightFolderSelExcludesBasePath);
  // n: the name; fullpath: the relative path with its leading "\".
  bool NameMatchesSelection(std::u16string_view n, std::u16string_view fullpath, bool isDir, bool CheckParentExcluded,
                            bool* PMatchesExclusion = nullptr, bool* PIsGlobalExclusion = nullptr) const;
  // 0 not selected, 1 selected, 2 selected through an item marked obsolete.
  int32_t SelectedLevel(std::u16string_view Path, std::u16string_view Name, std::u16string_view ThisLeftPath,
                        std::u16string_view ThisRightPath, bool isFolder, bool AdjustNamingRightToLeft,
                        bool isRightSide, bool ContainsBasePath) const;
  bool ItemIncludedByAdditionalItems(std::u16string_view widename) const;
  bool ItemNotExcludedByAdditionalItemsOrParentMasks(std::u16string_view widename) const;
  bool ParentNotExcludedByAdditionalItemsOrMasks(std::u16string_view widename) const;
  void AddFoldersToSelection(std::u16string_view str);
  // One line per item that is not obsolete: the folder and what of it is selected.
  static void GetFolderSelectionsInfo(std::u16string_view Base, const TSelStrings& Items,
                                      const std::vector<std::u16string>& SelFiles, const std::vector<bool>& Obsolete,
                                      const std::vector<bool>& Recursive, std::u16string& Info);
  void ClearFolderSel();
  void FreeFolderSel();
  void FreeMaskLists();

 private:
  static void PrepareSide(TSelStrings& items, std::vector<bool>& recursive, std::vector<bool>& obsolete,
                          std::vector<std::u16string>& selFiles, std::u16string_view base);
  static void CheckSide(const TSelStrings* items, const std::vector<bool>& recursive,
                        const std::vector<bool>& obsolete, const std::vector<std::u16string>& selFiles,
                        std::u16string_view p, bool isFolder, std::u16string_view fileKey, int32_t& result);
  // The parent and mask test of a path without its leading separator.
  bool NotExcludedFrom(std::u16string path) const;
  // The same for the folders above the path only, nearest first.
  bool ParentsNotExcluded(std::u16string path) const;
};

}  // namespace kw
