// Incoming packages made by zip, 7zz and python's zipfile, unpacked into mapped drives and
// below the incoming folder; failed packages judged byte for byte by their .err and .log;
// listing parts packed as archives that unzip tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/Strings.h"
#include "service/ServiceJournal.h"
#include "service/SyncRemoteZIP.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/tools/TestSupport.h"

namespace fs = std::filesystem;

namespace kw {
namespace {

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteConfig("[Drives]\nC=" + root_.DriveC() + "\nD=" + root_.Path() +
                      "/d\n[Shares]\n\\\\server\\share=" + root_.Share() + "\n");
    fs::create_directories(Incoming());
    fs::create_directories(root_.Path() + "/d");
    fs::create_directories(root_.Share());
    link_.OnStatus = [this](int32_t row, std::u16string_view text) {
      lines_.push_back(std::to_string(row) + " " + plat::Utf16ToUtf8(text));
    };
    link_.OnLastSuccess = [this](std::u16string_view text) { lastSuccess_ = plat::Utf16ToUtf8(text); };
  }

  std::string Incoming() const { return root_.DriveC() + "/watch/Incoming Kestrowan Packages"; }
  std::string WinIncoming() const { return "C:\\watch\\Incoming Kestrowan Packages\\"; }
  std::string D() const { return root_.Path() + "/d"; }
  void Scan() { ProcessIncomingPackages(link_, u"C:\\watch"); }

  // A package written by python's zipfile: pairs of stored name and bytes.
  void PythonPackage(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& path = "") {
    std::vector<std::string> args = {path.empty() ? Incoming() + "/" + name : path};
    for (const auto& [n, bytes] : entries) {
      args.push_back(n);
      args.push_back(
          kwtest::Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    }
    const auto r = kwtest::RunPython(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    a = sys.argv[2:]\n"
        "    for i in range(0, len(a), 2):\n"
        "        z.writestr(a[i], bytes.fromhex(a[i + 1]))\n",
        args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  bool Has(const std::string& line) const {
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }

  std::string ExpectedLog(const std::string& package, const std::string& message, int64_t code, int64_t win32) {
    return "Error extracting ZIP file. Renaming to .err: " + WinIncoming() + package +
           "\r\n\r\nLastErrorMessage: " + message + "\r\nLastErrorCode:    " + std::to_string(code) +
           "\r\nLastWin32Error:   " + std::to_string(win32) + "\r\nOpenError:        FALSE\r\n";
  }

  // The log of a package given up on as cut short an hour after its last change.
  std::string CutShortGivenUpLog(const std::string& package) {
    return ExpectedLog(package,
                       "The package ends before its central directory: it was copied only in part and nothing has "
                       "written to it for an hour",
                       0, 0);
  }

  kwtest::ScratchRoot root_;
  TServiceLink link_;
  std::vector<std::string> lines_;
  std::string lastSuccess_;
};

TEST_F(Packages, EmptyFolderOnlyReportsIdle) {
  kwtest::WriteFile(Incoming() + "/notes.txt", "x");
  Scan();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "2 Checking:\r\n" + WinIncoming() + "*.zip");
  EXPECT_EQ(lines_[1], "1 Unzipper: Idle. Watching \r\n" + WinIncoming() + "*.zip");
}

TEST_F(Packages, AbsoluteTargetsGoThroughTheDriveMapsAndRelativeOnesBelowTheIncomingFolder) {
  PythonPackage(
      "p.zip",
      {{"C:\\D\xc3\xb7\\Data\\a.txt", "alpha"}, {"C:\\\\\\server\\share\\s.txt", "share"}, {"docs/y.txt", "why"}});
  Scan();
  EXPECT_EQ(kwtest::ReadFile(D() + "/Data/a.txt"), "alpha");
  EXPECT_EQ(kwtest::ReadFile(root_.Share() + "/s.txt"), "share");
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/docs/y.txt"), "why");
  EXPECT_FALSE(fs::exists(Incoming() + "/p.zip"));
  EXPECT_TRUE(Has("2 Extracting ZIP file:\r\n" + WinIncoming() + "p.zip"));
  EXPECT_TRUE(Has("2 Deleting file\r\n" + WinIncoming() + "p.zip"));
  EXPECT_TRUE(Has("2 Done with file\r\n" + WinIncoming() + "p.zip"));
  EXPECT_EQ(lastSuccess_, "Extract:p.zip");
}

TEST_F(Packages, EntriesAimedOutsideTheMappedRootsAreRefusedOneByOne) {
  fs::create_directories(root_.Path() + "/outside");
  const auto before = kwtest::Snapshot(root_.Path() + "/outside");
  const std::vector<std::string> refused = {
      "C:\\Z\xc3\xb7\\x.txt",                   // unmapped drive
      "C:\\\\etc\\native.txt",                  // the native root
      "/abs/native2.txt",                       // the native root, ZIP style
      "\\\\?\\GLOBALROOT\\Device\\x.txt",       // object-manager form
      "\\\\.\\PhysicalDrive0",                  // device form
      "\\\\.\\D:\\dev.txt",                     // device form of a mapped drive
      "\\\\.\\UNC\\server\\share\\dev2.txt",    // device form of a mapped share
      "C:\\D\xc3\xb7\\..\\..\\outside\\u.txt",  // above the drive root
      "../../../outside/v.txt",                 // above the incoming folder
      "\\\\?\\UNC\\other\\share\\w.txt",        // unmapped share
      "C:\\\\\\other\\share\\w2.txt",           // unmapped share, plain form
  };
  // One package per refused name, each with entries that are fine beside it.
  for (size_t i = 0; i < refused.size(); ++i)
    PythonPackage("bad" + std::to_string(i) + ".zip",
                  {{"fine/" + std::to_string(i) + ".txt", "a"},
                   {refused[i], "bad"},
                   {"\\\\?\\D:\\ok\\" + std::to_string(i) + ".txt", "d"},
                   {"\\\\?\\UNC\\server\\share\\" + std::to_string(i) + ".txt", "s"}});
  Scan();
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    const std::string n = std::to_string(i);
    EXPECT_EQ(kwtest::ReadFile(Incoming() + "/fine/" + n + ".txt"), "a");
    EXPECT_EQ(kwtest::ReadFile(D() + "/ok/" + n + ".txt"), "d");
    EXPECT_EQ(kwtest::ReadFile(root_.Share() + "/" + n + ".txt"), "s");
    EXPECT_FALSE(fs::exists(Incoming() + "/bad" + n + ".zip"));
    const std::string log = kwtest::ReadFile(Incoming() + "/bad" + n + ".zip.err.log");
    EXPECT_NE(log.find(" - Native: 00019\r\nLastErrorCode:    9\r\n"), std::string::npos) << log;
  }
  EXPECT_EQ(kwtest::Snapshot(root_.Path() + "/outside"), before);
  EXPECT_FALSE(fs::exists(root_.DriveC() + "/etc"));
  EXPECT_FALSE(fs::exists(Incoming() + "/etc"));
  EXPECT_FALSE(fs::exists(Incoming() + "/abs"));
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_FALSE(fs::exists("/etc/native.txt"));
  EXPECT_FALSE(fs::exists(D() + "/dev.txt"));
  EXPECT_FALSE(fs::exists(root_.Share() + "/dev2.txt"));
}

TEST_F(Packages, WhatAPackageMakesTakesTheOwnerOfItsFolderAndTheUmaskModes) {
  fs::create_directories(D() + "/Data");
  ASSERT_EQ(::chown(D().c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chown(Incoming().c_str(), 65534, 65534), 0);
  PythonPackage("o.zip", {{"docs/deeper/y.txt", "y"}, {"C:\\D\xc3\xb7\\New\\a.txt", "a"}, {"top.txt", "t"}});
  const mode_t old = ::umask(027);
  Scan();
  ::umask(old);
  struct Want {
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const std::vector<Want> wants = {
      {Incoming() + "/docs", 65534, 65534, 0750},
      {Incoming() + "/docs/deeper", 65534, 65534, 0750},
      {Incoming() + "/docs/deeper/y.txt", 65534, 65534, 0640},
      {Incoming() + "/top.txt", 65534, 65534, 0640},
      {D() + "/New", 4321, 4322, 0750},
      {D() + "/New/a.txt", 4321, 4322, 0640},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    struct stat st {};
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, w.uid);
    EXPECT_EQ(st.st_gid, w.gid);
    EXPECT_EQ(st.st_mode & 07777, w.mode);
  }
  struct stat data {};
  ASSERT_EQ(::lstat((D() + "/Data").c_str(), &data), 0);
  EXPECT_EQ(data.st_uid, 0u);
}

TEST_F(Packages, LinksPlantedOnTheWayAreNotFollowedOut) {
  fs::create_directories(root_.Path() + "/outside");
  fs::create_directories(D() + "/Data");
  fs::create_directory_symlink(root_.Path() + "/outside", Incoming() + "/docs");
  fs::create_directory_symlink(root_.Path() + "/outside", D() + "/Data/sub");
  // A link that stays inside the drive's root is not followed either.
  fs::create_directories(D() + "/Other");
  fs::create_directory_symlink(D() + "/Other", D() + "/Data/inside");
  // A link and a FIFO at target names are replaced as themselves, never written through.
  kwtest::WriteFile(root_.Path() + "/outside/victim.txt", "victim");
  fs::create_symlink(root_.Path() + "/outside/victim.txt", Incoming() + "/over.txt");
  ASSERT_EQ(::mkfifo((Incoming() + "/pipe.txt").c_str(), 0666), 0);
  const auto before = kwtest::Snapshot(root_.Path() + "/outside");
  PythonPackage("l.zip", {{"docs/y.txt", "y"},
                          {"C:\\D\xc3\xb7\\Data\\sub\\z.txt", "z"},
                          {"C:\\D\xc3\xb7\\Data\\inside\\i.txt", "i"},
                          {"keep.txt", "k"},
                          {"over.txt", "o"},
                          {"pipe.txt", "p"}});
  Scan();
  EXPECT_EQ(kwtest::Snapshot(root_.Path() + "/outside"), before);
  EXPECT_EQ(kwtest::ReadFile(root_.Path() + "/outside/victim.txt"), "victim");
  EXPECT_TRUE(fs::is_empty(D() + "/Other"));
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/keep.txt"), "k");
  EXPECT_FALSE(fs::is_symlink(Incoming() + "/over.txt"));
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/over.txt"), "o");
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/pipe.txt"), "p");
  EXPECT_TRUE(fs::exists(Incoming() + "/l.zip.err"));
}

TEST_F(Packages, PlantedLinksAndFifosUnderPackageNamesAreLeftAlone) {
  PythonPackage("", {{"secret.txt", "root only"}}, root_.Path() + "/private.zip");
  fs::create_symlink(root_.Path() + "/private.zip", Incoming() + "/link.zip");
  ASSERT_EQ(::mkfifo((Incoming() + "/fifo.zip").c_str(), 0666), 0);
  Scan();
  EXPECT_FALSE(fs::exists(Incoming() + "/secret.txt"));
  EXPECT_TRUE(fs::is_symlink(Incoming() + "/link.zip"));
  EXPECT_TRUE(fs::is_fifo(Incoming() + "/fifo.zip"));
  EXPECT_TRUE(fs::exists(root_.Path() + "/private.zip"));
  EXPECT_FALSE(fs::exists(Incoming() + "/link.zip.err"));
  EXPECT_FALSE(fs::exists(Incoming() + "/fifo.zip.err"));
}

TEST_F(Packages, EncryptedPackageFailsWithItsLogAndTakesTheNextFreeErrName) {
  kwtest::WriteFile(root_.Path() + "/secret.txt", "hidden");
  const std::string package = Incoming() + "/enc.zip";
  const auto r =
      kwtest::Run("cd " + kwtest::Quote(root_.Path()) + " && zip -q -P pw " + kwtest::Quote(package) + " secret.txt");
  ASSERT_EQ(r.exitCode, 0);
  kwtest::WriteFile(package + ".err", "older failure");
  Scan();
  EXPECT_EQ(kwtest::ReadFile(package + ".err"), "older failure");
  ASSERT_TRUE(fs::exists(package + ".err.err"));
  EXPECT_EQ(kwtest::ReadFile(package + ".err.err.log"),
            ExpectedLog("enc.zip", "Password incorrect or missing - encryption may not be supported", 0, 0));
  EXPECT_FALSE(fs::exists(Incoming() + "/secret.txt"));
  EXPECT_TRUE(Has("2 Error extracting ZIP file. Renaming to .err:\r\n" + WinIncoming() + "enc.zip"));
}

TEST_F(Packages, AesPackageOf7zzOpensWithTheFallbackPasswordFromTheStateFolder) {
  kwtest::WriteFile(root_.Path() + "/aes.txt", "aes content");
  const std::string package = Incoming() + "/aes.zip";
  ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(root_.Path()) + " && 7zz a -bd -tzip -mem=AES256 -pK7q " +
                        kwtest::Quote(package) + " aes.txt >/dev/null")
                .exitCode,
            0);
  const std::string state = root_.Path() + "/var/lib/kestrowan";
  fs::create_directories(state);
  // Readable by others: not taken.
  kwtest::WriteFile(state + "/FallbackPassword", "K7q\n");
  ::chmod((state + "/FallbackPassword").c_str(), 0644);
  EXPECT_EQ(ReadFallbackPassword(), "");
  ::chmod((state + "/FallbackPassword").c_str(), 0600);
  EXPECT_EQ(ReadFallbackPassword(), "K7q");
  Scan();
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/aes.txt"), "aes content");
  EXPECT_FALSE(fs::exists(package));
  for (const std::string& l : lines_) EXPECT_EQ(l.find("K7q"), std::string::npos) << l;
}

TEST_F(Packages, EntryWithBadCrcIsSkippedTheOthersComeOutAndEachLogNamesItsOwnPackage) {
  PythonPackage("a_crc.zip",
                {{"good1.txt", "first good"}, {"broken.txt", std::string(4000, 'b')}, {"good2.txt", "g2"}});
  // Flip one byte of broken.txt's data: python's struct finds it through the local header.
  const auto r = kwtest::RunPython(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1]); i = z.getinfo('broken.txt'); z.close()\n"
      "b = bytearray(open(sys.argv[1], 'rb').read())\n"
      "import struct\n"
      "n, e = struct.unpack('<HH', b[i.header_offset + 26:i.header_offset + 30])\n"
      "p = i.header_offset + 30 + n + e + i.compress_size // 2\n"
      "b[p] ^= 0x55\n"
      "open(sys.argv[1], 'wb').write(b)\n",
      {Incoming() + "/a_crc.zip"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // A second package after it fails on its own: its log must not repeat the first's failure.
  kwtest::WriteFile(root_.Path() + "/s.txt", "s");
  ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(root_.Path()) + " && zip -q -P pw " +
                        kwtest::Quote(Incoming() + "/b_enc.zip") + " s.txt")
                .exitCode,
            0);
  Scan();
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/good1.txt"), "first good");
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/good2.txt"), "g2");
  EXPECT_FALSE(fs::exists(Incoming() + "/broken.txt"));
  ASSERT_TRUE(fs::exists(Incoming() + "/a_crc.zip.err"));
  const std::string log = kwtest::ReadFile(Incoming() + "/a_crc.zip.err.log");
  EXPECT_EQ(log.rfind("Error extracting ZIP file. Renaming to .err: " + WinIncoming() + "a_crc.zip\r\n\r\n", 0), 0u);
  EXPECT_NE(log.find("\r\nLastErrorMessage: Invalid size or check sum"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nLastErrorCode:    4\r\n"), std::string::npos) << log;
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/b_enc.zip.err.log"),
            ExpectedLog("b_enc.zip", "Password incorrect or missing - encryption may not be supported", 0, 0));
}

TEST_F(Packages, SplitSetOfZipWithAKestrowanPartIsExtractedAndEveryPartDeleted) {
  std::string big;
  for (int i = 0; i < 60000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  fs::create_directories(root_.Path() + "/src");
  kwtest::WriteFile(root_.Path() + "/src/big.txt", big);
  kwtest::WriteFile(root_.Path() + "/src/small.txt", "small");
  ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(root_.Path() + "/src") + " && zip -q -0 -s 100k " +
                        kwtest::Quote(Incoming() + "/set.zip") + " big.txt small.txt")
                .exitCode,
            0);
  ASSERT_TRUE(fs::exists(Incoming() + "/set.z02"));
  fs::rename(Incoming() + "/set.z02", Incoming() + "/set.z02.part7.$kestrowan");
  Scan();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Incoming())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.txt", "small.txt"}));
  if (fs::exists(Incoming() + "/set.zip.err.log")) ADD_FAILURE() << kwtest::ReadFile(Incoming() + "/set.zip.err.log");
  ASSERT_TRUE(fs::exists(Incoming() + "/big.txt"));
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/big.txt"), big);
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/small.txt"), "small");
}

TEST_F(Packages, PackageOf7zzWithFoldersAndATimeOutsideTheDosRange) {
  fs::create_directories(root_.Path() + "/src/t/deep");
  kwtest::WriteFile(root_.Path() + "/src/t/one.txt", "one");
  kwtest::WriteFile(root_.Path() + "/src/t/deep/two.txt", "two");
  const std::string package = Incoming() + "/seven.zip";
  ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(root_.Path() + "/src") + " && 7zz a -bd -tzip " + kwtest::Quote(package) +
                        " t >/dev/null")
                .exitCode,
            0);
  // 1970: no DOS form of this time.
  ASSERT_EQ(kwtest::Run("touch -d @86400 " + kwtest::Quote(package)).exitCode, 0);
  Scan();
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/t/one.txt"), "one");
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/t/deep/two.txt"), "two");
  EXPECT_FALSE(fs::exists(package));
}

TEST_F(Packages, PackageStillBeingWrittenByAnotherProcessWaitsUntilItIsComplete) {
  PythonPackage("", {{"slow/a.txt", std::string(50000, 'a')}, {"slow/b.txt", "b"}}, root_.Path() + "/whole.zip");
  const std::string whole = kwtest::ReadFile(root_.Path() + "/whole.zip");
  const std::string target = Incoming() + "/slow.zip";
  // The copier writes half, then waits for a go before the rest.
  const std::string go = root_.Path() + "/go";
  const std::string code =
      "import sys, os, time\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "f = open(sys.argv[2], 'wb')\n"
      "f.write(d[:len(d)//2]); f.flush()\n"
      "open(sys.argv[3] + '.half', 'w').close()\n"
      "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n"
      "for i in range(len(d)//2, len(d), 4096): f.write(d[i:i+4096]); f.flush(); time.sleep(0.001)\n"
      "f.close()\n";
  std::thread copier([&] { kwtest::RunPython(code, {root_.Path() + "/whole.zip", target, go}); });
  for (int i = 0; i < 1000 && !fs::exists(go + ".half"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(go + ".half"));
  Scan();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target + ".err"));
  EXPECT_FALSE(fs::exists(Incoming() + "/slow"));
  kwtest::WriteFile(go, "");
  copier.join();
  EXPECT_EQ(kwtest::ReadFile(target), whole);
  Scan();
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/slow/a.txt"), std::string(50000, 'a'));
  EXPECT_EQ(kwtest::ReadFile(Incoming() + "/slow/b.txt"), "b");
  EXPECT_FALSE(fs::exists(target));
}

// A package copied in part has no central directory yet: nothing of it is delivered while
// its copy may still go on; the rest of the copy makes it whole; one that nobody has written
// to for an hour fails with its log and stays as ".err".
TEST_F(Packages, PackageCutShortWaitsForItsCopyAndFailsAfterAnHourWithoutWrites) {
  const std::string whole = root_.Path() + "/whole.zip";
  const auto made = kwsvc::WriteCutPackages(whole, {root_.Path() + "/cut.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string cut = kwtest::ReadFile(root_.Path() + "/cut.zip");
  const std::string package = Incoming() + "/pkg.zip";
  for (int round = 0; round < 2; ++round) {
    kwtest::WriteFile(package, cut);
    Scan();
    Scan();
    EXPECT_EQ(kwtest::ReadFile(package), cut);
    EXPECT_FALSE(fs::exists(package + ".err"));
    EXPECT_FALSE(fs::exists(Incoming() + "/one.txt"));
    EXPECT_FALSE(fs::exists(Incoming() + "/two.bin"));
    if (round == 1) break;
    // The rest of the copy arrives.
    kwtest::WriteFile(package, kwtest::ReadFile(whole));
    Scan();
    EXPECT_EQ(kwtest::ReadFile(Incoming() + "/one.txt"), "first");
    EXPECT_EQ(fs::file_size(Incoming() + "/two.bin"), 200000u);
    EXPECT_FALSE(fs::exists(package));
    fs::remove(Incoming() + "/one.txt");
    fs::remove(Incoming() + "/two.bin");
  }
  ASSERT_EQ(kwtest::Run("touch -d '61 minutes ago' " + kwtest::Quote(package)).exitCode, 0);
  Scan();
  EXPECT_FALSE(fs::exists(package));
  EXPECT_EQ(kwtest::ReadFile(package + ".err"), cut);
  EXPECT_EQ(kwtest::ReadFile(package + ".err.log"), CutShortGivenUpLog("pkg.zip"));
  EXPECT_FALSE(fs::exists(Incoming() + "/one.txt"));
  EXPECT_TRUE(Has("2 Error extracting ZIP file. Renaming to .err:\r\n" + WinIncoming() + "pkg.zip"));
}

// The incoming folder swapped for a link to a folder with a file of the package's name, in a
// tight loop: whatever scan meets the swap, no file there is ever opened.
TEST_F(Packages, ASwappedIncomingFolderIsNeverLookedIntoByItsPath) {
  const auto made = kwsvc::WriteCutPackages(root_.Path() + "/whole.zip", {Incoming() + "/pkg.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string outside = root_.Path() + "/outside";
  fs::create_directories(outside);
  fs::copy_file(Incoming() + "/pkg.zip", outside + "/pkg.zip");
  fs::create_directory_symlink(outside, root_.DriveC() + "/watch/link");
  const auto before = kwtest::Snapshot(outside);
  kwtest::OpenWatch opened(outside);
  {
    kwtest::FolderSwapper swapper(Incoming(), root_.DriveC() + "/watch/link");
    for (int round = 0; round < 300; ++round) Scan();
  }
  EXPECT_EQ(opened.Opened(), std::vector<std::string>{});
  EXPECT_EQ(kwtest::Snapshot(outside), before);
  // The package waits for the rest of its copy, as it did before.
  EXPECT_TRUE(fs::exists(Incoming() + "/pkg.zip"));
  EXPECT_FALSE(fs::exists(Incoming() + "/pkg.zip.err"));
}

// A package cut short and dated ahead of the clock waits an hour from when it was first seen
// as it is, not for ever; a change to it (its date or its bytes) starts the hour anew.
TEST_F(Packages, PackageCutShortAndDatedAheadFailsAnHourAfterItWasFirstSeenUnchanged) {
  const std::string whole = root_.Path() + "/whole.zip";
  const auto made = kwsvc::WriteCutPackages(whole, {root_.Path() + "/cut.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string cut = kwtest::ReadFile(root_.Path() + "/cut.zip");
  const std::string package = Incoming() + "/pkg.zip";
  kwtest::WriteFile(package, cut);
  ASSERT_EQ(kwtest::Run("touch -d 'now + 1 day' " + kwtest::Quote(package)).exitCode, 0);
  const double start = plat::NowUtcDateTime();
  double minutes = 0;
  remotezip_testing::Hooks().Now = [&] { return start + minutes / (24 * 60); };
  struct Step {
    double minutes;
    const char* change;  // a shell command on the package ($P) before the scan, or none
    bool givenUp;
  };
  const Step steps[] = {
      {0, nullptr, false},
      {59, nullptr, false},
      {59, "touch -d 'now + 2 days' \"$P\"", false},  // a new date: seen anew
      {100, nullptr, false},
      // Other bytes under the same date: seen anew.
      {117, "t=$(stat -c %y \"$P\") && truncate -s -1 \"$P\" && touch -d \"$t\" \"$P\"", false},
      {160, nullptr, false},
      {178, nullptr, true},
  };
  std::string kept = cut;
  for (const Step& step : steps) {
    minutes = step.minutes;
    if (step.change) {
      ASSERT_EQ(kwtest::Run("P=" + kwtest::Quote(package) + "; " + step.change).exitCode, 0);
      kept = kwtest::ReadFile(package);
    }
    Scan();
    EXPECT_EQ(fs::exists(package), !step.givenUp) << "at minute " << step.minutes;
    EXPECT_EQ(fs::exists(package + ".err"), step.givenUp) << "at minute " << step.minutes;
  }
  remotezip_testing::Hooks() = {};
  EXPECT_EQ(kwtest::ReadFile(package + ".err"), kept);
  EXPECT_EQ(kwtest::ReadFile(package + ".err.log"), CutShortGivenUpLog("pkg.zip"));
  EXPECT_FALSE(fs::exists(Incoming() + "/one.txt"));
}

// A package that meets a full disk says so in the log, with the entry it hit, as an error
// line (not only in its ".err.log").
TEST_F(Packages, AFullDiskIsNamedInTheLogWithTheEntryItHit) {
  kwsvc::SmallTmpfs disk(D(), "256k");
  ASSERT_TRUE(disk.Mounted());
  const auto made = kwtest::RunPython("import sys, os, zipfile\n"
                                      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                      "    z.writestr('C:\\\\D\\u00f7\\\\big.bin', os.urandom(1000000))\n",
                                      {Incoming() + "/p.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  Scan();
  EXPECT_TRUE(fs::exists(Incoming() + "/p.zip.err"));
  std::string line;
  for (const std::string& l : lines_)
    if (l.rfind("2 Error extracting ZIP file C:", 0) == 0) line = l.substr(2);
  EXPECT_EQ(line, "Error extracting ZIP file " + WinIncoming() + "p.zip: Not enough disk space. (D:\\big.bin)");
  EXPECT_EQ(StatusLinePriority(plat::W(line)), plat::LogPriority::Error);
  EXPECT_NE(kwtest::ReadFile(Incoming() + "/p.zip.err.log").find("LastErrorMessage: Not enough disk space."),
            std::string::npos);
}

// ---- listing parts ----------------------------------------------------------------------------

TEST_F(Packages, ListingPartIsPackedUnderItsFinalNameAndHoldsExactlyThePlainBytes) {
  std::string part = "\"VER\":1.3\r\n";
  for (int i = 0; i < 20000; ++i) part += "name" + std::to_string(i) + "\r\n:" + std::to_string(i * 31) + "\r\n";
  part += ":::END\r\n";
  const std::string folder = root_.DriveC() + "/w";
  fs::create_directories(folder);
  kwtest::WriteFile(folder + "/Kestrowan.listing.001.tmp", part);
  const std::u16string tmp = u"C:\\w\\Kestrowan.listing.001.tmp";
  const std::u16string fin = u"C:\\w\\Kestrowan.listing.001";
  ASSERT_TRUE(ZipListingPart(tmp, fin, fin));
  const std::string archive = folder + "/Kestrowan.listing.001";
  EXPECT_EQ(kwtest::Run("unzip -tq " + kwtest::Quote(archive) + " >/dev/null").exitCode, 0);
  const auto r = kwtest::RunPython(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.namelist())\n"
      "sys.stdout.write(z.read(z.namelist()[0]).hex())\n",
      {archive});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "['Kestrowan.listing.001']");
  EXPECT_EQ(r.output.substr(r.output.find('\n') + 1),
            kwtest::Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size())));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kestrowan.listing.001", "Kestrowan.listing.001.tmp"}));
}

TEST_F(Packages, ListingPartThatCannotBePackedLeavesNothingUnderTheFinalName) {
  const std::string folder = root_.DriveC() + "/w";
  fs::create_directories(folder);
  // Nothing matches the mask: no archive is delivered.
  EXPECT_FALSE(ZipListingPart(u"C:\\w\\missing.tmp", u"C:\\w\\Kestrowan.listing", u"C:\\w\\Kestrowan.listing"));
  EXPECT_TRUE(fs::is_empty(folder));
  // A folder where the archive is built: packing fails, the final name stays free.
  kwtest::WriteFile(folder + "/Kestrowan.listing.tmp", "\"VER\":1.3\r\n:::END\r\n");
  fs::create_directories(folder + "/Kestrowan.listing.zip$tmp");
  bool packed = true;
  try {
    packed = ZipListingPart(u"C:\\w\\Kestrowan.listing.tmp", u"C:\\w\\Kestrowan.listing", u"C:\\w\\Kestrowan.listing");
  } catch (...) {
    packed = false;
  }
  EXPECT_FALSE(packed);
  EXPECT_FALSE(fs::exists(folder + "/Kestrowan.listing"));
}

}  // namespace
}  // namespace kw
