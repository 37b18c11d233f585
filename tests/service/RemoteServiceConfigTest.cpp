/*
 * Checks how the service's options are read from the registry hive, a text file below the state
 * folder. The first tests write a hive, call LoadRemoteServiceOptions and compare the shared
 * record, read through CurrentRemoteServiceOptions; they also cover the flag number, the comma
 * lists, another computer's hive and hives that cannot be read. The later tests install the real
 * service and change or lock its hive around a start or while it runs. The scratch root has to
 * exist before a hive is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>

#include <algorithm>
#include <future>

#include "platform/services/ServiceManager.h"
#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "service/RemoteServiceConfig.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

// The path is worked out at each call and not kept, as each test has its own scratch root.
std::string Hive() { return plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg"; }

void WriteHive(const std::string& body) {
  std::filesystem::create_directories(plat::StateFolder());
  kwtest::WriteFile(Hive(), "REGEDIT4\n\n" + body);
}

// The options expected when the registry holds no usable value. Fields not set here, such as the
// folder lists, keep the values of a fresh TRemoteServiceOptions.
TRemoteServiceOptions Defaults() {
  TRemoteServiceOptions o;
  o.CreateLogFile = true;
  o.PollingInterval = 1;
  o.CPUUsage = 20;
  o.MaxParallelListings = 5;
  o.MaxParallelMD5s = 5;
  o.ThreadPriority = 3;
  return o;
}

struct OptionsCase {
  const char* name;
  const char* hive;  // nullptr: no hive at all
  TRemoteServiceOptions expected;
  // Whether the hive holds the Software\Kestrowan key after loading. On a fresh computer the load
  // creates it; where only the older key exists it does not.
  bool kestrowanKeyAfterwards;
};

// GoogleTest finds this function by its name and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class OptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTable, ReadsTheRegistry) {
  const OptionsCase& c = GetParam();
  kwtest::ScratchRoot root;
  if (c.hive) WriteHive(c.hive);
  {
    std::lock_guard<std::mutex> g(RemoteServiceOptionsLock());
    RemoteServiceOptions = TRemoteServiceOptions{};
    // A marker that shows whether the load replaced the field: most cases expect it to be gone,
    // while the WrongTypes case expects it to stay. The block ends the lock guard before the load
    // starts.
    RemoteServiceOptions.WatchFolders = u"previous";
  }
  LoadRemoteServiceOptions(u"");
  const TRemoteServiceOptions o = CurrentRemoteServiceOptions();
  const TRemoteServiceOptions& e = c.expected;
  EXPECT_EQ(o.WatchFolders, e.WatchFolders);
  EXPECT_EQ(o.CreateLogFile, e.CreateLogFile);
  EXPECT_EQ(o.DetailedLogFile, e.DetailedLogFile);
  EXPECT_EQ(o.PollingInterval, e.PollingInterval);
  EXPECT_EQ(o.WatchChecksumFolders, e.WatchChecksumFolders);
  EXPECT_EQ(o.CheckSubfolders, e.CheckSubfolders);
  EXPECT_EQ(o.CPUUsage, e.CPUUsage);
  EXPECT_EQ(o.MaxParallelListings, e.MaxParallelListings);
  EXPECT_EQ(o.MaxParallelMD5s, e.MaxParallelMD5s);
  EXPECT_EQ(o.ThreadPriority, e.ThreadPriority);
  const std::string hive = kwtest::ReadFile(Hive());
  EXPECT_EQ(hive.find("[Software\\Kestrowan]") != std::string::npos, c.kestrowanKeyAfterwards) << hive;
}

// Describes a case by its differences from the defaults, so each row shows only what its hive
// changes.
TRemoteServiceOptions With(std::function<void(TRemoteServiceOptions&)> change) {
  TRemoteServiceOptions o = Defaults();
  change(o);
  return o;
}

// The flag packs the polling interval above bit 16 and three switches below it. -131072 is -2 *
// 65536: its switches are all off, and the interval of -2 gives way to the default of 1. The dword
// row holds the same number as Flag327684 but in the wrong type, and gives switches off and
// interval 1. Text that is no number gives the plain defaults.
const OptionsCase kOptionsCases[] = {
    {"FreshComputer", nullptr, Defaults(), true},
    {"OnlyTheOlderKey",
     "[Software\\Tamberlinq]\n\"WatchFoldersForChecksumming\"=\"D:\\\\old\"\n\"MaxParallelListings\"=dword:00000002\n",
     With([](auto& o) {
       o.WatchChecksumFolders = u"D:\\old";
       o.MaxParallelListings = 2;
     }),
     false},
    {"NewerKeyWinsOverTheOlder",
     "[Software\\Kestrowan]\n\"MaxParallelListings\"=dword:00000003\n"
     "[Software\\Tamberlinq]\n\"MaxParallelListings\"=dword:00000002\n",
     With([](auto& o) { o.MaxParallelListings = 3; }), true},
    {"Flag327684", "[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"327684\"\n",
     With([](auto& o) {
       // 327684 is 5 * 65536 + 4: an interval of 5 with only the bit for subfolders set, so the
       // log file, on by default, is turned off.
       o.CreateLogFile = false;
       o.CheckSubfolders = true;
       o.PollingInterval = 5;
     }),
     true},
    {"FlagAllBits", "[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"655367\"\n",
     With([](auto& o) {
       // 655367 is 10 * 65536 + 7, which sets all three switches. CreateLogFile is already true in
       // the defaults and so is not named.
       o.DetailedLogFile = true;
       o.CheckSubfolders = true;
       o.PollingInterval = 10;
     }),
     true},
    {"FlagStoredAsDword", "[Software\\Kestrowan]\n\"RemoteServiceFlag\"=dword:00050004\n",
     With([](auto& o) { o.CreateLogFile = false; }), true},
    {"FlagNoNumber", "[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"five\"\n", Defaults(), true},
    {"FlagNegative", "[Software\\Kestrowan]\n\"RemoteServiceFlag\"=\"-131072\"\n",
     With([](auto& o) { o.CreateLogFile = false; }), true},
    {"FoldersAndNumbers",
     "[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=\"D:\\\\in,\\\"E:\\\\my in\\\"\"\n"
     "\"WatchFoldersForChecksumming\"=\"C:\\\\req\"\n\"RemoteServiceCPUUsage\"=dword:00000050\n"
     "\"MaxParallelMD5s\"=dword:00000000\n\"MaxParallelListings\"=dword:ffffffff\n\"ThreadPriority\"=dword:00000007\n",
     With([](auto& o) {
       o.WatchFolders = u"D:\\in,\"E:\\my in\"";
       o.WatchChecksumFolders = u"C:\\req";
       // The hive's dwords are hexadecimal: 50 there is 80 here.
       o.CPUUsage = 80;
       // The limits for parallel work never go below 1: the stored 0 is raised, and so is
       // ffffffff, which reads as -1. The stored thread priority of 7 is not accepted, so the
       // default of 3 stays.
       o.MaxParallelMD5s = 1;
       o.MaxParallelListings = 1;
     }),
     true},
    {"ThreadPriorityNegative", "[Software\\Kestrowan]\n\"ThreadPriority\"=dword:ffffffff\n", Defaults(), true},
    {"ThreadPriorityIdle", "[Software\\Kestrowan]\n\"ThreadPriority\"=dword:00000000\n",
     With([](auto& o) { o.ThreadPriority = 0; }), true},
    // Values of the wrong type: the numbers take their defaults, the folder lists keep what
    // the record held.
    {"WrongTypes",
     "[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=dword:00000001\n\"RemoteServiceCPUUsage\"=\"50\"\n"
     "\"MaxParallelMD5s\"=\"2\"\n\"ThreadPriority\"=hex:01\n",
     With([](auto& o) { o.WatchFolders = u"previous"; }), true},
};

INSTANTIATE_TEST_SUITE_P(RemoteServiceConfig, OptionsTable, ::testing::ValuesIn(kOptionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteServiceConfig, FlagRoundTrip) {
  TRemoteServiceOptions o = Defaults();
  o.CheckSubfolders = true;
  o.DetailedLogFile = true;
  o.PollingInterval = 30;
  const int32_t flag = RemoteServiceFlagValue(o);
  // The three switches count 1, 2 and 4, together 7, and the interval of 30 sits above them.
  EXPECT_EQ(flag, 30 * 65536 + 7);
  TRemoteServiceOptions back;
  ApplyRemoteServiceFlag(flag, back);
  EXPECT_TRUE(back.CreateLogFile && back.DetailedLogFile && back.CheckSubfolders);
  EXPECT_EQ(back.PollingInterval, 30);
}

TEST(RemoteServiceConfig, ThrottleLevel) {
  struct Case {
    // Negative values become 0. INT32_MIN is included because it has no positive counterpart in 32
    // bits, so code that negated it would go wrong.
    int32_t stored, throttle;
  } cases[] = {{20, 20}, {0, 0}, {-5, 0}, {INT32_MIN, 0}, {7, 7}};
  for (const auto& c : cases) {
    TRemoteServiceOptions o;
    o.CPUUsage = c.stored;
    EXPECT_EQ(ThrottleCPUUsage(o), c.throttle) << c.stored;
  }
}

TEST(RemoteServiceConfig, CommaText) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> list;
  } cases[] = {
      {u"", {}},
      {u"D:\\a,E:\\b", {u"D:\\a", u"E:\\b"}},
      {u"\"D:\\my folder\",\"E:\\x,y\"", {u"D:\\my folder", u"E:\\x,y"}},
      {u"D:\\\u00fcber\u4e2d", {u"D:\\\u00fcber\u4e2d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommaTextToList(c.text), c.list);
    // Turns the list back into text and reads it again. The lists are compared and not the texts,
    // since quotes may be placed differently without changing the meaning.
    EXPECT_EQ(CommaTextToList(ListToCommaText(c.list)), c.list);
  }
}

TEST(RemoteServiceConfig, OtherComputer) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(plat::ComputersFolder() + "/FILESERVER2");
  kwtest::WriteFile(plat::ComputersFolder() + "/FILESERVER2/HKEY_LOCAL_MACHINE.reg",
                    "REGEDIT4\n\n[Software\\Kestrowan]\n\"MaxParallelListings\"=dword:00000009\n");
  // The name is given with leading backslashes and in mixed case, yet must find the folder
  // FILESERVER2.
  LoadRemoteServiceOptions(u"\\\\FileServer2");
  EXPECT_EQ(CurrentRemoteServiceOptions().MaxParallelListings, 9);

  const TRemoteServiceOptions before = CurrentRemoteServiceOptions();
  try {
    LoadRemoteServiceOptions(u"NOSUCHHOST");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to connect to computer NOSUCHHOST");
  }
  // A load that fails must leave the shared options as they were, here still with the limit of 9
  // read from the other computer.
  EXPECT_EQ(CurrentRemoteServiceOptions(), before);
}

// A damaged hive is named as what it is, not as missing rights, with the hive's file; the
// registry's own report says what is wrong with the file.
TEST(RemoteServiceConfig, UnreadableHiveNamesItsCause) {
  struct Case {
    const char* what;
    bool folder;
    std::string reported;  // after "registry hive <file> cannot be read: "
  };
  const Case cases[] = {
      {"damaged", false, "line 1: not a registry file: not a hive"},
      {"a folder", true, "it is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kwtest::ScratchRoot root;
    std::filesystem::create_directories(plat::StateFolder());
    if (c.folder)
      std::filesystem::create_directories(Hive() + "/x");
    else
      kwtest::WriteFile(Hive(), "not a hive\n");
    // Static, so that the reporter below can use it without a capture. It outlives each round and
    // therefore has to be cleared.
    static std::vector<std::string> reported;
    reported.clear();
    plat::SetSettingsReporter([](const std::string& line) { reported.push_back(line); });
    try {
      LoadRemoteServiceOptions(u"");
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      // Both causes give the same exception text; only the reported line tells a damaged file from
      // a folder in its place.
      EXPECT_EQ(std::string(e.what()), "Unable to open config - " + Hive() + ": The registry file is damaged. (error 1009)");
    }
    // Taken away again so that later tests do not report into this list.
    plat::SetSettingsReporter(nullptr);
    EXPECT_EQ(reported, std::vector<std::string>{"registry hive " + Hive() + " cannot be read: " + c.reported});
  }
}

// A user who may not write the machine's hive cannot open the key with full access.
TEST(RemoteServiceConfig, WithoutAdministratorRights) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  kwtest::ScratchRoot root;
  ::chmod(root.Path().c_str(), 0755);
  WriteHive("[Software\\Kestrowan]\n\"MaxParallelListings\"=dword:00000002\n");
  // The change of user cannot be undone, so it happens in a child process, which answers through
  // its exit code: 0 for the expected message, 10 when the switch failed, 11 when nothing was
  // thrown and 12 for another message.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group comes first, because after setuid the process no longer has the right to change
    // it. _exit ends the child without running destructors or the rest of the test program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    try {
      LoadRemoteServiceOptions(u"");
      _exit(11);
    } catch (const Exception& e) {
      _exit(std::string(e.what()) == "Unable to open config - must run as Administrator" ? 0 : 12);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code to look at.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the running service and its hive ----

using kwsvc::kProgram;
using kwsvc::kSc;

// Installs the service for each test and removes it afterwards, so every test works on a
// registered but stopped service and writes its hive before starting it.
class ServiceOptionsInService : public kwsvc::ServiceTest {
 protected:
  void SetUp() override {
    kwsvc::ServiceTest::SetUp();
    const auto r = kwtest::Run(kProgram + " /INSTALL /SILENT 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  void TearDown() override {
    // The result is not checked, as a test may have stopped the service already. Stopping comes
    // before the uninstall, and the base class cleans up last.
    Sc("stop");
    kwtest::Run(kProgram + " /UNINSTALL /SILENT 2>&1");
    kwsvc::ServiceTest::TearDown();
  }
  size_t Count(const std::string& part) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  // Drops a listing request into C:\watch and waits until it is answered.
  bool Answered() {
    const std::string answer = root_.DriveC() + "/watch/Kestrowan.list$$$";
    // An answer left from an earlier call would end the wait at once, before the new request was
    // handled.
    std::filesystem::remove(answer);
    const std::string request = Request("watch/Kestrowan.listrequest$$$", 0, "BASEPATH:C:\\watch\r\n");
    // The request must be gone as well, so that the next call does not meet a request that is
    // still being worked on.
    return kwsvc::WaitUntil([&] { return kwsvc::Exists(answer) && !kwsvc::Exists(request); }, 60000);
  }
};

// A hive damaged while the service runs, then control 128: the options last read stay, the
// service goes on answering requests, and the damage is reported once per change of the file,
// escaped.
TEST_F(ServiceOptionsInService, ADamagedHiveKeepsTheLastOptions) {
  Registry("[Software\\Kestrowan]\n\"WatchFoldersForChecksumming\"=\"C:\\\\watch\"\n");
  Folder("watch");
  auto r = Sc("start");
  ASSERT_EQ(r.exitCode, 0) << r.output << Log();
  ASSERT_TRUE(Answered()) << Log();

  // The bytes 01 and FF are expected as escaped text, since raw bytes from the hive must not get
  // into the log.
  const std::string damage = "line 4: malformed value: \"x\"=\\x01\\xffjunk";
  // The letter j ends the hex escape before it, as it is no hex digit. The megabyte of further
  // letters shows, with the size check below, that the log does not take over the whole value.
  Registry("[Software\\Kestrowan]\n\"x\"=\x01\xffjunk" + std::string(1 << 20, 'j') + "\n");
  // Both rounds send the control for the same unchanged file, and the pause lets the service scan
  // a few times more. Together they may add only one report.
  for (int round = 0; round < 2; ++round) {
    r = kwtest::Run(kSc + " control 128 Kestrowan_RemoteService 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Answered()) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few scan cycles
  }
  EXPECT_EQ(Count(damage), 1u) << Log().substr(0, 2000);
  EXPECT_NE(Sc("query").output.find("STATE: 4 RUNNING"), std::string::npos);
  const std::string log = Log();
  // Only line ends and printable ASCII may appear, so no part of the damaged value has reached the
  // log unescaped.
  EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }));
  EXPECT_LT(log.size(), 4096u);

  // Another damage is another report.
  Registry("[Software\\Kestrowan]\n\"y\"=other\n");
  r = kwtest::Run(kSc + " control 128 Kestrowan_RemoteService 2>&1");
  EXPECT_TRUE(Answered()) << Log();
  EXPECT_TRUE(kwsvc::WaitUntil([&] { return Count("line 4: malformed value: \"y\"=other") == 1; }, 60000)) << Log();
  // The second damage must not make the service report the first one again.
  EXPECT_EQ(Count(damage), 1u);
  r = Sc("stop");
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// An unprivileged user who holds an old lock file keeps nobody from writing the hive; a writer
// who holds the lock while the service starts delays the start, and it goes on once the lock
// is free.
TEST_F(ServiceOptionsInService, AHeldLockFileNeitherBlocksNorHangsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  root_.LetOthersIn();
  Registry("[Software]\n");  // the service creates its key: a write, under the lock
  ::chmod(plat::StateFolder().c_str(), 0755);
  const std::string lock = plat::StateFolder() + "/HKEY_LOCAL_MACHINE.reg.lock";
  kwtest::WriteFile(lock, "");
  ::chmod(lock.c_str(), 0644);
  {
    kwtest::ChildHolder nobody([&] {
      // Extra groups and the group go before the user, because giving up root also gives up the
      // right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
      // flock grants an exclusive lock on a descriptor opened only for reading, so read access to
      // the file is enough to hold it.
      const int fd = ::open(lock.c_str(), O_RDONLY);
      return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(nobody.Opened());
    const auto r = Sc("start");
    ASSERT_EQ(r.exitCode, 0) << r.output << Log();
    EXPECT_NE(r.output.find("STATE: 4 RUNNING"), std::string::npos);
  }
  EXPECT_NE(kwtest::ReadFile(Hive()).find("[Software\\Kestrowan]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // The file was made with mode 0644 above; after the start only its owner may open it, so other
  // users can no longer take the lock.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(Sc("stop").exitCode, 0);

  // Removes the key again, so that the second start also has to write the hive and needs the lock.
  Registry("[Software]\n");
  kwtest::ChildHolder writer([&] {
    const int fd = ::open(lock.c_str(), O_RDWR);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(writer.Opened());
  // The start runs in a second thread because it waits for the lock, while this one watches for
  // START_PENDING and then releases the writer.
  auto start = std::async(std::launch::async, [&] { return Sc("start"); });
  EXPECT_TRUE(kwsvc::WaitUntil([&] { return Sc("query").output.find("START_PENDING") != std::string::npos; }, 60000))
      << Log();
  writer.Release();
  // Only asked for after the release: get() waits for the start to finish, and the start waits for
  // the lock.
  const auto r = start.get();
  EXPECT_EQ(r.exitCode, 0) << r.output << Log();
  EXPECT_NE(Sc("query").output.find("STATE: 4 RUNNING"), std::string::npos);
  EXPECT_NE(kwtest::ReadFile(Hive()).find("[Software\\Kestrowan]"), std::string::npos);
  EXPECT_EQ(Log().find("gave up"), std::string::npos) << Log();
}

}  // namespace
