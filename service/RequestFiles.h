// Reading request files: the one reader of the listing and the checksum request processors.
// It reads a request whole (tried again while its writer still holds it), finds its encoding
// by its byte-order mark, decodes it and splits it into lines; and it deletes a request by its
// name only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::plat {
class BeneathFolder;
}

namespace kw {

// Requests are short text files: a longer one is refused unread (and deleted by its processor).
inline constexpr size_t MaxRequestFileBytes = 4 * 1024 * 1024;

// The whole request file into bytes; 0 or the Windows error. The name is resolved beneath the
// request's folder (a link leading out gives 5), opened without blocking and read only when
// it is a regular file (else 5); one that its writer still holds open gives 32, one longer
// than MaxRequestFileBytes 223.
// folder: the request's folder as the caller holds it open; the request's name is then taken
// beneath it and the folder's path is never looked up.
struct TRequestIdentity;
uint32_t ReadRequestFile(std::u16string_view path, std::string& bytes, const plat::BeneathFolder* folder = nullptr,
                         TRequestIdentity* read = nullptr);

// How a request that cannot be read yet is tried again.
struct TRequestRetries {
  int Attempts = 1;
  int WaitMs = 0;
  bool WaitAfterLast = false;        // a wait follows the last failed attempt too
  std::function<void(int ms)> Sleep;  // empty: the thread sleeps
};
// ReadRequestFile until it succeeds or the attempts are used up; a request too long to be one
// (223) is not tried again. 0 or the error of the last attempt. What was read is kept for the
// thread in RequestIdentityRead.
uint32_t LoadRequestFile(std::u16string_view path, const TRequestRetries& retries, std::string& bytes,
                         const plat::BeneathFolder* folder = nullptr);

// What a byte-order mark at the start of a request says; none: the system 8-bit code page.
enum class TRequestEncoding { CodePage, Utf8, Utf16LE, Utf16BE };
// The encoding and the bytes behind its mark.
TRequestEncoding RequestEncoding(std::string_view bytes, std::string_view& body);
// The request as UTF-16. Behind a UTF-8 mark names come back as the listing writes them
// (the stand-ins of name bytes in their 3-byte form); a last odd byte of UTF-16 is dropped.
std::u16string DecodeRequestText(std::string_view bytes);
// The request as 8-bit text: behind a mark UTF-8 (UTF-16 converted to it, stand-ins of name
// bytes in their 3-byte form), without one the bytes as they are. True when a mark made it UTF-8.
bool DecodeRequestBytes(std::string_view bytes, std::string& text);

// CR LF, a lone CR and a lone LF each end a line; a break at the end adds no empty line. At
// most maxLines lines are split off; false when text is left behind them.
bool SplitRequestLines(std::string_view text, size_t maxLines, std::vector<std::string>& lines);
bool SplitRequestLines(std::u16string_view text, size_t maxLines, std::vector<std::u16string>& lines);

// Deletes a request file by its name in its folder, never what a link there names; its mode
// and attributes stay as they are (a hard link shares them). A folder link is removed as a
// folder. folder: as for ReadRequestFile.
bool DeleteRequestFile(const std::u16string& path, const plat::BeneathFolder* folder = nullptr);

// Which file a request's name held when it was taken up: a peer may put its next request
// under the same name (renamed over it) while the first one is answered.
struct TRequestIdentity {
  bool Known = false;  // the name held a file or link then
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t LastWrite = 0;
  bool operator==(const TRequestIdentity&) const = default;
};
TRequestIdentity RequestFileIdentity(const std::u16string& path, const plat::BeneathFolder* folder = nullptr);
// The request file that LoadRequestFile last read on this thread, as the descriptor it was
// read through told (size and last write once read); Known is false when none was read since
// the caller cleared it. A task takes it as the identity of the request it answers: what was
// read is what is deleted.
TRequestIdentity& RequestIdentityRead();
// DeleteRequestFile, but only while the name still holds that same file (itself, or as the
// target of a link inside the folder); another one is left for the next cycle (false).
// folder: as above.
bool DeleteRequestFile(const std::u16string& path, const TRequestIdentity& expected,
                       const plat::BeneathFolder* folder = nullptr);

}  // namespace kw
