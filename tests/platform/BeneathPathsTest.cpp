// Paths of outside input resolved beneath a folder: planted links, "..", FIFOs and devices.
#include "platform/fs/BeneathPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/FolderOwner.h"
#include "platform/fs/RefuseLinks.h"
#include "platform/system/Errors.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

namespace fs = std::filesystem;
using namespace kw::plat;

namespace {

int OpenDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

using kwtest::Snapshot;

// C:\base holds the tree; C:\outside is beside it.
class BeneathPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = root_.DriveC() + "/base";
    outside_ = root_.DriveC() + "/outside";
    fs::create_directories(base_ + "/a/b");
    fs::create_directories(base_ + "/links");
    fs::create_directories(outside_);
    kwtest::WriteFile(base_ + "/a/b/file.txt", "inside");
    kwtest::WriteFile(outside_ + "/secret.txt", "outside");
    fs::create_symlink("../a/b", base_ + "/links/rel_in");        // stays inside
    fs::create_symlink(base_ + "/a", base_ + "/links/abs_in");     // absolute, into the folder
    fs::create_symlink("../../outside", base_ + "/links/rel_out"); // leads out
    fs::create_symlink(outside_, base_ + "/links/abs_out");
    fs::create_symlink("/dev/zero", base_ + "/links/zero");
    fs::create_symlink("loop2", base_ + "/links/loop1");
    fs::create_symlink("loop1", base_ + "/links/loop2");
    fs::create_symlink("../a/b/file.txt", base_ + "/links/file_in");
    ASSERT_EQ(folder_.Open(u"C:\\base"), 0u);
  }

  kwtest::ScratchRoot root_;
  std::string base_, outside_;
  BeneathFolder folder_;
};

// A file made without a name is nowhere in its folder until it is linked in, whole; a name that
// is taken (a file, a link leading out) is never replaced or followed. Under a FolderOwnerScope
// it is the folder owner's.
TEST_F(BeneathPathsTest, AnUnnamedFileGetsItsNameOnlyWhereNoneIs) {
  fs::create_symlink(outside_ + "/secret.txt", base_ + "/a/taken-link");
  kwtest::WriteFile(base_ + "/a/taken.txt", "old");
  ASSERT_EQ(::chown((base_ + "/a").c_str(), 65534, 65534), 0);
  BeneathFolder a;
  ASSERT_EQ(a.OpenBelow(folder_, u"a"), 0u);
  BeneathEntry name, taken, link;
  ASSERT_EQ(a.ResolveParent(u"new.txt", LinkRule::Refuse, name), 0u);
  ASSERT_EQ(a.ResolveParent(u"taken.txt", LinkRule::Refuse, taken), 0u);
  ASSERT_EQ(a.ResolveParent(u"taken-link", LinkRule::Refuse, link), 0u);
  const auto before = Snapshot(root_.DriveC());
  File file;
  {
    FolderOwnerScope owner;
    ASSERT_EQ(file.CreateUnnamed(name), 0u);
  }
  ASSERT_EQ(file.Write("whole", 5), 5);
  EXPECT_EQ(Snapshot(root_.DriveC()), before) << "nothing has a name yet";
  EXPECT_EQ(file.LinkAs(taken), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(file.LinkAs(link), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Snapshot(root_.DriveC()), before);
  ASSERT_EQ(file.LinkAs(name), 0u);
  file.Close();
  EXPECT_EQ(kwtest::ReadFile(base_ + "/a/new.txt"), "whole");
  EXPECT_EQ(kwtest::ReadFile(outside_ + "/secret.txt"), "outside");
  EXPECT_EQ(kwtest::ReadFile(base_ + "/a/taken.txt"), "old");
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/a/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(BeneathPathsTest, TargetsResolveOnlyInside) {
  struct Case {
    const char* rel;
    LinkRule rule;
    uint32_t error;
    const char* content;  // what the resolved entry opens to; null: not opened
  } cases[] = {
      {"a\\b\\file.txt", LinkRule::FollowInside, 0, "inside"},
      {"a/b/../b/./file.txt", LinkRule::FollowInside, 0, "inside"},
      {"links\\rel_in\\file.txt", LinkRule::FollowInside, 0, "inside"},
      {"links\\abs_in\\b\\file.txt", LinkRule::FollowInside, 0, "inside"},
      {"links\\file_in", LinkRule::FollowInside, 0, "inside"},
      {"links\\rel_out\\secret.txt", LinkRule::FollowInside, ERROR_ACCESS_DENIED, nullptr},
      {"links\\abs_out\\secret.txt", LinkRule::FollowInside, ERROR_ACCESS_DENIED, nullptr},
      {"links\\zero", LinkRule::FollowInside, ERROR_ACCESS_DENIED, nullptr},
      {"links\\loop1", LinkRule::FollowInside, ERROR_CANT_RESOLVE_FILENAME, nullptr},
      {"..\\outside\\secret.txt", LinkRule::FollowInside, ERROR_ACCESS_DENIED, nullptr},
      {"a\\..\\..\\outside\\secret.txt", LinkRule::FollowInside, ERROR_ACCESS_DENIED, nullptr},
      {"\\outside\\secret.txt", LinkRule::FollowInside, ERROR_ACCESS_DENIED, nullptr},
      {"links\\rel_in\\file.txt", LinkRule::Refuse, ERROR_ACCESS_DENIED, nullptr},
      {"links\\file_in", LinkRule::Refuse, ERROR_ACCESS_DENIED, nullptr},
      {"missing\\file.txt", LinkRule::FollowInside, ERROR_PATH_NOT_FOUND, nullptr},
      {"a\\b\\file.txt\\x", LinkRule::FollowInside, ERROR_PATH_NOT_FOUND, nullptr},
      {"a\\b\\", LinkRule::FollowInside, ERROR_INVALID_NAME, nullptr},
      {"a\\..", LinkRule::FollowInside, ERROR_INVALID_NAME, nullptr},
  };
  const int descriptors = OpenDescriptorCount();
  // Deep paths: too deep to walk, or too many names to split at all.
  std::string deep = "a";
  for (int i = 0; i < 5000; ++i) deep += "\\a";
  fs::path chain = base_;
  for (int i = 0; i < 4100; ++i) chain /= "a";
  ASSERT_EQ(kwtest::Run("mkdir -p " + kwtest::Quote(chain.string())).exitCode, 0);
  BeneathEntry deepEntry;
  EXPECT_EQ(folder_.ResolveTarget(W(deep), LinkRule::FollowInside, deepEntry), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(folder_.ResolveTarget(W(deep + std::string(20000, '\\')), LinkRule::FollowInside, deepEntry),
            ERROR_FILENAME_EXCED_RANGE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    BeneathEntry entry;
    EXPECT_EQ(folder_.ResolveTarget(W(c.rel), c.rule, entry), c.error);
    if (!c.content) continue;
    File file;
    ASSERT_EQ(file.OpenEntry(entry, GENERIC_READ, FILE_SHARE_READ, Disposition::OpenExisting), 0u);
    char buf[32] = {};
    EXPECT_EQ(file.Read(buf, sizeof buf), static_cast<int64_t>(std::strlen(c.content)));
    EXPECT_STREQ(buf, c.content);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);  // nothing held after the entries are gone
}

// Creating, renaming and deleting through a planted link never reaches outside.
TEST_F(BeneathPathsTest, NothingOutsideChanges) {
  const auto before = Snapshot(outside_);
  ASSERT_EQ(::chmod((outside_ + "/secret.txt").c_str(), 0444), 0);
  const auto readOnly = Snapshot(outside_);
  fs::create_symlink(outside_ + "/secret.txt", base_ + "/a/planted");
  ASSERT_EQ(::link((outside_ + "/secret.txt").c_str(), (base_ + "/a/hard").c_str()), 0);

  BeneathEntry entry;
  // A parent folder through a link that leads out.
  EXPECT_EQ(folder_.ResolveParent(u"links\\rel_out\\made_by_service", LinkRule::FollowInside, entry),
            ERROR_ACCESS_DENIED);
  // A link in the last place is not followed by a create, of any disposition.
  ASSERT_EQ(folder_.ResolveParent(u"a\\planted", LinkRule::FollowInside, entry), 0u);
  for (Disposition d : {Disposition::CreateNew, Disposition::CreateAlways, Disposition::OpenAlways,
                        Disposition::TruncateExisting}) {
    File file;
    EXPECT_NE(file.OpenEntry(entry, GENERIC_READ | GENERIC_WRITE, 0, d), 0u);
  }
  // Renamed onto and deleted: the link itself goes, its target stays.
  ASSERT_EQ(folder_.ResolveParent(u"a\\new", LinkRule::FollowInside, entry), 0u);
  File created;
  ASSERT_EQ(created.OpenEntry(entry, GENERIC_READ | GENERIC_WRITE, 0, Disposition::CreateNew), 0u);
  EXPECT_TRUE(created.SetStoredAttributes(FILE_ATTRIBUTE_HIDDEN));
  created.Close();
  BeneathEntry planted;
  ASSERT_EQ(folder_.ResolveParent(u"a\\planted", LinkRule::FollowInside, planted), 0u);
  EXPECT_EQ(RenameEntry(entry, planted, false), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RenameEntry(entry, planted, true), 0u);
  EXPECT_EQ(DeleteEntry(planted), 0u);
  // The hard link goes by its name; the shared file keeps its mode.
  BeneathEntry hard;
  ASSERT_EQ(folder_.ResolveParent(u"a\\hard", LinkRule::Refuse, hard), 0u);
  EntryStatus status;
  ASSERT_EQ(StatEntry(hard, status), 0u);
  EXPECT_EQ(status.hardLinks, 2u);
  EXPECT_EQ(DeleteEntry(hard), 0u);
  EXPECT_EQ(Snapshot(outside_), readOnly);
  EXPECT_EQ(kwtest::ReadFile(outside_ + "/secret.txt"), "outside");
  EXPECT_EQ(before.size(), readOnly.size());
}

// FIFOs, devices, long files and files still being written: judged by what was opened, at once.
TEST_F(BeneathPathsTest, ReadRegularFileBeneathRefusesWithoutBlocking) {
  ASSERT_EQ(::mkfifo((base_ + "/fifo").c_str(), 0600), 0);
  kwtest::WriteFile(base_ + "/long", std::string(5000, 'x'));
  kwtest::WriteFile(base_ + "/ok", "request\r\n");
  fs::create_symlink("../../outside/secret.txt", base_ + "/links/secret_out");
  std::ofstream writer(base_ + "/busy", std::ios::app);
  writer << "half";
  writer.flush();
  struct Case {
    const char* path;
    bool denyWriters;
    uint32_t error;
    const char* bytes;
  } cases[] = {
      {"C:\\base\\fifo", true, ERROR_ACCESS_DENIED, ""},
      {"C:\\base\\links\\zero", true, ERROR_ACCESS_DENIED, ""},
      // The folder of the path is the caller's; its name is resolved beneath it.
      {"C:\\base\\links\\secret_out", true, ERROR_ACCESS_DENIED, ""},
      {"C:\\base\\long", true, ERROR_FILE_TOO_LARGE, ""},
      {"C:\\base\\busy", true, ERROR_SHARING_VIOLATION, ""},
      {"C:\\base\\busy", false, 0, "half"},
      {"C:\\base\\ok", true, 0, "request\r\n"},
      {"C:\\base\\a", true, ERROR_ACCESS_DENIED, ""},
      {"C:\\base\\missing", true, ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string bytes = "stale";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadRegularFileBeneath(W(c.path), 4096, c.denyWriters, bytes), c.error);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // never blocked
  }
}

// A folder below a held one is reached one name at a time with no link followed; once held it
// stays the folder written in, whatever takes its name afterwards.
TEST_F(BeneathPathsTest, FoldersBelowAreReachedWithoutLinksAndHeld) {
  fs::create_symlink(outside_, base_ + "/a/out");
  kwtest::WriteFile(base_ + "/a/plain", "x");
  const struct Case {
    const char* rel;
    uint32_t error;
  } cases[] = {
      {"", 0},
      {"a\\b", 0},
      {"a/./b\\", 0},
      {"links\\rel_in", ERROR_ACCESS_DENIED},
      {"links\\abs_in\\b", ERROR_ACCESS_DENIED},
      {"a\\out", ERROR_ACCESS_DENIED},
      {"a\\b\\..\\b", ERROR_ACCESS_DENIED},
      {"a\\plain", ERROR_PATH_NOT_FOUND},
      {"a\\missing", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    BeneathFolder below;
    EXPECT_EQ(below.OpenBelow(folder_, W(c.rel)), c.error);
    EXPECT_EQ(below.IsOpen(), c.error == 0);
  }

  BeneathFolder held;
  ASSERT_EQ(held.OpenBelow(folder_, u"a\\b"), 0u);
  const auto before = Snapshot(outside_);
  fs::rename(base_ + "/a/b", base_ + "/a/moved");
  fs::create_directory_symlink(outside_, base_ + "/a/b");
  BeneathEntry entry;
  ASSERT_EQ(held.ResolveParent(u"new.txt", LinkRule::Refuse, entry), 0u);
  File file;
  ASSERT_EQ(file.OpenEntry(entry, GENERIC_WRITE, 0, Disposition::CreateNew), 0u);
  file.Close();
  EXPECT_TRUE(fs::exists(base_ + "/a/moved/new.txt"));
  EXPECT_TRUE(EntryIsFile(entry, [&] {
    File again;
    EXPECT_EQ(again.OpenEntry(entry, GENERIC_READ, FILE_SHARE_READ, Disposition::OpenExisting), 0u);
    return again;
  }()));
  BeneathEntry other;
  ASSERT_EQ(held.ResolveParent(u"..\\moved\\new.txt", LinkRule::Refuse, other), ERROR_ACCESS_DENIED);
  // Reached again by its name, the link is refused.
  BeneathFolder again;
  EXPECT_EQ(again.OpenBelow(folder_, u"a\\b"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Snapshot(outside_), before);
}

// Folders made level by level: each walked on from the one before, far deeper than a path
// can name, and never through a link under a RefuseLinksScope.
TEST_F(BeneathPathsTest, MakeBelowWalksOnFromEachLevel) {
  std::u16string deep = u"d";
  for (int i = 1; i < 6000; ++i) deep += u"\\d";
  const int descriptors = OpenDescriptorCount();
  BeneathFolder bottom;
  ASSERT_EQ(folder_.MakeBelow(deep, bottom), 0u);
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);  // the bottom folder alone is held
  BeneathEntry entry;
  ASSERT_EQ(bottom.ResolveParent(u"bottom.txt", LinkRule::Refuse, entry), 0u);
  File file;
  ASSERT_EQ(file.OpenEntry(entry, GENERIC_WRITE, 0, Disposition::CreateNew), 0u);
  file.Close();
  const std::string q = kwtest::Quote(base_ + "/d");
  EXPECT_EQ(kwtest::Trimmed(kwtest::Run("find " + q + " -type d | wc -l").output), "6000");
  EXPECT_EQ(kwtest::Trimmed(kwtest::Run("find " + q + " -mindepth 5999 -name bottom.txt | wc -l").output), "1");
  // Made again: every level is there already.
  BeneathFolder same;
  EXPECT_EQ(folder_.MakeBelow(deep, same), 0u);
  EXPECT_EQ(kwtest::Run("rm -rf " + q).exitCode, 0);

  const auto before = Snapshot(outside_);
  BeneathFolder made;
  EXPECT_EQ(folder_.MakeBelow(u"links\\rel_in\\new", made), 0u);  // a link inside is followed
  EXPECT_TRUE(fs::is_directory(base_ + "/a/b/new"));
  EXPECT_EQ(folder_.MakeBelow(u"links\\abs_out\\new", made), ERROR_ACCESS_DENIED);
  EXPECT_EQ(folder_.MakeBelow(u"a\\b\\file.txt\\new", made), ERROR_PATH_NOT_FOUND);
  {
    const RefuseLinksScope refuse;
    EXPECT_EQ(folder_.MakeBelow(u"links\\rel_in\\newer", made), ERROR_ACCESS_DENIED);
  }
  EXPECT_FALSE(fs::exists(base_ + "/a/b/newer"));
  EXPECT_EQ(Snapshot(outside_), before);
}

// The soft limit of open files, lowered for a scope and put back at its end.
class OpenFileLimitScope {
 public:
  explicit OpenFileLimitScope(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit low = saved_;
    low.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~OpenFileLimitScope() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimitScope(const OpenFileLimitScope&) = delete;
  OpenFileLimitScope& operator=(const OpenFileLimitScope&) = delete;

 private:
  struct rlimit saved_ {};
};

// A folder 1,200 levels down is reached under a limit of open files far below its depth: each
// level is let go once the next one is open.
TEST_F(BeneathPathsTest, OpenBelowHoldsOneLevelAtATime) {
  std::u16string deep = u"d";
  for (int i = 1; i < 1200; ++i) deep += u"\\d";
  BeneathFolder made;
  ASSERT_EQ(folder_.MakeBelow(deep, made), 0u);
  kwtest::WriteFile(base_ + "/d" + [] {
    std::string p;
    for (int i = 1; i < 1200; ++i) p += "/d";
    return p;
  }() + "/bottom.txt", "deep");
  made = BeneathFolder();
  const int descriptors = OpenDescriptorCount();
  BeneathFolder bottom;
  {
    const OpenFileLimitScope low(static_cast<rlim_t>(descriptors + 16));
    ASSERT_EQ(bottom.OpenBelow(folder_, deep), 0u);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);  // the bottom folder alone is held
  std::string bytes;
  EXPECT_EQ(ReadRegularFileBeneath(bottom, u"bottom.txt", 100, false, bytes), 0u);
  EXPECT_EQ(bytes, "deep");
  EXPECT_EQ(kwtest::Run("rm -rf " + kwtest::Quote(base_ + "/d")).exitCode, 0);
}

// The service raises its soft limit of open files to the hard one at start.
TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 64u);
  {
    const OpenFileLimitScope low(64);
    EXPECT_TRUE(RaiseOpenFileLimit());
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_max);
    EXPECT_EQ(now.rlim_max, before.rlim_max);
  }
}

}  // namespace
