// The running service program while someone who can write a watched folder swaps a folder the
// service works in for a link to a root-only folder, in a tight loop (renameat2 with
// RENAME_EXCHANGE): nothing in that folder changes, nothing blocks, and the service goes on.
// Also a package of very deep folders beside an ordinary one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/services/ServiceManager.h"
#include "platform/system/Locations.h"
#include "tests/service/ServiceTestSupport.h"

namespace fs = std::filesystem;
using kwsvc::Exists;
using kwsvc::WaitUntil;

namespace {

// A child process that exchanges each folder with its link, as fast as it can, for a while;
// every round exchanges twice, so each name holds what it held before once the child ends.
class Swapper {
 public:
  Swapper(const std::vector<std::pair<std::string, std::string>>& pairs, int seconds) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    timespec start {}, now {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long swapped = 0;
    do {
      for (const auto& [folder, link] : pairs)
        for (int i = 0; i < 2; ++i)
          swapped += ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < seconds);
    ::_exit(swapped > 0 ? 0 : 1);
  }
  ~Swapper() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  // True when the child swapped and ended by itself.
  bool Wait() {
    int status = 0;
    waited_ = true;
    return pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

class SwappedFolders : public kwsvc::ServiceTest {
 protected:
  void TearDown() override {
    kwtest::Run(kwsvc::kSc + " stop Kestrowan_RemoteService 2>&1");
    kwtest::Run(kwsvc::kProgram + " /UNINSTALL /SILENT 2>&1");
    kwsvc::ServiceTest::TearDown();
  }
  // The root-only folder that the links lead to: mode 0700, with a 0600 file of root's and a
  // root file under a stale listing part's name.
  std::string Secret() {
    const std::string secret = root_.Path() + "/secret";
    fs::create_directory(secret);
    EXPECT_EQ(::chmod(secret.c_str(), 0700), 0);
    for (const char* name : {"secret.txt", "Kestrowan.list$$$.005"}) {
      kwtest::WriteFile(secret + "/" + name, std::string("root's own ") + name + "\n");
      EXPECT_EQ(::chmod((secret + "/" + name).c_str(), 0600), 0);
    }
    secretBefore_ = Contents(secret);
    return secret;
  }
  // Every entry with its mode and size, and every file's bytes.
  static std::map<std::string, std::string> Contents(const std::string& folder) {
    std::map<std::string, std::string> all = kwtest::Snapshot(folder);
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) all["bytes of " + e.path().filename().string()] = kwtest::ReadFile(e.path());
    return all;
  }
  void ExpectSecretUntouched() {
    const std::string secret = root_.Path() + "/secret";
    EXPECT_EQ(Contents(secret), secretBefore_);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  void Start(const std::string& registryBody) {
    Registry("[Software\\Kestrowan]\n" + registryBody);
    ASSERT_EQ(kwtest::Run(kwsvc::kProgram + " /INSTALL /SILENT 2>&1").exitCode, 0);
    const auto started = kwtest::Run(kwsvc::kSc + " start Kestrowan_RemoteService 2>&1");
    ASSERT_EQ(started.exitCode, 0) << started.output << Log();
  }
  // A checksum request dropped into C:\later now is answered: the service went on.
  void ExpectLaterRequestAnswered() {
    const std::string later = root_.DriveC() + "/later";
    kwtest::WriteFile(later + "/fresh.txt", "fresh\n");
    kwtest::WriteFile(later + "/Kestrowan.checksumrequest$$$", "fresh.txt\r\n\\\\\\ CHECKSUMREQ V5\r\n");
    EXPECT_TRUE(WaitUntil([&] { return !Exists(later + "/Kestrowan.checksumrequest$$$"); }, 120000)) << Log();
    EXPECT_TRUE(Exists(later + "/fresh.txt.KestrowanMD5"));
  }
  static std::string Md5(const std::string& path) {
    const auto r = kwtest::RunPython("import sys, hashlib\nsys.stdout.write(hashlib.md5(open(sys.argv[1], 'rb').read()).hexdigest())\n",
                                     {path});
    EXPECT_EQ(r.exitCode, 0);
    return r.output;
  }

  // Swaps each of the folders with a link to the secret folder for the seconds given while
  // putting the request into each folder again (through the folder's own descriptor, never
  // into the secret folder) whenever the last one is gone; the number of requests put.
  int RequestRounds(const std::vector<std::string>& folders, const std::string& requestName,
                    const std::string& request, int seconds) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<int> fds;
    for (const std::string& f : folders) {
      const std::string link = f + ".link";
      fs::create_directory_symlink(root_.Path() + "/secret", link);
      pairs.emplace_back(f, link);
      fds.push_back(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      EXPECT_GE(fds.back(), 0);
    }
    int put = 0;
    auto putMissing = [&] {
      for (const int fd : fds) {
        const int r = ::openat(fd, requestName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (r < 0) continue;
        EXPECT_EQ(::write(r, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        ::close(r);
        ++put;
      }
    };
    putMissing();
    {
      Swapper swapper(pairs, seconds);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < end) {
        putMissing();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(swapper.Wait());
    }
    for (const int fd : fds) ::close(fd);
    // Every folder holds its own name again: the last requests are answered too.
    for (const std::string& f : folders) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(f))) << f;
      EXPECT_TRUE(WaitUntil([&] { return !Exists(f + "/" + requestName); }, 120000)) << f << Log();
    }
    return put;
  }

  std::map<std::string, std::string> secretBefore_;
};

// Packages whose first entry keeps the extraction busy, then a name that the secret folder
// holds and fifty more, each package unpacked while its incoming folder is swapped.
TEST_F(SwappedFolders, AnExtractionWritesOnlyInItsIncomingFolder) {
  Secret();
  const std::string incoming = Folder("zipw/Incoming Kestrowan Packages");
  Folder("later");
  const auto made = kwtest::RunPython(
      "import sys, zipfile\n"
      "for p in range(8):\n"
      "    with zipfile.ZipFile('%s/p%d.zip' % (sys.argv[1], p), 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "        z.writestr('zeros.bin', bytes(24 << 20))\n"
      "        z.writestr('secret.txt', 'user text %d\\n' % p)\n"
      "        for i in range(50):\n"
      "            z.writestr('evil-%02d.txt' % i, 'evil %d\\n' % i)\n",
      {incoming});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  fs::create_directory_symlink(root_.Path() + "/secret", incoming + ".link");
  Start("\"WatchFoldersForZIPPackages\"=\"C:\\\\zipw\"\n\"WatchFoldersForChecksumming\"=\"C:\\\\later\"\n"
        "\"RemoteServiceFlag\"=\"65537\"\n");
  {
    Swapper swapper({{incoming, incoming + ".link"}}, 8);
    EXPECT_TRUE(swapper.Wait());
  }
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(incoming)));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int p = 0; p < 8; ++p)
          if (Exists(incoming + "/p" + std::to_string(p) + ".zip")) return false;
        return true;
      },
      120000))
      << Log();
  ExpectLaterRequestAnswered();
  ExpectSecretUntouched();
  // Each package was unpacked whole in its own folder, none failed.
  for (int p = 0; p < 8; ++p) EXPECT_FALSE(Exists(incoming + "/p" + std::to_string(p) + ".zip.err")) << p;
  EXPECT_EQ(fs::file_size(incoming + "/zeros.bin"), 24u << 20);
  EXPECT_EQ(kwtest::ReadFile(incoming + "/secret.txt").rfind("user text ", 0), 0u);
  for (int i = 0; i < 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/evil-%02d.txt", i);
    EXPECT_EQ(kwtest::ReadFile(incoming + name), "evil " + std::to_string(i) + "\n");
  }
}

// Checksum requests in subfolders swapped while they are answered: no checksum file appears
// beside the root file the link leads to, and every request is answered in its own folder.
TEST_F(SwappedFolders, ChecksumRequestsAnswerOnlyInTheirFolders) {
  Secret();
  std::vector<std::string> subs;
  for (int i = 0; i < 4; ++i) {
    subs.push_back(Folder("cw/sub" + std::to_string(i)));
    kwtest::WriteFile(subs.back() + "/secret.txt", "the user's data " + std::to_string(i) + "\n");
  }
  Folder("later");
  Start("\"WatchFoldersForChecksumming\"=\"C:\\\\cw,C:\\\\later\"\n\"RemoteServiceFlag\"=\"65541\"\n"
        "\"MaxParallelMD5s\"=dword:00000008\n");
  const int put = RequestRounds(subs, "Kestrowan.checksumrequest$$$",
                                "secret.txt\r\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n", 8);
  EXPECT_GT(put, 4);  // some were answered while the swaps went on
  ExpectLaterRequestAnswered();
  ExpectSecretUntouched();
  for (const std::string& sub : subs) {
    ASSERT_TRUE(Exists(sub + "/secret.txt.KestrowanMD5w")) << sub << Log();
    EXPECT_EQ(kwtest::Hex(kwtest::ReadFile(sub + "/secret.txt.KestrowanMD5w")), Md5(sub + "/secret.txt"));
  }
}

// Listing requests in subfolders swapped while they are answered, with a stale part beside
// each: the root file of a part's name in the secret folder stays, nothing is made there.
TEST_F(SwappedFolders, ListingsWriteAndClearOnlyInTheirFolders) {
  Secret();
  std::vector<std::string> subs;
  for (int i = 0; i < 4; ++i) {
    subs.push_back(Folder("lw/sub" + std::to_string(i)));
    kwtest::WriteFile(subs.back() + "/data.txt", "listed\n");
    kwtest::WriteFile(subs.back() + "/Kestrowan.list$$$.005", "stale part\n");
  }
  Folder("later");
  Start("\"WatchFoldersForChecksumming\"=\"C:\\\\lw,C:\\\\later\"\n\"RemoteServiceFlag\"=\"65541\"\n"
        "\"MaxParallelListings\"=dword:00000008\n");
  const int put = RequestRounds(subs, "Kestrowan.listrequest$$$", "", 8);
  EXPECT_GT(put, 4);  // some were answered while the swaps went on
  ExpectLaterRequestAnswered();
  ExpectSecretUntouched();
  for (const std::string& sub : subs) {
    ASSERT_TRUE(Exists(sub + "/Kestrowan.list$$$")) << sub << Log();
    EXPECT_NE(kwtest::ReadFile(sub + "/Kestrowan.list$$$").find(":::END"), std::string::npos);
    EXPECT_FALSE(Exists(sub + "/Kestrowan.list$$$.005")) << sub;
  }
}

// A package of one entry 6,000 folders deep (with a file at the bottom) and an ordinary one
// beside it: both are unpacked, the deep one level by level (judged by find).
TEST_F(SwappedFolders, DeepFoldersAreUnpackedBesideAnOrdinaryPackage) {
  const std::string incoming = Folder("zipw/Incoming Kestrowan Packages");
  Folder("later");
  const auto made = kwtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1] + '/deep.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('d/' * 6000, '')\n"
      "    z.writestr('d/' * 6000 + 'bottom.txt', 'at the bottom\\n')\n"
      "with zipfile.ZipFile(sys.argv[1] + '/plain.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('plain.txt', 'plain\\n')\n",
      {incoming});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  Start("\"WatchFoldersForZIPPackages\"=\"C:\\\\zipw\"\n\"WatchFoldersForChecksumming\"=\"C:\\\\later\"\n"
        "\"RemoteServiceFlag\"=\"65537\"\n");
  EXPECT_TRUE(WaitUntil([&] { return !Exists(incoming + "/deep.zip") && !Exists(incoming + "/plain.zip"); }, 120000))
      << Log();
  ExpectLaterRequestAnswered();
  EXPECT_FALSE(Exists(incoming + "/deep.zip.err"));
  EXPECT_EQ(kwtest::ReadFile(incoming + "/plain.txt"), "plain\n");
  const std::string q = kwtest::Quote(incoming + "/d");
  EXPECT_EQ(kwtest::Trimmed(kwtest::Run("find " + q + " -type d | wc -l").output), "6000");
  EXPECT_EQ(kwtest::Trimmed(kwtest::Run("find " + q + " -mindepth 5999 -type f -name bottom.txt | wc -l").output),
            "1");
  // Deeper than a path can name: the scratch root's own clean-up could not take it.
  EXPECT_EQ(kwtest::Run("rm -rf " + q).exitCode, 0);
}

// An incoming folder that is a link, even to a folder of the machine's own: its package is left
// as it is with a line that says why, and unpacked once a real folder stands there.
TEST_F(SwappedFolders, AnIncomingFolderThatIsALinkIsLeftAndTriedAgain) {
  const std::string elsewhere = root_.Path() + "/elsewhere";
  fs::create_directory(elsewhere);
  const auto made = kwtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1] + '/p.zip', 'w') as z:\n"
      "    z.writestr('x.txt', 'unpacked\\n')\n",
      {elsewhere});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  Folder("zipw");
  Folder("later");
  const std::string incoming = root_.DriveC() + "/zipw/Incoming Kestrowan Packages";
  fs::create_directory_symlink(elsewhere, incoming);
  Start("\"WatchFoldersForZIPPackages\"=\"C:\\\\zipw\"\n\"WatchFoldersForChecksumming\"=\"C:\\\\later\"\n"
        "\"RemoteServiceFlag\"=\"65537\"\n");
  const std::string line = "Packages left for the next cycle, their folder is not reached from its watch folder "
                           "without following a link: ";
  ASSERT_TRUE(WaitUntil([&] { return Log().find(line) != std::string::npos; })) << Log();
  ExpectLaterRequestAnswered();
  EXPECT_TRUE(Exists(elsewhere + "/p.zip"));
  EXPECT_FALSE(Exists(elsewhere + "/x.txt"));
  EXPECT_FALSE(Exists(elsewhere + "/p.zip.err"));

  fs::remove(incoming);
  fs::rename(elsewhere, incoming);
  EXPECT_TRUE(WaitUntil([&] { return !Exists(incoming + "/p.zip"); })) << Log();
  EXPECT_EQ(kwtest::ReadFile(incoming + "/x.txt"), "unpacked\n");
}

}  // namespace
