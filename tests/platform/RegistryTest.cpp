#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw::plat;

namespace {

std::string HklmFile() { return StateFolder() + "/HKEY_LOCAL_MACHINE.reg"; }

HKEY Create(HKEY parent, std::u16string_view path) {
  HKEY k = 0;
  EXPECT_EQ(RegCreateKeyEx(parent, path, KEY_ALL_ACCESS, k), 0u);
  return k;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

void SetString(HKEY k, std::u16string_view name, std::u16string_view text) {
  const auto d = RegStringData(text);
  ASSERT_EQ(RegSetValueEx(k, name, REG_SZ, d.data(), d.size()), 0u);
}

TEST(Registry, ValuesKeepTheirTypesAndTheFileIsRegedit4) {
  kwtest::ScratchRoot root;
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan");
  SetString(k, u"WatchFoldersForZIPPackages", u"D:\\watch,\"E:\\a \"\"b\"\"\"");
  const auto dword = RegDwordData(10);
  ASSERT_EQ(RegSetValueEx(k, u"MaxParallelMD5s", REG_DWORD, dword.data(), dword.size()), 0u);
  const auto bin = Bytes("\x01\x0a");
  ASSERT_EQ(RegSetValueEx(k, u"Blob", REG_BINARY, bin.data(), bin.size()), 0u);
  const auto multi = Bytes(std::string("a\0\0\0\0\0", 6));
  ASSERT_EQ(RegSetValueEx(k, u"Multi", REG_MULTI_SZ, multi.data(), multi.size()), 0u);
  SetString(k, u"Lines", u"one\ntwo");  // a control character: kept as typed hex
  RegCloseKey(k);

  EXPECT_EQ(kwtest::ReadFile(HklmFile()),
            "REGEDIT4\n"
            "\n[Software]\n"
            "\n[Software\\Kestrowan]\n"
            "\"WatchFoldersForZIPPackages\"=\"D:\\\\watch,\\\"E:\\\\a \\\"\\\"b\\\"\\\"\\\"\"\n"
            "\"MaxParallelMD5s\"=dword:0000000a\n"
            "\"Blob\"=hex:01,0a\n"
            "\"Multi\"=hex(7):61,00,00,00,00,00\n"
            "\"Lines\"=hex(1):6f,00,6e,00,65,00,0a,00,74,00,77,00,6f,00,00,00\n");

  // Read back through a fresh handle, names in another case.
  HKEY r = 0;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kestrowan", KEY_READ, r), 0u);
  struct Case {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {u"watchfoldersforzippackages", REG_SZ, RegStringData(u"D:\\watch,\"E:\\a \"\"b\"\"\"")},
      {u"MAXPARALLELMD5S", REG_DWORD, dword},
      {u"blob", REG_BINARY, bin},
      {u"multi", REG_MULTI_SZ, multi},
      {u"lines", REG_SZ, RegStringData(u"one\ntwo")},
  };
  for (const auto& c : cases) {
    uint32_t type = 99;
    std::vector<uint8_t> data;
    ASSERT_EQ(RegQueryValueEx(r, c.name, type, data), 0u);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  uint32_t type;
  std::vector<uint8_t> data;
  EXPECT_EQ(RegQueryValueEx(r, u"Missing", type, data), ERROR_FILE_NOT_FOUND);
  std::u16string name;
  ASSERT_EQ(RegEnumValue(r, 0, name, type, data), 0u);
  EXPECT_EQ(name, u"WatchFoldersForZIPPackages");  // stored case kept
  EXPECT_EQ(RegEnumValue(r, 5, name, type, data), ERROR_NO_MORE_ITEMS);
  RegCloseKey(r);
}

TEST(Registry, MissingKeysAndHandles) {
  kwtest::ScratchRoot root;
  HKEY k = 0;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k), ERROR_FILE_NOT_FOUND);
  bool created = false;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k, &created), 0u);
  EXPECT_TRUE(created);
  HKEY again = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software\\KESTROWAN", KEY_ALL_ACCESS, again, &created), 0u);
  EXPECT_FALSE(created);
  std::u16string name;
  ASSERT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name), 0u);
  EXPECT_EQ(name, u"Software");
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"), 0u);
  uint32_t type;
  std::vector<uint8_t> data;
  EXPECT_NE(RegQueryValueEx(k, u"x", type, data), 0u);  // the key behind the handle is gone
  EXPECT_EQ(RegCloseKey(k), 0u);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  RegCloseKey(again);
}

TEST(Registry, MalformedHiveIsAClearError) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(StateFolder());
  kwtest::WriteFile(HklmFile(), "REGEDIT4\n\n[Software]\n\"x\"=bogus\n");
  HKEY k = 0;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, k), 1009u);
  kwtest::WriteFile(HklmFile(), "not a hive\n");
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, k), 1009u);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_ALL_ACCESS, k), 1009u);
  EXPECT_EQ(kwtest::ReadFile(HklmFile()), "not a hive\n");  // never overwritten
}

// The hive text has no form for a name with a control character: a new one is refused and the
// hive stays as it was. A name that a hive file holds already is kept.
TEST(Registry, NewNamesWithControlCharactersAreRefused) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(StateFolder());
  kwtest::WriteFile(HklmFile(), "REGEDIT4\n\n[Software\\Kestrowan]\n\"Kept\"=\"yes\"\n\"a\tb\"=dword:00000001\n"
                                "\n[Software\\Kestrowan\\in\tfile]\n");
  const std::string before = kwtest::ReadFile(HklmFile());
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan");
  const std::u16string bad[] = {u"a\nb", u"a\rb", u"\tb", std::u16string(u"a\0b", 3), u"b\x1f"};
  const auto two = RegDwordData(2);
  for (const auto& name : bad) {
    HKEY sub = 0;
    EXPECT_EQ(RegCreateKeyEx(k, u"New\\" + name + u"\\Below", KEY_ALL_ACCESS, sub), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, name, KEY_ALL_ACCESS, sub), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(k, name, REG_DWORD, two.data(), two.size()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kwtest::ReadFile(HklmFile()), before);
  }
  uint32_t type;
  std::vector<uint8_t> data;
  ASSERT_EQ(RegQueryValueEx(k, u"Kept", type, data), 0u);
  EXPECT_EQ(data, RegStringData(u"yes"));
  ASSERT_EQ(RegSetValueEx(k, u"a\tb", REG_DWORD, two.data(), two.size()), 0u);
  HKEY held = 0;
  ASSERT_EQ(RegCreateKeyEx(k, u"in\tfile", KEY_ALL_ACCESS, held), 0u);
  ASSERT_EQ(RegQueryValueEx(k, u"a\tb", type, data), 0u);
  EXPECT_EQ(data, two);
  RegCloseKey(held);
  RegCloseKey(k);
}

TEST(Registry, OtherComputersComeFromTheirOwnStores) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(ComputersFolder() + "/FileServer2");
  kwtest::WriteFile(ComputersFolder() + "/FileServer2/HKEY_LOCAL_MACHINE.reg",
                    "REGEDIT4\n\n[Software\\Kestrowan]\n\"MaxParallelListings\"=dword:00000002\n");
  HKEY remote = 0;
  ASSERT_EQ(RegConnectRegistry(u"\\\\fileserver2", HKEY_LOCAL_MACHINE, remote), 0u);
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyEx(remote, u"Software\\Kestrowan", KEY_READ, k), 0u);
  uint32_t type;
  std::vector<uint8_t> data;
  ASSERT_EQ(RegQueryValueEx(k, u"MaxParallelListings", type, data), 0u);
  EXPECT_EQ(data, RegDwordData(2));
  RegCloseKey(k);
  RegCloseKey(remote);
  EXPECT_EQ(RegConnectRegistry(u"\\\\nosuchhost", HKEY_LOCAL_MACHINE, remote), ERROR_BAD_NETPATH);
  EXPECT_EQ(RegConnectRegistry(u"\\\\..", HKEY_LOCAL_MACHINE, remote), ERROR_BAD_NETPATH);
  ASSERT_EQ(RegConnectRegistry(u"", HKEY_LOCAL_MACHINE, remote), 0u);
  EXPECT_EQ(remote, HKEY_LOCAL_MACHINE);
}

// A loaded file is a key of its own below HKEY_USERS or another computer's machine hive: listed
// and counted beside the hive's keys, its keys created and deleted in the file, the loaded key
// itself gone only by unloading it.
TEST(Registry, LoadedFilesAreKeysOfTheirOwn) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(ComputersFolder() + "/FileServer2");
  kwtest::WriteFile(ComputersFolder() + "/FileServer2/HKEY_LOCAL_MACHINE.reg", "REGEDIT4\n\n[Software]\n");
  kwtest::WriteFile(root.DriveC() + "/user.reg", "REGEDIT4\n\n[]\n\"Name\"=\"u\"\n\n[Settings]\n");
  kwtest::WriteFile(root.DriveC() + "/remote.reg", "REGEDIT4\n\n[Keys]\n");
  RegCloseKey(Create(HKEY_USERS, u".DEFAULT"));
  ASSERT_EQ(RegLoadKey(HKEY_USERS, u"S-1-5-21", u"C:\\user.reg"), 0u);
  HKEY remote = 0;
  ASSERT_EQ(RegConnectRegistry(u"\\\\fileserver2", HKEY_LOCAL_MACHINE, remote), 0u);
  ASSERT_EQ(RegLoadKey(remote, u"Loaded", u"C:\\remote.reg"), 0u);
  EXPECT_EQ(RegLoadKey(HKEY_CURRENT_USER, u"X", u"C:\\remote.reg"), ERROR_INVALID_PARAMETER);

  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(HKEY_USERS, info), 0u);
  EXPECT_EQ(info.subKeys, 2u);
  EXPECT_EQ(info.maxSubKeyLength, 8u);
  std::u16string name;
  ASSERT_EQ(RegEnumKeyEx(HKEY_USERS, 1, name), 0u);
  EXPECT_EQ(name, u"S-1-5-21");
  EXPECT_EQ(RegEnumKeyEx(HKEY_USERS, 2, name), ERROR_NO_MORE_ITEMS);

  HKEY user = 0;
  ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, u"s-1-5-21", KEY_ALL_ACCESS, user), 0u);
  uint32_t type;
  std::vector<uint8_t> data;
  ASSERT_EQ(RegQueryValueEx(user, u"Name", type, data), 0u);
  EXPECT_EQ(RegDataToString(data), u"u");
  SetString(user, u"More", u"m");
  RegCloseKey(Create(user, u"Settings\\Deep"));
  EXPECT_EQ(RegDeleteKey(HKEY_USERS, u"S-1-5-21\\Settings\\Deep"), 0u);
  RegCloseKey(Create(HKEY_USERS, u"S-1-5-21\\Made"));
  EXPECT_EQ(RegDeleteKey(HKEY_USERS, u"S-1-5-21"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(kwtest::ReadFile(root.DriveC() + "/user.reg"),
            "REGEDIT4\n\n[]\n\"Name\"=\"u\"\n\"More\"=\"m\"\n\n[Settings]\n\n[Made]\n");
  EXPECT_EQ(kwtest::ReadFile(StateFolder() + "/HKEY_USERS.reg"), "REGEDIT4\n\n[.DEFAULT]\n");
  EXPECT_EQ(RegUnLoadKey(HKEY_USERS, u"S-1-5-21"), ERROR_ACCESS_DENIED);  // user is open
  RegCloseKey(user);
  EXPECT_EQ(RegUnLoadKey(HKEY_USERS, u"S-1-5-21"), 0u);
  EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, u"S-1-5-21", KEY_READ, user), ERROR_FILE_NOT_FOUND);

  HKEY keys = 0;
  ASSERT_EQ(RegOpenKeyEx(remote, u"Loaded\\Keys", KEY_READ, keys), 0u);
  RegCloseKey(keys);
  ASSERT_EQ(RegUnLoadKey(remote, u"Loaded"), 0u);
  EXPECT_EQ(RegOpenKeyEx(remote, u"Loaded\\Keys", KEY_READ, keys), ERROR_FILE_NOT_FOUND);
  RegCloseKey(remote);
}

// Writers in several threads and processes never lose each other's values, every write
// succeeds however busy the lock is, and a reader never sees half a hive.
TEST(Registry, ConcurrentWritersAndReaders) {
  kwtest::ScratchRoot root;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  constexpr int kValues = 25;
  // Writes values "v<who>_<i>"; the count of writes that failed.
  auto writeAll = [](int who) {
    HKEY k = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k) != 0) return kValues;
    int failed = 0;
    for (int i = 0; i < kValues; ++i) {
      const auto d = RegDwordData(static_cast<uint32_t>(i));
      if (RegSetValueEx(k, W("v" + std::to_string(who) + "_" + std::to_string(i)), REG_DWORD, d.data(), d.size()) != 0)
        ++failed;
    }
    RegCloseKey(k);
    return failed;
  };
  // Writer processes, forked before any thread starts (a fork beside running threads may copy
  // a lock mid-use), wait for the go; then threads of this one join them.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(writeAll(10 + p));
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  ::close(go[0]);
  std::atomic<bool> readerFailed{false}, done{false};
  std::thread reader([&] {
    while (!done) {
      HKEY k = 0;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k) != 0) readerFailed = true;
      RegCloseKey(k);
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back([&, t] { failures += writeAll(t); });
  ::close(go[1]);
  for (auto& w : writers) w.join();
  for (const pid_t pid : children) {
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(readerFailed);
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k), 0u);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(k, info), 0u);
  EXPECT_EQ(info.values, 6u * kValues);
  RegCloseKey(k);
}

// A lock that changes hands is waited for however long that takes; only one that stays taken
// without a change is given up on.
TEST(Registry, ALockThatChangesHandsIsWaitedForPastThePatience) {
  kwtest::ScratchRoot root;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  RegSetLockPatience(4000);
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k), 0u);
  const std::string lock = HklmFile() + ".lock";
  // Holders that follow each other: a new stamp every 100 ms for 9 s, as writers do.
  kwtest::ChildHolder holders([&] {
    const int fd = ::open(lock.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
    if (::fork() == 0) {
      for (uint64_t stamp = 1; stamp <= 90; ++stamp) {
        (void)!::pwrite(fd, &stamp, sizeof stamp, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::_exit(0);
    }
    ::close(fd);  // the lock stays with the stamping process alone
    return true;
  });
  ASSERT_TRUE(holders.Opened());
  const auto begin = std::chrono::steady_clock::now();
  const auto d = RegDwordData(7);
  EXPECT_EQ(RegSetValueEx(k, u"After", REG_DWORD, d.data(), d.size()), 0u);
  EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  RegCloseKey(k);
  RegSetLockPatience(60000);
}

size_t EntriesIn(const char* folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

// The threads of this process that are not among the given ones: a thread left over from an
// earlier test may end at any time, so the threads are told apart by id, not counted.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(e.path().filename());
  return ids;
}
size_t NewThreads(const std::set<std::string>& before) {
  size_t n = 0;
  for (const auto& id : ThreadIds()) n += before.count(id) == 0;
  return n;
}

// Writers behind a holder that never lets go give up after one patience each, all of them: a
// writer ahead that gives up is no progress for those behind it. Their waits share one thread
// (and descriptor), which ends once the holder lets go.
TEST(Registry, WritersBehindAStuckHolderEachWaitOnePatience) {
  kwtest::ScratchRoot root;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  const std::string lock = HklmFile() + ".lock";
  kwtest::ChildHolder holder([&] {
    const int fd = ::open(lock.c_str(), O_RDWR);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(holder.Opened());
  constexpr int64_t kPatienceMs = 3000;
  RegSetLockPatience(kPatienceMs);
  const std::set<std::string> threadsBefore = ThreadIds();
  const size_t fdsBefore = EntriesIn("/proc/self/fd");
  constexpr int kWriters = 5;
  std::vector<uint32_t> results(kWriters, 0);
  std::vector<int64_t> waited(kWriters, 0);
  testing::internal::CaptureStderr();
  {
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        HKEY k = 0;
        const auto begin = std::chrono::steady_clock::now();
        results[i] = RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\W" + std::u16string(1, u'0' + i),
                                    KEY_ALL_ACCESS, k);
        waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                        .count();
      });
    }
    for (auto& w : writers) w.join();
  }
  (void)testing::internal::GetCapturedStderr();
  RegSetLockPatience(60000);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(results[i], ERROR_TIMEOUT) << i;
    // Whole patience periods waited: one each (writers that restart their patience behind each
    // other waited 1, 2, 3, ... of them).
    EXPECT_EQ(waited[i] / kPatienceMs, 1) << "writer " << i << " waited " << waited[i] << " ms";
  }
  // At most one wait is still blocked on the lock file.
  EXPECT_LE(NewThreads(threadsBefore), 1u);
  EXPECT_LE(EntriesIn("/proc/self/fd"), fdsBefore + 1);
  holder.Release();  // (which closes its pipe too)
  // Once the holder is gone, that wait ends too and takes nothing with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((NewThreads(threadsBefore) > 0 || EntriesIn("/proc/self/fd") >= fdsBefore) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(NewThreads(threadsBefore), 0u);
  EXPECT_LT(EntriesIn("/proc/self/fd"), fdsBefore);
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\After");
  RegCloseKey(k);
}

// A wait that finds no thread to run on is an error of the write, not an exception.
TEST(Registry, AWaitWithoutAThreadIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user (root may always start threads)";
  kwtest::ScratchRoot root;
  root.LetOthersIn();
  std::filesystem::create_directories(StateFolder());
  ASSERT_EQ(::chown(StateFolder().c_str(), 65534, 65534), 0);
  const int code = kwtest::RunInChild(true, [] {
    try {
      HKEY k = 0;
      if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k) != 0) return 10;
      RegCloseKey(k);
      // The lock is held on a descriptor of its own, and no further thread may start.
      const int fd = ::open((HklmFile() + ".lock").c_str(), O_RDWR);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 11;
      const rlimit none{1, 1};
      if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 12;
      const uint32_t err = RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Other", KEY_ALL_ACCESS, k);
      return err == ERROR_NOT_ENOUGH_MEMORY ? 0 : 20;
    } catch (...) {
      return 30;
    }
  });
  EXPECT_EQ(code, 0) << "30: the write threw";
}

// A user who may not write the machine's hive gets error 5 for a write open, not a silent failure.
TEST(Registry, WriteWithoutPermissionIsAccessDenied) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  kwtest::ScratchRoot root;
  root.LetOthersIn();
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  const int code = kwtest::RunInChild(true, [] {
    HKEY k = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_READ, k) != 0) return 11;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k) != ERROR_ACCESS_DENIED) return 12;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Other", KEY_ALL_ACCESS, k) != ERROR_ACCESS_DENIED) return 13;
    return 0;
  });
  ASSERT_NE(code, -1) << "the child did not end normally";
  EXPECT_EQ(code, 0);
}

// Large hives load, and a write through them keeps what they hold (python3 reads the file).
TEST(Registry, LargeHivesLoadAndSurviveAWrite) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(StateFolder());
  const std::string big(20u << 20, 'x');
  std::string siblings, deep = "[Software\\Deep";
  for (int i = 0; i < 20000; ++i) siblings += "\n[Software\\Siblings\\Key" + std::to_string(i) + "]\n";
  siblings += "\"Last\"=dword:00000007\n";
  for (int i = 0; i < 300000; ++i) deep += "\\a";
  deep += "]\n\"Bottom\"=\"here\"\n";
  struct Case {
    const char* name;
    std::string body;
    std::u16string key;      // opened for the check
    std::u16string value;    // queried there
    size_t dataSize;         // its bytes
    const char* python;      // checks the file after a write; prints "ok"
  };
  std::u16string deepKey = u"Software\\Deep";
  for (int i = 0; i < 300000; ++i) deepKey += u"\\a";
  const Case cases[] = {
      {"20 MiB value", "[Software\\Big]\n\"Text\"=\"" + big + "\"\n", u"Software\\Big", u"Text", big.size() * 2 + 2,
       "import sys\nt=open(sys.argv[1],encoding='utf-8').read()\n"
       "print('ok' if ('\"Text\"=\"'+'x'*(20<<20)+'\"') in t else 'missing')"},
      {"20,000 siblings", siblings, u"Software\\Siblings\\KEY19999", u"last", 4,
       "import sys,re\nt=open(sys.argv[1]).read()\n"
       "n=len(re.findall(r'^\\[Software\\\\Siblings\\\\Key\\d+\\]$',t,re.M))\nprint('ok' if n==20000 else n)"},
      {"300,000 levels", deep, deepKey, u"Bottom", 10,
       "import sys\nls=[l for l in open(sys.argv[1]).read().split('\\n') if l.startswith('[Software\\\\Deep')]\n"
       "print('ok' if max(l.count('\\\\') for l in ls)==300001 and len(ls)<=2 else len(ls))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kwtest::WriteFile(HklmFile(), "REGEDIT4\n" + c.body);
    for (int round = 0; round < 2; ++round) {
      HKEY k = 0;
      ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, c.key, KEY_ALL_ACCESS, k), 0u);
      uint32_t type = 0;
      std::vector<uint8_t> data;
      ASSERT_EQ(RegQueryValueEx(k, c.value, type, data), 0u);
      EXPECT_EQ(data.size(), c.dataSize);
      if (round == 0) SetString(k, u"Added", u"by a write");
      RegCloseKey(k);
    }
    HKEY s = 0;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, s), 0u);
    RegKeyInfo info;
    ASSERT_EQ(RegQueryInfoKey(s, info), 0u);
    EXPECT_EQ(info.subKeys, 1u);
    RegCloseKey(s);
    const auto check = kwtest::RunPython(c.python, {HklmFile()});
    EXPECT_EQ(kwtest::Trimmed(check.output), "ok");
  }
  HKEY siblingsKey = 0;
  kwtest::WriteFile(HklmFile(), "REGEDIT4\n" + siblings);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Siblings", KEY_READ, siblingsKey), 0u);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(siblingsKey, info), 0u);
  EXPECT_EQ(info.subKeys, 20000u);
  std::u16string name;
  ASSERT_EQ(RegEnumKeyEx(siblingsKey, 12345, name), 0u);
  EXPECT_EQ(name, u"Key12345");  // the stored order
  RegCloseKey(siblingsKey);
}

// A damaged hive is reported once per change of its bytes, with its line number, the cause and
// the line escaped and cut; every call still fails with 1009 and nothing is overwritten.
TEST(Registry, ParseErrorsAreReportedOnceAndEscaped) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(StateFolder());
  struct Case {
    std::string hive;
    const char* expected;  // in the one report
    size_t maxReport;
  };
  const Case cases[] = {
      {"REGEDIT4\n\n[Software]\n\"x\"=\x01\xff\x1b[2Jjunk\n", "line 4: malformed value: \"x\"=\\x01\\xff\\x1b[2Jjunk", 300},
      {"REGEDIT4\n\n[Software]\n\"x\"=" + std::string(1 << 20, 'q') + "\n", "line 4: malformed value: \"x\"=qqq", 400},
      {"\x7f" "ELF\x02\x01\n", "line 1: not a registry file: \\x7fELF\\x02\\x01", 300},
  };
  for (const Case& c : cases) {
    kwtest::WriteFile(HklmFile(), c.hive);
    testing::internal::CaptureStderr();
    HKEY k = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, k), ERROR_BADDB);
      EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k), ERROR_BADDB);
    }
    const std::string report = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(report.substr(0, 400));
    EXPECT_NE(report.find(c.expected), std::string::npos);
    EXPECT_NE(report.find(HklmFile()), std::string::npos);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_LE(report.size(), c.maxReport);
    for (char ch : report) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << int(ch);
    EXPECT_EQ(kwtest::ReadFile(HklmFile()), c.hive);
  }
}

// A write keeps the hive's mode, owner and group.
TEST(Registry, ARewrittenHiveKeepsItsModeAndOwner) {
  kwtest::ScratchRoot root;
  const bool asRoot = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {{0600, 0, 0}, {0640, asRoot ? 65534u : ::geteuid(), asRoot ? 65534u : ::getegid()},
                        {0644, ::geteuid(), ::getegid()}};
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (asRoot) {
      ASSERT_EQ(::chown(HklmFile().c_str(), c.uid, c.gid), 0);
    }
    ASSERT_EQ(::chmod(HklmFile().c_str(), c.mode), 0);
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan");
    SetString(k, u"Value" + kw::plat::W(std::to_string(c.mode)), u"x");
    RegCloseKey(k);
    struct stat st {};
    ASSERT_EQ(::stat(HklmFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (asRoot) {
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
    }
  }
}

// Nobody who cannot write the hive can take its lock; an old lock file that others could open
// is replaced; a lock that a writer holds is waited for a bounded time and reported.
TEST(Registry, TheLockFileBelongsToTheHivesWriters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  kwtest::ScratchRoot root;
  root.LetOthersIn();
  std::filesystem::create_directories(StateFolder());
  ::chmod(StateFolder().c_str(), 0755);
  const std::string lock = HklmFile() + ".lock";
  // Left by an older version: readable by everyone, and held by an unprivileged user.
  kwtest::WriteFile(HklmFile(), "REGEDIT4\n\n[Software]\n");
  ::chmod(HklmFile().c_str(), 0644);
  kwtest::WriteFile(lock, "");
  ::chmod(lock.c_str(), 0644);
  {
    kwtest::ChildHolder nobody([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
      const int fd = ::open(lock.c_str(), O_RDONLY);
      return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(nobody.Opened());
    const auto begin = std::chrono::steady_clock::now();
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));  // never the 60 s patience
    RegCloseKey(k);
  }
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kwtest::RunInChild(true, [&] { return ::open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0);

  // A group that may write the hive may take the lock too.
  ::chmod(HklmFile().c_str(), 0664);
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Group");
  RegCloseKey(k);
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ::chmod(HklmFile().c_str(), 0644);

  // A writer that keeps the lock: the wait ends, is reported, and the hive stays as it was.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Reshaped"));
  const std::string before = kwtest::ReadFile(HklmFile());
  kwtest::ChildHolder writer([&] {
    const int fd = ::open(lock.c_str(), O_RDWR);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(writer.Opened());
  RegSetLockPatience(2000);
  testing::internal::CaptureStderr();
  HKEY held = 0;
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Waiting", KEY_ALL_ACCESS, held), ERROR_TIMEOUT);
  const std::string report = testing::internal::GetCapturedStderr();
  RegSetLockPatience(60000);
  EXPECT_NE(report.find("the holder of its lock file " + lock + " made no progress for 2 s; gave up"),
            std::string::npos)
      << report;
  EXPECT_EQ(kwtest::ReadFile(HklmFile()), before);
  writer.Release();
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Waiting", KEY_ALL_ACCESS, held), 0u);
  RegCloseKey(held);
}

// The hive's temporary files in the state folder ("HKEY_LOCAL_MACHINE.reg.tmp.<pid>.<n>").
std::vector<std::string> HiveTemporaries() {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(StateFolder())) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp.") != std::string::npos) found.push_back(name);
  }
  return found;
}

// A writer killed with SIGKILL anywhere in its write leaves no temporary file behind, and the
// hive stays whole: one of the texts written.
TEST(Registry, WritersKilledMidWriteLeaveNoTemporaryFiles) {
  kwtest::ScratchRoot root;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  // Large enough that a write takes a while: most kills land in the middle of one.
  const std::vector<uint8_t> big(256 << 10, 0x5a);
  std::mt19937 random(42);
  for (int round = 0; round < 40; ++round) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(done[0]);
      HKEY k = 0;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan", KEY_ALL_ACCESS, k) != 0) ::_exit(2);
      for (;;) {
        if (RegSetValueEx(k, u"Big", REG_BINARY, big.data(), big.size()) != 0) ::_exit(3);
        if (::write(done[1], "w", 1) != 1) ::_exit(4);
      }
    }
    ASSERT_GT(pid, 0);
    ::close(done[1]);
    // Killed at some moment after its first whole write.
    char c;
    pollfd p{done[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120000), 1) << "round " << round;
    ASSERT_EQ(::read(done[0], &c, 1), 1) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": status " << status;
    ::close(done[0]);
  }
  // What a writer killed between naming its file and the rename may leave goes with the next
  // write.
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan");
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(RegQueryValueEx(k, u"Big", type, data), 0u);
  EXPECT_EQ(data, big);
  SetString(k, u"After", u"x");
  RegCloseKey(k);
  EXPECT_EQ(HiveTemporaries(), std::vector<std::string>{});
}

// A writer sweeps the temporary files of writers that are gone, and only those: a live
// process's, a folder and names of other shapes stay.
TEST(Registry, AWriteSweepsTheTemporariesOfGoneWritersOnly) {
  kwtest::ScratchRoot root;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan"));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool folder;
    bool stays;
  };
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE.reg.tmp." + dead + ".123", false, false},
      {"HKEY_LOCAL_MACHINE.reg.lock.tmp." + dead + ".7", false, false},
      {"HKEY_LOCAL_MACHINE.reg.tmp." + live + ".123", false, true},
      {"HKEY_LOCAL_MACHINE.reg.tmp." + dead + ".9", true, true},
      {"HKEY_LOCAL_MACHINE.reg.tmp." + dead + ".x", false, true},
      {"HKEY_LOCAL_MACHINE.reg.tmp." + dead, false, true},
      {"HKEY_USERS.reg.tmp." + dead + ".5", false, true},
      {"notes.tmp." + dead + ".5", false, true},
  };
  for (const Case& c : cases) {
    if (c.folder)
      std::filesystem::create_directory(StateFolder() + "/" + c.name);
    else
      kwtest::WriteFile(StateFolder() + "/" + c.name, "left");
  }
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Kestrowan");
  SetString(k, u"Value", u"x");
  RegCloseKey(k);
  for (const Case& c : cases)
    EXPECT_EQ(std::filesystem::exists(StateFolder() + "/" + c.name), c.stays) << c.name;
}

// The parser over bytes: what it stores reads back to the same text.
TEST(Registry, ParsedTextIsStable) {
  const char* hives[] = {
      "REGEDIT4\n\n[Software\\Kestrowan]\n\"A\"=\"x\\\\y\\\"z\"\n@=dword:0000000a\n\"B\"=hex(7):61,00,00,00\n",
      "REGEDIT4\n[a\\b\\c]\n[a\\B\\d]\n\"v\"=hex:\n[]\n\"root\"=\"r\"\n",
      "",
  };
  for (const char* hive : hives) {
    std::string stored, again, reason;
    ASSERT_EQ(RegParseHiveText(hive, stored, reason), 0u) << reason;
    ASSERT_EQ(RegParseHiveText(stored, again, reason), 0u) << reason;
    EXPECT_EQ(again, stored);
  }
  std::string stored, reason;
  EXPECT_EQ(RegParseHiveText("REGEDIT4\n\"v\"=\"outside\"\n", stored, reason), ERROR_BADDB);
  EXPECT_EQ(reason, "line 2: value outside a key: \"v\"=\"outside\"");
}

}  // namespace
