#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/fs/File.h"
#include "platform/fs/PathMap.h"
#include "platform/fs/TempFiles.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::plat;

using kwtest::Trimmed;

class TempFilesTest : public ::testing::Test {
 protected:
  std::string C(const std::string& rel) const { return root_.DriveC() + "/" + rel; }
  kwtest::ScratchRoot root_;
};

TEST_F(TempFilesTest, CreatesNewPrivateEmptyFile) {
  ::umask(022);
  ASSERT_EQ(CreateNewFileExclusive(u"C:\\new.tmp"), 0u);
  const auto st = kwtest::Run("stat -c '%a %s %F' " + kwtest::Quote(C("new.tmp")));
  EXPECT_EQ(Trimmed(st.output), "600 0 regular empty file");
}

TEST_F(TempFilesTest, RefusesEveryExistingEntry) {
  kwtest::WriteFile(C("file"), "keep");
  kwtest::WriteFile(C("victim"), "keep");
  fs::create_directories(C("folder"));
  fs::create_symlink(C("nowhere"), C("dangling"));
  fs::create_symlink(C("victim"), C("link"));
  fs::create_symlink(C("folder"), C("folderlink"));
  const struct {
    const char16_t* path;
    uint32_t error;
  } cases[] = {
      {u"C:\\file", ERROR_FILE_EXISTS},
      {u"C:\\folder", ERROR_FILE_EXISTS},
      {u"C:\\dangling", ERROR_FILE_EXISTS},  // a planted link is never followed
      {u"C:\\link", ERROR_FILE_EXISTS},
      {u"C:\\folderlink", ERROR_FILE_EXISTS},
      {u"C:\\missing\\x.tmp", ERROR_PATH_NOT_FOUND},
      {u"C:\\file\\x.tmp", ERROR_PATH_NOT_FOUND},  // a file where the folder should be
      {u"Q:\\x.tmp", ERROR_PATH_NOT_FOUND},        // unmapped drive
      {u"\\\\nosrv\\share\\x.tmp", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateNewFileExclusive(c.path), c.error) << U8(c.path);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(C("nowhere"))));
  EXPECT_EQ(kwtest::ReadFile(C("victim")), "keep");
  EXPECT_EQ(kwtest::ReadFile(C("file")), "keep");
  EXPECT_TRUE(fs::is_symlink(C("dangling")));
}

TEST_F(TempFilesTest, DeniedFolder) {
  // Root is never denied: the body runs as nobody, who owns the read-only folder.
  fs::create_directories(C("ro"));
  ASSERT_EQ(::chown(C("ro").c_str(), 65534, 65534), 0);
  ::chmod(C("ro").c_str(), 0500);
  root_.LetOthersIn();
  EXPECT_TRUE(kwtest::AsNobody([] { return CreateNewFileExclusive(u"C:\\ro\\x.tmp") == ERROR_ACCESS_DENIED; }));
  EXPECT_FALSE(fs::exists(C("ro/x.tmp")));
}

TEST_F(TempFilesTest, PrivateTempFolderInWindowsSyntax) {
  const std::u16string folder = PrivateTempFolderW();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder[0], u'\\');
  EXPECT_EQ(folder.find(u'/'), std::u16string::npos);
  std::string native;
  ASSERT_EQ(ToNativePath(folder, native), 0u);
  EXPECT_EQ(native, ::getuid() == 0 ? StateFolder() + "/tmp"
                                    : root_.Path() + "/tmp/kestrowan-" + std::to_string(::getuid()));
  const auto st = kwtest::Run("stat -c '%a %F' " + kwtest::Quote(native));
  EXPECT_EQ(Trimmed(st.output), "700 directory");
  // A file made there is private as well.
  ASSERT_EQ(CreateNewFileExclusive(folder + u"\\probe.tmp"), 0u);
  EXPECT_TRUE(fs::is_regular_file(native + "/probe.tmp"));
}

// Whatever stands at the private temp folder's name before it is first made (a link to a
// private folder of ours, someone else's folder, a folder others can enter, a file) is never
// used: the refusal names the folder, and the planted entry is left as it was.
TEST_F(TempFilesTest, PrivateTempFolderPlantedInAdvanceIsRefused) {
  const std::string folder =
      ::getuid() == 0 ? StateFolder() + "/tmp" : root_.Path() + "/tmp/kestrowan-" + std::to_string(::getuid());
  const std::string elsewhere = root_.Path() + "/elsewhere";
  enum class Kind { Link, OthersFolder, OpenFolder, File };
  for (const Kind kind : {Kind::Link, Kind::OthersFolder, Kind::OpenFolder, Kind::File}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    fs::create_directories(fs::path(folder).parent_path());
    switch (kind) {
      case Kind::Link:
        fs::create_directory(elsewhere);
        ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
        fs::create_directory_symlink(elsewhere, folder);
        break;
      case Kind::OthersFolder:
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        break;
      case Kind::OpenFolder:
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        break;
      case Kind::File:
        kwtest::WriteFile(folder, "planted");
        break;
    }
    struct stat was {};
    ASSERT_EQ(::lstat(folder.c_str(), &was), 0);
    for (int i = 0; i < 2; ++i) {
      try {
        PrivateTempFolderW();
        ADD_FAILURE() << "used";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the temp folder " + folder + " is not a private folder of this user");
      }
    }
    // Nothing is made in it or through it, and it keeps its owner and mode.
    struct stat now {};
    ASSERT_EQ(::lstat(folder.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(now.st_uid, was.st_uid);
    if (kind == Kind::Link) {
      EXPECT_TRUE(fs::is_empty(elsewhere));
    } else if (kind == Kind::File) {
      EXPECT_EQ(kwtest::ReadFile(folder), "planted");
    } else {
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
  // Once the name is free again, the folder is made private.
  fs::remove_all(folder);
  EXPECT_EQ(PrivateTempFolder(), folder);
  const auto st = kwtest::Run("stat -c '%a %u %F' " + kwtest::Quote(folder));
  EXPECT_EQ(Trimmed(st.output), "700 " + std::to_string(::getuid()) + " directory");
}

bool Planted(std::u16string_view name) { return name.starts_with(u"QvTEMP") && name.ends_with(u".$$$"); }

// Left-over temp files go; whatever is held, not ours, not a plain file or not named so stays.
TEST_F(TempFilesTest, RemovesOnlyUnheldTempFilesOfOurs) {
  const std::string t = C("tmp") + "/";
  fs::create_directories(t);
  for (const char* n : {"QvTEMP1-2-1.$$$", "QvTEMP3-4-5.$$$", "QvTEMPheld.$$$", "QvTEMPchild.$$$",
                        "QvTEMPwriter.$$$", "QvTEMPnobody.$$$", "other.$$$"})
    kwtest::WriteFile(t + n, "spill");
  kwtest::WriteFile(C("outside"), "keep");
  ASSERT_EQ(::chown((t + "QvTEMPnobody.$$$").c_str(), 65534, 65534), 0);
  fs::create_symlink(C("outside"), t + "QvTEMPlink.$$$");
  ASSERT_EQ(::mkfifo((t + "QvTEMPfifo.$$$").c_str(), 0600), 0);
  fs::create_directories(t + "QvTEMPfolder.$$$");

  // Held as a spill array holds its file: in this process and in another one.
  File held;
  ASSERT_EQ(held.Open(u"C:\\tmp\\QvTEMPheld.$$$", GENERIC_READ | GENERIC_WRITE, 0, Disposition::OpenExisting), 0u);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    File f;
    const bool ok =
        f.Open(u"C:\\tmp\\QvTEMPchild.$$$", GENERIC_READ | GENERIC_WRITE, 0, Disposition::OpenExisting) == 0;
    char c = ok ? '1' : '0';
    // Held until released, or until the test process ends.
    if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  // A process that is none of ours, writing to the file.
  FILE* writer = ::fopen((t + "QvTEMPwriter.$$$").c_str(), "r+");
  EXPECT_NE(writer, nullptr);

  EXPECT_EQ(RemoveUnheldTempFiles(u"C:\\tmp", Planted), 2);

  for (const char* n : {"QvTEMP1-2-1.$$$", "QvTEMP3-4-5.$$$"}) EXPECT_FALSE(fs::exists(t + n)) << n;
  for (const char* n : {"QvTEMPheld.$$$", "QvTEMPchild.$$$", "QvTEMPwriter.$$$", "QvTEMPnobody.$$$", "other.$$$",
                        "QvTEMPlink.$$$", "QvTEMPfifo.$$$", "QvTEMPfolder.$$$"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(t + n))) << n;
  EXPECT_EQ(kwtest::ReadFile(C("outside")), "keep");
  EXPECT_EQ(kwtest::ReadFile(t + "QvTEMPnobody.$$$"), "spill");

  // Once let go, they are left-overs too.
  if (writer) ::fclose(writer);
  held.Close();
  EXPECT_EQ(::write(release[1], "x", 1), 1);
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(RemoveUnheldTempFiles(u"C:\\tmp", Planted), 3);
  EXPECT_FALSE(fs::exists(t + "QvTEMPheld.$$$"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(t + "QvTEMPlink.$$$")));
  EXPECT_EQ(RemoveUnheldTempFiles(u"C:\\missing", Planted), 0);
}

}  // namespace
