// Listing requests: a request file asks for the listing of a folder tree; the answer is written
// beside it in parts of text lines ("VER", "DIR", name and attribute lines, "ERR" lines, and
// ":::PARTEND" or ":::END"), each part under its ".tmp" name first and then under its final
// name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/BeneathPaths.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/AlignedMemory.h"
#include "service/ServiceLink.h"
#include "service/SyncSelection.h"

namespace kw {

// The part file being written: lines are collected in a page-aligned buffer and written in
// large pieces; write failures raise EOSError.
class TListingOutput {
 public:
  TListingOutput() = default;
  ~TListingOutput();
  TListingOutput(const TListingOutput&) = delete;
  TListingOutput& operator=(const TListingOutput&) = delete;

  // Creates the file, which must not exist (a link in its place is not followed). 0 or the
  // Windows error.
  uint32_t Create(std::u16string_view path);
  // The same for a name resolved beneath its folder (a link, FIFO or anything else there
  // fails: the name is never followed).
  uint32_t Create(const plat::BeneathEntry& entry);
  // The line's bytes followed by CR LF.
  void WriteLine(std::string_view bytes);
  // The buffer that lines are appended to directly; call LineWritten after each line.
  plat::PageAlignedString& Buffer() { return FBuffer; }
  void LineWritten() {
    if (FBuffer.size() >= kFlushSize) FlushOrRaise();
  }
  void FlushOrRaise();
  // 0 or the Windows error of the write; the error is also kept as PendingError.
  uint32_t Flush();
  // Writes what is buffered and closes; false when that failed.
  bool Close();
  // Writes the lines so far to the file, so that a reader sees them (the periodic close and
  // re-open of the part; the file itself stays open).
  void Reopen();
  uint32_t PendingError() const { return FPendingError; }
  bool IsOpen() const { return FFile.IsOpen(); }

 private:
  static constexpr size_t kFlushSize = 192 * 1024;
  plat::File FFile;
  std::u16string FPath;
  plat::PageAlignedString FBuffer;
  uint32_t FPendingError = 0;
};

// The state of one listing request, shared by the part loop and the folder writer.
struct ListingJob {
  TServiceLink Link;  // status lines, LastSuccess, stop flag, throttle level
  int32_t SplitAfter = 2000000;  // entry limit per part
  std::u16string BasePath;
  bool ZipOK = false;
  std::u16string FolderMasks;
  bool ScanWholeTree = false;
  bool IncludeAllSubfolders = false;
  std::unique_ptr<tSyncSelection> Selection;
  std::u16string RequestFileName;  // without folder
  std::u16string TmpFileName;      // answer name + ".tmp", without folder
  int32_t PartEntries = 0;
  bool PartFull = false;
  std::u16string ResumeFrom;  // relative folder after which the part begins, with final "\"
  std::u16string NextResume;  // relative folder after which the next part must begin
  TListingOutput* Output = nullptr;
  // Device and inode of the folders being walked, base first; a folder that is one of them
  // is not entered again.
  std::vector<std::pair<uint64_t, uint64_t>> OpenFolders;
};

// Answers the listing request RequestFile (full path); Folder is the folder in which it was
// found, with a final separator. link: the service it reports to. True when every part was
// delivered.
// held: the folder as the caller holds it open; the request is read, and every file of the
// answer made, renamed or deleted, beneath it only (without it the folder is opened by its
// path as the caller's own).
bool ProcessListingRequest(const TServiceLink& link, std::u16string_view RequestFile, const std::u16string& Folder,
                           const plat::BeneathFolder* held = nullptr);
// The same with a step that may change the job once the request is read (tests set small
// entry limits this way).
bool ProcessListingRequestWith(const TServiceLink& link, std::u16string_view RequestFile, const std::u16string& Folder,
                               const std::function<void(ListingJob&)>& adjustJob,
                               const plat::BeneathFolder* held = nullptr);

// Writes the section of one folder and of the subfolders it enters. True when the folder's
// search ran to its end or could not be started. Output failures raise.
bool WriteFolderListing(ListingJob& Job, std::u16string_view RelPath, bool OnlySelected, bool ApplyFolderMasks);
// Order of the subfolders: the locale comparison without case; names that it finds equal are
// ordered with case, then by their code units, so that every part sees the same order.
int32_t CompareListingNames(const std::vector<std::u16string>& List, int32_t Index1, int32_t Index2);

// Request reading: the keyword lines (as bytes; valuesAreUtf8 for a request that came with a
// byte-order mark) into the job and its selection, which is prepared. May raise.
// Items of the request's lists (masks, items, subfolder selections) in all; a request with more
// is refused.
constexpr size_t MaxListingRequestItems = 100000;
void ReadListingRequest(const std::vector<std::string>& lines, bool valuesAreUtf8, std::u16string_view folder,
                        ListingJob& job, bool& subfolderSelection);
// The request file's bytes as its keyword lines (as many as there are keywords); true when a
// byte-order mark made every value UTF-8.
bool SplitListingRequest(std::string_view bytes, std::vector<std::string>& lines);
// SPLITAFTER value to the entry limit: blanks, an optional sign and decimal digits, else 0;
// 0 gives 2,000,000 and anything below 100,000 gives 100,000.
int32_t ListingSplitAfter(std::string_view value);
// The answer's name for a request name: "request" (A to Z in any case) removed while followed
// by the end of the name or a separator character.
std::u16string ListingAnswerName(std::u16string_view requestName);
// ".001" .. ".999" (empty for part 0); raises "Too many listing parts" above 999.
std::u16string ListingPartSuffix(int32_t part);

// Line formats.
void AppendListingName(std::string& out, std::u16string_view name);  // UTF-8, control bytes escaped
void AppendListingName(plat::PageAlignedString& out, std::u16string_view name);
void AppendListingAttributes(std::string& out, const plat::FindData& data);  // the 56-character line
void AppendListingAttributes(plat::PageAlignedString& out, const plat::FindData& data);

// The throttle: the pause in milliseconds after the counter-th entry (from 1) of a folder at
// the level CPUUsage: none from 20 up, 10 - level ms below 10 (a negative level counts as 0),
// else 1 ms after every (level - 8)-th entry.
int32_t ListingThrottleMs(int32_t level, int64_t counter);

// The calling thread's stage letter ("A", "B", "E"; empty outside a request) and its current
// search pattern.
std::string& ListingStage();
std::u16string& ListingSearchPattern();

// Wait between attempts to read a request (500 ms; tests shorten it).
void SetListingRequestRetryWait(int32_t milliseconds);

}  // namespace kw
