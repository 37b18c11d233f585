// The folder change monitor on a real tree: what it records, and how it starts over when
// changes may have been lost (an overflowed queue, no watch left, a folder that was away).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/FolderChanges.h"
#include "service/RSCheckNetwork.h"
#include "tests/service/ServiceTestSupport.h"

namespace fs = std::filesystem;
using kw::TdmCheckNetwork;
using kwsvc::WaitUntil;

namespace {

class RSCheckNetwork : public ::testing::Test {
 protected:
  void TearDown() override { kw::plat::TreeWatch::SetWatchLimitForTest(0); }
  std::string Native(const std::string& rel) const { return root_.DriveC() + "/" + rel; }
  void Write(const std::string& rel, const std::string& bytes = "x") const {
    fs::create_directories(fs::path(Native(rel)).parent_path());
    kwtest::WriteFile(Native(rel), bytes);
  }
  std::unique_ptr<TdmCheckNetwork> Start(const std::u16string& path, int interval = 1) {
    auto m = std::make_unique<TdmCheckNetwork>();
    m->SetParameters(path, interval);
    m->StartMonitoring();
    return m;
  }
  // The monitor has set up its watch (and made its full check) at least n times.
  static bool Started(TdmCheckNetwork& m, int n = 1) {
    return WaitUntil([&] { return m.Thread->Starts.load() >= n; }, 10000);
  }
  static std::vector<std::u16string> Items(TdmCheckNetwork& m) {
    std::vector<std::u16string> items;
    for (int32_t i = 0; i < m.ChangeCount(); ++i) items.push_back(m.ChangedItem(i));
    return items;
  }

  kwtest::ScratchRoot root_;
};

// A request written three levels down: one change with its relative path; written twice in a
// row: still one; a name that is no request: none.
TEST_F(RSCheckNetwork, RecordsRequestsBelowTheFolder) {
  fs::create_directories(Native("watch/a/b/c"));
  auto m = Start(u"C:\\watch");
  ASSERT_TRUE(Started(*m));
  EXPECT_EQ(m->ChangeCount(), 0);
  Write("watch/a/b/c/notes.txt");
  Write("watch/a/b/c/Kestrowan.listrequest$$$");
  Write("watch/a/b/c/Kestrowan.listrequest$$$", "again");
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() > 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Items(*m), std::vector<std::u16string>{u"a\\b\\c\\Kestrowan.listrequest$$$"});
  EXPECT_THROW(m->ChangedItem(1), kw::Exception);
  try {
    m->ChangedItem(-1);
  } catch (const kw::Exception& e) {
    EXPECT_EQ(e.Message(), u"Incorrect changed item index");
  }
  m->DeleteChangesUpTo(1);
  EXPECT_EQ(m->ChangeCount(), 0);
}

// What is queued is the set of folders to check: many changes in one folder are one change
// until the scan takes it out, names the scan ignores are never queued, and a folder taken out
// is queued again by its next change.
TEST_F(RSCheckNetwork, QueuesEachFolderOnceAndNoIgnoredNames) {
  fs::create_directories(Native("watch/a"));
  fs::create_directories(Native("watch/b"));
  auto m = Start(u"C:\\watch");
  ASSERT_TRUE(Started(*m));
  for (int i = 0; i < 500; ++i) {
    Write("watch/a/Kestrowan.listrequest" + std::to_string(i % 2) + "$$$", std::to_string(i));
    Write("watch/b/Kestrowan.listrequest$$$.$KESTROWAN", std::to_string(i));
    Write("watch/b/Kestrowan.listrequest$$$.$kestrowan", std::to_string(i));
  }
  Write("watch/Kestrowan.checksumrequest$$$");
  // Events come in order: once the last one is recorded, so are all before it.
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() >= 2; }, 10000));
  EXPECT_EQ(Items(*m), (std::vector<std::u16string>{u"a\\Kestrowan.listrequest0$$$", u"Kestrowan.checksumrequest$$$"}));
  m->DeleteChangesUpTo(1);
  Write("watch/a/Kestrowan.listrequest1$$$");
  Write("watch/Kestrowan.checksumrequest$$$", "again");
  Write("watch/b/Kestrowan.listrequest$$$");
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() >= 3; }, 10000));
  EXPECT_EQ(Items(*m), (std::vector<std::u16string>{u"Kestrowan.checksumrequest$$$", u"a\\Kestrowan.listrequest1$$$",
                                                     u"b\\Kestrowan.listrequest$$$"}));
}

// A lost event queue starts the monitor over, and its full check finds the request whose
// event was lost.
TEST_F(RSCheckNetwork, OverflowStartsOverWithAFullCheck) {
  fs::create_directories(Native("watch/x/y"));
  auto m = Start(u"C:\\watch");
  ASSERT_TRUE(Started(*m));
  kw::plat::TreeWatch::InjectOverflowForTest();
  Write("watch/x/y/z/Kestrowan.checksumrequest$$$");
  ASSERT_TRUE(Started(*m, 2));
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() > 0; }, 5000));
  EXPECT_EQ(Items(*m), std::vector<std::u16string>{u"x\\y\\z\\Kestrowan.checksumrequest$$$"});
}

// No watch left: the monitor lets its watches go and checks the whole tree again every
// polling interval, so a request in a folder it could not watch is still found.
TEST_F(RSCheckNetwork, WatchLimitReachedChecksInFull) {
  for (const char* f : {"watch/a/b/c", "watch/d/e", "watch/f"}) fs::create_directories(Native(f));
  kw::plat::TreeWatch::SetWatchLimitForTest(3);
  auto m = Start(u"C:\\watch");
  ASSERT_TRUE(Started(*m));
  EXPECT_EQ(m->ChangeCount(), 0);
  Write("watch/a/b/c/Kestrowan.listrequest$$$");
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() > 0; }, 10000));
  EXPECT_EQ(Items(*m), std::vector<std::u16string>{u"a\\b\\c\\Kestrowan.listrequest$$$"});
  // Found by a later start's full check, which is counted just after what it found is recorded.
  ASSERT_TRUE(Started(*m, 2));
  // Once watches are free again, writes are seen as they happen.
  kw::plat::TreeWatch::SetWatchLimitForTest(0);
  m->DeleteChangesUpTo(1);
  const int starts = m->Thread->Starts.load();
  ASSERT_TRUE(Started(*m, starts + 1));
  m->DeleteChangesUpTo(m->ChangeCount());
  Write("watch/d/e/Kestrowan.listrequest2$$$");
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() > 0; }, 5000));
  EXPECT_EQ(Items(*m), std::vector<std::u16string>{u"d\\e\\Kestrowan.listrequest2$$$"});
}

// A folder that is not there yet is watched within about a second once it appears; a folder
// removed and made again is watched again.
TEST_F(RSCheckNetwork, FolderAwayAndBack) {
  auto m = Start(u"C:\\later");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m->Thread->Starts.load(), 0);
  Write("later/sub/Kestrowan.listrequest$$$");
  ASSERT_TRUE(Started(*m));
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() > 0; }, 5000));
  EXPECT_EQ(Items(*m), std::vector<std::u16string>{u"sub\\Kestrowan.listrequest$$$"});
  m->DeleteChangesUpTo(1);
  fs::remove_all(Native("later"));
  fs::create_directories(Native("later"));
  ASSERT_TRUE(Started(*m, 2));
  Write("later/Kestrowan.listrequest$$$");
  ASSERT_TRUE(WaitUntil([&] { return m->ChangeCount() > 0; }, 5000));
  EXPECT_EQ(Items(*m), std::vector<std::u16string>{u"Kestrowan.listrequest$$$"});
}

// Stopping ends the thread at once, also while it waits for a folder.
TEST_F(RSCheckNetwork, StopsAtOnce) {
  fs::create_directories(Native("watch"));
  for (const std::u16string path : {u"C:\\watch", u"C:\\missing"}) {
    auto m = Start(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = std::chrono::steady_clock::now();
    m.reset();
    // Well below the watch's 20 s wait: a stop that waited for it would show.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  }
}

}  // namespace
