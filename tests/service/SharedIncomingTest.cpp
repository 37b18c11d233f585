// What the running service program does with packages that a user who may write into a shared
// incoming folder drops: another user's split part is neither read nor deleted, nor a part
// still being written; an archive cannot turn its own integrity check off; entries that share
// their data are refused; a link or FIFO beside a package cut short stays as it is. Beside each
// case an ordinary package is still unpacked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/Locations.h"
#include "tests/service/ServiceTestSupport.h"

namespace fs = std::filesystem;
using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

constexpr uid_t kNobody = 65534;

class SharedIncoming : public kwsvc::ServiceTest {
 protected:
  // The incoming folder of a watch folder of its own, listed for the service.
  std::string Incoming(const std::string& watch) {
    watchList_ += (watchList_.empty() ? "" : ",") + std::string("C:\\\\") + watch;
    const std::string folder = Folder(watch + "/Incoming Kestrowan Packages");
    ::chmod(folder.c_str(), 01777);  // a shared incoming folder
    Control(folder);
    return folder;
  }
  // The ordinary package beside every case.
  static void Control(const std::string& folder) {
    const auto r = kwtest::RunPython(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('control.txt', 'control')\n",
        {folder + "/control.zip"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  static void Hostile(const std::vector<std::string>& arguments) {
    std::string command = std::string(kwtest::Python()) + " " + kwtest::TestSourceDir() + "/service/hostile_packages.py";
    for (const std::string& a : arguments) command += " " + kwtest::Quote(a);
    const auto r = kwtest::Run(command + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // A split set made by zip: name.zip, name.z01 ... of one stored file of the given size.
  void SplitSet(const std::string& folder, const std::string& name, const std::string& file, size_t bytes) {
    const std::string src = root_.Path() + "/src-" + name;
    fs::create_directories(src);
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of " + name + "\n";
    kwtest::WriteFile(src + "/" + file, text);
    ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(src) + " && zip -q -0 -s 100k " +
                          kwtest::Quote(folder + "/" + name + ".zip") + " " + kwtest::Quote(file))
                  .exitCode,
              0);
  }
  static void GiveTo(const std::string& path, uid_t user, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  static uid_t Owner(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  static std::string ErrLog(const std::string& package) {
    return Exists(package + ".err.log") ? kwtest::ReadFile(package + ".err.log") : std::string();
  }
  static bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // Starts the service on every incoming folder made so far and waits until each ordinary
  // package and each of the named files is gone; then stops it.
  void RunService(const std::vector<std::string>& gone) {
    Registry("[Software\\Kestrowan]\n\"WatchFoldersForZIPPackages\"=\"" + watchList_ +
             "\"\n\"RemoteServiceFlag\"=\"65537\"\n");
    ASSERT_EQ(kwtest::Run(kwsvc::kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
    const auto started = Sc("start");
    ASSERT_EQ(started.exitCode, 0) << started.output << Log();
    const bool done = WaitUntil(
        [&] {
          for (const std::string& f : gone)
            if (Exists(f)) return false;
          return true;
        },
        120000);
    const auto stopped = Sc("stop");
    kwtest::Run(kwsvc::kProgram + " /UNINSTALL /SILENT 2>&1");
    ASSERT_TRUE(done) << Log();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  }

  std::string watchList_;
};

TEST_F(SharedIncoming, NobodyElsesPartsNoCheckTurnedOffNoSharedDataNoLinkRenamed) {
  std::vector<std::string> gone;

  // Another user's first volume, mode 0600, and a package of another owner that names it as
  // its own volume 0, with a version that once switched the CRC check off.
  const std::string reach = Incoming("reach");
  SplitSet(reach, "vic", "secret.txt", 250000);
  ASSERT_TRUE(Exists(reach + "/vic.z01"));
  for (const char* other : {"vic.zip", "vic.z02"}) fs::remove(reach + "/" + std::string(other));
  GiveTo(reach + "/vic.z01", kNobody, 0600);
  const std::string victimPart = kwtest::ReadFile(reach + "/vic.z01");
  Hostile({"reach", reach + "/vic.z01", reach + "/vic.zip"});

  // A package that is an end record alone ("disk 1, directory on disk 0"): beside another
  // user's part, one named in another case, and one still being written.
  const std::string endOnly = Incoming("endonly");
  struct Part {
    std::string package, part;
  };
  const std::vector<Part> parts = {{"pkg.zip", "pkg.z01"}, {"backup.zip", "Backup.Z01"}, {"live.zip", "live.z01"}};
  for (const Part& p : parts) {
    Hostile({"endonly", endOnly + "/" + p.package});
    kwtest::WriteFile(endOnly + "/" + p.part, "the part " + p.part + " of its owner");
  }
  GiveTo(endOnly + "/pkg.z01", kNobody, 0600);
  GiveTo(endOnly + "/Backup.Z01", kNobody, 0600);
  const std::string livePart = endOnly + "/live.z01";
  kwtest::ChildHolder writer([&] { return ::open(livePart.c_str(), O_WRONLY | O_APPEND) >= 0; });
  ASSERT_TRUE(writer.Opened());

  // A set of the package's own owner (nobody) with a part of root's: unpacked, parts deleted.
  const std::string own = Incoming("own");
  SplitSet(own, "mine", "mine.txt", 250000);
  const std::string mineText = kwtest::ReadFile(root_.Path() + "/src-mine/mine.txt");
  for (const char* f : {"mine.zip", "mine.z02"}) GiveTo(own + "/" + std::string(f), kNobody, 0644);
  ASSERT_TRUE(Exists(own + "/mine.z01"));
  gone.push_back(own + "/mine.zip");

  // An entry whose CRC is wrong, with "version needed" 0x4114.
  const std::string version = Incoming("version");
  Hostile({"ownversion", version + "/crc.zip"});
  ASSERT_NE(kwtest::Run("unzip -tq " + kwtest::Quote(version + "/crc.zip") + " >/dev/null 2>&1").exitCode, 0);

  // Eight central records on one deflated record of 4 MiB of zeros; beside it a package whose
  // directory lists its entries in another order than their data.
  const std::string overlap = Incoming("overlap");
  Hostile({"overlap", overlap + "/bomb.zip", "4194304", "8"});
  Hostile({"reordered", overlap + "/reordered.zip"});
  // The outside tool refuses the one and passes the other.
  const auto unzipBomb = kwtest::Run("unzip -tq " + kwtest::Quote(overlap + "/bomb.zip") + " 2>&1");
  EXPECT_NE(unzipBomb.exitCode, 0);
  EXPECT_TRUE(Contains(unzipBomb.output, "overlapped")) << unzipBomb.output;
  EXPECT_EQ(kwtest::Run("unzip -tq " + kwtest::Quote(overlap + "/reordered.zip") + " >/dev/null").exitCode, 0);
  gone.push_back(overlap + "/reordered.zip");

  // Packages cut short that still wait for their copy, each followed and preceded by a link or
  // a FIFO of a package's name whose time stamp is two hours old (whatever order the folder
  // lists them in, one comes after a package cut short).
  const std::string cut = Incoming("cut");
  const std::string outside = root_.Path() + "/outside.txt";
  kwtest::WriteFile(outside, "outside");
  std::vector<std::string> cuts, planted;
  for (int i = 0; i < 4; ++i) {
    cuts.push_back(cut + "/c" + std::to_string(i) + ".zip");
    ASSERT_EQ(kwsvc::WriteCutPackages(root_.Path() + "/whole.zip", {cuts.back()}).exitCode, 0);
    const std::string name = cut + "/l" + std::to_string(i) + ".zip";
    if (i % 2 == 0)
      fs::create_symlink(outside, name);
    else
      ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
    ASSERT_EQ(kwtest::Run("touch -h -d '2 hours ago' " + kwtest::Quote(name)).exitCode, 0);
    planted.push_back(name);
  }

  for (const std::string& folder : {reach, endOnly, own, version, overlap, cut}) gone.push_back(folder + "/control.zip");
  for (const std::string& failed : {reach + "/vic.zip", version + "/crc.zip", overlap + "/bomb.zip"})
    gone.push_back(failed);
  for (const Part& p : parts) gone.push_back(endOnly + "/" + p.package);
  RunService(gone);
  writer.Release();

  for (const std::string& folder : {reach, endOnly, own, version, overlap, cut})
    EXPECT_EQ(kwtest::ReadFile(folder + "/control.txt"), "control") << folder;

  // The other user's part: not read out, not deleted; the package failed as one whose volume
  // cannot be had.
  EXPECT_FALSE(Exists(reach + "/stolen.txt"));
  EXPECT_TRUE(Exists(reach + "/vic.z01"));
  if (Exists(reach + "/vic.z01")) {
    EXPECT_EQ(kwtest::ReadFile(reach + "/vic.z01"), victimPart);
  }
  EXPECT_EQ(Owner(reach + "/vic.z01"), kNobody);
  const std::string reachLog = ErrLog(reach + "/vic.zip");
  EXPECT_TRUE(Contains(reachLog, " - Native: 00045 - WinErr: 5\r\nLastErrorCode:    24\r\nLastWin32Error:   5\r\n"))
      << reachLog;

  for (const Part& p : parts) {
    SCOPED_TRACE(p.part);
    EXPECT_TRUE(Exists(endOnly + "/" + p.part));
    if (Exists(endOnly + "/" + p.part)) {
      EXPECT_EQ(kwtest::ReadFile(endOnly + "/" + p.part), "the part " + p.part + " of its owner");
    }
    const std::string log = ErrLog(endOnly + "/" + p.package);
    const std::string why = p.part == "live.z01" ? "32" : "5";
    EXPECT_TRUE(Contains(log, " - Native: 00045 - WinErr: " + why + "\r\nLastErrorCode:    24\r\nLastWin32Error:   " +
                                  why + "\r\n"))
        << log;
  }

  EXPECT_EQ(kwtest::ReadFile(own + "/mine.txt"), mineText);
  for (const char* f : {"mine.z01", "mine.z02", "mine.zip.err"}) EXPECT_FALSE(Exists(own + "/" + std::string(f))) << f;

  // The CRC is checked whatever the version says; the other entry still comes out.
  EXPECT_EQ(kwtest::ReadFile(version + "/good.txt"), "good");
  EXPECT_FALSE(Exists(version + "/bad.txt"));
  const std::string crcLog = ErrLog(version + "/crc.zip");
  EXPECT_TRUE(Contains(crcLog, " - Native: 00008\r\nLastErrorCode:    4\r\n")) << crcLog;

  // Of the entries that share one record, one comes out; the package fails with its log.
  int extracted = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string z = overlap + "/z" + std::to_string(i) + ".bin";
    if (!Exists(z)) continue;
    ++extracted;
    EXPECT_EQ(fs::file_size(z), 4194304u);
  }
  EXPECT_EQ(extracted, 1);
  const std::string bombLog = ErrLog(overlap + "/bomb.zip");
  EXPECT_TRUE(Contains(bombLog, "LastErrorMessage: Invalid archive file. - Native: 00035\r\nLastErrorCode:    18\r\n"))
      << bombLog;
  for (const std::string n : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "the bytes of " + n + "\n";
    EXPECT_EQ(kwtest::ReadFile(overlap + "/" + n), expected) << n;
  }

  // The packages cut short wait; what stands beside them under a package's name stays as it is.
  for (const std::string& c : cuts) EXPECT_TRUE(Exists(c)) << c;
  for (const std::string& p : planted) {
    SCOPED_TRACE(p);
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode));
    EXPECT_FALSE(Exists(p + ".err"));
    EXPECT_FALSE(Exists(p + ".err.log"));
  }
  EXPECT_EQ(kwtest::ReadFile(outside), "outside");
}

}  // namespace
