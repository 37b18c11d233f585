// The writing commands of kestrowan-zip (add, delete, rename): exit status and what outside
// tools find in the archives they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZAStreams.h"
#include "zip/ZipArchiver.h"
#include "zip/tools/ZipUpdateCommands.h"

namespace kw {
namespace {

using kwtest::Quote;

// Each test works on its own small source tree. The commands run inside the test process, while
// unzip, 7zz and bsdtar judge the archives from a shell, so writer and reader share no code.
class ZipCommandsTest : public ::testing::Test {
 protected:
  // The expected listings in the tests spell out these three names. notes.log is the one file that
  // "*.txt" misses and "*.log" hits, and guide.txt shows whether patterns reach into folders.
  void SetUp() override {
    dir_ = root_.Path() + "/work";
    std::filesystem::create_directories(dir_ + "/src/docs");
    kwtest::WriteFile(dir_ + "/src/readme.txt", "read me\n");
    kwtest::WriteFile(dir_ + "/src/docs/guide.txt", std::string(20000, 'g'));
    kwtest::WriteFile(dir_ + "/src/docs/notes.log", "notes");
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Gives standard output alone: the exit status is lost, so a failing tool shows up as wrong or
  // empty text. The parentheses make the redirection cover a whole pipeline, not just its last
  // part.
  std::string Out(const std::string& command) const {
    return kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") 2>/dev/null").output;
  }
  int Sh(const std::string& command) const {
    return kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") >/dev/null 2>&1").exitCode;
  }
  // Sorting makes the result independent of the order of entries in the archive. The expected
  // lists are in byte order, so "README" comes before "manual/" and "docs.txt" before "docs/".
  std::string Names(const std::string& archive) const { return Out("unzip -Z1 " + Quote(archive) + " | sort"); }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

TEST_F(ZipCommandsTest, AddWithSwitchesWritesWhatOutsideToolsRead) {
  EXPECT_EQ(RunZipAdd({P("a.zip"), P("src"), "*", "--level", "9", "--encrypt", "aes256", "--password", "pw",
                       "--comment", "made by the test"}),
            0);
  EXPECT_EQ(Out("7zz x -so -ppw a.zip docs/guide.txt"), std::string(20000, 'g'));
  // A fixed wrong password is enough here: one that slips past the short AES verifier still fails
  // the authentication code when the data is tested.
  EXPECT_NE(Sh("7zz t -pnot a.zip"), 0);
  // unzip prints the archive's name before the comment, hence the last line only.
  EXPECT_EQ(Out("unzip -z a.zip | tail -1"), "made by the test\n");
  EXPECT_EQ(RunZipAdd({P("z.zip"), P("src"), "*.txt", "--encrypt", "zip20", "--password", "pw", "--zip64", "always",
                       "--level", "0"}),
            0);
  EXPECT_EQ(Out("unzip -P pw -p z.zip readme.txt"), "read me\n");
  // The pattern also matches below the root, but the folder docs does not match it and so gets no
  // entry of its own.
  EXPECT_EQ(Names(P("z.zip")), "docs/guide.txt\nreadme.txt\n");
  EXPECT_EQ(Sh("7zz t -ppw z.zip"), 0);
  EXPECT_EQ(Sh("bsdtar -tf z.zip"), 0);
  // Adding to an existing archive keeps what it held.
  kwtest::WriteFile(P("src/late.txt"), "late");
  EXPECT_EQ(RunZipAdd({P("z.zip"), P("src"), "late.txt"}), 0);
  EXPECT_EQ(Names(P("z.zip")), "docs/guide.txt\nlate.txt\nreadme.txt\n");
  // late.txt was added without a password, so this passes over a mix of encrypted and plain
  // entries.
  EXPECT_EQ(Sh("unzip -tq -P pw z.zip"), 0);
}

TEST_F(ZipCommandsTest, SplitAddMakesVolumes) {
  // Bytes that hardly compress: 200000 of them need at least four volumes of 65536, whereas a run
  // of one letter would shrink into a single one. The fixed seed gives the same file on every run.
  std::string noise(200000, '\0');
  uint32_t x = 7;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  kwtest::WriteFile(P("src/noise.bin"), noise);
  EXPECT_EQ(RunZipAdd({P("s.zip"), P("src"), "*", "--split", "65536"}), 0);
  EXPECT_TRUE(std::filesystem::exists(P("s.z01")));
  EXPECT_EQ(Sh("7zz t s.zip"), 0);
  // A split set is always new.
  EXPECT_EQ(RunZipAdd({P("s.zip"), P("src"), "*", "--split", "65536"}), 2);
}

TEST_F(ZipCommandsTest, DeleteAndRenameAsUnzipSeesThem) {
  ASSERT_EQ(RunZipAdd({P("d.zip"), P("src"), "*"}), 0);
  EXPECT_EQ(RunZipDelete({P("d.zip"), "*.log"}), 0);
  // The entry of the folder stays although one of its files has gone.
  EXPECT_EQ(Names(P("d.zip")), "docs/\ndocs/guide.txt\nreadme.txt\n");
  EXPECT_EQ(RunZipRename({P("d.zip"), "docs", "manual"}), 0);
  EXPECT_EQ(RunZipRename({P("d.zip"), "readme.txt", "README"}), 0);
  EXPECT_EQ(Names(P("d.zip")), "README\nmanual/\nmanual/guide.txt\n");
  EXPECT_EQ(Out("unzip -p d.zip README"), "read me\n");
  EXPECT_EQ(Sh("unzip -tq d.zip"), 0);
  EXPECT_EQ(Sh("7zz t d.zip"), 0);
  const std::string before = kwtest::ReadFile(P("d.zip"));
  // Nothing to delete or rename is a failure, and the archive stays as it was.
  EXPECT_EQ(RunZipDelete({P("d.zip"), "*.nothing"}), 1);
  EXPECT_EQ(RunZipRename({P("d.zip"), "missing", "x"}), 1);
  // A missing archive counts as a failure (1), not as a usage error (2).
  EXPECT_EQ(RunZipDelete({P("none.zip"), "*"}), 1);
  EXPECT_EQ(kwtest::ReadFile(P("d.zip")), before);
}

TEST_F(ZipCommandsTest, AFailedEntryGivesStatus1AndTheOthersAreStored) {
  // A named pipe matches "*" but cannot be stored as a file, which gives one failing entry among
  // good ones.
  ASSERT_EQ(::mkfifo(P("src/pipe").c_str(), 0600), 0);
  EXPECT_EQ(RunZipAdd({P("f.zip"), P("src"), "*"}), 1);
  EXPECT_EQ(Names(P("f.zip")), "docs/\ndocs/guide.txt\ndocs/notes.log\nreadme.txt\n");
  EXPECT_EQ(Sh("unzip -tq f.zip"), 0);
}

TEST_F(ZipCommandsTest, AnArchiveAnotherProcessChangesIsNamedSo) {
  ASSERT_EQ(RunZipAdd({P("busy.zip"), P("src"), "*"}), 0);
  const std::string before = kwtest::ReadFile(P("busy.zip"));
  // Held as an updating archiver holds it: written by it, others may only read.
  TFileStream holder(kwzip::Win(P("busy.zip")), ZAModeReadWrite);
  // The built program is run here, so that the holder in this test really is another process to
  // it.
  const std::string tool = Quote(std::string(KESTROWAN_BUILD_DIR) + "/kestrowan-zip");
  for (const std::string command : {"delete busy.zip readme.txt", "rename busy.zip readme.txt r.txt",
                                    "add busy.zip src readme.txt"}) {
    // The order of the redirections matters: standard error goes to the captured output first,
    // then standard output is dropped. The other way round both would be lost.
    const auto r = kwtest::Run("cd " + Quote(dir_) + " && " + tool + " " + command + " 2>&1 >/dev/null");
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.output, "kestrowan-zip: busy.zip: another process is changing the archive\n") << command;
  }
  EXPECT_EQ(kwtest::ReadFile(P("busy.zip")), before);
}

TEST_F(ZipCommandsTest, UsageErrorsGiveStatus2AndWriteNothing) {
  const std::vector<std::vector<std::string>> adds = {
      {},
      {P("u.zip"), P("src")},
      {P("u.zip"), P("src"), "*", "--level", "10"},
      {P("u.zip"), P("src"), "*", "--encrypt", "aes256"},
      {P("u.zip"), P("src"), "*", "--encrypt", "rot13", "--password", "x"},
      {P("u.zip"), P("src"), "*", "--split", "100"},
      {P("u.zip"), P("src"), "*", "--zip64", "sometimes"},
      {P("u.zip"), P("src"), "*", "--bogus", "1"},
      {P("u.zip"), P("src"), "*", "--comment"},
  };
  // The size of the argument list is printed to tell which case failed.
  for (const auto& args : adds) EXPECT_EQ(RunZipAdd(args), 2) << args.size();
  EXPECT_EQ(RunZipDelete({P("u.zip")}), 2);
  EXPECT_EQ(RunZipRename({P("u.zip"), "a"}), 2);
  EXPECT_FALSE(std::filesystem::exists(P("u.zip")));
}

// bsdtar stores "./readme.txt": an add of readme.txt replaces that entry (one entry of the path
// remains, with the new bytes), as a delete of readme.txt removes it.
TEST_F(ZipCommandsTest, AnAddReplacesTheEntryOfTheSamePathAnotherWriterNamedWithDotSlash) {
  ASSERT_EQ(Sh("cd src && bsdtar --format zip -cf ../t.zip ./readme.txt ./docs/notes.log"), 0);
  ASSERT_EQ(Names(P("t.zip")), "./docs/notes.log\n./readme.txt\n");
  kwtest::WriteFile(P("src/readme.txt"), "read me again\n");
  kwtest::WriteFile(P("src/docs/notes.log"), "new notes");
  EXPECT_EQ(RunZipAdd({P("t.zip"), P("src"), "readme.txt", "docs/notes.log"}), 0);
  // The entries are counted, not named, so either spelling of the path passes. The count is needed
  // as well as the bytes below, because extracting a leftover old entry could be hidden by the
  // newer one.
  EXPECT_EQ(Out("unzip -Z1 t.zip | wc -l"), "2\n") << Names(P("t.zip"));
  ASSERT_EQ(Sh("mkdir theirs && bsdtar -xf t.zip -C theirs"), 0);
  EXPECT_EQ(kwtest::ReadFile(P("theirs/readme.txt")), "read me again\n");
  EXPECT_EQ(kwtest::ReadFile(P("theirs/docs/notes.log")), "new notes");
}

// A folder is renamed with everything below it, whether its name is given with the "/" or not.
TEST_F(ZipCommandsTest, RenamingAFolderTakesWhatIsBelowItWithOrWithoutTheSlash) {
  ASSERT_EQ(Sh("cd src && zip -qr ../t.zip readme.txt docs"), 0);
  ASSERT_EQ(Names(P("t.zip")), "docs/\ndocs/guide.txt\ndocs/notes.log\nreadme.txt\n");
  // The cases run in turn on the same archive, each starting from the names the one before it
  // left, so they cannot be reordered. The last one gives a file a name that begins like the
  // folder's.
  const struct {
    const char* from;
    const char* to;
    const char* names;
  } cases[] = {
      {"docs/", "papers/", "papers/\npapers/guide.txt\npapers/notes.log\nreadme.txt\n"},
      {"papers", "texts", "readme.txt\ntexts/\ntexts/guide.txt\ntexts/notes.log\n"},
      {"texts/", "docs", "docs/\ndocs/guide.txt\ndocs/notes.log\nreadme.txt\n"},
      {"readme.txt", "docs.txt", "docs.txt\ndocs/\ndocs/guide.txt\ndocs/notes.log\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunZipRename({P("t.zip"), c.from, c.to}), 0) << c.from;
    EXPECT_EQ(Names(P("t.zip")), c.names) << c.from << " -> " << c.to;
    EXPECT_EQ(Sh("unzip -tq t.zip"), 0);
  }
}

}  // namespace
}  // namespace kw
