#include "platform/fs/FolderFiles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system/Errors.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;
namespace fs = std::filesystem;

namespace {

bool Present(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// Files, links and FIFOs of the names go; what a link leads to, folders and other names stay.
TEST(FolderFilesTest, DeletesTheNamesBeneathTheFolder) {
  kwtest::ScratchRoot root;
  const std::string dir = root.DriveC() + "/d";
  const std::string outside = root.DriveC() + "/outside";
  fs::create_directories(dir + "/folder/inside");
  fs::create_directories(outside);
  kwtest::WriteFile(dir + "/file", "x");
  kwtest::WriteFile(dir + "/other", "x");
  kwtest::WriteFile(outside + "/target", "keep me");
  fs::create_symlink(outside + "/target", dir + "/link");
  fs::create_symlink(outside, dir + "/folderlink");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  EXPECT_EQ(DeleteFilesInFolder(u"C:\\d\\", {u"file", u"link", u"folderlink", u"fifo", u"missing"}), 0u);
  for (const char* gone : {"file", "link", "folderlink", "fifo"}) EXPECT_FALSE(Present(dir + "/" + gone)) << gone;
  EXPECT_TRUE(Present(dir + "/other"));
  EXPECT_EQ(kwtest::ReadFile(outside + "/target"), "keep me");

  // A folder in a name's place stays and is reported; the names after it are still done.
  kwtest::WriteFile(dir + "/file", "x");
  EXPECT_NE(DeleteFilesInFolder(u"C:\\d", {u"folder", u"file"}), 0u);
  EXPECT_TRUE(fs::is_directory(dir + "/folder/inside"));
  EXPECT_FALSE(Present(dir + "/file"));

  // Only plain names: nothing outside the folder is reached.
  kwtest::WriteFile(root.DriveC() + "/up", "x");
  for (const std::u16string& name : {std::u16string(u"..\\up"), std::u16string(u".."), std::u16string(u"."),
                                     std::u16string(u""), std::u16string(u"a/b")})
    EXPECT_NE(DeleteFilesInFolder(u"C:\\d", {name}), 0u);
  EXPECT_TRUE(Present(root.DriveC() + "/up"));

  EXPECT_EQ(DeleteFilesInFolder(u"C:\\nothere\\deeper", {u"file"}), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
