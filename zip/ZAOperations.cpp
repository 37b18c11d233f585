// The archiver's reading operations: extracting and testing the selected entries, decoding
// one entry into a stream, a buffer or a string, and the queries on one entry or on the
// archive file.
#include <algorithm>
#include <cstring>

#include "zip/ZABaseArchiver.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"
#include "zip/ZipArchiver.h"

namespace kw {

namespace {

// ProcessMatching compares SearchAttr with exactly this value; any other takes an exact name
// through the mask route.
constexpr int32_t kEveryEntry = 0x28BF;

}  // namespace

// Called before an operation touches the tags or the directory, so a refusal here comes before
// either is changed.
void TZABaseArchiver::CheckReadOperation() {
  CheckOpen();
  if (FUpdateCount > 0) throw EZAException(26, 0, Name());
}

void TZABaseArchiver::ExtractFiles() { ProcessAllTagged(poExtract); }

void TZABaseArchiver::ExtractFiles(const std::u16string& FileMask, int32_t SearchAttr,
                                   const std::u16string& ExclusionMask) {
  ProcessMatching(poExtract, FileMask, SearchAttr, ExclusionMask);
}

void TZABaseArchiver::TestFiles() { ProcessAllTagged(poTest); }

void TZABaseArchiver::TestFiles(const std::u16string& FileMask, int32_t SearchAttr,
                                const std::u16string& ExclusionMask) {
  ProcessMatching(poTest, FileMask, SearchAttr, ExclusionMask);
}

void TZABaseArchiver::ProcessAllTagged(TZAProcessOperation operation) {
  CheckReadOperation();
  TagEntries();
  // -1 names no single entry, unlike the item number ProcessMatching passes for an exact name.
  ProcessItems(operation, -1);
}

void TZABaseArchiver::ProcessMatching(TZAProcessOperation operation, const std::u16string& FileMask,
                                      int32_t SearchAttr, const std::u16string& ExclusionMask) {
  CheckReadOperation();
  // One exact name, no recursion: that entry alone, as found.
  if (!FOptions->Recurse && FileMask.find_first_of(u"*?") == std::u16string::npos && ExclusionMask.empty() &&
      SearchAttr == kEveryEntry) {
    TZAArchiveItem F;
    // Tags left by an earlier call would otherwise remain set beside the one entry chosen here.
    // Clearing comes before the search, so a name without a match leaves nothing tagged.
    DMHandle->CDir->ClearTags();
    // A missing name ends quietly here, whereas FindEntryForExtract throws code 15.
    if (!FindFirst(FileMask, F, SearchAttr, ExclusionMask)) return;
    DMHandle->CDir->GetItem(F.Handle.ItemNo).Tagged = true;
    ProcessItems(operation, F.Handle.ItemNo);
    return;
  }
  TagEntriesByMask(FileMask, SearchAttr, ExclusionMask);
  ProcessItems(operation, -1);
}

// Gives the directory index of the entry, never -1. The look-up with normalised slashes goes
// first, so its hit wins over whatever FindFirst would return.
int32_t TZABaseArchiver::FindEntryForExtract(const std::u16string& fileName) {
  int index = -1;
  if (DMHandle->CDir->FileExists(ZAWithSlashes(fileName), index)) return index;
  TZAArchiveItem F;
  if (FindFirst(fileName, F, kEveryEntry, u"")) return F.Handle.ItemNo;
  throw EZAException(15, 0, Name(), {fileName});
}

void TZABaseArchiver::ExtractToStream(const std::u16string& FileName, TStream* Stream) {
  CheckReadOperation();
  if (!Stream) throw EZAException(6, 0, Name());
  ExtractEntryToStream(FindEntryForExtract(FileName), *Stream, 0, 0);
}

void TZABaseArchiver::ExtractToBuffer(const std::u16string& FileName, void* Buffer, uint32_t Count,
                                      int64_t StartPosition) {
  CheckReadOperation();
  const int32_t index = FindEntryForExtract(FileName);
  // The whole-entry calls pass a count of 0 to ExtractEntryToStream, so a request for no bytes has
  // to stop here. The name has been looked up already, so an unknown one still throws, while a
  // null Buffer is accepted.
  if (Count == 0) return;
  if (!Buffer) throw EZAException(6, 0, Name());
  TMemoryStream memory;
  ExtractEntryToStream(index, memory, Count, StartPosition);
  // The decoder leaves the stream at the first byte asked for.
  const int64_t got = memory.Read(Buffer, Count);
  // Bytes the entry could not supply become zero: with Count 100 and 30 read, bytes 30..99 are
  // cleared. A negative result counts as 0 read. The caller is not told how many bytes were real.
  if (got < static_cast<int64_t>(Count))
    std::memset(static_cast<uint8_t*>(Buffer) + std::max<int64_t>(got, 0), 0, Count - std::max<int64_t>(got, 0));
}

void TZABaseArchiver::ExtractToString(const std::u16string& FileName, std::string& Text) {
  CheckReadOperation();
  TMemoryStream memory;
  ExtractEntryToStream(FindEntryForExtract(FileName), memory, 0, 0);
  // Text is replaced only after decoding has finished, so an exception leaves its old value. The
  // bytes are taken over without character conversion.
  Text.assign(memory.Bytes().begin(), memory.Bytes().end());
}

bool TZABaseArchiver::IsFilePasswordValid(const std::u16string& FileName, const std::string& Password) {
  CheckReadOperation();
  // Looked up outside the try block, so an unknown name throws to the caller instead of returning
  // false.
  const int32_t index = FindEntryForExtract(FileName);
  const std::string savedPassword = FPassword;
  const bool savedSuppress = FSuppressPasswordEvent;
  // The destructor puts both fields back on every way out, including exceptions the catch below
  // does not take.
  struct Restore {
    TZABaseArchiver& a;
    std::string& password;
    bool& suppress;
    const std::string savedPassword;
    const bool savedSuppress;
    ~Restore() {
      password = savedPassword;
      suppress = savedSuppress;
    }
  } restore{*this, FPassword, FSuppressPasswordEvent, savedPassword, savedSuppress};
  FPassword = Password;
  FSuppressPasswordEvent = true;
  try {
    // The answer is whether this test throws: an EZAException of any cause gives false.
    TestEntry(index, DMHandle->CDir->GetItem(index).Name);
  } catch (const EZAException&) {
    return false;
  }
  return true;
}

bool TZABaseArchiver::IsValidArchiveFile() {
  if (FActive) return true;
  if (!ZAFileExists(FFileName)) return false;
  try {
    TFileStream stream(FFileName, fmOpenRead | fmShareDenyNone);
    TZAZipCentralDirEnd record{};
    std::string comment;
    // Finding an end record is enough; no entry is tested on this route.
    if (TZADirManager::FindCentralDirEnd(stream, record, comment) >= 0) return true;
  } catch (const EStreamError&) {
    // A file that cannot be opened or read is rejected at once, without the slower attempt below.
    return false;
  }
  // No end record: the file may be the last part of a set whose directory the volume logic
  // finds; valid when it opens and every entry tests good.
  try {
    // A separate archiver leaves this object's tags, handlers and open state alone.
    TZipArchiver probe;
    probe.SetFileName(FFileName);
    probe.SetPassword(FPassword);
    probe.SetOpenCorruptedArchives(true);
    int failures = 0;
    probe.OnProcessFileFailure = [&failures](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t,
                                             int32_t, const std::u16string&, TZAAction& action) {
      // One failure settles the answer, so the handler counts it and asks for an abort.
      ++failures;
      action = fxaAbort;
    };
    // Passing the mode skips the write probe of the parameterless OpenArchive, and its choice of
    // creating a new archive.
    probe.OpenArchive(ZAModeReadOnly);
    // Without entries the test would report no failures and the file would pass, so an empty
    // directory is rejected first.
    if (probe.DirManager()->CDir->Count() == 0) return false;
    probe.TestFiles();
    return failures == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kw
