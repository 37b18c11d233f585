// The folder search with its flags: leaving out "." and ".." and fetching ahead on the worker
// pool change what a search costs, never what it finds or the order it finds it in.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/fs/InputReach.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "platform/threads/WorkerPool.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;
namespace fs = std::filesystem;

namespace {

struct FoundEntry {
  std::u16string name;
  uint32_t attributes;
  uint64_t size;
  FileTime lastWrite, creation;  // not the access time: reading a folder or a link moves it
  uint32_t reparseTag;
  bool operator==(const FoundEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FoundEntry& f) {
  return os << Utf16ToUtf8(f.name) << " A:" << std::hex << f.attributes << " S:" << std::dec << f.size
            << " M:" << f.lastWrite << " R:" << std::hex << f.reparseTag << std::dec;
}

// Every entry of a search in the order it came; *error: the error that ended it.
std::vector<FoundEntry> SearchAll(std::u16string_view pattern, uint32_t flags, uint32_t* error = nullptr) {
  std::vector<FoundEntry> out;
  FindData d;
  const FindHandle h = FindFirstFile(pattern, d, flags);
  if (h == INVALID_FIND_HANDLE) {
    if (error) *error = GetLastError();
    return out;
  }
  do out.push_back({d.name, d.attributes, d.size, d.lastWriteTime, d.creationTime, d.reparseTag});
  while (FindNextFile(h, d));
  if (error) *error = GetLastError();
  EXPECT_TRUE(FindClose(h));
  return out;
}

std::vector<FoundEntry> WithoutDotEntries(std::vector<FoundEntry> v) {
  std::erase_if(v, [](const FoundEntry& f) { return f.name == u"." || f.name == u".."; });
  return v;
}

// The first place where two searches differ, or "" when they agree.
std::string FirstDifference(const std::vector<FoundEntry>& a, const std::vector<FoundEntry>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    std::ostringstream os;
    os << "entry " << i << ": " << a[i] << " against " << b[i];
    return os.str();
  }
  if (a.size() != b.size()) return std::to_string(a.size()) + " entries against " + std::to_string(b.size());
  return "";
}

class FolderSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.DriveC() + "/d";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetPoolThreads(0);
    SetDescriptorAttributeReads(true);
  }
  std::string N(const std::string& name) const { return dir_ + "/" + name; }
  void Stored(const std::string& name, int bits) const {
    char value[8];
    snprintf(value, sizeof value, "0x%02x", bits);
    ASSERT_EQ(kwtest::Run("setfattr -h -n user.kestrowan.attr -v " + std::string(value) + " " + kwtest::Quote(N(name)))
                  .exitCode,
              0);
  }
  // A folder of every kind of entry, with names that are hard to carry and attributes stored
  // by the outside tool; wide: that many more plain files.
  void MakeTree(int wide) {
    const std::vector<std::string> names = {"plain.txt", "a\x01" "b", "new\nline", "colon:star*", "caf\xC3\xA9",
                                            "bad\xFF" "byte", std::string(255, 'n'), " lead and trail ", "\xE2\x82\xAC"};
    int k = 0;
    for (const auto& n : names) kwtest::WriteFile(N(n), std::string(static_cast<size_t>(k++), 'x'));
    fs::create_directories(N("sub/inner"));
    fs::create_directories(N("hidden dir"));
    kwtest::WriteFile(N("ro"), "r");
    ::chmod(N("ro").c_str(), 0444);
    kwtest::WriteFile(N("hidden"), "h");
    kwtest::WriteFile(N("system archive"), "s");
    kwtest::WriteFile(N("none stored"), "0");
    kwtest::WriteFile(N("ro hidden"), "rh");
    Stored("hidden", 0x02);
    Stored("system archive", 0x24);
    Stored("none stored", 0x00);
    Stored("ro hidden", 0x02);
    Stored("hidden dir", 0x06);
    ::chmod(N("ro hidden").c_str(), 0400);
    fs::create_symlink("plain.txt", N("link"));
    fs::create_directory_symlink("sub", N("dirlink"));
    fs::create_symlink("nowhere", N("dangling"));
    ASSERT_EQ(::mkfifo(N("fifo").c_str(), 0644), 0);
    fs::create_symlink("fifo", N("fifolink"));
    ASSERT_EQ(::link(N("plain.txt").c_str(), N("hard").c_str()), 0);
    for (int i = 0; i < wide; ++i) kwtest::WriteFile(N("w" + std::to_string(i) + ".dat"), std::string(static_cast<size_t>(i % 7), 'w'));
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

// What a search finds, in the order it finds it, is the same with every flag, pool size and
// way of reading the stored byte; the plain search (dots included) is the measure.
TEST_F(FolderSearchTest, FlagsAndPoolsChangeNothingFound) {
  MakeTree(3000);
  SetPoolThreads(1);
  const std::vector<FoundEntry> plain = SearchAll(u"C:\\d\\*", 0);
  ASSERT_EQ(plain.size(), 3000u + 24u);
  ASSERT_EQ(plain[0].name, u".");
  ASSERT_EQ(plain[1].name, u"..");
  const std::vector<FoundEntry> entries = WithoutDotEntries(plain);
  for (const bool descriptor : {true, false}) {
    SetDescriptorAttributeReads(descriptor);
    for (const int threads : {1, 2, 4}) {
      SetPoolThreads(threads);
      for (const uint32_t flags : {0u, FIND_SKIP_DOTS, FIND_LARGE_FETCH, FIND_SKIP_DOTS | FIND_LARGE_FETCH}) {
        SCOPED_TRACE("descriptor reads " + std::to_string(descriptor) + ", threads " + std::to_string(threads) +
                     ", flags " + std::to_string(flags));
        uint32_t error = 0;
        const std::vector<FoundEntry> got = SearchAll(u"C:\\d\\*", flags, &error);
        EXPECT_EQ(error, ERROR_NO_MORE_FILES);
        EXPECT_EQ(FirstDifference((flags & FIND_SKIP_DOTS) ? got : WithoutDotEntries(got), entries), "");
        if (!(flags & FIND_SKIP_DOTS)) {
          EXPECT_EQ(FirstDifference(got, plain), "");
        }
      }
    }
  }
  // A pattern is matched before anything is fetched; it finds the same with every flag.
  SetPoolThreads(4);
  const auto some = SearchAll(u"C:\\d\\w1*.dat", 0);
  EXPECT_EQ(some.size(), 1111u);
  EXPECT_EQ(FirstDifference(SearchAll(u"C:\\d\\w1*.dat", FIND_SKIP_DOTS | FIND_LARGE_FETCH), some), "");
}

// The stored byte comes out for the files that carry one; the others are archive (files) or
// nothing (folders); read-only comes from the mode; links carry nothing of their own.
TEST_F(FolderSearchTest, StoredBitsAndKindsComeOut) {
  MakeTree(200);
  struct Case {
    const char* name;
    uint32_t attributes;
  } cases[] = {
      {"plain.txt", FILE_ATTRIBUTE_ARCHIVE},
      {"hidden", FILE_ATTRIBUTE_HIDDEN},
      {"system archive", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
      {"none stored", FILE_ATTRIBUTE_NORMAL},
      {"ro", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
      {"ro hidden", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
      {"sub", FILE_ATTRIBUTE_DIRECTORY},
      {"hidden dir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"link", FILE_ATTRIBUTE_REPARSE_POINT},
      {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT},
      {"fifo", FILE_ATTRIBUTE_ARCHIVE},
      {"fifolink", FILE_ATTRIBUTE_REPARSE_POINT},
      {"hard", FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const bool descriptor : {true, false}) {
    SetDescriptorAttributeReads(descriptor);
    SetPoolThreads(4);
    const auto got = SearchAll(u"C:\\d\\*", FIND_SKIP_DOTS | FIND_LARGE_FETCH);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (descriptor ? " (descriptor)" : " (path)"));
      const auto it = std::find_if(got.begin(), got.end(), [&](const FoundEntry& f) { return f.name == W(c.name); });
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->attributes, c.attributes);
      EXPECT_EQ(it->reparseTag, (c.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? IO_REPARSE_TAG_SYMLINK : 0u);
    }
  }
}

// "." and ".." for a caller that keeps them: the folder's and the parent's own data, stored
// byte included, whether or not the entries after them are fetched ahead.
TEST_F(FolderSearchTest, DotsForCallersThatUseThem) {
  MakeTree(100);
  fs::create_directories(N("top/below"));
  for (int i = 0; i < 100; ++i) kwtest::WriteFile(N("top/below/f" + std::to_string(i)), "f");
  Stored("top", 0x02);
  Stored("top/below", 0x04);
  for (const uint32_t flags : {0u, FIND_LARGE_FETCH}) {
    SetPoolThreads(4);
    const auto got = SearchAll(u"C:\\d\\top\\below\\*", flags);
    ASSERT_GE(got.size(), 2u);
    FindData self, parent;
    ASSERT_TRUE(GetFileInfo(u"C:\\d\\top\\below", self));
    ASSERT_TRUE(GetFileInfo(u"C:\\d\\top", parent));
    EXPECT_EQ(got[0].name, u".");
    EXPECT_EQ(got[0].attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(got[0].lastWrite, self.lastWriteTime);
    EXPECT_EQ(got[1].name, u"..");
    EXPECT_EQ(got[1].attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(got[1].lastWrite, parent.lastWriteTime);
    EXPECT_EQ(got.size(), 102u);
    // A pattern that only the dots match.
    const auto dots = SearchAll(u"C:\\d\\top\\below\\.*", flags);
    ASSERT_EQ(dots.size(), 2u);
    EXPECT_EQ(dots[1].name, u"..");
  }
  // Without the dots, an empty folder is a search that finds nothing.
  fs::create_directories(N("empty"));
  uint32_t error = 0;
  EXPECT_TRUE(SearchAll(u"C:\\d\\empty\\*", FIND_SKIP_DOTS | FIND_LARGE_FETCH, &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SearchAll(u"C:\\d\\empty\\*", 0).size(), 2u);
}

// A file system that refuses user attributes (the process file system) is remembered for
// its device; one that keeps them is not, and its stored bytes still come out afterwards.
TEST_F(FolderSearchTest, DeviceWithoutUserAttributesIsRemembered) {
  MakeTree(100);
  struct stat proc {}, here {};
  ASSERT_EQ(::stat("/proc/self/status", &proc), 0);
  ASSERT_EQ(::stat(dir_.c_str(), &here), 0);
  SetPoolThreads(4);
  const auto got = SearchAll(NativePathToWindows("/proc/self") + u"\\*", FIND_SKIP_DOTS | FIND_LARGE_FETCH);
  ASSERT_FALSE(got.empty());
  for (const FoundEntry& f : got) {
    if (f.name == u"status") {
      EXPECT_EQ(f.attributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    }
  }
  EXPECT_TRUE(DeviceRefusesUserAttributes(static_cast<uint64_t>(proc.st_dev)));
  const auto mine = SearchAll(u"C:\\d\\*", FIND_SKIP_DOTS | FIND_LARGE_FETCH);
  EXPECT_FALSE(DeviceRefusesUserAttributes(static_cast<uint64_t>(here.st_dev)));
  const auto hidden = std::find_if(mine.begin(), mine.end(), [](const FoundEntry& f) { return f.name == u"hidden"; });
  ASSERT_NE(hidden, mine.end());
  EXPECT_EQ(hidden->attributes, FILE_ATTRIBUTE_HIDDEN);
}

// Planted FIFOs, sockets and links are found and described, never opened: the folder's
// watch sees no open but the folder's own.
TEST_F(FolderSearchTest, PlantedEntriesAreNeverOpened) {
  MakeTree(500);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = N("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/zero", N("devlink"));

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_OPEN | IN_ACCESS), 0);
  SetPoolThreads(4);
  std::vector<FoundEntry> got;
  for (const uint32_t flags : {0u, FIND_SKIP_DOTS | FIND_LARGE_FETCH}) {
    got = SearchAll(u"C:\\d\\*", flags);
    FindData info;
    ASSERT_TRUE(GetFileInfo(u"C:\\d\\fifo", info));
    EXPECT_EQ(GetFileAttributes(u"C:\\d\\fifolink"), FILE_ATTRIBUTE_REPARSE_POINT);
  }
  std::vector<std::string> opened;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0) opened.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  ::close(sock);
  EXPECT_TRUE(opened.empty()) << opened.front();
  auto kind = [&](const char* name) {
    const auto it = std::find_if(got.begin(), got.end(), [&](const FoundEntry& f) { return f.name == W(name); });
    return it == got.end() ? INVALID_FILE_ATTRIBUTES : it->attributes;
  };
  EXPECT_EQ(kind("sock"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(kind("devlink"), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(kind("fifolink"), FILE_ATTRIBUTE_REPARSE_POINT);
}

// A search closed early takes back what it handed out; one whose entries go away meanwhile
// delivers the rest of them in order and skips the ones gone.
TEST_F(FolderSearchTest, ClosedEarlyOrEmptiedMeanwhile) {
  MakeTree(3000);
  SetPoolThreads(4);
  const auto all = SearchAll(u"C:\\d\\*", FIND_SKIP_DOTS);
  for (int round = 0; round < 20; ++round) {
    FindData d;
    const FindHandle h = FindFirstFile(u"C:\\d\\*", d, FIND_SKIP_DOTS | FIND_LARGE_FETCH);
    ASSERT_NE(h, INVALID_FIND_HANDLE);
    for (int i = 0; i < round * 37; ++i) ASSERT_TRUE(FindNextFile(h, d));
    EXPECT_TRUE(FindClose(h));
  }
  FindData d;
  const FindHandle h = FindFirstFile(u"C:\\d\\*", d, FIND_SKIP_DOTS | FIND_LARGE_FETCH);
  ASSERT_NE(h, INVALID_FIND_HANDLE);
  std::vector<std::u16string> seen = {d.name};
  for (int i = 0; i < 3000; ++i) fs::remove(N("w" + std::to_string(i) + ".dat"));
  while (FindNextFile(h, d)) seen.push_back(d.name);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  size_t at = 0;
  for (const auto& name : seen) {
    while (at < all.size() && all[at].name != name) ++at;
    ASSERT_LT(at, all.size()) << Utf16ToUtf8(name) << " out of order or never there";
    ++at;
  }
  for (const char* kept : {"plain.txt", "sub", "fifo"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), W(kept)), seen.end()) << kept;
}

// Searches of folders a walk named ahead find what searches anew find, in the same order and
// with the same errors: entries of every kind, a folder wider than what is read ahead, an empty
// and a missing folder, a link to a folder, a FIFO, a link to it and a file where a folder was
// named (never blocked on), a pattern, a nested level, and a search without the walk's flags.
TEST_F(FolderSearchTest, FoldersNamedAheadAreFoundAsSearchedAnew) {
  MakeTree(0);
  fs::create_directories(N("wide"));
  for (int i = 0; i < 700; ++i) kwtest::WriteFile(N("wide/w" + std::to_string(i) + ".dat"), std::string(static_cast<size_t>(i % 5), 'w'));
  fs::create_directories(N("empty"));
  fs::create_directories(N("nested/deeper/deepest"));
  kwtest::WriteFile(N("nested/deeper/f"), "f");
  const std::vector<std::u16string> searches = {u"C:\\d\\*",       u"C:\\d\\wide\\*",   u"C:\\d\\empty\\*",
                                                u"C:\\d\\missing\\*", u"C:\\d\\nested\\*", u"C:\\d\\sub\\*",
                                                u"C:\\d\\dirlink\\*", u"C:\\d\\fifo\\*", u"C:\\d\\fifolink\\*",
                                                u"C:\\d\\plain.txt\\*"};
  const std::u16string deeper = u"C:\\d\\nested\\deeper\\*";
  constexpr uint32_t walk = FIND_SKIP_DOTS | FIND_LARGE_FETCH;
  struct Found {
    std::vector<FoundEntry> entries;
    uint32_t error = 0;
  };
  auto search = [&](const std::u16string& pattern, uint32_t flags) {
    Found f;
    f.entries = SearchAll(pattern, flags, &f.error);
    return f;
  };
  SetPoolThreads(1);  // nothing is read ahead
  std::vector<Found> anew;
  for (const auto& p : searches) anew.push_back(search(p, walk));
  const Found anewDeeper = search(deeper, walk);
  const Found anewPattern = search(u"C:\\d\\wide\\w1*.dat", walk);
  ASSERT_EQ(anew[1].entries.size(), 700u);
  ASSERT_EQ(anew[2].error, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(anew[3].error, ERROR_PATH_NOT_FOUND);

  SetPoolThreads(4);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const FoldersAhead ahead(searches);
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));  // read by then
    for (size_t i = 0; i < searches.size(); ++i) {
      SCOPED_TRACE(Utf16ToUtf8(searches[i]));
      const Found got = search(searches[i], walk);
      EXPECT_EQ(got.error, anew[i].error);
      EXPECT_EQ(FirstDifference(got.entries, anew[i].entries), "");
      if (searches[i] == u"C:\\d\\nested\\*") {
        const FoldersAhead inner({deeper});
        const Found d = search(deeper, walk);
        EXPECT_EQ(d.error, anewDeeper.error);
        EXPECT_EQ(FirstDifference(d.entries, anewDeeper.entries), "");
      }
    }
  }
  {
    const FoldersAhead ahead({u"C:\\d\\wide\\*", u"C:\\d\\sub\\*"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Found pattern = search(u"C:\\d\\wide\\w1*.dat", walk);
    EXPECT_EQ(FirstDifference(pattern.entries, anewPattern.entries), "");
    const Found withDots = search(u"C:\\d\\sub\\*", 0);
    EXPECT_EQ(FirstDifference(WithoutDotEntries(withDots.entries), anew[5].entries), "");
  }
}

// Folders named ahead and never searched, by levels that end early or in any order, leave no
// descriptor open and nothing on the pool.
TEST_F(FolderSearchTest, FoldersNamedAheadAndNeverSearchedLeaveNothingBehind) {
  std::vector<std::u16string> searches;
  for (int i = 0; i < 150; ++i) {
    fs::create_directories(N("f" + std::to_string(i)));
    kwtest::WriteFile(N("f" + std::to_string(i) + "/x"), "x");
    searches.push_back(u"C:\\d\\f" + W(std::to_string(i)) + u"\\*");
  }
  auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  SetPoolThreads(4);
  const auto before = openDescriptors();
  for (int round = 0; round < 5; ++round) {
    auto outer = std::make_unique<FoldersAhead>(searches);
    auto inner = std::make_unique<FoldersAhead>(std::vector<std::u16string>(searches.rbegin(), searches.rbegin() + 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(SearchAll(searches[149], FIND_SKIP_DOTS | FIND_LARGE_FETCH).size(), 1u);
    if (round % 2) std::swap(outer, inner);  // the outer level may end first
    outer.reset();
    inner.reset();
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace

namespace {

// A search in reach finds a folder only where outside input may reach it: below a mapped drive
// or share, or a watch folder; a rooted path, a ".." above the drive or a link elsewhere fails
// as an unmapped drive does (3), also when its folder was read ahead. Without the flag every
// such folder is searched as before.
TEST_F(FolderSearchTest, InReachOnlyBelowTheMappedAndWatchedFolders) {
  const std::string outside = root_.Path() + "/outside";
  const std::string watched = root_.Path() + "/watched";
  fs::create_directories(outside + "/o");
  fs::create_directories(watched + "/sub");
  fs::create_directories(root_.Share() + "/s");
  fs::create_directories(N("plain"));
  fs::create_directories(root_.DriveC() + "/other");
  fs::create_directory_symlink(outside, N("out"));
  fs::create_directory_symlink("../../outside", N("outrel"));
  for (const std::string& folder : {N("plain"), root_.DriveC() + "/other", root_.Share() + "/s", watched + "/sub"})
    kwtest::WriteFile(folder + "/x", "x");
  fs::create_directory_symlink(root_.DriveC() + "/other", N("in"));
  fs::create_directory_symlink(watched, N("towatched"));
  auto rooted = [](std::string native) {
    std::replace(native.begin(), native.end(), '/', '\\');
    return Utf8ToUtf16(native);
  };
  struct Case {
    std::u16string folder;
    bool inReach;          // before the watch folder counts
    bool inReachWatched;   // once it does
  } cases[] = {
      {u"C:\\d", true, true},
      {u"C:\\d\\plain", true, true},
      {u"C:\\d\\in", true, true},
      {rooted(root_.DriveC() + "/d"), true, true},  // the mapped folder's own native spelling
      {u"\\\\server\\share\\s", true, true},
      {u"\\\\?\\C:\\d", true, true},
      {u"C:\\d\\out", false, false},
      {u"C:\\d\\outrel", false, false},
      {u"C:\\d\\out\\o", false, false},
      {u"C:\\..\\outside", false, false},
      {u"C:\\d\\in\\..\\..\\outside", false, false},
      {rooted(outside), false, false},
      {u"\\etc", false, false},
      {rooted(watched), false, true},
      {u"C:\\d\\towatched\\sub", false, true},
  };
  SetPoolThreads(4);
  for (const bool watch : {false, true}) {
    SetWatchFoldersInReach(watch ? std::vector<std::u16string>{rooted(watched)} : std::vector<std::u16string>{});
    for (const Case& c : cases) {
      SCOPED_TRACE(Utf16ToUtf8(c.folder) + (watch ? " (watched)" : ""));
      const bool expected = watch ? c.inReachWatched : c.inReach;
      const std::u16string pattern = c.folder + u"\\*";
      uint32_t error = 0;
      EXPECT_FALSE(SearchAll(pattern, 0, &error).empty());
      const auto found = SearchAll(pattern, FIND_IN_REACH, &error);
      EXPECT_EQ(!found.empty(), expected);
      if (!expected) {
        EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
      }
      // The same folder read ahead on the pool first.
      const FoldersAhead ahead({pattern});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      error = 0;
      const auto walked = SearchAll(pattern, FIND_SKIP_DOTS | FIND_LARGE_FETCH | FIND_IN_REACH, &error);
      EXPECT_EQ(!walked.empty(), expected);
      if (!expected) {
        EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
      }
    }
  }
  SetWatchFoldersInReach({});
}

// A one-name search in reach never takes the folder's own entries for a name beneath it: ".."
// of a drive's root is the folder above the mapped one.
TEST_F(FolderSearchTest, InReachTheOneNameIsNeverADotEntry) {
  fs::create_directories(N("plain"));
  for (const char16_t* path : {u"C:\\..", u"C:\\d\\..", u"C:\\d\\.", u"C:\\d\\plain\\.."}) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    FindData data;
    const FindHandle h = FindFirstFile(path, data, FIND_IN_REACH);
    EXPECT_EQ(h, INVALID_FIND_HANDLE);
    if (h != INVALID_FIND_HANDLE) FindClose(h);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }
  // A plain name still is.
  FindData data;
  const FindHandle h = FindFirstFile(u"C:\\d\\plain", data, FIND_IN_REACH);
  ASSERT_NE(h, INVALID_FIND_HANDLE);
  EXPECT_EQ(data.name, u"plain");
  FindClose(h);
}

}  // namespace
