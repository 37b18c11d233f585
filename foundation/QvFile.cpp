/*
 * Implements file objects on top of small numeric handles, which a table shared by the whole
 * process maps to open platform files. An open routine turns mode and flags into a platform open
 * and stores the result in the table; AfterOpen then records either the handle or an error in the
 * object. Reads, writes and seeks look the handle up again at each call and keep TrackedPosition
 * in step, which lets ReadCached skip needless seeks. Cached reads go through ReadCombiner, and
 * writing, truncating, closing or reopening empties it. Deleting, renaming and attribute changes
 * work on Name instead of the handle.
 */
#include "foundation/QvFile.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "foundation/DBByteArray.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/Errors.h"

namespace kw {
namespace {

constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileAttributeTemporary = 0x100;
constexpr uint32_t kAttributesFlags = 0x02200000;  // backup semantics, open reparse point
// The Windows bits read-only (1), hidden (2) and system (4), tested and cleared together.
constexpr uint32_t kReadOnlyHiddenSystem = 0x7;
constexpr uint32_t kFindAllAttributes = 0x1FF;

// Handles are small multiples of 4 (never 0) naming the open files of the process.
class HandleTable {
 public:
  // Reuses the slot freed last before growing the table. Slot 0 gives handle 4 and slot 2 gives
  // 12, so 0 never occurs. A closed handle's number can come back for another file, so a handle
  // must not be kept after its close.
  THandle Add(plat::File file) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = slots_.size();
      slots_.emplace_back();
    }
    slots_[index] = std::make_unique<plat::File>(std::move(file));
    return static_cast<THandle>((index + 1) * 4);
  }

  // The lock covers only the lookup. The pointer survives growth of the table, because slots hold
  // pointers to the files, but it ends with Remove of the same handle; a transfer must not run
  // alongside the close of its handle.
  plat::File* Get(THandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t index = Index(handle);
    return index < slots_.size() ? slots_[index].get() : nullptr;
  }

  // Empties the slot under the lock but closes the file after releasing it, so a slow close does
  // not hold up other handles. The result says whether the handle named an open file; a second
  // Remove finds a null slot and returns false.
  bool Remove(THandle handle) {
    std::unique_ptr<plat::File> file;
    {
      std::lock_guard<std::mutex> guard(lock_);
      const size_t index = Index(handle);
      if (index >= slots_.size() || !slots_[index]) return false;
      file = std::move(slots_[index]);
      free_.push_back(index);
    }
    file->Close();
    return true;
  }

 private:
  // Reverses the numbering of Add: 8 gives slot 1. A malformed handle such as 6 gives the largest
  // size_t, which fails the bounds checks of Get and Remove, so neither needs a test of its own.
  static size_t Index(THandle handle) {
    if (handle == 0 || handle == INVALID_HANDLE_VALUE || handle % 4 != 0)
      return std::numeric_limits<size_t>::max();
    return handle / 4 - 1;
  }

  std::mutex lock_;
  // A null entry is a closed slot, and its index is then in free_. Both vectors change only under
  // lock_.
  std::vector<std::unique_ptr<plat::File>> slots_;
  std::vector<size_t> free_;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static file object
  return *table;
}

// The thread's redirection request covers exactly one operation.
class RedirectionScope {
 public:
  // The destructor sets the flag to false, not to its earlier value. Scopes must therefore not be
  // nested: the end of the inner one would switch the request off for the rest of the outer one.
  RedirectionScope() { CallNoRedirection() = ThreadNoRedirection(); }
  ~RedirectionScope() { CallNoRedirection() = false; }
  RedirectionScope(const RedirectionScope&) = delete;
  RedirectionScope& operator=(const RedirectionScope&) = delete;
};

// Opens no RedirectionScope itself; each caller holds one around the call.
THandle OpenHandle(std::u16string_view name, uint32_t access, uint32_t share,
                   plat::Disposition disposition, uint32_t flags) {
  plat::File file;
  if (file.Open(LongPathName(name), access, share, disposition, flags) != 0) return INVALID_HANDLE_VALUE;
  return Handles().Add(std::move(file));
}

// The status as a Windows status; another kind of status counts as unknown.
tWinFile64Stat WinStatOf(const tQvFileStat& status) {
  // The substitute for a foreign status has zero times and UnknownAttr, so both read-only tests
  // answer true for it.
  if (const auto* w = dynamic_cast<const tWinFile64Stat*>(&status)) return *w;
  tWinFile64Stat unknown;
  unknown.Attr = UnknownAttr;
  return unknown;
}

// Any negative number becomes -1, the failure result of transfers, and a larger count stops at the
// top: -5 gives -1, 3000000000 gives 2147483647.
int32_t ClampToInt32(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, -1, std::numeric_limits<int32_t>::max()));
}

[[noreturn]] void RangeError() { throw Exception(u"Range check error"); }

// The open file behind handle for a transfer of count bytes; null, with the error set, for a
// negative count or a handle that names no open file.
plat::File* FileForTransfer(THandle handle, int32_t count, int64_t& errorCode) {
  // A negative count decides the error even when the handle is bad as well. The error goes to both
  // the thread and errorCode, so Read and Write can return -1 at once.
  plat::File* file = Handles().Get(handle);
  if (count >= 0 && file) return file;
  const uint32_t e = count < 0 ? plat::ERROR_INVALID_PARAMETER : plat::ERROR_INVALID_HANDLE;
  plat::SetLastError(e);
  errorCode = e;
  return nullptr;
}

// Bytes handed to the system for count: under FILE_FLAG_NO_BUFFERING the buffer must hold
// whole blocks.
size_t TransferSize(int32_t count, uint32_t extraOpeningFlags) {
  // Computed in 64 bits, since rounding up a count near the int32_t maximum would overflow. With
  // no buffering 1 gives 8192, 8192 stays, and 8193 gives 16384.
  int64_t wanted = count;
  if (extraOpeningFlags & FILE_FLAG_NO_BUFFERING)
    wanted = (wanted + NoBufferingBlock - 1) / NoBufferingBlock * NoBufferingBlock;
  return static_cast<size_t>(wanted);
}

}  // namespace

// ---- module routines ----

THandle FileOpenLong(std::u16string_view name, uint32_t mode, uint32_t extraFlags) {
  const uint32_t accessBits = mode & 0x3;
  const uint32_t sharing = mode & 0xF0;
  // Access value 3 would index past the three entries of kAccess. Mode 0x12, for example, passes
  // as read and write access with no sharing.
  if (accessBits == 3 || sharing > 0x40) return INVALID_HANDLE_VALUE;
  static constexpr uint32_t kAccess[] = {plat::GENERIC_READ, plat::GENERIC_WRITE,
                                         plat::GENERIC_READ | plat::GENERIC_WRITE};
  uint32_t share = 0;
  if (sharing == 0x20)
    share = plat::FILE_SHARE_READ;
  else if (sharing == 0x30)
    share = plat::FILE_SHARE_WRITE;
  else if (sharing == 0x40)
    share = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE;
  RedirectionScope scope;
  return OpenHandle(name, kAccess[accessBits], share, plat::Disposition::OpenExisting,
                    extraFlags | FILE_FLAG_SEQUENTIAL_SCAN | kFileAttributeNormal);
}

THandle FileCreateLong(std::u16string_view name, uint32_t extraFlags) {
  RedirectionScope scope;
  return OpenHandle(name, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::Disposition::CreateAlways,
                    extraFlags | kFileAttributeNormal);
}

bool FileCloseLong(THandle handle) {
  if (Handles().Remove(handle)) return true;
  plat::SetLastError(plat::ERROR_INVALID_HANDLE);
  return false;
}

int64_t FileSeek64(THandle handle, int64_t offset, int origin) {
  // The failure value need not be negative: offset 5 gives 4294967295. Callers have to compare the
  // low 32 bits and then look at the last error.
  const int64_t failed = static_cast<int64_t>(static_cast<uint64_t>(offset) | 0xFFFFFFFFu);
  plat::File* file = Handles().Get(handle);
  if (!file) return plat::SetLastError(plat::ERROR_INVALID_HANDLE), failed;
  const int64_t r = file->Seek(offset, origin);
  if (r < 0) return plat::SetLastError(file->LastError()), failed;
  // A real position such as 0xFFFFFFFF looks like a failure, so an error left by an earlier call
  // must be cleared here.
  if ((r & 0xFFFFFFFF) == 0xFFFFFFFF) plat::SetLastError(0);
  return r;
}

std::unique_ptr<tWinFile64> NewWinFile64() { return std::make_unique<tWinFile64>(); }

// ---- tQvFile ----

tQvFile::tQvFile() = default;
// Defined here because destroying ReadCombiner needs the complete TReadCombiner, which the header
// only declares.
tQvFile::~tQvFile() = default;

// Expects the status taken before the attributes were changed, not the read-write copy made from
// it.
bool tQvFile::UndoSetReadWriteAttr(const tQvFileStat& status) { return SetAttr(status, TAttrSet::All()); }

bool tQvFile::RenameFolder(std::u16string_view newName) { return Rename(newName); }

bool tQvFile::CanTruncate() { return false; }

bool tQvFile::Truncate() { return false; }

void tQvFile::OpenCache(int64_t bufferSize, int64_t totalSize) {
  // On a second call only the buffer size changes; the combiner is kept and totalSize is ignored.
  if (ReadCombiner)
    ReadCombiner->SetBufSize(bufferSize);
  else
    ReadCombiner = std::make_unique<TReadCombiner>(bufferSize, totalSize);
}

// Without a combiner this is a seek, if needed, and a plain read. With one, a miss first fills the
// combiner's buffer from the file, and the answer is then copied from there.
int32_t tQvFile::ReadCached(void* buffer, int32_t count, int64_t position) {
  if (!ReadCombiner) {
    // A failed seek must not read from wherever the file happens to stand.
    if (TrackedPosition != position && !Seek(position)) return -1;
    return Read(buffer, count);
  }
  // Zero bytes need no file access. A negative count is passed to Read so that it reports the
  // error, and never reaches the cache arithmetic.
  if (count <= 0) return count == 0 ? 0 : Read(buffer, count);
  if (!ReadCombiner->DataIsInCache(position, count)) {
    int64_t size = 0;
    ReadCombiner->PrepareToAddData(size, position, count);
    if (TrackedPosition != position && !Seek(position)) {
      // The combiner was already prepared for the new range, but no data arrived for it; without
      // Clear a later call could take the old buffer contents for that range.
      ReadCombiner->Clear();
      return -1;
    }
    const int32_t got = Read(ReadCombiner->DataBuffer(), ClampToInt32(size));
    // A failed read counts as zero bytes, so what the buffer held before is not served as data.
    ReadCombiner->SetDataSize(std::max(got, 0));
  }
  // Bytes available from position to the end of the cached data. With 1000 bytes cached from 4096,
  // a request for 200 at 5000 gets 4096 + 1000 - 5000 = 96, a short read.
  const int64_t cached = ReadCombiner->DataPosition() + ReadCombiner->DataSize() - position;
  const int32_t result = static_cast<int32_t>(std::clamp<int64_t>(cached, 0, count));
  if (result > 0) ReadCombiner->ReadFromCache(buffer, position, result);
  return result;
}

// Every single-byte transfer must succeed, not only the last one.
bool tQvFile::WriteTwoBytesMSBFirst(int64_t value) {
  // Checked before the first byte goes out, so a value out of range writes nothing. 0x1234 is
  // written as 0x12, 0x34.
  if (value < 0 || value > 0xFFFF) RangeError();
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  bool all = true;
  // Write stands to the left of &&, so the second byte is still attempted after the first has
  // failed.
  for (uint8_t b : bytes) all = (Write(&b, 1) == 1) && all;
  return all;
}

bool tQvFile::WriteFourBytesMSBFirst(int64_t value) {
  if (value < 0 || value > 0xFFFFFFFFLL) RangeError();
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  bool all = true;
  for (uint8_t b : bytes) all = (Write(&b, 1) == 1) && all;
  return all;
}

bool tQvFile::ReadTwoBytesMSBFirst(uint16_t& value) {
  uint8_t bytes[2] = {0, 0};
  bool all = true;
  for (uint8_t& b : bytes) all = (Read(&b, 1) == 1) && all;
  // The value is set even when the result is false: if the file ends after a first byte 0x12, the
  // caller gets 0x1200 and false.
  value = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  return all;
}

bool tQvFile::ReadFourBytesMSBFirst(uint32_t& value) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  bool all = true;
  for (uint8_t& b : bytes) all = (Read(&b, 1) == 1) && all;
  // The bytes are widened to unsigned before the shift; as an int, a first byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  value = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
          static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  return all;
}

// ---- tHandleFile ----

tHandleFile::~tHandleFile() { tHandleFile::Close(); }

// Common end of every open. The thread's last error must still be that of the open, so nothing may
// come between the two calls. Success leaves ErrorCode as it was, so callers judge by the result.
bool tHandleFile::AfterOpen(THandle handle, bool createOrAttributes) {
  TrackedPosition = 0;
  if (ReadCombiner) ReadCombiner->Clear();
  if (handle == INVALID_HANDLE_VALUE) {
    uint32_t e = plat::GetLastError();
    // Used when the failed open left no error code. A create or attribute open then counts as
    // access denied; a plain open does so only if the file exists, and otherwise as not found.
    if (e == 0) e = (createOrAttributes || FileExistsW(Name)) ? plat::ERROR_ACCESS_DENIED : plat::ERROR_FILE_NOT_FOUND;
    ErrorCode = e;
    Handle = 0;
    return false;
  }
  Handle = handle;
  return true;
}

bool tHandleFile::OpenForReading(bool denyWriters) {
  Close();  // an earlier handle would keep its share locks for the life of the process
  // 0x20 lets others only read while the file is open; 0x40 also admits writers.
  return AfterOpen(FileOpenLong(Name, denyWriters ? 0x20 : 0x40, ExtraOpeningFlags), false);
}

bool tHandleFile::OpenForWriting() {
  Close();
  // 0x12 asks for read and write access without sharing. The file must exist, and its contents are
  // kept.
  return AfterOpen(FileOpenLong(Name, 0x12, ExtraOpeningFlags), false);
}

bool tHandleFile::CreateNew() {
  Close();
  // An existing file of this name is emptied, not refused; CreateNewExclusive is the one that
  // refuses.
  return AfterOpen(FileCreateLong(Name, ExtraOpeningFlags), true);
}

bool tHandleFile::CreateNewExclusive() {
  Close();
  RedirectionScope scope;
  const THandle h = OpenHandle(Name, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::Disposition::CreateNew,
                               ExtraOpeningFlags | kFileAttributeTemporary);
  return AfterOpen(h, true);
}

bool tHandleFile::OpenForAttributes(bool readOnly) {
  Close();
  RedirectionScope scope;
  // Sharing includes deletion, so looking at attributes does not stop others from writing,
  // renaming or deleting the file. ExtraOpeningFlags play no part here.
  const uint32_t access = readOnly ? plat::READ_CONTROL : plat::GENERIC_READ | plat::GENERIC_WRITE;
  const THandle h = OpenHandle(Name, access, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE,
                               plat::Disposition::OpenExisting, kAttributesFlags);
  return AfterOpen(h, true);
}

// The object counts as closed afterwards even if the handle was refused, so a failed close is not
// repeated. Closing a closed object succeeds, which lets each open routine call this first.
bool tHandleFile::Close() {
  bool ok = true;
  if (Handle != 0 && !FileCloseLong(Handle)) {
    ErrorCode = plat::GetLastError();
    ok = false;
  }
  Handle = 0;
  TrackedPosition = 0;
  if (ReadCombiner) ReadCombiner->Clear();
  return ok;
}

int32_t tHandleFile::Read(void* buffer, int32_t count) {
  if (count == 0) return 0;
  plat::File* file = FileForTransfer(Handle, count, ErrorCode);
  if (!file) return -1;
  // With no buffering, the buffer must have room for the rounded size, not just count.
  const int64_t got = file->Read(buffer, TransferSize(count, ExtraOpeningFlags));
  // The position advances by what was really read, while the result is cut to count. With no
  // buffering a read of 100 may move it by 8192, and ReadCached then sees the difference and
  // seeks.
  if (got > 0) TrackedPosition += got;
  const int32_t result = ClampToInt32(std::min<int64_t>(got, count));
  if (result < count) ErrorCode = plat::GetLastError();
  return result;
}

int32_t tHandleFile::Write(const void* buffer, int32_t count) {
  if (count == 0) return 0;
  plat::File* file = FileForTransfer(Handle, count, ErrorCode);
  if (!file) return -1;
  if (ReadCombiner) ReadCombiner->Clear();  // cached bytes may be the old ones
  const int64_t put = file->Write(buffer, TransferSize(count, ExtraOpeningFlags));
  if (put > 0) TrackedPosition += put;
  const int32_t result = ClampToInt32(put);
  if (result < count) ErrorCode = plat::GetLastError();
  return result;
}

// Succeeds only if the file reports exactly the position asked for. The cache is kept, since
// moving changes no data.
bool tHandleFile::Seek(int64_t position) {
  plat::File* file = Handles().Get(Handle);
  const int64_t r = file ? file->Seek(position, 0) : -1;
  if (file && r >= 0 && r == position) {
    TrackedPosition = position;
    return true;
  }
  ErrorCode = file ? plat::GetLastError() : plat::ERROR_INVALID_HANDLE;
  // No valid position equals -1, so the next ReadCached is bound to seek again.
  TrackedPosition = -1;
  return false;
}

int64_t tHandleFile::GetPosition() {
  plat::File* file = Handles().Get(Handle);
  if (!file) {
    ErrorCode = plat::ERROR_INVALID_HANDLE;
    return -1;
  }
  // Moving by 0 from the current position reports it, and also brings TrackedPosition back in line
  // after a failed seek.
  const int64_t r = file->Seek(0, 1);
  if (r < 0)
    ErrorCode = plat::GetLastError();
  else
    TrackedPosition = r;
  return r;
}

// For an open, buffered file the size is found by seeking to the end, and the file is then left at
// its start: a caller in the middle of reading must seek back. Otherwise the size is looked up by
// Name and the position stays.
int64_t tHandleFile::GetSize() {
  plat::File* file = Handles().Get(Handle);
  if (file && !(ExtraOpeningFlags & FILE_FLAG_NO_BUFFERING)) {
    const int64_t size = file->Seek(0, 2);
    if (size < 0) {
      ErrorCode = plat::GetLastError();
      return size;
    }
    file->Seek(0, 0);
    TrackedPosition = 0;
    return size;
  }
  return FileSizeW(Name);
}

bool tHandleFile::Truncate() {
  plat::File* file = Handles().Get(Handle);
  // Emptied before the cut, because the cache may hold bytes beyond the new end.
  if (ReadCombiner) ReadCombiner->Clear();
  if (file && file->Truncate()) return true;
  ErrorCode = file ? file->LastError() : plat::ERROR_INVALID_HANDLE;
  return false;
}

bool tHandleFile::Delete() {
  if (plat::DeleteFile(LongPathName(Name))) return true;
  ErrorCode = plat::GetLastError();
  return false;
}

bool tHandleFile::Rename(std::u16string_view newName) {
  if (RenameFileW(Name, newName)) {
    // Later calls that go by name, such as Delete, GetStat and SetAttr, must reach the renamed
    // file. A failed rename keeps the old name.
    Name = std::u16string(newName);
    return true;
  }
  ErrorCode = static_cast<int64_t>(LastFileError());
  return false;
}

// ---- tWinFile64 ----

tWinFile64::~tWinFile64() { tHandleFile::Close(); }

std::unique_ptr<tQvFileStat> tWinFile64::CreateNewReadOnlyFileStatFrom(const tQvFileStat& status) {
  auto copy = std::make_unique<tWinFile64Stat>(WinStatOf(status));
  // An unknown value stays unknown, since 65535 already contains the read-only bit.
  copy->Attr |= plat::FILE_ATTRIBUTE_READONLY;
  return copy;
}

std::unique_ptr<tQvFileStat> tWinFile64::CreateNewReadWriteFileStatFrom(const tQvFileStat& status) {
  auto copy = std::make_unique<tWinFile64Stat>(WinStatOf(status));
  // Clearing the three bits of 65535 would give 65528, which later checks would take for real
  // attributes.
  if (copy->Attr != UnknownAttr) copy->Attr &= ~kReadOnlyHiddenSystem;
  return copy;
}

bool tWinFile64::isReadOnlyForMe(const tQvFileStat& status) {
  const uint32_t attr = WinStatOf(status).Attr;
  // A hidden file (0x2) is read-only here but not in isReadOnlyForAll, which looks at the
  // read-only bit alone. Unknown attributes count as read-only in both.
  return attr == UnknownAttr || (attr & kReadOnlyHiddenSystem) != 0;
}

bool tWinFile64::isReadOnlyForAll(const tQvFileStat& status) {
  const uint32_t attr = WinStatOf(status).Attr;
  return attr == UnknownAttr || (attr & plat::FILE_ATTRIBUTE_READONLY) != 0;
}

// Times come from the open handle, or from a directory search when the object is closed;
// attributes are looked up by Name in both cases. The result is never null: if the search finds
// nothing, it has zero times and attributes, and ErrorCode tells why.
std::unique_ptr<tQvFileStat> tWinFile64::GetStat(bool) {
  auto stat = std::make_unique<tWinFile64Stat>();
  RedirectionScope scope;
  if (!isOpen()) {
    TSearchRecW rec;
    const int r = FindFirstW(Name, kFindAllAttributes, rec);
    ErrorCode = r;
    if (r != 0) return stat;
    stat->CreationTime = rec.FindData.creationTime;
    stat->LastAccessTime = rec.FindData.lastAccessTime;
    stat->LastWriteTime = rec.FindData.lastWriteTime;
    FindCloseW(rec);
  } else if (plat::File* file = Handles().Get(Handle)) {
    if (!file->GetTimes(&stat->CreationTime, &stat->LastAccessTime, &stat->LastWriteTime))
      ErrorCode = file->LastError();
  }
  const uint32_t attr = FileGetAttrW(Name);
  stat->Attr = attr == plat::INVALID_FILE_ATTRIBUTES ? 0 : attr;
  return stat;
}

// Needs an open handle and a Windows status. Without them it returns false and leaves ErrorCode
// alone.
bool tWinFile64::GetTimes(tQvFileStat& status) {
  auto* w = dynamic_cast<tWinFile64Stat*>(&status);
  plat::File* file = Handles().Get(Handle);
  if (!w || !file) return false;
  RedirectionScope scope;
  if (file->GetTimes(&w->CreationTime, &w->LastAccessTime, &w->LastWriteTime)) return true;
  ErrorCode = file->LastError();
  return false;
}

bool tWinFile64::SetTimes(const tQvFileStat& status) {
  const auto* w = dynamic_cast<const tWinFile64Stat*>(&status);
  plat::File* file = Handles().Get(Handle);
  if (!w || !file) return false;
  RedirectionScope scope;
  if (file->SetTimes(&w->CreationTime, &w->LastAccessTime, &w->LastWriteTime)) return true;
  ErrorCode = file->LastError();
  return false;
}

// Works by Name, so the file need not be open. Only attrOSAttr has an effect; a set without it, or
// an unknown status, changes nothing and succeeds.
bool tWinFile64::SetAttr(const tQvFileStat& status, TAttrSet kinds) {
  const auto* w = dynamic_cast<const tWinFile64Stat*>(&status);
  if (!w || w->Attr >= 0x80000000u) return false;  // not a value of the attribute type
  RedirectionScope scope;
  // An unknown status has nothing to put back.
  if (kinds.Contains(attrOSAttr) && w->Attr != UnknownAttr)
    ErrorCode = FileSetAttrW(Name, w->Attr);
  else
    ErrorCode = 0;
  return ErrorCode == 0;
}

// The caller's status is left untouched, so it can be given to UndoSetReadWriteAttr later.
bool tWinFile64::SetReadWriteAttr(const tQvFileStat& status) {
  const std::unique_ptr<tQvFileStat> readWrite = CreateNewReadWriteFileStatFrom(status);
  return SetAttr(*readWrite, TAttrSet::All());
}

}  // namespace kw
