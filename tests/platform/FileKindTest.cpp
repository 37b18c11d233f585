/*
 * Checks how paths are sorted into plain files, other readable things, folders and missing
 * entries. The tests build files, folders, fifos and links through native paths, then ask about
 * them through Windows paths on the scratch drive C. Probes return an error code and also leave it
 * as the last error, while the size and folder checks answer with a bool. Permission cases run as
 * another user, because root is not held back by mode bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fs/FileKind.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "tests/tools/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::plat;

class FileKindTest : public ::testing::Test {
 protected:
  // Native path of an entry that the tests then name as C:\rel.
  std::string C(const std::string& rel) const { return root_.DriveC() + "/" + rel; }
  kwtest::ScratchRoot root_;
};

TEST_F(FileKindTest, ProbeOpenForReading) {
  kwtest::WriteFile(C("file"), "data");
  fs::create_directories(C("folder"));
  // Nothing opens this fifo for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(C("fifo").c_str(), 0600), 0);
  fs::create_symlink(C("file"), C("to-file"));
  fs::create_symlink(C("fifo"), C("to-fifo"));
  fs::create_symlink(C("folder"), C("to-folder"));
  // A link brings a character device into the tree without mknod, which needs privileges.
  fs::create_symlink("/dev/null", C("device"));
  fs::create_symlink(C("gone"), C("dangling"));
  // Links are judged by their target, so to-fifo behaves as fifo and to-folder as folder. A
  // missing last name gives "file not found"; a missing folder, a file used as a folder, or an
  // unmapped drive gives "path not found".
  const struct {
    const char16_t* path;
    uint32_t any;      // ReadProbe::AnyFile
    uint32_t regular;  // ReadProbe::RegularFile
  } cases[] = {
      {u"C:\\file", 0, 0},
      {u"\\\\?\\C:\\file", 0, 0},
      {u"C:\\to-file", 0, 0},
      // Opened without waiting for a writer; only a reader of plain files refuses it.
      {u"C:\\fifo", 0, ERROR_ACCESS_DENIED},
      {u"C:\\to-fifo", 0, ERROR_ACCESS_DENIED},
      {u"C:\\device", 0, ERROR_ACCESS_DENIED},
      {u"C:\\folder", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {u"C:\\to-folder", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {u"C:\\missing", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {u"C:\\dangling", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {u"C:\\nofolder\\missing", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {u"C:\\file\\below", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {u"Q:\\x", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Copies each UTF-16 unit into one char, which is enough for these ASCII paths.
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    // Success must also overwrite the last error, with 0, so each call starts from a value that no
    // row expects.
    SetLastError(12345);
    EXPECT_EQ(ProbeOpenForReading(c.path), c.any);
    EXPECT_EQ(GetLastError(), c.any);
    SetLastError(12345);
    EXPECT_EQ(ProbeOpenForReading(c.path, ReadProbe::RegularFile), c.regular);
    EXPECT_EQ(GetLastError(), c.regular);
  }
}

TEST_F(FileKindTest, UnreadableFileIsDenied) {
  kwtest::WriteFile(C("unreadable"), "x");
  ASSERT_EQ(::chmod(C("unreadable").c_str(), 0), 0);
  // The other user has to reach the file, or the denial could come from a folder above it and not
  // from mode 0.
  root_.LetOthersIn();
  EXPECT_TRUE(kwtest::AsNobody([] {
    return ProbeOpenForReading(u"C:\\unreadable") == ERROR_ACCESS_DENIED &&
           ProbeOpenForReading(u"C:\\unreadable", ReadProbe::RegularFile) == ERROR_ACCESS_DENIED;
  }));
}

TEST_F(FileKindTest, RegularFileSizeAndTheNullDevice) {
  kwtest::WriteFile(C("file"), "12345");
  fs::create_directories(C("folder"));
  ASSERT_EQ(::mkfifo(C("fifo").c_str(), 0600), 0);
  fs::create_symlink(C("file"), C("to-file"));
  fs::create_symlink("/dev/null", C("device"));
  const struct {
    const char16_t* path;
    bool regular;
  } cases[] = {
      {u"C:\\file", true},    {u"C:\\to-file", true}, {u"C:\\fifo", false},    {u"C:\\device", false},
      {u"C:\\folder", false}, {u"C:\\missing", false}, {u"Q:\\x", false},
  };
  for (const auto& c : cases) {
    // The size is checked only for plain files; the link reports the 5 bytes of its target.
    uint64_t size = 99;
    EXPECT_EQ(RegularFileSize(c.path, size), c.regular);
    if (c.regular) {
      EXPECT_EQ(size, 5u);
    }
  }
  uint64_t size = 0;
  // The null device can be opened but is no plain file, so it has no size here. The lines below
  // map its path to a native one and confirm that it is a character device.
  EXPECT_FALSE(RegularFileSize(NullDevicePath(), size));
  struct stat st {};
  std::string native;
  ASSERT_EQ(ToNativePath(NullDevicePath(), native), 0u);
  ASSERT_EQ(::stat(native.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileKindTest, FolderWritable) {
  fs::create_directories(C("open"));
  // Gets mode 0555 on the next line, so others lack the write bit whatever the umask is.
  fs::create_directories(C("shut"));
  ::chmod(C("shut").c_str(), 0555);
  kwtest::WriteFile(C("file"), "x");
  root_.LetOthersIn();
  // A trailing separator makes no difference, while a file, a missing name and an unmapped drive
  // all count as not writable.
  EXPECT_TRUE(FolderWritable(u"C:\\open"));
  EXPECT_TRUE(FolderWritable(u"C:\\open\\"));
  EXPECT_FALSE(FolderWritable(u"C:\\file")) << "no folder";
  EXPECT_FALSE(FolderWritable(u"C:\\missing"));
  EXPECT_FALSE(FolderWritable(u"Q:\\"));
  // Root may write any folder; the user of an installed program may not write its folder.
  EXPECT_TRUE(kwtest::AsNobody([&] { return !FolderWritable(u"C:\\shut") && !FolderWritable(u"C:\\open"); }));
}

}  // namespace
