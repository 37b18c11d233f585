// Checksum requests and checksum files: per-slice MD5 digests of data files, written hidden
// beside them (".KestrowanMD5", or ".KestrowanMD5w" for one digest of the whole file), so that
// the peer can find the changed parts of a large file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ServiceLink.h"

namespace kw::plat {
class BeneathFolder;
}

namespace kw {

inline constexpr std::u16string_view ChecksumExtension = u".KestrowanMD5";
inline constexpr std::u16string_view WholeFileChecksumExtension = u".KestrowanMD5w";
inline constexpr std::u16string_view ChecksumMarkerV5 = u"\\\\\\ CHECKSUMREQ V5";
inline constexpr std::u16string_view ChecksumMarkerV5WholeFile = u"\\\\\\ CHECKSUMREQ V5 WHOLE FILE";

constexpr int64_t OldVersionSliceSize = 200000;
constexpr int64_t WholeFileBlockSize = 102400;  // read size of the one running digest
constexpr int64_t FirstSliceSize = 2048;
constexpr int64_t MaxDigestBytes = 134217728;  // digests of one file stay within 128 MiB
constexpr int ChecksumRequestLoadTries = 40;
constexpr int ChecksumRequestLoadWaitMs = 250;
constexpr int ChecksumFileAttempts = 10;
constexpr int ChecksumAttemptWaitMs = 2000;
constexpr int ChecksumProgressSlices = 3000;
constexpr int64_t ChecksumPieceLimit = 1048576;  // longer digests are written in 16 pieces
// A request with more lines is refused and deleted.
constexpr size_t MaxChecksumRequestLines = 100000;

// The calling thread's step label, quoted in exception texts.
std::string& ChecksumStep();

// Threads that hash the slices of one file: as many as there are processors, at most 4; one
// for a task thread of idle priority (a Windows priority value): work that is to take only
// idle time does not spread over more processors.
int ChooseChecksumThreads(int processors, int priority);

// 2048, doubled while the digests of a file of that size would pass 128 MiB.
int64_t ChooseSliceSize(int64_t fileSize);

// Answers one checksum request: the request file's full path and the folder it lies in.
// link: the service it reports to. True when every named file got its checksum file (on the
// last attempt possibly an empty one).
bool ProcessChecksumRequest(const TServiceLink& link, std::u16string_view requestFile, std::u16string_view folder);
// The same in the request's folder as the caller holds it open (root): the request is read,
// and every file made or deleted, beneath root only; the folder's path is never opened.
bool ProcessChecksumRequest(const TServiceLink& link, std::u16string_view requestFile, std::u16string_view folder,
                            const plat::BeneathFolder& root);

// Writes the checksum file of one data file; display: the name used in status lines (8-bit).
// The file's name is resolved beneath its folder.
bool MakeFileChecksums(const TServiceLink& link, std::u16string_view fileName, std::string_view display,
                       bool lastAttempt, bool wholeFile, bool version5);
// The same for rel, a path beneath root (both the data file and its checksum file are reached
// only beneath it); fileName: the full path, for the status texts.
bool MakeFileChecksums(const TServiceLink& link, const plat::BeneathFolder& root, std::u16string_view rel,
                       std::u16string_view fileName, std::string_view display, bool lastAttempt, bool wholeFile,
                       bool version5);

// The request's bytes as its lines, read by the request reader (byte-order mark: UTF-8, UTF-16
// LE or BE; none: the system 8-bit code page). False when there are more than
// MaxChecksumRequestLines.
bool SplitChecksumRequest(std::string_view bytes, std::vector<std::u16string>& lines);
// The full path of a request line, or false when the line would lead out of the folder (a
// root, a drive, a ".." above the folder or back to it).
bool ResolveChecksumRequestLine(std::u16string_view folder, std::u16string_view line, std::u16string& path);

// For tests only.
namespace checksum_testing {
struct THooks {
  // Every wait of the checksum maker (request loading, attempts, a busy temporary file).
  std::function<void(int ms)> Sleep;
  // Called with the temporary file's name while it is written and still held, before it
  // gets its final name.
  std::function<void(std::u16string_view tempName)> TempFileHeld;
  // Stands in for the 128 MiB digest limit of the slice-size rule.
  int64_t MaxDigestBytes = kw::MaxDigestBytes;
  // Hashing threads per data file instead of the chosen number (0: chosen).
  int Threads = 0;
  // Told the number of hashing threads chosen for each data file that is read.
  std::function<void(int threads)> ThreadsChosen;
  // Asked before each block of a data file is read, on the thread that reads it, with the
  // block's offset; non-zero fails that read with the error.
  std::function<uint32_t(int64_t offset)> ReadFault;
};
// Reset to the defaults by assigning THooks{}.
THooks& Hooks();
// Number of data files opened for reading so far.
std::atomic<int64_t>& DataFilesOpened();
}  // namespace checksum_testing

}  // namespace kw
