// The service's lines in its log: their priorities, one line each, the idle rule, row 1 as
// STATUS=; the drive and share maps read again with the options; every kind of bad watch folder
// reaching the status and the log as a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/system/Errors.h"
#include "platform/system/PlatformSettings.h"
#include "service/RemoteServiceConfig.h"
#include "service/ServiceJournal.h"
#include "tests/service/ServiceTestSupport.h"

using namespace kw;

namespace {

const std::string kJournalMask = "Kestrowan.*request*$$$*";

struct Logged {
  plat::LogPriority priority;
  std::string text;
};

// Captures what the journal sends, in place of the service log.
class ServiceJournalTest : public kwsvc::ServiceTest {
 protected:
  void SetUp() override {
    kwsvc::ServiceTest::SetUp();
    ServiceJournal().Enable([this](plat::LogPriority p, const std::string& t) {
      std::lock_guard<std::mutex> g(lock_);
      logged_.push_back({p, t});
    },
                            [this](const std::string& t) {
                              std::lock_guard<std::mutex> g(lock_);
                              status_.push_back(t);
                            });
  }
  void TearDown() override {
    ServiceJournal().Disable();
    kwsvc::ServiceTest::TearDown();
  }
  std::vector<Logged> Taken() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Logged> l = std::move(logged_);
    logged_.clear();
    return l;
  }
  std::vector<std::string> Status() {
    std::lock_guard<std::mutex> g(lock_);
    return status_;
  }
  static std::string Dump(const std::vector<Logged>& lines) {
    std::string s;
    for (const Logged& l : lines) s += "<" + std::to_string(static_cast<int>(l.priority)) + ">" + l.text + "\n";
    return s;
  }

  std::mutex lock_;
  std::vector<Logged> logged_;
  std::vector<std::string> status_;
};

TEST(ServiceJournalText, PriorityOfEachKindOfLine) {
  using P = plat::LogPriority;
  const struct {
    std::u16string text;
    P priority;
  } cases[] = {
      {u"ServiceCreate", P::Info},
      {u"Running.", P::Info},
      {u"Exception: Unable to open config - must run as Administrator", P::Error},
      {u"Error extracting ZIP file. Renaming to .err:\r\nC:\\in\\a.zip", P::Error},
      {u"Checksumming exception: 3: boom", P::Error},
      {u"Listing exception: 2: boom", P::Error},
      {u"C:\\data\\a.bin: error opening: Access is denied.", P::Error},
      {u" C:\\data\\a.bin: error opening: Access is denied.", P::Error},
      {u"Listing request refused, it is too long:\r\nC:\\w\\Kestrowan.listrequest$$$", P::Warning},
      {u"Done with checksums, allok=0", P::Warning},
      {u"Done with checksums, allok=1", P::Info},
      {u"Done with listing request, allok=0", P::Warning},
      {u"Lister/Checksummer Tasks Running: 2. Watching C:\\w\\Kestrowan.*request*$$$*", P::Info},
      {u" Lister/Checksummer Tasks Running: 2.  Watching C:\\w\\Kestrowan.*request*$$$*", P::Info},
      {u"Lister/Checksummer Tasks Running: 0. The system cannot find the path specified. C:\\m\\Kestrowan.*request*$$$*",
       P::Warning},
      {u" Lister/Checksummer Tasks Running: 0. Access is denied. C:\\m\\Kestrowan.*request*$$$*", P::Warning},
      {u"Extracting ZIP file:\r\nC:\\in\\a.zip", P::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLinePriority(c.text), c.priority) << plat::U8(c.text);
}

TEST(ServiceJournalText, OneLineEach) {
  EXPECT_EQ(JournalText(u"Checking:\r\nC:\\watch\\*.zip"), "Checking: C:\\watch\\*.zip");
  EXPECT_EQ(JournalText(u"Unzipper: Idle. Watching \r\nC:\\watch\\*.zip"), "Unzipper: Idle. Watching C:\\watch\\*.zip");
  EXPECT_EQ(JournalText(u" Unzipper: Idle. Watching C:\\w"), "Unzipper: Idle. Watching C:\\w");
  EXPECT_EQ(JournalText(u"\u00fcber\u4e2d"), "\xC3\xBC" "ber\xE4\xB8\xAD");
  // A lone line break (only a planted name holds one) is left for the log to escape.
  EXPECT_EQ(JournalText(u"Processing request:\r\nC:\\w\\a\nb"), "Processing request: C:\\w\\a\nb");
}

// The idle cycles of a service with a ZIP folder and a request folder log nothing after the
// first; what changes is logged once; row 1 is STATUS=.
TEST_F(ServiceJournalTest, IdleCyclesLogNothing) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n"
           "\"WatchFoldersForZIPPackages\"=\"C:\\\\zip\"\n");
  Folder("watch");
  Folder("zip");
  int packageChecks = 0;
  RequestProcessors().Packages = [&](TKestrowan_RemoteService& s, const std::u16string& folder) {
    ++packageChecks;
    s.NotifyPipe(RowPackages, u"Checking:\r\n" + folder + u"*.zip");
    s.NotifyPipe(RowLifecycle, u"Unzipper: Idle. Watching \r\n" + folder + u"*.zip");
    return true;
  };
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  Taken();
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  std::vector<Logged> first = Taken();
  EXPECT_EQ(Dump(first), "<6>Running.\n<6>Checking: C:\\zip*.zip\n<6>Unzipper: Idle. Watching C:\\zip*.zip\n"
                         "<6>Checking: C:\\watch\\" + kJournalMask + "\n"
                         "<6>Lister/Checksummer Tasks Running: 0. Watching C:\\watch\\" + kJournalMask + "\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Timer1Timer(nullptr));
  EXPECT_EQ(Dump(Taken()), "");
  EXPECT_EQ(packageChecks, 4);

  // The folder goes away: its warning once, then idle again.
  std::filesystem::remove_all(root_.DriveC() + "/watch");
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  const std::string gone = "Lister/Checksummer Tasks Running: 0. " + plat::WinErrorText(plat::ERROR_PATH_NOT_FOUND) +
                           " C:\\watch\\" + kJournalMask + " (" + root_.DriveC() + "/watch does not exist)";
  std::vector<Logged> lines = Taken();
  ASSERT_EQ(lines.size(), 1u) << Dump(lines);
  EXPECT_EQ(lines[0].priority, plat::LogPriority::Warning);
  EXPECT_EQ(lines[0].text, gone);
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  EXPECT_EQ(Dump(Taken()), "");

  // Outside a cycle an idle line that repeats the last one of its row is left out; what
  // happens is logged each time.
  s.NotifyPipe(RowFolders, plat::Utf8ToUtf16(gone));
  s.NotifyPipe(RowRequests, u"Processing request:\r\nC:\\w\\Kestrowan.listrequest$$$");
  s.NotifyPipe(RowRequests, u"Processing request:\r\nC:\\w\\Kestrowan.listrequest$$$");
  s.NotifyPipe(RowRequests, u"Done with listing request, allok=0");
  lines = Taken();
  EXPECT_EQ(Dump(lines), "<6>Processing request: C:\\w\\Kestrowan.listrequest$$$\n"
                         "<6>Processing request: C:\\w\\Kestrowan.listrequest$$$\n"
                         "<4>Done with listing request, allok=0\n");
  EXPECT_EQ(Status(), (std::vector<std::string>{"ServiceCreate", "Getting Prefs From Registry", "Got Prefs OK", "Running.",
                                                "Unzipper: Idle. Watching C:\\zip*.zip"}));
}

// A debug window line goes to the log unless it says what a status line just said.
TEST_F(ServiceJournalTest, DebugWindowLines) {
  Registry("[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"65536\"\n");
  TKestrowan_RemoteService& s = Create();
  bool started = false;
  s.ServiceStart(started);  // debug lines need an action thread
  ASSERT_TRUE(started);
  Taken();
  s.NotifyPipe(RowPackages, u"Error extracting ZIP file. Renaming to .err:\r\nC:\\in\\a.zip");
  s.DebugReport(dlLabel7, u"Error extracting ZIP file. Renaming to .err:C:\\in\\a.zip");
  s.DebugReport(dlLabel7, u"Done with ZIP file:C:\\in\\b.zip");  // twice: two packages of one name
  s.DebugReport(dlLabel7, u"Done with ZIP file:C:\\in\\b.zip");
  s.DebugReport(dlLabel5, u" C:\\d\\x.bin: error opening: Access is denied.");
  std::vector<Logged> lines = Taken();
  // The action thread's cycles run meanwhile.
  std::erase_if(lines, [](const Logged& l) { return l.text == "Running."; });
  EXPECT_EQ(Dump(lines), "<3>Error extracting ZIP file. Renaming to .err: C:\\in\\a.zip\n"
                         "<6>Done with ZIP file:C:\\in\\b.zip\n"
                         "<6>Done with ZIP file:C:\\in\\b.zip\n"
                         "<3>C:\\d\\x.bin: error opening: Access is denied.\n");
  bool stopped = false;
  s.ServiceStop(stopped);
}

// Each kind of bad request folder: the folder's final line carries the error of its search,
// in the status and in the log as a warning. No access is tried as nobody (root reads all).
TEST_F(ServiceJournalTest, EveryKindOfBadFolderSaysSo) {
  kwtest::WriteFile(root_.DriveC() + "/file.txt", "not a folder\n");
  const std::string locked = Folder("locked");
  const struct {
    std::u16string folder;
    uint32_t error;
    bool asNobody;
    std::string why;
  } cases[] = {
      {u"E:\\watch", plat::ERROR_PATH_NOT_FOUND, false, " (drive E: is not mapped)"},
      {u"C:\\missing", plat::ERROR_PATH_NOT_FOUND, false, " (" + root_.DriveC() + "/missing does not exist)"},
      {u"C:\\file.txt", plat::ERROR_DIRECTORY, false, ""},  // a file in its place
      {u"C:\\locked", plat::ERROR_ACCESS_DENIED, true, ""},  // no access
  };
  ::chmod(locked.c_str(), 0700);
  root_.LetOthersIn();
  ::chmod(root_.DriveC().c_str(), 0755);
  for (const auto& c : cases) {
    const std::string expected = "Lister/Checksummer Tasks Running: 0. " + plat::WinErrorText(c.error) + " " +
                                 plat::U8(c.folder) + "\\" + kJournalMask + c.why;
    auto check = [&]() -> int {
      TKestrowan_RemoteService& s = Create();
      Taken();
      s.CheckChecksumFolder(c.folder);
      const std::vector<kwsvc::Line> sent = log_.Lines();
      if (sent.empty() || sent.back().row != RowFolders || sent.back().text != expected) return 1;
      const std::vector<Logged> lines = Taken();
      if (lines.empty() || lines.back().text != expected || lines.back().priority != plat::LogPriority::Warning) return 2;
      service_.reset();
      return 0;
    };
    if (c.asNobody) {
      ASSERT_EQ(::getuid() == 0 ? kwtest::RunInChild(true, check) : check(), 0) << expected;
    } else {
      ASSERT_EQ(check(), 0) << expected << "\n" << log_.Dump();
    }
  }
}

// platform.conf is read again with the options: a new drive counts from then on; a file that
// cannot be read keeps the maps and says why once.
TEST_F(ServiceJournalTest, DriveMapsAreReadAgainWithTheOptions) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"E:\\\\watch\"\n");
  const std::string e = root_.Path() + "/e";
  std::filesystem::create_directories(e + "/watch");
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  const std::string watching = "Lister/Checksummer Tasks Running: 0. Watching E:\\watch\\" + kJournalMask;
  const std::string unmapped = "Lister/Checksummer Tasks Running: 0. " + plat::WinErrorText(plat::ERROR_PATH_NOT_FOUND) +
                               " E:\\watch\\" + kJournalMask + " (drive E: is not mapped)";
  EXPECT_EQ(log_.Texts(3).back(), unmapped) << log_.Dump();

  const std::string conf = root_.Path() + "/etc/kestrowan/platform.conf";
  const std::string before = kwtest::ReadFile(conf);
  kwtest::WriteFile(conf, before + "[Drives]\nE=" + e + "\n");
  s.DoCustomControl(128);
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  EXPECT_EQ(log_.Texts(3).back(), watching) << log_.Dump();

  // The file becomes a folder: the maps stay, the cause is said once over two re-reads.
  std::filesystem::remove(conf);
  std::filesystem::create_directories(conf);
  Taken();
  for (int i = 0; i < 2; ++i) {
    s.DoCustomControl(128);
    ASSERT_TRUE(s.Timer1Timer(nullptr));
    EXPECT_EQ(log_.Texts(3).back(), watching) << log_.Dump();
  }
  int notes = 0;
  for (const Logged& l : Taken()) {
    if (l.text.find("platform.conf: cannot read " + conf) == std::string::npos) continue;
    ++notes;
    EXPECT_EQ(l.priority, plat::LogPriority::Warning);
    EXPECT_NE(l.text.find("Is a directory; the drive and share maps read before stay in force"), std::string::npos)
        << l.text;
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(plat::Settings().drives.count(u'E'), 1u);

  // Readable again and without the drive: the map is gone.
  std::filesystem::remove(conf);
  kwtest::WriteFile(conf, before);
  s.DoCustomControl(128);
  ASSERT_TRUE(s.Timer1Timer(nullptr));
  EXPECT_EQ(log_.Texts(3).back(), unmapped);
}

// With no platform.conf and no maps ever read, the note says that nothing is mapped, not that
// maps read before stay.
TEST_F(ServiceJournalTest, AMissingPlatformConfWithNoMapsSaysNothingIsMapped) {
  const std::string conf = root_.Path() + "/etc/kestrowan/platform.conf";
  std::filesystem::remove(conf);
  plat::ReloadSettings();
  ASSERT_TRUE(plat::Settings().drives.empty() && plat::Settings().shares.empty());
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"E:\\\\watch\"\n");
  TKestrowan_RemoteService& s = Create();
  s.GetWatchFolders();
  std::vector<std::string> notes;
  for (const Logged& l : Taken())
    if (l.text.find("platform.conf: ") == 0) notes.push_back(l.text);
  ASSERT_EQ(notes.size(), 1u) << Dump(Taken());
  EXPECT_EQ(notes[0], "platform.conf: cannot read " + conf + ": No such file or directory; no drive or share is mapped");
}

}  // namespace
