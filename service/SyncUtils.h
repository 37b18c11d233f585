// Sync utilities shared with the synchronization application: the mask tests of the selection
// rules, position searches, and the splitting of Internet addresses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/WideMasks.h"

namespace kw {

// One mask of a mask list with its compiled form (made by the owner, see MakeMaskObjects).
struct TMaskListItem {
  std::u16string Text;
  std::unique_ptr<TMaskObject> Mask;
};
using TMaskList = std::vector<TMaskListItem>;

// A mask text of pieces separated by ";" or CR: "(all)"/"(alle)", "(none)"/"(keine)", path
// masks (with "\" or "/", against FullPath), bare extensions (".txt") and plain name masks.
// A blank mask text stands for DefaultMask. Never raises.
bool MatchesMaskString(std::u16string_view Name, std::u16string_view FullPath, std::u16string_view MaskText,
                       std::u16string_view DefaultMask);
// The first mask of the list that matches decides (UserBool: that mask's UserBool); a missing
// or empty list gives DefaultIfEmpty. Never raises.
bool MatchesMaskList(std::u16string_view Name, std::u16string_view FullPath, const TMaskList* MaskList,
                     bool DefaultIfEmpty, bool* UserBool = nullptr);
// A path mask against a relative path with a leading "\": equal start (letters a-z folded),
// then the mask's rest against the path's rest; a mask naming a folder above the path matches.
bool MatchesPathMask(std::u16string_view Mask, std::u16string_view FullPath);

// CleanPath with "\\" as the separator, as a value.
std::u16string CleanedPath(std::u16string_view path);

// 1-based position of sub in s, 0 when absent, 1 for an empty sub; also left in LastPosSResult().
int32_t PosS(std::u16string_view sub, std::u16string_view s);
// The last position of sub in s (1 for an empty sub); also left in LastPosSResult().
int32_t LastPosS(std::u16string_view sub, std::u16string_view s);
// The calling thread's result of its last PosS or LastPosS.
int32_t& LastPosSResult();

void SplitScheme(std::u16string_view URL, std::u16string& Scheme, std::u16string& Rest, bool IsHTTP, bool IsS3,
                 bool IsSFTP, bool IsGDocs, bool IsAzure, bool IsRsync);
void SplitURL(std::u16string_view URL, bool LeadingSlash, std::u16string& Scheme, std::u16string& Host,
              std::u16string& Path, std::u16string& User, std::u16string& Password);
// The path part of an address (cleaned with "/"), or the cleaned local path.
void URLPathPart(std::u16string_view URL, std::u16string& Result);

// The user's profile folder and name as the environment gave them when first asked.
const std::u16string& SyncUserProfile();
const std::u16string& SyncUserName();

// Tables kept for the synchronization application's sake.
inline constexpr std::u16string_view kLogExtension = u".log";
inline constexpr std::array<std::u16string_view, 4> kSizeUnitLetters = {u"", u"k", u"M", u"G"};
inline constexpr std::array<std::u16string_view, 24> kCopyModeNames = {
    u"cmNot",          u"cmLeftToRight",
    u"cmRightToLeft",  u"cmUndetermined",
    u"cmConflict",     u"cmMove",
    u"cmUnsuccessful", u"cmDelete",
    u"cmDeleteFromSource", u"cmLeftToRightAfterRename",
    u"cmRightToLeftAfterRename", u"cmRenameLeftCopyBoth",
    u"cmRenameRightCopyBoth", u"cmAdjustCase",
    u"cmAdjustFolderTime", u"cmSkipped",
    u"cmOwner",        u"cmGroup",
    u"cmPermissions",  u"cmOwnPerm",
    u"cmGrpPerm",      u"cmAttributes",
    u"cmRename",       u"cmDefault"};

// The unit's other working values (empty; nothing here reads them).
struct TSyncUtilsValues {
  std::vector<std::u16string> List1;
  std::vector<std::u16string> List2;
  std::u16string Text;
};
TSyncUtilsValues& SyncUtilsValues();

}  // namespace kw
