// Files made for another user's folder are written as that user: on a file system full for
// everyone but root they get ENOSPC where root's own file still fits, and the thread is root
// again afterwards. Second names of other users' files are told apart from one's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/BeneathPaths.h"
#include "platform/fs/File.h"
#include "platform/fs/FolderOwner.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;
namespace fs = std::filesystem;

namespace folder_owner_test {

constexpr uid_t kNobodyId = 65534;

class FolderOwnerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted_) kwtest::Run("umount " + kwtest::Quote(disk_) + " 2>&1 || umount -l " + kwtest::Quote(disk_));
  }
  // A 16 MiB ext4 file system, a quarter reserved for root, with a folder of nobody's and one
  // of root's, filled until nobody has no block left.
  bool MakeFullDisk() {
    disk_ = root_.Path() + "/disk";
    fs::create_directories(disk_);
    const std::string image = root_.Path() + "/disk.img";
    mounted_ = kwtest::Run("truncate -s 16M " + kwtest::Quote(image) + " && mkfs.ext4 -q -F -m 25 " +
                           kwtest::Quote(image) + " 2>&1 && mount -o loop " + kwtest::Quote(image) + " " +
                           kwtest::Quote(disk_) + " 2>&1")
                   .exitCode == 0;
    if (!mounted_) return false;
    fs::create_directories(disk_ + "/nobody");
    fs::create_directories(disk_ + "/root");
    if (::chown((disk_ + "/nobody").c_str(), kNobodyId, kNobodyId) != 0) return false;
    root_.LetOthersIn();
    kwtest::Run("setpriv --reuid=65534 --regid=65534 --clear-groups dd if=/dev/zero of=" +
                kwtest::Quote(disk_ + "/nobody/fill") + " bs=1k 2>/dev/null");
    return true;
  }
  // Makes name in the folder under a FolderOwnerScope and writes 256 KiB to it; 0 or the error.
  uint32_t WriteNew(const std::string& folder, const std::string& name, uid_t& owner) {
    BeneathFolder held;
    if (const uint32_t e = held.Open(NativePathToWindows(folder))) return e;
    BeneathEntry entry;
    if (const uint32_t e = held.ResolveParent(NameUtf8ToUtf16(name), LinkRule::Refuse, entry)) return e;
    File file;
    {
      const FolderOwnerScope owners;
      if (const uint32_t e = file.OpenEntry(entry, GENERIC_READ | GENERIC_WRITE, 0, Disposition::CreateNew)) return e;
    }
    const std::vector<char> bytes(256 * 1024, 'x');
    const int64_t n = file.Write(bytes.data(), bytes.size());
    struct stat st {};
    ::fstat(file.Descriptor(), &st);
    owner = st.st_uid;
    return n == static_cast<int64_t>(bytes.size()) ? 0 : file.LastError();
  }

  kwtest::ScratchRoot root_;
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FolderOwnerTest, AFileOfAnotherUsersFolderIsWrittenAsThatUser) {
  ASSERT_TRUE(MakeFullDisk());
  uid_t owner = 0;
  EXPECT_EQ(WriteNew(disk_ + "/nobody", "answer", owner), ERROR_DISK_FULL);
  EXPECT_EQ(owner, kNobodyId);
  // Root's own file in root's folder still gets root's reserve.
  EXPECT_EQ(WriteNew(disk_ + "/root", "answer", owner), 0u);
  EXPECT_EQ(owner, 0u);
  // The thread is root again: a folder only root may enter is written into.
  const std::string closed = root_.Path() + "/closed";
  fs::create_directories(closed);
  ASSERT_EQ(::chown(closed.c_str(), kNobodyId, kNobodyId), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0500), 0);
  const int fd = ::open((closed + "/x").c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

TEST_F(FolderOwnerTest, ForeignHardLinks) {
  const std::string folder = root_.Path() + "/folder";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), kNobodyId, kNobodyId), 0);
  kwtest::WriteFile(root_.Path() + "/roots", "root's");
  kwtest::WriteFile(folder + "/own", "nobody's");
  ASSERT_EQ(::chown((folder + "/own").c_str(), kNobodyId, kNobodyId), 0);
  ASSERT_EQ(::link((root_.Path() + "/roots").c_str(), (folder + "/linked").c_str()), 0);
  ASSERT_EQ(::link((folder + "/own").c_str(), (folder + "/own2").c_str()), 0);
  kwtest::WriteFile(folder + "/single", "root's, one name");
  const struct {
    const char* name;
    bool foreign;
  } cases[] = {{"linked", true}, {"own2", false}, {"own", false}, {"single", false}};
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0);
  for (const auto& c : cases) {
    const int fd = ::openat(folderFd, c.name, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(ForeignHardLink(fd, folderFd), c.foreign) << c.name;
    ::close(fd);
  }
  ::close(folderFd);
}

}  // namespace folder_owner_test
