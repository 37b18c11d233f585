/*
 * Checks how errno values become Windows error codes, which text each code has, and how the last
 * error is kept. The errno table runs each row through the plain mapping, the text lookup and the
 * call that also stores the code. Other tests sweep the texts, use a second thread to look at the
 * stored value, and ask which code a missing path gets.
 */
#include "platform/system/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "tests/tools/TestSupport.h"

using namespace kw::plat;

namespace {

// One row of the errno table. Several errno values may share a code: EACCES, EPERM and EISDIR all
// give 5.
struct ErrnoCase {
  int err;
  uint32_t code;
  const char* text;  // nullptr: not checked
};

TEST(Errors, ErrnoTableAndTexts) {
  const ErrnoCase cases[] = {
      {0, 0, "Done."},
      {ENOENT, 2, "File not found."},
      {ENOTDIR, 3, "Path not found."},
      {EACCES, 5, "Access denied."},
      {EPERM, 5, "Access denied."},
      {EISDIR, 5, "Access denied."},
      {EMFILE, 4, "Too many open files."},
      {EBADF, 6, "Invalid handle."},
      {ENOMEM, 8, nullptr},
      {EXDEV, 17, "Cannot move the file to another volume."},
      {EROFS, 19, "The medium is read-only."},
      {EBUSY, 32, "The file is in use by another process."},
      {ETXTBSY, 32, nullptr},
      {EAGAIN, 32, nullptr},
      {EOPNOTSUPP, 50, "Not supported."},
      {EEXIST, 183, "The name already exists."},
      {EINVAL, 87, "Invalid parameter."},
      {EPIPE, 109, "The pipe was closed."},
      {ENOSPC, 112, "Not enough disk space."},
      {EDQUOT, 112, nullptr},
      {ENOSYS, 120, nullptr},
      {EILSEQ, 123, "Invalid file, folder or volume name."},
      {ENOTEMPTY, 145, "The folder is not empty."},
      {ENAMETOOLONG, 206, "File name or path too long."},
      {EFBIG, 223, nullptr},
      {ELOOP, 1921, "Cannot resolve the file name (too many links)."},
      {EIO, 1117, nullptr},
      {EHOSTDOWN, 31, "Device failure."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoToWinError(c.err), c.code);
    if (c.text) {
      EXPECT_EQ(WinErrorText(c.code), c.text);
    }
    // No row maps to 777, so the check below proves that the code was stored, also for errno 0,
    // which must overwrite it with 0.
    SetLastError(777);
    EXPECT_EQ(SetLastErrorFromErrno(c.err), c.code);
    EXPECT_EQ(GetLastError(), c.code);
  }
}

TEST(Errors, TextsOfOtherCodes) {
  EXPECT_EQ(WinErrorText(18), "No more files.");
  EXPECT_EQ(WinErrorText(53), "Network path not found.");
  EXPECT_EQ(WinErrorText(80), "The file already exists.");
  EXPECT_EQ(WinErrorText(267), "Invalid folder name.");
  EXPECT_EQ(WinErrorText(12345), "Unknown error 12345.");
  // The number is printed unsigned, not as -1.
  EXPECT_EQ(WinErrorText(0xFFFFFFFF), "Unknown error 4294967295.");
  // Every text is one sentence without line end.
  for (uint32_t code = 0; code < 2000; ++code) {
    const std::string t = WinErrorText(code);
    // Stops here on an empty text, since back() needs at least one character.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '.') << code;
    EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << code;
  }
}

TEST(Errors, LastErrorIsPerThread) {
  SetLastError(5);
  uint32_t seen = 99;
  // The new thread must start with 0 in place of the 99, and its 32 must not reach the caller. The
  // join makes seen readable without a lock.
  std::thread([&] {
    seen = GetLastError();
    SetLastError(32);
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}

// ENOENT alone does not say which part is missing, so the folder above decides: 2 when it exists,
// 3 when it is missing or is a file. The root and a bare relative name give 2.
TEST(Errors, MissingEntryTellsFileFromPath) {
  kwtest::ScratchRoot root;
  const std::string c = root.DriveC();
  std::filesystem::create_directories(c + "/dir");
  kwtest::WriteFile(c + "/file", "");
  const struct {
    std::string path;
    uint32_t code;
  } cases[] = {
      {c + "/dir/missing", 2},
      {c + "/dir/missing/", 2},
      {c + "/nodir/missing", 3},
      {c + "/file/missing", 3},
      {"/", 2},
      {"relative-name-that-is-not-there", 2},
  };
  for (const auto& k : cases) EXPECT_EQ(MapNoEntry(k.path), k.code) << k.path;
}

}  // namespace
