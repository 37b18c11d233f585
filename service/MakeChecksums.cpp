#include "service/MakeChecksums.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/DBByteArray.h"
#include "foundation/QvFile.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "foundation/SysUtilsW.h"
#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/FileKind.h"
#include "platform/FileSystem.h"
#include "platform/Md5.h"
#include "platform/Strings.h"
#include "service/QvMD5Utils.h"
#include "service/RemoteServiceMain.h"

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

// Read size for the data file: small enough that the bytes are still in the cache when hashed.
constexpr int32_t kReadBlock = 65536;
// A temporary file that another request is writing is waited for this long in all.
constexpr int kTempBusyTries = 100;
constexpr int kTempBusyWaitMs = 50;

std::string Dec(int64_t value) { return std::to_string(value); }
std::string Ansi(std::u16string_view s) { return plat::WideToAnsi(s); }

void Status(std::string_view text) { NotifyPipe(RowRequests, plat::AnsiToWide(text)); }

void SetLastSuccess(std::string_view text) { kw::SetLastSuccess(plat::AnsiToWide(text)); }

bool IsStopRequested() { return StopRequested.load(); }

bool AsService() { return RunningAsService.load(); }

// The line follows the time stamp after a blank.
void Report(TDebugLabel label, std::string_view text) { DebugReport(label, u" " + plat::AnsiToWide(text)); }

void Wait(int ms) {
  const auto& hooks = checksum_testing::Hooks();
  if (hooks.Sleep)
    hooks.Sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string ErrorText(uint64_t code) {
  std::u16string text;
  return Ansi(SysErrorText(u"", u"", false, text, false, code));
}

int64_t MaxDigests() {
  const int64_t limit = checksum_testing::Hooks().MaxDigestBytes;
  return limit > 0 ? limit : MaxDigestBytes;
}

// ---- Request files ------------------------------------------------------------------------

// The whole request; 0 or the Windows error. A request that its writer still holds open is
// refused (32), so that it is read once it is complete.
uint32_t ReadRequestBytes(std::u16string_view path, std::string& bytes) {
  bytes.clear();
  if (const uint32_t e = plat::ProbeRegularFile(LongPathName(path))) return e;
  auto file = NewWinFile64();
  file->Name = std::u16string(path);
  if (!file->OpenForReading(true))
    return file->ErrorCode ? static_cast<uint32_t>(file->ErrorCode) : plat::ERROR_ACCESS_DENIED;
  std::vector<char> buffer(65536);
  for (;;) {
    const int32_t n = file->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (n < 0) return file->ErrorCode ? static_cast<uint32_t>(file->ErrorCode) : plat::ERROR_GEN_FAILURE;
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  file->Close();
  return 0;
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<uint8_t>(bytes[i]), b1 = static_cast<uint8_t>(bytes[i + 1]);
    text += static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  }
  return text;
}

// UTF-8 (names as the listing writes them) or UTF-16 after their byte-order mark; without one
// the system 8-bit code page.
std::u16string DecodeRequestText(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return plat::NameUtf8ToUtf16(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return DecodeUtf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return DecodeUtf16(bytes.substr(2), true);
  return plat::AnsiToWide(bytes);
}

// CR LF, a lone CR and a lone LF each end a line; a break at the end adds no empty line.
std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const size_t start = i;
    while (i < n && text[i] != u'\r' && text[i] != u'\n') ++i;
    lines.emplace_back(text.substr(start, i - start));
    if (i < n && text[i] == u'\r') ++i;
    if (i < n && text[i] == u'\n') ++i;
  }
  return lines;
}

std::vector<std::u16string> LoadRequestLines(std::u16string_view requestFile) {
  std::string bytes;
  for (int attempt = 1;; ++attempt) {
    const uint32_t error = ReadRequestBytes(requestFile, bytes);
    if (error == 0) break;
    if (attempt >= ChecksumRequestLoadTries) throw EOSError(error);
    Wait(ChecksumRequestLoadWaitMs);
  }
  return SplitLines(DecodeRequestText(bytes));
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

// The data file's path, or false when the line would lead out of the folder.
bool ResolveRequestLine(std::u16string_view folder, std::u16string_view line, std::u16string& path) {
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

// ---- Checksum files ----------------------------------------------------------------------

bool ChecksumFileIsUpToDate(std::u16string_view checksumName, int64_t dataSize, plat::FileTime dataTime,
                            bool wholeFile, bool version5) {
  if (dataSize < 0) return false;
  plat::FileTime checksumTime = 0;
  const int64_t checksumSize = FileSizeW(checksumName, &checksumTime);
  if (checksumSize <= 0) return false;
  // The slice size of the request's own version: a file of the other version never passes.
  const int64_t sliceSize = version5 ? ChooseSliceSize(dataSize) : OldVersionSliceSize;
  const int64_t expected = wholeFile ? MD5DigestSize : MD5DigestSize * CalcMD5SliceCount(dataSize, sliceSize);
  return checksumSize == expected && checksumTime >= dataTime;
}

// Gets the temporary name for this writer alone: it is created exclusively (never through a
// link) and held without sharing until it has its final name. A file already there that
// another writer holds is waited for; one that nobody holds is a leftover and is removed.
uint32_t CreateTempFileExclusively(std::u16string_view tempName, plat::File& file) {
  const std::u16string longName = LongPathName(tempName);
  constexpr uint32_t access = plat::GENERIC_READ | plat::GENERIC_WRITE;
  bool attributesCleared = false;
  uint32_t error = 0;
  for (int round = 1; round <= kTempBusyTries; ++round) {
    error = file.Open(longName, access, plat::FILE_SHARE_DELETE, plat::Disposition::CreateNew);
    if (error == 0) return 0;
    if (error != plat::ERROR_FILE_EXISTS && error != plat::ERROR_ALREADY_EXISTS) return error;
    // Whoever holds it refuses this open; a link or FIFO is opened as itself, without blocking.
    error = file.Open(longName, access, plat::FILE_SHARE_DELETE, plat::Disposition::OpenExisting,
                      plat::FILE_FLAG_OPEN_REPARSE_POINT);
    if (error == 0) {
      const bool deleted = plat::DeleteFile(longName);
      error = deleted ? 0 : plat::GetLastError();
      file.Close();
      if (deleted) continue;
    }
    if (error == plat::ERROR_ACCESS_DENIED && !attributesCleared) {
      // A read-only leftover.
      attributesCleared = true;
      FileSetAttrW(tempName, plat::FILE_ATTRIBUTE_NORMAL);
      continue;
    }
    if (error == plat::ERROR_FILE_NOT_FOUND) continue;  // gone meanwhile
    if (error != plat::ERROR_SHARING_VIOLATION) return error;
    Wait(kTempBusyWaitMs);
  }
  return error;
}

// Writes the digests (none: an empty file) to checksumName + "$" and gives it the checksum
// name, replacing an older checksum file. 0 or the Windows error; failedName: the file that
// failed.
uint32_t WriteChecksumFile(std::u16string_view checksumName, TDBByteArray* digests, bool hidden,
                           std::u16string& failedName) {
  const std::u16string tempName = std::u16string(checksumName) + u"$";
  failedName = tempName;
  plat::File file;
  uint32_t error = CreateTempFileExclusively(tempName, file);
  ChecksumStep() = "9e";
  if (error) return error;
  const std::u16string longTemp = LongPathName(tempName);
  auto discard = [&] {
    plat::DeleteFile(longTemp);
    file.Close();
  };
  try {
    const int64_t total = digests ? digests->Length() : 0;
    if (total > 0) {
      const int pieces = total > ChecksumPieceLimit ? 16 : 1;
      const int64_t piece = total / pieces;
      for (int k = 0; k < pieces && error == 0; ++k) {
        const uint8_t* p = digests->AccessData(k * piece, piece);
        if (file.Write(p, static_cast<size_t>(piece)) != piece)
          error = file.LastError() ? file.LastError() : plat::ERROR_DISK_FULL;
      }
    }
    if (error == 0) {
      // The attribute is kept where the file system allows; its failure does not spoil the digests.
      if (hidden) FileSetAttrW(tempName, plat::FILE_ATTRIBUTE_HIDDEN);
      if (const auto& held = checksum_testing::Hooks().TempFileHeld) held(tempName);
      if (!plat::MoveFile(longTemp, LongPathName(checksumName), true)) error = plat::GetLastError();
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

bool WriteEmptyChecksumFile(std::u16string_view checksumName) {
  std::u16string failedName;
  return WriteChecksumFile(checksumName, nullptr, false, failedName) == 0;
}

// Reads the open data file and fills the digests; 0 or the Windows error of a short read.
// stopped: left early for a stop request.
uint32_t DigestDataFile(tWinFile64& file, int64_t size, int64_t sliceSize, int64_t count, bool wholeFile,
                        TDBByteArray& digests, std::string_view display, bool& stopped) {
  std::string& step = ChecksumStep();
  // Slices are fed from larger reads: one read per small slice would cost more than its digest.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(kReadBlock, size)));
  plat::Md5 md5;
  int64_t readSoFar = 0;
  int64_t slice = 1;       // the slice being fed (1-based)
  int64_t sliceFed = 0;    // its bytes fed so far
  const int64_t lastLength = size - (count - 1) * sliceSize;
  const bool service = AsService();
  step = "4";
  while (readSoFar < size) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - readSoFar));
    step = "7";
    const int32_t got = file.Read(buffer.data(), want);
    step = "8";
    if (got != want) {
      step = "8a";
      const auto error = static_cast<uint32_t>(file.ErrorCode);
      step = "8b";
      return error ? error : plat::ERROR_HANDLE_EOF;
    }
    readSoFar += got;
    int64_t offset = 0;
    while (offset < got) {
      if (sliceFed == 0) {
        step = "5";
        if (slice % ChecksumProgressSlices == 0) {
          step = "6";
          const std::string text = Dec(slice * 100 / count) + "% creating checksums for " + std::string(display);
          if (service) Status(text);
          Report(dlLabel4, text);
        }
      }
      const int64_t length = slice < count ? sliceSize : lastLength;
      const int64_t take = std::min<int64_t>(got - offset, length - sliceFed);
      step = "9";
      md5.Update(buffer.data() + offset, static_cast<size_t>(take));
      offset += take;
      sliceFed += take;
      if (sliceFed == length) {
        if (!wholeFile) md5.Final(digests.AccessData((slice - 1) * MD5DigestSize, MD5DigestSize));
        step = "9a";
        ++slice;
        sliceFed = 0;
      }
    }
    // A stop ends a large file early instead of holding up the service.
    if (readSoFar < size && IsStopRequested()) {
      stopped = true;
      return plat::ERROR_OPERATION_ABORTED;
    }
  }
  if (wholeFile) md5.Final(digests.AccessData(0, MD5DigestSize));
  return 0;
}

void ReportOpenError(std::string_view display, uint32_t error) {
  const std::string text = std::string(display) + ": error opening: " + ErrorText(error);
  SetLastSuccess(text);
  Status(text);
  Report(dlLabel5, text);
}

}  // namespace

int64_t ChooseSliceSize(int64_t fileSize) {
  const int64_t limit = MaxDigests();
  int64_t size = FirstSliceSize;
  while (CalcMD5SliceCount(fileSize, size) * MD5DigestSize > limit) size *= 2;
  return size;
}

bool MakeFileChecksums(std::u16string_view fileName, std::string_view display, bool lastAttempt, bool wholeFile,
                       bool version5) {
  std::string& step = ChecksumStep();
  step = "0";
  const std::string shown(display);
  Status("Creating checksums for " + shown);
  Report(dlLabel4, "Creating checksums for " + shown);

  const std::u16string checksumName =
      std::u16string(fileName) + std::u16string(wholeFile ? WholeFileChecksumExtension : ChecksumExtension);
  // The data file through a link is judged by the linked file, not by the link.
  int64_t dataSize = -1;
  plat::FileTime dataTime = 0;
  if (plat::ProbeRegularFile(LongPathName(fileName), &dataSize, &dataTime) != 0) dataSize = -1;
  if (ChecksumFileIsUpToDate(checksumName, dataSize, dataTime, wholeFile, version5)) return true;

  // The failure rule: on the last attempt an empty checksum file says that none could be made.
  auto failure = [&] { return lastAttempt && WriteEmptyChecksumFile(checksumName); };

  step = "1";
  auto file = NewWinFile64();
  file->Name = std::u16string(fileName);
  // Only plain files are read: a FIFO or device could block the task or never end.
  uint32_t openError = plat::ProbeRegularFile(LongPathName(fileName));
  if (openError == 0 && !file->OpenForReading(false))
    openError = file->ErrorCode ? static_cast<uint32_t>(file->ErrorCode) : plat::ERROR_ACCESS_DENIED;
  if (openError) {
    ReportOpenError(shown, openError);
    file.reset();
    return failure();
  }
  ++checksum_testing::DataFilesOpened();

  step = "2";
  const int64_t size = file->GetSize();
  if (size == 0) {
    const std::string text = shown + ": empty file.";
    Status(text);
    SetLastSuccess(text);
    file.reset();
    return failure();
  }
  auto readFailure = [&](uint32_t error) {
    file.reset();
    SetLastSuccess("Error " + ErrorText(error) + ": " + Ansi(fileName));
    return failure();
  };
  if (size < 0) return readFailure(static_cast<uint32_t>(file->ErrorCode));
  // The state at the start of reading; a file that changes meanwhile gets no digests of a mix.
  tWinFile64Stat before;
  file->GetTimes(before);

  step = "3";
  const int64_t sliceSize = !version5 ? OldVersionSliceSize : wholeFile ? WholeFileBlockSize : ChooseSliceSize(size);
  const int64_t count = CalcMD5SliceCount(size, sliceSize);
  TDBByteArray digests(u"MD5");
  digests.SetLength(wholeFile ? MD5DigestSize : MD5DigestSize * count);

  bool stopped = false;
  uint32_t readError = DigestDataFile(*file, size, sliceSize, count, wholeFile, digests, shown, stopped);
  if (stopped) return false;
  if (readError == 0) {
    tWinFile64Stat after;
    file->GetTimes(after);
    if (file->GetSize() != size || after.LastWriteTime != before.LastWriteTime)
      readError = plat::ERROR_SHARING_VIOLATION;
  }
  if (readError) return readFailure(readError);
  file->Close();
  step = "9b";
  step = "9c";

  step = "9d";
  std::u16string failedName;
  const uint32_t writeError = WriteChecksumFile(checksumName, &digests, true, failedName);
  step = "9f";
  bool result;
  if (writeError == 0) {
    SetLastSuccess("Made checksum for " + shown);
    result = true;
  } else {
    SetLastSuccess("Error " + ErrorText(writeError) + ": " + Ansi(failedName));
    result = failure();
  }
  step = "9g";
  digests.SetLength(0);
  file.reset();
  step = "9h";
  if (AsService()) Status("Finished with " + shown);
  step = "9x";
  return result;
}

bool ProcessChecksumRequest(std::u16string_view requestFile, std::u16string_view folder) {
  std::string& step = ChecksumStep();
  step = "A";
  const std::string request = Ansi(requestFile);
  Status("Processing chkreq " + request);
  bool allok = false;
  try {
    std::vector<std::u16string> lines = LoadRequestLines(requestFile);
    Status("Loaded chkreq " + request);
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
    const auto n = static_cast<int64_t>(lines.size());
    int64_t i = 0;
    for (; i < n; ++i) {
      step = "C";
      if (IsStopRequested()) break;
      const std::u16string& line = lines[static_cast<size_t>(i)];
      const std::string display = Dec(i + 1) + "/" + Dec(n) + " " + Ansi(line);
      std::u16string path;
      const bool inside = ResolveRequestLine(folder, line, path);
      bool answered = false;
      for (int attempt = 1; attempt <= ChecksumFileAttempts; ++attempt) {
        step = "D";
        if (IsStopRequested()) break;
        if (attempt >= 2) Status("Attempt " + Dec(attempt) + " for chkreq " + request);
        if (!inside) {
          // Nothing is read or written outside the request's folder; retrying cannot help.
          Status("Creating checksums for " + display);
          Report(dlLabel4, "Creating checksums for " + display);
          ReportOpenError(display, plat::ERROR_ACCESS_DENIED);
          allok = false;
          answered = true;
          break;
        }
        if (MakeFileChecksums(path, display, attempt == ChecksumFileAttempts, wholeFile, version5)) {
          answered = true;
          break;
        }
        if (attempt == ChecksumFileAttempts) {
          allok = false;
          answered = true;
        } else if (!IsStopRequested()) {
          Wait(ChecksumAttemptWaitMs);
        }
      }
      if (!answered) break;  // stopped
    }
    // A stop leaves lines without a checksum file: the request is not answered.
    if (i < n) allok = false;
    step = "E";
    Status(std::string("Done with checksums, allok=") + (allok ? "1" : "0"));
  } catch (const Exception& e) {
    const std::string message = Ansi(e.Message());
    SetLastSuccess("Checksumming exception " + step + ": " + message);
    Status("Checksumming exception: " + step + ": " + message);
    allok = false;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    SetLastSuccess("Checksumming exception " + step + ": " + message);
    Status("Checksumming exception: " + step + ": " + message);
    allok = false;
  }
  return allok;
}

bool ProcessChecksumRequest(std::string_view requestFile, std::string_view folder) {
  return ProcessChecksumRequest(plat::AnsiToWide(requestFile), plat::AnsiToWide(folder));
}

}  // namespace kw
