// An open file on a file descriptor, with Windows open dispositions, share modes and errors.
// Share modes hold among our own processes (OFD locks); an open that denies writers also
// takes and releases a read lease, so that a file another process still writes fails with 32.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/AccessRights.h"
#include "platform/system/Time.h"

namespace kw::plat {

class BeneathEntry;

constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x100;

// Flag bits that travel in the high part of Open's attributes (as in CreateFileW).
constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000;     // accepted; the page cache stays
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;  // read-ahead advice
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000; // folders may be opened
constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;  // a link itself, not its target

enum class Disposition : uint32_t {
  CreateNew = 1,         // fails with 80 when it exists
  CreateAlways = 2,      // creates or empties
  OpenExisting = 3,      // fails with 2/3 when missing
  OpenAlways = 4,        // opens or creates
  TruncateExisting = 5,  // opens and empties; fails when missing
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // 0 or the Windows error (also kept in LastError()). attributes: Windows bits for a new file.
  // attributes may also carry FILE_FLAG_* bits; read-only gives a new file mode 0444, temporary
  // mode 0600 (else 0666 less the umask). An open with read, write or delete access
  // conflicts (32) with the share modes of other opens of the file, ours or other processes'.
  // Without any of those accesses the file is only opened for its attributes and times.
  uint32_t Open(std::u16string_view path, uint32_t access, uint32_t share, Disposition disposition,
                uint32_t attributes = 0);
  // The same for one name of a folder resolved beneath another (BeneathPaths.h), for files
  // of outside input: the name is never followed (a link there gives 1921), it is opened
  // without blocking and kept only when the opened descriptor is a regular file (else 5);
  // created files get no attributes of the caller's. Opens without data access are refused.
  uint32_t OpenEntry(const BeneathEntry& entry, uint32_t access, uint32_t share, Disposition disposition);
  // A new file without a name (O_TMPFILE) in the folder of entry, for read and write, mode
  // 0666 less the umask (the folder's owner under a FolderOwnerScope): nothing of it is left
  // when the process dies before LinkAs. No share modes: nobody else can open it. 50 when the
  // folder's file system cannot make such files (the caller then writes under a name).
  uint32_t CreateUnnamed(const BeneathEntry& entry);
  // Gives the unnamed file the name entry (0, or 183 when the name is taken: nothing is
  // replaced). The name is never followed.
  uint32_t LinkAs(const BeneathEntry& entry);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Bytes transferred, or -1 with LastError() set. Short counts only at the end of the file.
  // The holes of a sparse file are read as zeros without a read of the kernel's (which would
  // fill a page-cache page with zeros for each page of them).
  int64_t Read(void* buffer, size_t count);
  int64_t Write(const void* buffer, size_t count);
  // Reads at offset without moving the position (short only at the end of the file), or -1.
  int64_t ReadAt(void* buffer, size_t count, int64_t offset);
  // origin 0 begin, 1 current, 2 end; the new position, or -1.
  int64_t Seek(int64_t offset, int origin);
  int64_t Size();
  bool Truncate();  // at the current position
  bool Flush();
  bool GetTimes(FileTime* creation, FileTime* lastAccess, FileTime* lastWrite);
  bool SetTimes(const FileTime* creation, const FileTime* lastAccess, const FileTime* lastWrite);

  // Sets the hidden, system and archive bits of a file this process created through its
  // descriptor (the name is not looked at again); false with the Windows error.
  bool SetStoredAttributes(uint32_t attributes);

  // Copies count bytes from source's position to this file's position inside the kernel
  // (copy_file_range: no pass through user space, a shared extent on file systems with
  // reflinks); both positions advance. Returns the bytes copied, which fall short where the
  // kernel cannot copy between the two files (the caller copies the rest itself), or -1 with
  // LastError() set.
  int64_t CopyRangeFrom(File& source, int64_t count);
  // Gives this file the owner, group and permission bits of other: the owner where the process
  // may give a file away, the group where it may (the bits are set last, so that a change of
  // owner clears none of them). False with the Windows error when the bits cannot be set.
  bool TakeOwnerAndModeOf(File& other);

  // Whose the open file is and which object it is (as StatEntry tells them for a name).
  struct Status {
    uint32_t owner = 0;  // user id
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // False with the Windows error.
  bool GetStatus(Status& status);

  uint32_t LastError() const { return lastError_; }
  int Descriptor() const { return fd_; }

 private:
  uint32_t Fail(int err);
  uint32_t FailCode(uint32_t code);
  uint32_t OpenNative(const std::string& native, uint32_t access, uint32_t share,
                      Disposition disposition, uint32_t attributes, int folder = -1);
  // A file just made in folderFd (name, or none for an unnamed one) inside a FolderOwnerScope:
  // given to the folder's owner and written as that owner from now on.
  void TakeFolderOwner(int folderFd, const char* name);
  // At offset (count bytes asked for): the bytes of a hole there (count at most), 0 where data
  // is; dataEnd gets where the data from offset ends (the next hole), or -1 when unknown.
  size_t HoleAt(int64_t offset, size_t count, int64_t& dataEnd);
  int fd_ = -1;
  // A second open description of a sparse file, whose position the hole searches move
  // (kUnknown until a large read asks; -1: no holes to look for).
  static constexpr int kUnknown = -2;
  std::atomic<int> holeProbe_{kUnknown};
  int lockFd_ = -1;  // a second, readable descriptor for the share-mode locks when fd_ cannot hold them
  uint32_t access_ = 0;
  bool pathOnly_ = false;  // opened for attributes only (O_PATH)
  bool existed_ = false;   // the last open found the file there
  std::string path_;       // native path, for the calls that need one
  uint32_t lastError_ = 0;
  // Made under a FolderOwnerScope for another user: written as that user (-1: as ourselves).
  int64_t writerUser_ = -1;
  int64_t writerGroup_ = -1;
};

// True when one of our processes holds the file open without FILE_SHARE_DELETE
// (DeleteFile and MoveFile then fail with 32, as on Windows).
bool ShareModeDeniesDelete(const std::string& nativePath);
// The same for a file open on fd.
bool ShareModeDeniesDelete(int fd);

}  // namespace kw::plat
