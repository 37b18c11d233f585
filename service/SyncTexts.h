// Basic text constants shared with the synchronization application: status and activity
// words, marker strings, action and reason words, the answers of the disk-space questions and
// a few captions. Nothing in the service reads them.
#pragma once

#include <array>
#include <string_view>

namespace kw {

// Entry 0 has to stay empty: a static_assert in SyncTexts.cpp stops the build otherwise. The words
// follow from index 1 (Ready) to 9 (Choice). Taking a word out without lowering the 10 still
// compiles and leaves an empty view at the end.
inline constexpr std::array<std::u16string_view, 10> kStatusWords = {
    u"", u"Ready", u"Busy", u"Done", u"Problem", u"Stopping", u"Completed", u"Warning", u"Decision", u"Choice"};

// The size 14 is repeated in SyncTexts.cpp, so a new word means changing both numbers.
inline constexpr std::array<std::u16string_view, 14> kActivityWords = {
    u"None",           u"Copying",      u"Moving",        u"FindingResumePoint", u"CopyingZIPFile",
    u"Zipping",        u"Encrypting",   u"Checksumming",  u"Retrying",           u"CreatingTempFile",
    u"WaitingForMD5",  u"Connecting",   u"Unzipping",     u"Verifying"};

// Arrow and tick marks of the symbol font the application draws its lists with.
inline constexpr std::array<std::u16string_view, 6> kSymbolMarkers = {u"\u00E0", u"\u00DF", u"\u00E8",
                                                                      u"\u00E7", u"\u00E0\u00E0", u"\u00DF\u00DF"};

inline constexpr std::u16string_view kActionMove = u"MOVE";
inline constexpr std::u16string_view kActionDelete = u"DELETE";
// Mixed case, unlike the two words above, so an exact comparison needs this very spelling.
inline constexpr std::u16string_view kActionCleanOV = u"Clean OV";

// The entry at index 4 carries its own full stop; the others leave punctuation to the text around
// them.
inline constexpr std::array<std::u16string_view, 6> kReasonWords = {
    u"read-only",     u"larger", u"newer", u"to be deleted", u"a read-only folder to be deleted.",
    u"larger and source 0 bytes"};

inline constexpr std::array<std::u16string_view, 3> kDiskFullAnswers = {
    u"Try again on same destination volume", u"Try again after I insert new disk", u"Don't retry this file"};
// Indices 0 to 2 run parallel to kDiskFullAnswers: same volume, new disk, skip the file. Indices 3
// and 4 have no counterpart there.
inline constexpr std::array<std::u16string_view, 5> kFreeSpaceAnswers = {
    u"Check again (same destination volume)", u"Check again after I insert new disk", u"Don't copy this file",
    u"Try copying this file anyway", u"Copy all files without checking free space"};

inline constexpr std::u16string_view kWebSiteHome = u"https://www.kestrowan.example/";
inline constexpr std::u16string_view kWebSiteSupport = u"https://www.kestrowan.example/support/";
inline constexpr std::u16string_view kWebSiteOrder = u"https://www.kestrowan.example/order/";

inline constexpr std::u16string_view kDoNotRunProfile = u"Do not run this profile";
inline constexpr std::u16string_view kConfirmMoving = u"Confirm MOVING files";
// Begins with the whole of kConfirmMoving, so only a comparison of the full text tells the two
// captions apart.
inline constexpr std::u16string_view kConfirmMovingDontAsk = u"Confirm MOVING files and don't ask again";

inline constexpr std::array<std::u16string_view, 4> kCopyChoices = {
    u"Do nothing", u"Copy From Left To Right", u"Copy From Right To Left", u"Copy Larger Files"};
// OFF comes first, so a bool used as the index picks its word: false is 0, true is 1.
inline constexpr std::array<std::u16string_view, 2> kOffOn = {u"OFF", u"ON"};
inline constexpr std::array<std::u16string_view, 2> kLeftRightLetters = {u"L", u"R"};

}  // namespace kw
