#include "service/MakeChecksums.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/DBByteArray.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/BeneathPaths.h"
#include "platform/fs/BlockReads.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/FolderOwner.h"
#include "platform/system/AlignedMemory.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "platform/threads/Threads.h"
#include "platform/threads/WorkerGroup.h"
#include "service/ChecksumSlices.h"
#include "service/QvMD5Utils.h"
#include "service/RemoteServiceComm.h"
#include "service/RequestFiles.h"

namespace kw {

namespace checksum_testing {
THooks& Hooks() {
  static THooks hooks;
  return hooks;
}
std::atomic<int64_t>& DataFilesOpened() {
  static std::atomic<int64_t> count{0};
  return count;
}
}  // namespace checksum_testing

std::string& ChecksumStep() {
  thread_local std::string step;
  return step;
}

namespace {

// A temporary file that another request is writing is waited for this long in all.
constexpr int kTempBusyTries = 100;
constexpr int kTempBusyWaitMs = 50;
// A checksum file dated further ahead of the clock than this was written while the clock
// was ahead (or set so): its time says nothing about the data's.
constexpr plat::FileTime kFutureSlack = 2 * 10'000'000;  // 2 s, the coarsest file times

std::string Dec(int64_t value) { return std::to_string(value); }
std::string Ansi(std::u16string_view s) { return plat::WideToAnsi(s); }

// The service's lines from the 8-bit texts of this unit.
void Status(const TServiceLink& link, std::string_view text) { link.NotifyPipe(RowRequests, plat::AnsiToWide(text)); }

void SetLastSuccess(const TServiceLink& link, std::string_view text) { link.SetLastSuccess(plat::AnsiToWide(text)); }

// The line follows the time stamp after a blank.
void Report(const TServiceLink& link, TDebugLabel label, std::string_view text) {
  link.DebugLine(label, u" " + plat::AnsiToWide(text));
}

void Wait(int ms) {
  const auto& hooks = checksum_testing::Hooks();
  if (hooks.Sleep)
    hooks.Sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Set by MakeFileChecksums for a line that no later attempt can help (its checksum file met a
// full disk): the request's loop does not try it again.
thread_local bool tLineGivenUp = false;
constexpr uint32_t kHandleDiskFull = 39;  // the disk is full

std::string ErrorText(uint64_t code) {
  std::u16string text;
  return Ansi(SysErrorText(u"", u"", false, text, false, code));
}

int64_t MaxDigests() {
  const int64_t limit = checksum_testing::Hooks().MaxDigestBytes;
  return limit > 0 ? limit : MaxDigestBytes;
}

}  // namespace

bool SplitChecksumRequest(std::string_view bytes, std::vector<std::u16string>& lines) {
  return SplitRequestLines(DecodeRequestText(bytes), MaxChecksumRequestLines, lines);
}

namespace {

// A request that no retry can make readable is refused and deleted at once.
[[noreturn]] void RefuseRequest(std::u16string_view requestFile, const Exception& why, const plat::BeneathFolder& folder) {
  DeleteRequestFile(std::u16string(requestFile), &folder);
  throw why;
}

std::vector<std::u16string> LoadRequestLines(std::u16string_view requestFile, const plat::BeneathFolder& folder) {
  TRequestRetries retries;
  retries.Attempts = ChecksumRequestLoadTries;
  retries.WaitMs = ChecksumRequestLoadWaitMs;
  retries.Sleep = Wait;
  std::string bytes;
  const uint32_t error = LoadRequestFile(requestFile, retries, bytes, &folder);
  if (error == plat::ERROR_FILE_TOO_LARGE) RefuseRequest(requestFile, EOSError(error), folder);
  if (error) throw EOSError(error);
  std::vector<std::u16string> lines;
  if (!SplitChecksumRequest(bytes, lines))
    RefuseRequest(requestFile, Exception(u"Too many lines in checksum request"), folder);
  return lines;
}

// A request line must name something below the request's folder: no root, no drive, and no
// ".." that climbs out of the folder (or back to the folder itself).
bool LineStaysInFolder(std::u16string_view line) {
  if (line.empty() || IsSlashChar(line[0])) return false;
  if (line.size() >= 2 && line[1] == u':') return false;
  int64_t depth = 0;
  size_t i = 0;
  while (i <= line.size()) {
    size_t j = i;
    while (j < line.size() && !IsSlashChar(line[j])) ++j;
    const std::u16string_view part = line.substr(i, j - i);
    if (part == u"..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != u".") {
      ++depth;
    }
    i = j + 1;
  }
  return depth > 0;
}

}  // namespace

bool ResolveChecksumRequestLine(std::u16string_view folder, std::u16string_view line, std::u16string& path) {
  if (!LineStaysInFolder(line)) return false;
  std::u16string base;
  CleanPath(folder, u'\\', base);
  base = AddTrailingBackslash(base);
  std::u16string joined(folder);
  joined += u'\\';
  joined += line;
  CleanPath(joined, u'\\', path);
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0;
}

namespace {

// ---- Checksum files ----------------------------------------------------------------------

// The checksum file and the data file by their names beneath the request's folder.
struct TChecksumTarget {
  plat::BeneathEntry Data;      // what the line names, links inside followed
  plat::BeneathEntry Checksum;  // the checksum name beside the named path (a link there is not followed)
  uint32_t DataError = 0;       // why the data file cannot be reached (a link out, a missing folder ...)
  uint32_t ChecksumError = 0;   // why nothing can be written beside it
};

TChecksumTarget ResolveTarget(const plat::BeneathFolder& root, std::u16string_view rel, bool wholeFile) {
  TChecksumTarget t;
  t.DataError = root.ResolveTarget(rel, plat::LinkRule::FollowInside, t.Data);
  const std::u16string checksumRel =
      std::u16string(rel) + std::u16string(wholeFile ? WholeFileChecksumExtension : ChecksumExtension);
  t.ChecksumError = root.ResolveParent(checksumRel, plat::LinkRule::FollowInside, t.Checksum);
  return t;
}

bool ChecksumFileIsUpToDate(const TChecksumTarget& target, bool wholeFile, bool version5) {
  if (target.DataError || target.ChecksumError) return false;
  plat::EntryStatus data, checksum;
  if (plat::StatEntry(target.Data, data) != 0 || !data.regular) return false;
  if (plat::StatEntry(target.Checksum, checksum) != 0 || !checksum.regular || checksum.size <= 0) return false;
  // The slice size of the request's own version: a file of the other version never passes.
  const int64_t sliceSize = version5 ? ChooseSliceSize(data.size) : OldVersionSliceSize;
  const int64_t expected = wholeFile ? MD5DigestSize : MD5DigestSize * CalcMD5SliceCount(data.size, sliceSize);
  // A last write can be set back (an unpacked package, cp -p, rsync -t); the status change
  // cannot, so a data file changed since its checksums were made is always hashed again.
  // Once the clock has been set back, data rewritten now may be dated before a checksum file
  // written while it was ahead.
  if (checksum.lastWrite > plat::NowFileTime() + kFutureSlack) return false;
  return checksum.size == expected && checksum.lastWrite >= data.lastWrite && checksum.lastWrite >= data.statusChange;
}

// Which data file was hashed: its name beneath the folder must still hold it when the
// checksum file takes its name, else the digests would describe data the name no longer has.
struct THashedFile {
  const plat::BeneathFolder* Root = nullptr;
  std::u16string_view Rel;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool StillNamed() const {
    plat::BeneathEntry now;
    plat::EntryStatus status;
    return Root->ResolveTarget(Rel, plat::LinkRule::FollowInside, now) == 0 && plat::StatEntry(now, status) == 0 &&
           status.regular && status.device == Device && status.inode == Inode;
  }
};

// Gets the temporary name for this writer alone: it is created exclusively (never through a
// link) and held without sharing until it has its final name. A file already there that
// another writer holds is waited for; anything else of that name is a leftover and is removed
// as itself (a link is never followed, no mode is changed).
uint32_t CreateTempFileExclusively(const plat::BeneathEntry& temp, plat::File& file) {
  constexpr uint32_t access = plat::GENERIC_READ | plat::GENERIC_WRITE;
  uint32_t error = 0;
  for (int round = 1; round <= kTempBusyTries; ++round) {
    error = file.OpenEntry(temp, access, plat::FILE_SHARE_DELETE, plat::Disposition::CreateNew);
    if (error == 0) return 0;
    if (error != plat::ERROR_FILE_EXISTS && error != plat::ERROR_ALREADY_EXISTS) return error;
    plat::EntryStatus status;
    error = plat::StatEntry(temp, status);
    if (error == plat::ERROR_FILE_NOT_FOUND) continue;  // gone meanwhile
    if (error) return error;
    if (status.folder) return plat::ERROR_ACCESS_DENIED;
    if (status.regular) {
      // Whoever writes it denies readers. A writer takes its share locks just after creating
      // the file: only a file found unheld twice, a wait apart, is a leftover.
      auto held = [&] {
        plat::File probe;
        return probe.OpenEntry(temp, plat::GENERIC_READ,
                               plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                               plat::Disposition::OpenExisting) == plat::ERROR_SHARING_VIOLATION;
      };
      bool busy = held();
      if (!busy) {
        Wait(kTempBusyWaitMs);
        busy = held();
      }
      if (busy) {
        Wait(kTempBusyWaitMs);
        continue;
      }
    }
    error = plat::DeleteEntry(temp);
    if (error == 0 || error == plat::ERROR_FILE_NOT_FOUND) continue;
    if (error != plat::ERROR_SHARING_VIOLATION) return error;
    Wait(kTempBusyWaitMs);
  }
  return error;
}

// Writes the digests (none: an empty file) to the checksum name + "$" and gives it the
// checksum name, replacing an older checksum file. 0 or the Windows error. hashed: the data
// file the digests describe; when its name holds another file by then, nothing is named and
// moved is set.
uint32_t WriteChecksumFile(const plat::BeneathEntry& checksum, std::u16string_view tempName, TDBByteArray* digests,
                           bool hidden, const THashedFile* hashed = nullptr, bool* moved = nullptr) {
  const plat::BeneathEntry temp = checksum.WithSuffix("$");
  plat::File file;
  uint32_t error = 0;
  {
    // The folder's owner's file, written as that owner: it counts against their quota.
    const plat::FolderOwnerScope owners;
    error = CreateTempFileExclusively(temp, file);
  }
  ChecksumStep() = "9e";
  if (error) return error;
  auto discard = [&] {
    plat::DeleteEntry(temp);
    file.Close();
  };
  try {
    const int64_t total = digests ? digests->Length() : 0;
    if (total > 0) {
      const int pieces = total > ChecksumPieceLimit ? 16 : 1;
      const int64_t piece = total / pieces;
      // Each piece goes out of a page-aligned buffer: in the digest array it need not start on a page.
      plat::PageAlignedBytes buffer(static_cast<size_t>(piece));
      for (int k = 0; k < pieces && error == 0; ++k) {
        std::memcpy(buffer.data(), digests->AccessData(k * piece, piece), static_cast<size_t>(piece));
        if (file.Write(buffer.data(), static_cast<size_t>(piece)) != piece)
          error = file.LastError() ? file.LastError() : plat::ERROR_DISK_FULL;
      }
    }
    if (error == 0) {
      // The attribute is kept where the file system allows; its failure does not spoil the digests.
      if (hidden) file.SetStoredAttributes(plat::FILE_ATTRIBUTE_HIDDEN);
      if (const auto& held = checksum_testing::Hooks().TempFileHeld) held(tempName);
      if (hashed && !hashed->StillNamed()) {
        if (moved) *moved = true;
        error = plat::ERROR_SHARING_VIOLATION;
      } else {
        error = plat::RenameEntry(temp, checksum, true);
      }
    }
  } catch (...) {
    discard();
    throw;
  }
  if (error) {
    discard();
    return error;
  }
  file.Close();
  return 0;
}

bool WriteEmptyChecksumFile(const TChecksumTarget& target, std::u16string_view tempName) {
  return target.ChecksumError == 0 && WriteChecksumFile(target.Checksum, tempName, nullptr, false) == 0;
}

// Reads the open data file and fills the digests; 0 or the Windows error of a short read.
// stopped: left early for a stop request.
uint32_t DigestDataFile(const TServiceLink& link, plat::File& file, int64_t size, int64_t sliceSize, int64_t count,
                        bool wholeFile, int threads, TDBByteArray& digests, std::string_view display, bool& stopped) {
  ChecksumStep() = "4";
  const bool service = link.RunningAsService();
  TSliceHashing job;
  job.File = &file;
  job.Size = size;
  job.SliceSize = sliceSize;
  job.Count = count;
  job.WholeFile = wholeFile;
  job.Threads = threads;
  job.Step = &ChecksumStep();
  // A stop ends a large file early instead of holding up the service.
  job.Stop = [&link] { return link.StopRequested(); };
  job.ProgressEvery = ChecksumProgressSlices;
  job.Progress = [&](int64_t slice) {
    std::string& step = ChecksumStep();
    const std::string saved = step;
    step = "6";
    const std::string text = Dec(slice * 100 / count) + "% creating checksums for " + std::string(display);
    if (service) Status(link, text);
    Report(link, dlLabel4, text);
    step = saved;
  };
  job.Store = [&digests](int64_t first, const uint8_t* bytes, int64_t n) {
    std::memcpy(digests.AccessData(first * MD5DigestSize, n * MD5DigestSize), bytes, static_cast<size_t>(n * MD5DigestSize));
  };
  job.ReadFault = checksum_testing::Hooks().ReadFault;
  return HashSlices(job, stopped);
}

void ReportOpenError(const TServiceLink& link, std::string_view display, uint32_t error) {
  const std::string text = std::string(display) + ": error opening: " + ErrorText(error);
  SetLastSuccess(link, text);
  Status(link, text);
  Report(link, dlLabel5, text);
}

// The folder part and the name of a full path.
void SplitFolder(std::u16string_view path, std::u16string_view& folder, std::u16string_view& name) {
  size_t cut = path.size();
  while (cut > 0 && !IsSlashChar(path[cut - 1])) --cut;
  folder = path.substr(0, cut);
  name = path.substr(cut);
}

}  // namespace

int ChooseChecksumThreads(int processors, int priority) {
  if (priority == plat::THREAD_PRIORITY_IDLE) return 1;
  return std::clamp(processors, 1, MaxChecksumThreads);
}

int64_t ChooseSliceSize(int64_t fileSize) {
  const int64_t limit = MaxDigests();
  int64_t size = FirstSliceSize;
  while (CalcMD5SliceCount(fileSize, size) * MD5DigestSize > limit) size *= 2;
  return size;
}

bool MakeFileChecksums(const TServiceLink& link, const plat::BeneathFolder& root, std::u16string_view rel,
                       std::u16string_view fileName, std::string_view display, bool lastAttempt, bool wholeFile,
                       bool version5) {
  std::string& step = ChecksumStep();
  step = "0";
  const std::string shown(display);
  Status(link, "Creating checksums for " + shown);
  Report(link, dlLabel4, "Creating checksums for " + shown);

  const std::u16string checksumName =
      std::u16string(fileName) + std::u16string(wholeFile ? WholeFileChecksumExtension : ChecksumExtension);
  const std::u16string tempName = checksumName + u"$";
  // Both names are resolved beneath the request's folder; a link that leads out fails the line.
  const TChecksumTarget target = root.IsOpen() ? ResolveTarget(root, rel, wholeFile) : TChecksumTarget{};
  if (ChecksumFileIsUpToDate(target, wholeFile, version5)) return true;

  // The failure rule: on the last attempt an empty checksum file says that none could be made.
  auto failure = [&] { return lastAttempt && WriteEmptyChecksumFile(target, tempName); };

  step = "1";
  plat::File file;
  // Opened without blocking, and read only when what was opened is a plain file: a FIFO or
  // device could block the task or never end.
  uint32_t openError = !root.IsOpen() ? plat::ERROR_PATH_NOT_FOUND : target.DataError;
  if (openError == 0)
    openError = file.OpenEntry(target.Data, plat::GENERIC_READ, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
                               plat::Disposition::OpenExisting);
  // A second name of someone else's file says nothing of who may read it.
  if (openError == 0 && plat::ForeignHardLink(file.Descriptor(), target.Data.FolderDescriptor())) {
    file.Close();
    openError = plat::ERROR_ACCESS_DENIED;
  }
  if (openError) {
    ReportOpenError(link, shown, openError);
    return failure();
  }
  ++checksum_testing::DataFilesOpened();

  step = "2";
  const int64_t size = file.Size();
  if (size == 0) {
    const std::string text = shown + ": empty file.";
    Status(link, text);
    SetLastSuccess(link, text);
    file.Close();
    return failure();
  }
  auto readFailure = [&](uint32_t error) {
    file.Close();
    SetLastSuccess(link, "Error " + ErrorText(error) + ": " + Ansi(fileName));
    return failure();
  };
  if (size < 0) return readFailure(file.LastError());
  // The state at the start of reading; a file that changes meanwhile gets no digests of a mix.
  // The status change catches a rewrite that keeps the size and sets the last write back, and
  // a name given or taken: a file renamed over is no longer the data its name holds.
  plat::FileTime changedBefore = 0, before = 0;
  file.GetTimes(&changedBefore, nullptr, &before);
  plat::File::Status opened;
  if (!file.GetStatus(opened)) return readFailure(file.LastError());
  const THashedFile hashed{&root, rel, opened.device, opened.inode};

  step = "3";
  const int64_t sliceSize = !version5 ? OldVersionSliceSize : wholeFile ? WholeFileBlockSize : ChooseSliceSize(size);
  const int64_t count = CalcMD5SliceCount(size, sliceSize);
  TDBByteArray digests(u"MD5");
  // The digests of a large file spill into the temp folder; a failure there fails this
  // attempt like a short read, and the attempts end as they do for any file.
  auto spillFailure = [&](const std::exception& e) {
    file.Close();
    const auto* own = dynamic_cast<const Exception*>(&e);
    SetLastSuccess(link, "Error " + (own ? Ansi(own->Message()) : std::string(e.what())) + ": " + Ansi(fileName));
    return failure();
  };
  try {
    digests.SetLength(wholeFile ? MD5DigestSize : MD5DigestSize * count);
  } catch (const std::exception& e) {
    return spillFailure(e);
  }

  const auto& hooks = checksum_testing::Hooks();
  const int threads = hooks.Threads > 0 ? hooks.Threads
                                        : ChooseChecksumThreads(plat::UsableProcessorCount(),
                                                                plat::GetPriorityOfThread(plat::CurrentThreadId()));
  if (hooks.ThreadsChosen) hooks.ThreadsChosen(threads);
  plat::AdviseSequentialReading(file);

  bool stopped = false;
  uint32_t readError = 0;
  try {
    readError = DigestDataFile(link, file, size, sliceSize, count, wholeFile, threads, digests, shown, stopped);
  } catch (const std::exception& e) {
    return spillFailure(e);
  }
  if (stopped) return false;
  if (readError == 0) {
    plat::FileTime changedAfter = 0, after = 0;
    file.GetTimes(&changedAfter, nullptr, &after);
    if (file.Size() != size || after != before || changedAfter != changedBefore)
      readError = plat::ERROR_SHARING_VIOLATION;
  }
  if (readError) return readFailure(readError);
  file.Close();
  step = "9b";
  step = "9c";

  step = "9d";
  bool moved = false;
  uint32_t writeError = target.ChecksumError;
  if (writeError == 0) {
    try {
      writeError = WriteChecksumFile(target.Checksum, tempName, &digests, true, &hashed, &moved);
    } catch (const std::exception& e) {
      return spillFailure(e);
    }
  }
  step = "9f";
  bool result;
  if (writeError == 0) {
    SetLastSuccess(link, "Made checksum for " + shown);
    result = true;
  } else if (moved) {
    // Another file took the name meanwhile: tried again, as a file changed while read is.
    SetLastSuccess(link, "Error " + ErrorText(writeError) + ": " + Ansi(fileName));
    result = failure();
  } else {
    SetLastSuccess(link, "Error " + ErrorText(writeError) + ": " + Ansi(tempName));
    const std::string text = Ansi(checksumName) + ": error writing: " + ErrorText(writeError);
    Status(link, text);
    Report(link, dlLabel5, text);
    // Another attempt on a full disk would only read the whole file again: the failure rule
    // applies at once, and the line is not tried again whatever it gives.
    const bool full = writeError == plat::ERROR_DISK_FULL || writeError == kHandleDiskFull;
    result = full ? WriteEmptyChecksumFile(target, tempName) : failure();
    if (full && !result) tLineGivenUp = true;
  }
  step = "9g";
  digests.SetLength(0);
  step = "9h";
  if (link.RunningAsService()) Status(link, "Finished with " + shown);
  step = "9x";
  return result;
}

bool MakeFileChecksums(const TServiceLink& link, std::u16string_view fileName, std::string_view display,
                       bool lastAttempt, bool wholeFile, bool version5) {
  std::u16string_view folder, name;
  SplitFolder(fileName, folder, name);
  plat::BeneathFolder root;
  root.Open(LongPathName(folder));
  return MakeFileChecksums(link, root, name, fileName, display, lastAttempt, wholeFile, version5);
}

bool ProcessChecksumRequest(const TServiceLink& link, std::u16string_view requestFile, std::u16string_view folder) {
  // The folder is the caller's own here.
  plat::BeneathFolder root;
  root.Open(LongPathName(folder));
  return ProcessChecksumRequest(link, requestFile, folder, root);
}

bool ProcessChecksumRequest(const TServiceLink& link, std::u16string_view requestFile, std::u16string_view folder,
                            const plat::BeneathFolder& root) {
  std::string& step = ChecksumStep();
  step = "A";
  const std::string request = Ansi(requestFile);
  Status(link, "Processing chkreq " + request);
  bool allok = false;
  try {
    if (!root.IsOpen()) throw EOSError(plat::ERROR_PATH_NOT_FOUND);
    std::vector<std::u16string> lines = LoadRequestLines(requestFile, root);
    Status(link, "Loaded chkreq " + request);
    bool version5 = false, wholeFile = false;
    if (lines.size() >= 2) {
      if (lines.back() == ChecksumMarkerV5) {
        version5 = true;
        lines.pop_back();
      } else if (lines.back() == ChecksumMarkerV5WholeFile) {
        version5 = wholeFile = true;
        lines.pop_back();
      }
    }
    step = "B";
    allok = true;
    // Every line is resolved beneath the request's folder, held open for the whole request.
    const auto n = static_cast<int64_t>(lines.size());
    // The lines still to answer, in request order. A line that failed waits for the next round
    // with the others that did: one wait a round, so that a request of many missing files
    // takes as many rounds as one does.
    std::vector<int64_t> waiting(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) waiting[static_cast<size_t>(i)] = i;
    bool stopped = false;
    for (int attempt = 1; attempt <= ChecksumFileAttempts && !waiting.empty() && !stopped; ++attempt) {
      std::vector<int64_t> failed;
      for (size_t k = 0; k < waiting.size(); ++k) {
        step = "C";
        if (link.StopRequested()) {
          stopped = true;
          break;
        }
        const int64_t i = waiting[k];
        const std::u16string& line = lines[static_cast<size_t>(i)];
        const std::string display = Dec(i + 1) + "/" + Dec(n) + " " + Ansi(line);
        step = "D";
        if (attempt >= 2) Status(link, "Attempt " + Dec(attempt) + " for chkreq " + request);
        std::u16string path;
        if (!ResolveChecksumRequestLine(folder, line, path)) {
          // Nothing is read or written outside the request's folder; retrying cannot help.
          Status(link, "Creating checksums for " + display);
          Report(link, dlLabel4, "Creating checksums for " + display);
          ReportOpenError(link, display, plat::ERROR_ACCESS_DENIED);
          allok = false;
          continue;
        }
        tLineGivenUp = false;
        if (MakeFileChecksums(link, root, line, path, display, attempt == ChecksumFileAttempts, wholeFile, version5))
          continue;
        if (attempt == ChecksumFileAttempts || tLineGivenUp)
          allok = false;
        else
          failed.push_back(i);
      }
      if (stopped) break;
      waiting = std::move(failed);
      if (!waiting.empty() && !link.StopRequested()) Wait(ChecksumAttemptWaitMs);
    }
    // A stop leaves lines without a checksum file: the request is not answered.
    if (stopped || !waiting.empty()) allok = false;
    step = "E";
    Status(link, std::string("Done with checksums, allok=") + (allok ? "1" : "0"));
  } catch (const Exception& e) {
    const std::string message = Ansi(e.Message());
    SetLastSuccess(link, "Checksumming exception " + step + ": " + message);
    Status(link, "Checksumming exception: " + step + ": " + message);
    allok = false;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    SetLastSuccess(link, "Checksumming exception " + step + ": " + message);
    Status(link, "Checksumming exception: " + step + ": " + message);
    allok = false;
  }
  return allok;
}

}  // namespace kw
