// Tree watches on inotify: what counts as a written file, folders that appear, links that lead
// out, a lost event queue and the watch limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/FolderChanges.h"
#include "platform/threads/Threads.h"
#include "tests/tools/TestSupport.h"

namespace fs = std::filesystem;
using kw::plat::TreeWatch;
using kw::plat::TreeWatchResult;

namespace {

bool Wanted(std::string_view name) { return name.starts_with("Kestrowan.") && name.find("$$$") != name.npos; }

class FolderChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = root_.Path() + "/tree";
    fs::create_directories(tree_);
  }
  void TearDown() override {
    TreeWatch::SetWatchLimitForTest(0);
    TreeWatch::SetWatchShare(0);
  }
  std::string Make(const std::string& rel, const std::string& bytes = "x") {
    const std::string p = tree_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    kwtest::WriteFile(p, bytes);
    return p;
  }
  // Waits until a change arrives (or 5 s pass); everything changed so far.
  std::vector<std::string> Changes(TreeWatch& w, size_t atLeast = 1) {
    for (int i = 0; i < 50 && got_.size() < atLeast; ++i) {
      const TreeWatchResult r = w.Wait(nullptr, 100, got_);
      if (r != TreeWatchResult::Ok && r != TreeWatchResult::TimedOut) {
        last_ = r;
        break;
      }
    }
    return got_;
  }
  // How many folders `find` sees below the tree, links not followed.
  size_t FoldersByFind() {
    const auto r = kwtest::Run("find " + kwtest::Quote(tree_) + " -type d | wc -l");
    return static_cast<size_t>(std::stoul(r.output));
  }

  kwtest::ScratchRoot root_;
  std::string tree_;
  std::vector<std::string> got_;
  TreeWatchResult last_ = TreeWatchResult::Ok;
};

// Files already there are found by the start's full check; a file written three folders down
// is reported with its relative path once its writer closes it; other names are not.
TEST_F(FolderChanges, FullCheckThenWritesThreeDown) {
  Make("old/Kestrowan.listrequest$$$");
  Make("old/other.txt");
  TreeWatch w;
  std::vector<std::string> found;
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  EXPECT_EQ(found, std::vector<std::string>{"old/Kestrowan.listrequest$$$"});
  fs::create_directories(tree_ + "/a/b/c");
  // The new folders may be reported as they appear; take those in, then write.
  Changes(w, 0);
  got_.clear();
  Make("a/b/c/data.bin");
  Make("a/b/c/Kestrowan.checksumrequest$$$");
  EXPECT_EQ(Changes(w), std::vector<std::string>{"a/b/c/Kestrowan.checksumrequest$$$"});
  EXPECT_EQ(w.WatchCount(), FoldersByFind());
}

// A file moved into the tree from outside counts as written, and so does a folder moved in
// with a request inside; the moved folder is watched from then on.
TEST_F(FolderChanges, MovesIntoTheTree) {
  fs::create_directories(tree_ + "/in");
  TreeWatch w;
  std::vector<std::string> found;
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  const std::string outside = root_.Path() + "/outside";
  fs::create_directories(outside + "/folder/deep");
  kwtest::WriteFile(outside + "/Kestrowan.listrequest$$$", "x");
  kwtest::WriteFile(outside + "/folder/deep/Kestrowan.listrequest$$$", "x");
  ASSERT_EQ(kwtest::Run("mv " + kwtest::Quote(outside + "/Kestrowan.listrequest$$$") + " " +
                        kwtest::Quote(tree_ + "/in/"))
                .exitCode,
            0);
  EXPECT_EQ(Changes(w), std::vector<std::string>{"in/Kestrowan.listrequest$$$"});
  got_.clear();
  ASSERT_EQ(kwtest::Run("mv " + kwtest::Quote(outside + "/folder") + " " + kwtest::Quote(tree_ + "/in/")).exitCode, 0);
  EXPECT_EQ(Changes(w), std::vector<std::string>{"in/folder/deep/Kestrowan.listrequest$$$"});
  got_.clear();
  Make("in/folder/deep/Kestrowan.checksumrequest$$$");
  EXPECT_EQ(Changes(w), std::vector<std::string>{"in/folder/deep/Kestrowan.checksumrequest$$$"});
  // Moved within the tree: watched under its new name, not the old one.
  ASSERT_EQ(kwtest::Run("mv " + kwtest::Quote(tree_ + "/in/folder") + " " + kwtest::Quote(tree_ + "/moved")).exitCode,
            0);
  Changes(w, 2);
  got_.clear();
  Make("moved/deep/Kestrowan.listrequest2$$$");
  EXPECT_EQ(Changes(w), std::vector<std::string>{"moved/deep/Kestrowan.listrequest2$$$"});
  EXPECT_EQ(w.WatchCount(), FoldersByFind());
}

// A new folder is watched at once: a request written into it right after it was made is
// reported, whether the folder's listing or its watch sees it first.
TEST_F(FolderChanges, NewFolderThenARequestInIt) {
  TreeWatch w;
  std::vector<std::string> found;
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    got_.clear();
    const std::string rel = "new" + std::to_string(round) + "/x/y";
    Make(rel + "/Kestrowan.listrequest$$$");
    const auto changes = Changes(w);
    ASSERT_FALSE(changes.empty());
    EXPECT_TRUE(std::all_of(changes.begin(), changes.end(),
                            [&](const std::string& c) { return c == rel + "/Kestrowan.listrequest$$$"; }));
  }
  EXPECT_EQ(w.WatchCount(), FoldersByFind());
}

// Links to folders outside the tree are neither watched nor descended: writes in /etc-like
// targets are not seen, nor are requests planted there.
TEST_F(FolderChanges, LinksToFoldersOutsideAreNotFollowed) {
  const std::string outside = root_.Path() + "/elsewhere";
  fs::create_directories(outside + "/sub");
  kwtest::WriteFile(outside + "/sub/Kestrowan.listrequest$$$", "x");
  fs::create_directories(tree_ + "/a");
  fs::create_directory_symlink(outside, tree_ + "/a/link");
  fs::create_directory_symlink("/etc", tree_ + "/etc");
  TreeWatch w;
  std::vector<std::string> found;
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(w.WatchCount(), FoldersByFind());  // find -type d does not count the links
  // A link made while watched is no folder event to follow either.
  fs::create_directory_symlink(outside, tree_ + "/a/later");
  kwtest::WriteFile(outside + "/sub/Kestrowan.checksumrequest$$$", "x");
  kwtest::WriteFile(outside + "/Kestrowan.checksumrequest$$$", "x");
  Make("a/Kestrowan.listrequest$$$");
  EXPECT_EQ(Changes(w), std::vector<std::string>{"a/Kestrowan.listrequest$$$"});
  EXPECT_EQ(w.WatchCount(), FoldersByFind());
  // Watching the link itself watches nothing below it.
  TreeWatch viaLink;
  found.clear();
  EXPECT_EQ(viaLink.Start(tree_ + "/a/link", Wanted, found), TreeWatchResult::Ok);
  EXPECT_EQ(viaLink.WatchCount(), 2u);  // the folder the link names, and its sub
}

// An overflowed queue: the events read are dropped and the watch is over.
TEST_F(FolderChanges, OverflowEndsTheWatch) {
  TreeWatch w;
  std::vector<std::string> found;
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  TreeWatch::InjectOverflowForTest();
  Make("Kestrowan.listrequest$$$");
  EXPECT_TRUE(Changes(w).empty());
  EXPECT_EQ(last_, TreeWatchResult::Overflow);
  EXPECT_EQ(w.WatchCount(), 0u);
  // Starting over finds what the lost events were about.
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  EXPECT_EQ(found, std::vector<std::string>{"Kestrowan.listrequest$$$"});
}

// The watch limit: reached on start or by a folder that appears later.
TEST_F(FolderChanges, WatchLimit) {
  for (const char* f : {"a", "b", "c"}) fs::create_directories(tree_ + "/" + f);
  Make("a/Kestrowan.listrequest$$$");
  Make("c/Kestrowan.listrequest$$$");
  TreeWatch::SetWatchLimitForTest(3);
  TreeWatch w;
  std::vector<std::string> found;
  EXPECT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::LimitReached);
  EXPECT_EQ(w.WatchCount(), 0u);
  // The full check went on through the folders it could not watch.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a/Kestrowan.listrequest$$$", "c/Kestrowan.listrequest$$$"}));
  found.clear();
  TreeWatch::SetWatchLimitForTest(4);
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  EXPECT_EQ(w.WatchCount(), 4u);
  fs::create_directories(tree_ + "/d");
  Changes(w);
  EXPECT_EQ(last_, TreeWatchResult::LimitReached);
  EXPECT_EQ(w.WatchCount(), 0u);
}

// The process's share of watches holds for all its TreeWatches together: the second tree gets
// what the first left, a folder that appears past the share ends its watch, and what a closed
// watch held is free again. Each full check stays whole.
TEST_F(FolderChanges, WatchShareOfTheProcess) {
  const std::string other = root_.Path() + "/other";
  for (const char* f : {"a", "b"}) fs::create_directories(tree_ + "/" + std::string(f));
  for (const char* f : {"x", "y"}) fs::create_directories(other + "/" + std::string(f));
  Make("b/Kestrowan.listrequest$$$");
  kwtest::WriteFile(other + "/y/Kestrowan.listrequest$$$", "x");
  const size_t before = TreeWatch::WatchesHeld();
  TreeWatch::SetWatchShare(before + 5);
  TreeWatch first, second;
  std::vector<std::string> found, foundOther;
  ASSERT_EQ(first.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  EXPECT_EQ(first.WatchCount(), 3u);
  EXPECT_FALSE(first.ShareReached());
  EXPECT_EQ(second.Start(other, Wanted, foundOther), TreeWatchResult::LimitReached);
  EXPECT_TRUE(second.ShareReached());
  EXPECT_EQ(foundOther, std::vector<std::string>{"y/Kestrowan.listrequest$$$"});
  EXPECT_EQ(TreeWatch::WatchesHeld(), before + 3);
  // Two more fit; a third folder does not.
  Make("c/d/Kestrowan.listrequest$$$");
  EXPECT_EQ(Changes(first), std::vector<std::string>{"c/d/Kestrowan.listrequest$$$"});
  EXPECT_EQ(last_, TreeWatchResult::Ok);
  EXPECT_EQ(TreeWatch::WatchesHeld(), before + 5);
  fs::create_directories(tree_ + "/e");
  Changes(first, 2);
  EXPECT_EQ(last_, TreeWatchResult::LimitReached);
  EXPECT_EQ(TreeWatch::WatchesHeld(), before);
  foundOther.clear();
  ASSERT_EQ(second.Start(other, Wanted, foundOther), TreeWatchResult::Ok);
  EXPECT_EQ(TreeWatch::WatchesHeld(), before + 3);
  second.Close();
  EXPECT_EQ(TreeWatch::WatchesHeld(), before);
}

// The kernel's own watch limit, lowered in a user namespace of a child: no watch is left part
// way, nothing stays watched, and the full check still covers the whole tree.
TEST_F(FolderChanges, KernelWatchLimitInAChild) {
  for (const char* f : {"a/b", "c", "d/e/f"}) fs::create_directories(tree_ + "/" + f);
  Make("d/e/f/Kestrowan.listrequest$$$");
  const std::string tree = tree_;
  const int rc = kwtest::RunInChild(false, [&] {
    const uid_t uid = getuid();
    if (unshare(CLONE_NEWUSER) != 0) return 90;
    const std::string map = "0 " + std::to_string(uid) + " 1\n";
    kwtest::WriteFile("/proc/self/uid_map", map);
    kwtest::WriteFile("/proc/sys/user/max_inotify_watches", "4\n");
    TreeWatch w;
    std::vector<std::string> found;
    if (w.Start(tree, Wanted, found) != TreeWatchResult::LimitReached) return 1;
    if (w.WatchCount() != 0) return 2;
    if (found != std::vector<std::string>{"d/e/f/Kestrowan.listrequest$$$"}) return 3;
    kwtest::WriteFile("/proc/sys/user/max_inotify_watches", "100\n");
    found.clear();
    if (w.Start(tree, Wanted, found) != TreeWatchResult::Ok || w.WatchCount() != 7) return 4;
    return 0;
  });
  if (rc == 90) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(rc, 0);
}

// The watched folder itself goes away, or is replaced by another of the same name.
TEST_F(FolderChanges, RootGoneOrReplaced) {
  TreeWatch w;
  std::vector<std::string> found;
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  EXPECT_TRUE(w.RootStillThere());
  fs::rename(tree_, tree_ + ".old");
  fs::create_directories(tree_);
  EXPECT_FALSE(w.RootStillThere());
  Changes(w);
  EXPECT_EQ(last_, TreeWatchResult::RootGone);
  EXPECT_EQ(w.Start(root_.Path() + "/none", Wanted, found), TreeWatchResult::Missing);
  kwtest::WriteFile(root_.Path() + "/file", "x");
  EXPECT_EQ(w.Start(root_.Path() + "/file", Wanted, found), TreeWatchResult::Missing);
}

// The stop event ends a wait at once.
TEST_F(FolderChanges, StopEndsTheWait) {
  TreeWatch w;
  std::vector<std::string> found;
  ASSERT_EQ(w.Start(tree_, Wanted, found), TreeWatchResult::Ok);
  kw::plat::Event stop(true, true);
  EXPECT_EQ(w.Wait(&stop, -1, found), TreeWatchResult::Stopped);
  stop.Reset();
  EXPECT_EQ(w.Wait(&stop, 50, found), TreeWatchResult::TimedOut);
}

}  // namespace
