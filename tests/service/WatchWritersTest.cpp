// What a user who may write a watch folder can make the running service program spend or read:
// answers written into a nearly full file system are charged to the folder's owner and fail
// as a full disk does; another user's file behind a second name is neither hashed nor unpacked;
// the folder monitors keep to their share of inotify watches; a temp folder planted in a
// shared folder is not the service's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/Locations.h"
#include "tests/service/ServiceTestSupport.h"

namespace fs = std::filesystem;

namespace watch_writers {

using kwsvc::Exists;
using kwsvc::WaitUntil;

constexpr uid_t kNobodyUser = 65534;

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void Give(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), kNobodyUser, kNobodyUser), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The MD5 slices of a version-5 checksum file, by python's hashlib.
std::string Md5Slices(const std::string& file) {
  const auto r = kwtest::RunPython(
      "import hashlib, os, sys\n"
      "size = os.path.getsize(sys.argv[1])\n"
      "slice = 2048\n"
      "while -(-size // slice) * 16 > 134217728: slice *= 2\n"
      "out = []\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    while True:\n"
      "        b = f.read(slice)\n"
      "        if not b: break\n"
      "        out.append(hashlib.md5(b).digest())\n"
      "sys.stdout.write(b''.join(out).hex())\n",
      {file});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

// A small ext4 file system mounted at a folder for the test's life (made with mkfs.ext4, a
// quarter of it reserved for root), unmounted even when the test fails.
class SmallDisk {
 public:
  SmallDisk(const std::string& image, const std::string& at) : at_(at) {
    fs::create_directories(at);
    const auto made = kwtest::Run("truncate -s 16M " + kwtest::Quote(image) + " && mkfs.ext4 -q -F -m 25 " +
                                  kwtest::Quote(image) + " 2>&1 && mount -o loop " + kwtest::Quote(image) + " " +
                                  kwtest::Quote(at) + " 2>&1");
    mounted_ = made.exitCode == 0;
    output_ = made.output;
  }
  ~SmallDisk() {
    if (mounted_) kwtest::Run("umount " + kwtest::Quote(at_) + " 2>&1 || umount -l " + kwtest::Quote(at_) + " 2>&1");
  }
  bool Mounted() const { return mounted_; }
  const std::string& Output() const { return output_; }
  // Free blocks, root's reserve included, in bytes (once the journal let go of freed ones).
  int64_t Free() const {
    kwtest::Run("sync -f " + kwtest::Quote(at_));
    struct statvfs s {};
    return ::statvfs(at_.c_str(), &s) == 0 ? static_cast<int64_t>(s.f_bfree) * static_cast<int64_t>(s.f_frsize) : -1;
  }
  // Free blocks for everyone but root, in bytes.
  int64_t Available() const {
    struct statvfs s {};
    return ::statvfs(at_.c_str(), &s) == 0 ? static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize) : -1;
  }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string output_;
};

class WatchWriters : public kwsvc::ServiceTest {
 protected:
  void Start(const std::string& values) {
    Registry("[Software\\Kestrowan]\n" + values);
    ASSERT_EQ(kwtest::Run(kwsvc::kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
    const auto started = Sc("start");
    ASSERT_EQ(started.exitCode, 0) << started.output << Log();
    running_ = true;
  }
  void Stop() {
    if (!running_) return;
    running_ = false;
    Sc("stop");
    kwtest::Run(kwsvc::kProgram + " /UNINSTALL /SILENT 2>&1");
  }
  void TearDown() override {
    Stop();
    kwsvc::ServiceTest::TearDown();
  }
  static bool AllGone(const std::vector<std::string>& files) {
    for (const std::string& f : files)
      if (Exists(f)) return false;
    return true;
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The running service program's process id, 0 when it cannot be found.
  static int ServicePid() {
    const auto q = Sc("query");
    const size_t at = q.output.find("PID: ");
    return at == std::string::npos ? 0 : std::atoi(q.output.c_str() + at + 5);
  }
  // The inotify watches that process holds (read from its /proc fdinfo here: cheap enough to be
  // asked at every turn of a wait), -1 when it is gone.
  static int Watches(int pid) {
    if (pid <= 0) return -1;
    std::error_code ec;
    fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fdinfo", ec);
    if (ec) return -1;
    int n = 0;
    for (; fd != fs::directory_iterator(); fd.increment(ec)) {
      std::ifstream info(fd->path());
      for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
    }
    return n;
  }

  bool running_ = false;
};

const char kV5[] = "\\\\\\ CHECKSUMREQ V5\r\n";

// A checksum file and a listing answer made in a folder of nobody's on a file system that is
// full for everyone but root: both fail as on a full disk (nothing half-written under a final
// name, nothing left under a temporary one), root's reserve is untouched, and what is written
// belongs to nobody. Beside it, a folder of nobody's with room gets both answers, nobody's.
TEST_F(WatchWriters, AnswersAreChargedToTheFolderOwner) {
  root_.LetOthersIn();
  const std::string full = Folder("full");
  SmallDisk disk(root_.Path() + "/full.img", full);
  ASSERT_TRUE(disk.Mounted()) << disk.Output();
  const std::string watch = full + "/watch";
  fs::create_directories(watch);
  Give(watch, 0755);
  // Files to list, made before the disk is full; then nobody fills it.
  for (int i = 0; i < 300; ++i) kwtest::WriteFile(watch + "/" + std::string(100, 'n') + std::to_string(i), "");
  ASSERT_EQ(kwtest::Run("truncate -s 64M " + kwtest::Quote(watch + "/hole.bin")).exitCode, 0);
  Give(watch + "/hole.bin", 0644);
  const std::string incoming = watch + "/Incoming Kestrowan Packages";
  fs::create_directories(incoming);
  Give(incoming, 0755);
  const auto zipped = kwtest::RunPython(
      "import os, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "    z.writestr('payload.bin', os.urandom(300000))\n",
      {incoming + "/big.zip"});
  ASSERT_EQ(zipped.exitCode, 0) << zipped.output;
  Give(incoming + "/big.zip", 0644);
  kwtest::Run("setpriv --reuid=65534 --regid=65534 --clear-groups dd if=/dev/zero of=" +
              kwtest::Quote(watch + "/fill") + " bs=1k 2>/dev/null");
  ASSERT_EQ(disk.Available(), 0);
  ASSERT_GT(disk.Free(), 1 << 20);

  const std::string roomy = Folder("roomy");
  Give(roomy, 0755);
  kwtest::WriteFile(roomy + "/small.txt", "small data\n");

  const std::string checksumRequest =
      Request("full/watch/Kestrowan.checksumrequest$$$1", 0, "hole.bin\r\n" + std::string(kV5));
  const std::string listRequest = Request("full/watch/Kestrowan.listrequest$$$2", 0, "");
  const std::string roomyChecksum =
      Request("roomy/Kestrowan.checksumrequest$$$3", 0, "small.txt\r\n" + std::string(kV5));
  const std::string roomyList = Request("roomy/Kestrowan.listrequest$$$4", 0, "");
  const int64_t freeBefore = disk.Free();

  Start("\"WatchFoldersForChecksumming\"=\"C:\\\\full\\\\watch,C:\\\\roomy\"\n"
        "\"WatchFoldersForZIPPackages\"=\"C:\\\\full\\\\watch\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  const std::vector<std::string> requests{checksumRequest, listRequest, roomyChecksum, roomyList,
                                          incoming + "/big.zip"};
  const std::string holeSums = watch + "/hole.bin.KestrowanMD5";
  const bool answered = WaitUntil([&] { return AllGone(requests) && Exists(holeSums); }, 240000);
  Stop();
  ASSERT_TRUE(answered) << Log();

  // The checksums could not be written: the empty file that says so, nobody's.
  EXPECT_EQ(SizeOf(watch + "/hole.bin.KestrowanMD5"), 0);
  EXPECT_EQ(OwnerOf(watch + "/hole.bin.KestrowanMD5"), kNobodyUser);
  EXPECT_FALSE(Exists(watch + "/hole.bin.KestrowanMD5$"));
  for (const char* name : {"Kestrowan.list$$$2", "Kestrowan.list$$$2.tmp"})
    EXPECT_FALSE(Exists(watch + "/" + name)) << name;
  // The package could not be unpacked: it is kept as ".err", nothing under the entry's name.
  EXPECT_TRUE(Exists(incoming + "/big.zip.err"));
  EXPECT_FALSE(Exists(incoming + "/payload.bin"));
  // Root's reserve is untouched but for the package's log (root's, a few hundred bytes).
  EXPECT_GE(disk.Free(), freeBefore - 8192) << freeBefore;
  EXPECT_EQ(disk.Available(), 0);

  EXPECT_EQ(kwtest::Hex(kwtest::ReadFile(roomy + "/small.txt.KestrowanMD5")), Md5Slices(roomy + "/small.txt"));
  EXPECT_EQ(OwnerOf(roomy + "/small.txt.KestrowanMD5"), kNobodyUser);
  ASSERT_TRUE(Exists(roomy + "/Kestrowan.list$$$4"));
  EXPECT_EQ(OwnerOf(roomy + "/Kestrowan.list$$$4"), kNobodyUser);
  EXPECT_NE(kwtest::ReadFile(roomy + "/Kestrowan.list$$$4").find("small.txt\r\n"), std::string::npos);
}

// Second names (hard links, which root can make whatever fs.protected_hardlinks says) of
// root's 0600 files in folders of nobody's: a data file is not hashed, a package is not
// unpacked, and a split part of root's does not serve nobody's package. A second name of the
// folder owner's own file and an ordinary package beside them are still answered.
TEST_F(WatchWriters, AnotherUsersFileBehindASecondNameIsRefused) {
  const std::string vault = root_.Path() + "/vault";
  fs::create_directories(vault);
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  kwtest::WriteFile(vault + "/secret.bin", "root's secret bytes\n");
  ASSERT_EQ(::chmod((vault + "/secret.bin").c_str(), 0600), 0);

  const std::string sums = Folder("sums");
  Give(sums, 0755);
  ASSERT_EQ(::link((vault + "/secret.bin").c_str(), (sums + "/victim.bin").c_str()), 0);
  kwtest::WriteFile(sums + "/mine.bin", "nobody's own bytes\n");
  Give(sums + "/mine.bin", 0644);
  ASSERT_EQ(::link((sums + "/mine.bin").c_str(), (sums + "/mine2.bin").c_str()), 0);
  kwtest::WriteFile(sums + "/plain.txt", "plain\n");
  const std::string checksumRequest =
      Request("sums/Kestrowan.checksumrequest$$$1", 0, "victim.bin\r\nmine2.bin\r\nplain.txt\r\n" + std::string(kV5));

  const std::string incoming = Folder("pk/Incoming Kestrowan Packages");
  Give(root_.DriveC() + "/pk", 0755);
  Give(incoming, 0755);
  auto zipOf = [](const std::string& archive, const std::string& entry) {
    const auto r = kwtest::RunPython(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr(sys.argv[2], 'the bytes of ' + sys.argv[2])\n",
        {archive, entry});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  };
  zipOf(vault + "/secret.zip", "stolen.txt");
  ASSERT_EQ(::chmod((vault + "/secret.zip").c_str(), 0600), 0);
  ASSERT_EQ(::link((vault + "/secret.zip").c_str(), (incoming + "/grab.zip").c_str()), 0);
  zipOf(incoming + "/control.zip", "control.txt");
  Give(incoming + "/control.zip", 0644);
  // nobody's split set whose first part is root's, behind a second name.
  const std::string src = root_.Path() + "/src";
  fs::create_directories(src);
  std::string text;
  for (int i = 0; text.size() < 250000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  kwtest::WriteFile(src + "/split.txt", text);
  ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(src) + " && zip -q -0 -s 100k " + kwtest::Quote(incoming + "/set.zip") +
                        " split.txt")
                .exitCode,
            0);
  for (const char* f : {"set.zip", "set.z02"}) Give(incoming + "/" + f, 0644);
  fs::rename(incoming + "/set.z01", vault + "/set.z01");
  ASSERT_EQ(::chmod((vault + "/set.z01").c_str(), 0600), 0);
  ASSERT_EQ(::link((vault + "/set.z01").c_str(), (incoming + "/set.z01").c_str()), 0);

  Start("\"WatchFoldersForChecksumming\"=\"C:\\\\sums\"\n\"WatchFoldersForZIPPackages\"=\"C:\\\\pk\"\n"
        "\"RemoteServiceFlag\"=\"65537\"\n");
  const std::vector<std::string> requests{checksumRequest, incoming + "/control.zip"};
  const std::string grabLog = incoming + "/grab.zip.err.log", setLog = incoming + "/set.zip.err.log";
  const bool answered = WaitUntil([&] { return AllGone(requests) && Exists(grabLog) && Exists(setLog); }, 240000);
  Stop();
  ASSERT_TRUE(answered) << Log();

  EXPECT_EQ(SizeOf(sums + "/victim.bin.KestrowanMD5"), 0);
  EXPECT_NE(Log().find("victim.bin: error opening: Access denied"), std::string::npos) << Log();
  EXPECT_EQ(kwtest::Hex(kwtest::ReadFile(sums + "/mine2.bin.KestrowanMD5")), Md5Slices(sums + "/mine.bin"));
  EXPECT_EQ(kwtest::Hex(kwtest::ReadFile(sums + "/plain.txt.KestrowanMD5")), Md5Slices(sums + "/plain.txt"));

  EXPECT_EQ(kwtest::ReadFile(incoming + "/control.txt"), "the bytes of control.txt");
  EXPECT_FALSE(Exists(incoming + "/stolen.txt"));
  EXPECT_FALSE(Exists(incoming + "/split.txt"));
  EXPECT_TRUE(Exists(incoming + "/grab.zip.err"));
  EXPECT_TRUE(Exists(incoming + "/set.zip.err"));
  // Root's files keep their bytes and their second names.
  EXPECT_EQ(kwtest::ReadFile(vault + "/secret.bin"), "root's secret bytes\n");
  EXPECT_TRUE(Exists(incoming + "/set.z01"));
}

// With subfolders watched and a share of four watches, a tree of twelve folders: requests
// written into folders beyond the share after the start are answered, the service never
// holds more than four watches, and the log says once that the share is taken.
TEST_F(WatchWriters, MonitorsKeepToTheirShareOfWatches) {
  std::string deep = "mon";
  for (int i = 0; i < 12; ++i) deep += "/d" + std::to_string(i);
  Folder(deep);
  Start("\"WatchFoldersForChecksumming\"=\"C:\\\\mon\"\n\"RemoteServiceFlag\"=\"65541\"\n"
        "\"MaxFolderWatches\"=dword:00000004\n");
  const std::string line = "the service's share of inotify watches (4, MaxFolderWatches) is taken";
  ASSERT_TRUE(WaitUntil([&] { return Log().find(line) != std::string::npos; }, 60000)) << Log();
  const int pid = ServicePid();
  ASSERT_GT(pid, 0);
  int most = 0;
  for (const std::string& at : {deep, std::string("mon/d0/d1/d2/d3/d4/d5")}) {
    kwtest::WriteFile(root_.DriveC() + "/" + at + "/data.txt", "data in " + at + "\n");
    const std::string request = Request(at + "/Kestrowan.checksumrequest$$$", 0, "data.txt\r\n" + std::string(kV5));
    EXPECT_TRUE(WaitUntil(
        [&] {
          most = std::max(most, Watches(pid));
          return !Exists(request);
        },
        60000))
        << at << Log();
    const std::string data = root_.DriveC() + "/" + at + "/data.txt";
    EXPECT_EQ(kwtest::Hex(kwtest::ReadFile(data + ".KestrowanMD5")), Md5Slices(data)) << at;
  }
  most = std::max(most, Watches(pid));
  EXPECT_EQ(ServicePid(), pid) << "the service program was started again";
  const std::string log = Log();
  Stop();
  EXPECT_GE(most, 0);
  EXPECT_LE(most, 4);
  EXPECT_EQ(Count(log, line), 1) << log;
}

// A temp folder planted under the name the service's once was, in a shared 1777 folder, is
// neither used nor in the way: the digests of a file whose digests spill out of memory are
// made. When the service's own temp folder is unusable, the request ends after its attempts
// with an empty checksum file instead of being tried again for good.
TEST_F(WatchWriters, PlantedTempFolderChangesNothing) {
  const std::string shared = root_.Path() + "/tmp";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string planted = shared + "/kestrowan-" + std::to_string(::getuid());
  fs::create_directories(planted);
  Give(planted, 0700);

  const std::string big = Folder("big");
  ASSERT_EQ(kwtest::Run("truncate -s 200M " + kwtest::Quote(big + "/hole.bin")).exitCode, 0);
  const std::string request = Request("big/Kestrowan.checksumrequest$$$1", 0, "hole.bin\r\n" + std::string(kV5));
  Start("\"WatchFoldersForChecksumming\"=\"C:\\\\big\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(request); }, 120000)) << Log();
  const std::string sums = big + "/hole.bin.KestrowanMD5";
  EXPECT_EQ(SizeOf(sums), 16 * (200 << 10) / 2);
  EXPECT_EQ(kwtest::Hex(kwtest::ReadFile(sums)), Md5Slices(big + "/hole.bin"));
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_EQ(OwnerOf(planted), kNobodyUser);
  EXPECT_EQ(Count(Log(), "is not a private folder"), 0) << Log();

  // The service's own temp folder taken over (only root could): attempts, then an end.
  if (::getuid() != 0) return;
  Stop();
  const std::string own = kw::plat::StateFolder() + "/tmp";
  fs::remove_all(own);
  fs::create_directories(own);
  Give(own, 0700);
  fs::remove(sums);
  const std::string again = Request("big/Kestrowan.checksumrequest$$$2", 0, "hole.bin\r\n" + std::string(kV5));
  Start("\"WatchFoldersForChecksumming\"=\"C:\\\\big\"\n\"RemoteServiceFlag\"=\"65537\"\n");
  ASSERT_TRUE(WaitUntil([&] { return !Exists(again); }, 120000)) << Log();
  Stop();
  EXPECT_EQ(SizeOf(sums), 0) << Log();
  EXPECT_NE(Log().find("Done with checksums, allok=1"), std::string::npos) << Log();
}

}  // namespace watch_writers
