/*
 * Turns a request file into text lines and later deletes that same file. A load repeats the read
 * until it succeeds, is refused as too long, or runs out of attempts, and leaves the identity of
 * what it read in a per-thread slot. The decoders share one byte-order-mark test, and both line
 * splitters share one template. Deletion resolves the name beneath its folder again and, when
 * given an identity, compares it first, so the caller must carry the identity from the read to the
 * delete.
 */
#include "service/RequestFiles.h"

#include <chrono>
#include <thread>

#include "foundation/QvUtils.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/BeneathPaths.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// Pairs bytes by hand, so the host's byte order plays no part: FF FE text 41 00 and FE FF text 00
// 41 both give U+0041. Surrogates pass through unchecked.
std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<uint8_t>(bytes[i]), b1 = static_cast<uint8_t>(bytes[i + 1]);
    text += static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  }
  return text;
}

template <class Char>
bool SplitLines(std::basic_string_view<Char> text, size_t maxLines, std::vector<std::basic_string<Char>>& lines) {
  lines.clear();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Tested only while text remains, so "a\r\nb\n" with maxLines 2 succeeds, while with 1 it
    // returns false and keeps "a".
    if (lines.size() >= maxLines) return false;
    const size_t start = i;
    while (i < n && text[i] != Char('\r') && text[i] != Char('\n')) ++i;
    lines.emplace_back(text.substr(start, i - start));
    // CR is taken before LF, so CR LF ends one line but LF CR ends two, the second empty.
    if (i < n && text[i] == Char('\r')) ++i;
    if (i < n && text[i] == Char('\n')) ++i;
  }
  return true;
}

}  // namespace

namespace {
TRequestIdentity IdentityOf(const plat::EntryStatus& status) {
  return {true, status.device, status.inode, status.size, static_cast<int64_t>(status.lastWrite)};
}
}  // namespace

uint32_t ReadRequestFile(std::u16string_view path, std::string& bytes, const plat::BeneathFolder* folder,
                         TRequestIdentity* read) {
  plat::EntryStatus status;
  plat::EntryStatus* const opened = read ? &status : nullptr;
  uint32_t error;
  if (folder) {
    // Only the last component is looked up beneath the held folder: "C:\In\a.txt" gives cut 6 and
    // the name "a.txt". Without a separator the whole path is the name.
    size_t cut = path.size();
    while (cut > 0 && !IsSlashChar(path[cut - 1])) --cut;
    error = plat::ReadRegularFileBeneath(*folder, path.substr(cut), MaxRequestFileBytes, true, bytes, opened);
  } else {
    error = plat::ReadRegularFileBeneath(LongPathName(path), MaxRequestFileBytes, true, bytes, opened);
  }
  // A failed read resets the caller's identity, so a stale one can't pass for this file.
  if (read) *read = error == 0 ? IdentityOf(status) : TRequestIdentity{};
  return error;
}

// One slot per thread, so tasks running in parallel don't overwrite each other's identity.
TRequestIdentity& RequestIdentityRead() {
  thread_local TRequestIdentity read;
  return read;
}

// Attempts must be at least 1; with 0 nothing is read and the result is still 0. Three attempts
// with WaitMs 100 wait 200 ms in all when every one fails, or 300 ms with WaitAfterLast.
uint32_t LoadRequestFile(std::u16string_view path, const TRequestRetries& retries, std::string& bytes,
                         const plat::BeneathFolder* folder) {
  uint32_t error = 0;
  for (int attempt = 1; attempt <= retries.Attempts; ++attempt) {
    TRequestIdentity read;
    error = ReadRequestFile(path, bytes, folder, &read);
    // Stored on success only: after a failed load the slot still holds the thread's previous
    // request unless the caller cleared it.
    if (error == 0) RequestIdentityRead() = read;
    if (error == 0 || error == plat::ERROR_FILE_TOO_LARGE) return error;
    if (attempt == retries.Attempts && !retries.WaitAfterLast) break;
    if (retries.Sleep)
      retries.Sleep(retries.WaitMs);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(retries.WaitMs));
  }
  return error;
}

// body is a view into bytes and is valid only as long as they are.
TRequestEncoding RequestEncoding(std::string_view bytes, std::string_view& body) {
  body = bytes;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
    return TRequestEncoding::Utf8;
  }
  if (bytes.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    return TRequestEncoding::Utf16LE;
  }
  if (bytes.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    return TRequestEncoding::Utf16BE;
  }
  return TRequestEncoding::CodePage;
}

std::u16string DecodeRequestText(std::string_view bytes) {
  std::string_view body;
  switch (RequestEncoding(bytes, body)) {
    case TRequestEncoding::Utf8: return plat::NameUtf8ToUtf16(body);
    case TRequestEncoding::Utf16LE: return DecodeUtf16(body, false);
    case TRequestEncoding::Utf16BE: return DecodeUtf16(body, true);
    case TRequestEncoding::CodePage: break;
  }
  // Without a mark, body is still the whole input.
  return plat::AnsiToWide(body);
}

bool DecodeRequestBytes(std::string_view bytes, std::string& text) {
  std::string_view body;
  switch (RequestEncoding(bytes, body)) {
    case TRequestEncoding::Utf8: text.assign(body); return true;
    case TRequestEncoding::Utf16LE: text = plat::Utf16ToNameUtf8(DecodeUtf16(body, false)); return true;
    case TRequestEncoding::Utf16BE: text = plat::Utf16ToNameUtf8(DecodeUtf16(body, true)); return true;
    case TRequestEncoding::CodePage: break;
  }
  text.assign(body);
  // False tells the caller that text is still in the system code page.
  return false;
}

bool SplitRequestLines(std::string_view text, size_t maxLines, std::vector<std::string>& lines) {
  return SplitLines(text, maxLines, lines);
}

bool SplitRequestLines(std::u16string_view text, size_t maxLines, std::vector<std::u16string>& lines) {
  return SplitLines(text, maxLines, lines);
}

namespace {

// The request's name beneath held, or beneath its folder opened by path when none is held.
// linked: when the name is a link, what it leads to inside the folder (Known false otherwise).
bool ResolveRequest(const std::u16string& path, const plat::BeneathFolder* held, plat::BeneathEntry& entry,
                    plat::EntryStatus& status, TRequestIdentity* linked = nullptr) {
  size_t cut = path.size();
  while (cut > 0 && !IsSlashChar(path[cut - 1])) --cut;
  plat::BeneathFolder opened;
  if (!held && opened.Open(LongPathName(std::u16string_view(path).substr(0, cut))) != 0) return false;
  const plat::BeneathFolder& folder = held ? *held : opened;
  const std::u16string_view name = std::u16string_view(path).substr(cut);
  if (folder.ResolveParent(name, plat::LinkRule::Refuse, entry) != 0 || plat::StatEntry(entry, status) != 0)
    return false;
  // A link that leads outside, dangles or names something other than a regular file leaves linked
  // unknown, without failing the call.
  if (linked) {
    *linked = {};
    plat::BeneathEntry target;
    plat::EntryStatus targetStatus;
    if (status.link && folder.ResolveTarget(name, plat::LinkRule::FollowInside, target) == 0 &&
        plat::StatEntry(target, targetStatus) == 0 && targetStatus.regular)
      *linked = IdentityOf(targetStatus);
  }
  return true;
}

bool DeleteRequest(const std::u16string& path, const plat::BeneathFolder* held, const TRequestIdentity* expected) {
  // The request is not the service's own file: only its name in its folder goes.
  plat::BeneathEntry entry;
  plat::EntryStatus status;
  // Stays unknown unless the name is a link. Two unknown identities compare equal, which is why
  // expected must be Known before either comparison counts.
  TRequestIdentity linked;
  if (!ResolveRequest(path, held, entry, status, expected ? &linked : nullptr)) return false;
  // The name holds the file that was taken up, or a link to it (a request read through a link).
  if (expected && !(expected->Known && (IdentityOf(status) == *expected || linked == *expected))) return false;
  if (status.folder) return plat::RemoveFolderEntry(entry) == 0;
  return plat::DeleteEntry(entry) == 0;
}

}  // namespace

// With no identity to compare, whatever the name holds now is deleted.
bool DeleteRequestFile(const std::u16string& path, const plat::BeneathFolder* folder) {
  return DeleteRequest(path, folder, nullptr);
}

bool DeleteRequestFile(const std::u16string& path, const TRequestIdentity& expected,
                       const plat::BeneathFolder* folder) {
  return DeleteRequest(path, folder, &expected);
}

// For a link this is the identity of the link itself, not of its target; a name that can't be
// resolved gives Known false.
TRequestIdentity RequestFileIdentity(const std::u16string& path, const plat::BeneathFolder* folder) {
  plat::BeneathEntry entry;
  plat::EntryStatus status;
  if (!ResolveRequest(path, folder, entry, status)) return {};
  return IdentityOf(status);
}

}  // namespace kw
