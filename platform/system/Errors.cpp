/*
 * Translates Linux errno values into Windows error codes, keeps the last such code for each
 * thread, and finds a short text for a code. A failed system call's errno goes through one switch,
 * and the result is either returned or also stored as the thread's last error. A missing path
 * needs a second look at the file system, because errno alone does not say whether the file or its
 * folder is absent. Texts come from a sorted table that is searched without any locking, as it
 * never changes.
 */
#include "platform/system/Errors.h"

#include <sys/stat.h>

#include <cerrno>

namespace kw::plat {

namespace {

// Each thread has its own copy, starting at 0, so a failure in one thread cannot overwrite the
// code another is about to read.
thread_local uint32_t t_lastError = 0;

// The text points to a string literal, so entries own nothing and need no clean-up.
struct ErrorText {
  uint32_t code;
  const char* text;
};

// Sorted by code (looked up by binary search).
// Our own short wording for each code.
constexpr ErrorText kTexts[] = {
    {0, "Done."},
    {1, "Function not valid here."},
    {2, "File not found."},
    {3, "Path not found."},
    {4, "Too many open files."},
    {5, "Access denied."},
    {6, "Invalid handle."},
    {8, "Out of memory."},
    {13, "Invalid data."},
    {14, "Out of memory for this operation."},
    {15, "Drive not found."},
    {16, "The folder cannot be removed."},
    {17, "Cannot move the file to another volume."},
    {18, "No more files."},
    {19, "The medium is read-only."},
    {21, "Device not ready."},
    {23, "Data error (checksum mismatch)."},
    {29, "Cannot write to the device."},
    {30, "Cannot read from the device."},
    {31, "Device failure."},
    {32, "The file is in use by another process."},
    {33, "A part of the file is locked by another process."},
    {38, "End of file reached."},
    {39, "The disk is full."},
    {50, "Not supported."},
    {53, "Network path not found."},
    {55, "The network resource or device is gone."},
    {64, "The network name is gone."},
    {67, "Network name not found."},
    {80, "The file already exists."},
    {82, "Cannot create the file or folder."},
    {87, "Invalid parameter."},
    {109, "The pipe was closed."},
    {110, "Cannot open the file or device."},
    {111, "File name too long."},
    {112, "Not enough disk space."},
    {120, "Not implemented on this system."},
    {122, "Buffer too small."},
    {123, "Invalid file, folder or volume name."},
    {131, "Position before the start of the file."},
    {145, "The folder is not empty."},
    {158, "The range is not locked."},
    {161, "Invalid path."},
    {170, "The resource is in use."},
    {183, "The name already exists."},
    {206, "File name or path too long."},
    {223, "The file is larger than allowed."},
    {230, "Invalid pipe state."},
    {231, "All pipe instances are in use."},
    {232, "The pipe is closing."},
    {233, "No process at the other end of the pipe."},
    {234, "More data is waiting."},
    {258, "Timed out waiting."},
    {259, "No more data."},
    {267, "Invalid folder name."},
    {995, "The operation was cancelled."},
    {1009, "The registry file is damaged."},
    {1052, "This control is not valid for the service now."},
    {1053, "The service did not answer in time."},
    {1056, "The service is already running."},
    {1057, "Unknown account."},
    {1060, "No such service is installed."},
    {1061, "The service cannot take controls now."},
    {1062, "The service is not running."},
    {1063, "Not started by the service manager."},
    {1064, "The service failed while handling the control."},
    {1066, "The service reported an error of its own."},
    {1067, "The service process ended unexpectedly."},
    {1073, "The service is already installed."},
    {1117, "Input/output error."},
    {1225, "Connection refused."},
    {1460, "Timed out."},
    {1722, "The computer cannot be reached."},
    {1921, "Cannot resolve the file name (too many links)."},
};

}  // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

// Several errno values share one code, so the mapping cannot be reversed: EACCES, EPERM and EISDIR
// all become 5. It neither reads errno nor touches the thread's last error.
uint32_t ErrnoToWinError(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    // EAGAIN also comes from a lease that another process's open for writing keeps us from.
    case EBUSY:
    case ETXTBSY:
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so it lands here too, and a label of its
    // own would be a duplicate case.
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case EDEADLK:
    case ENOLCK: return ERROR_LOCK_VIOLATION;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ENODEV:
    case ENXIO: return ERROR_DEV_NOT_EXIST;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL:
    case ERANGE:
    case ESPIPE: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EILSEQ: return ERROR_INVALID_NAME;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED:
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Works out the parent folder from the text of the path and asks the system about that folder
// only. The stat call may change errno, so a caller that still needs the old value must save it
// first.
uint32_t MapNoEntry(const std::string& nativePath) {
  std::string parent = nativePath;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Trailing slashes are gone by now, so "/data/logs/" is cut to "/data" and not to "/data/logs".
  // A bare "a.txt" has no slash and is looked up in the current folder, while "/a.txt" keeps its
  // one slash and gives the root.
  const auto slash = parent.rfind('/');
  if (slash == std::string::npos)
    parent = ".";
  else
    parent.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  // A parent that exists but is not a folder, or that stat cannot reach, counts as a missing path
  // (3).
  return (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// The value is passed in, so the caller can save errno before other calls disturb it. Passing 0
// resets the last error to ERROR_SUCCESS.
uint32_t SetLastErrorFromErrno(int err) {
  const uint32_t code = ErrnoToWinError(err);
  SetLastError(code);
  return code;
}

std::string WinErrorText(uint32_t code) {
  size_t lo = 0, hi = sizeof kTexts / sizeof kTexts[0];
  // Narrows lo to the first entry whose code is not below the wanted one. This relies on the
  // table's order: an entry out of place could be missed.
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kTexts[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // For a code above the last entry lo equals the table's length, so the bound is tested before
  // the entry is read. Code 7 stops at the entry for 8, does not match, and gives "Unknown error
  // 7."
  if (lo < sizeof kTexts / sizeof kTexts[0] && kTexts[lo].code == code) return kTexts[lo].text;
  return "Unknown error " + std::to_string(code) + ".";
}

}  // namespace kw::plat
