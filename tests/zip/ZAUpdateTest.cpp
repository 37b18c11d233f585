// Writing archives: adding, committing, transactions, rollback and the other changing
// operations, each judged by outside readers (unzip, python's zipfile, 7zz, bsdtar, ziptool,
// zipcmp) and, for cancel and rollback, by the archive's bytes before and after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZipArchiver.h"

namespace kw {
namespace {

using kwtest::Quote;
using kwzip::CodeOf;
using kwzip::Win;

// Gives each test a fresh work folder with a small tree of files. Pack writes an archive of it
// through TZipArchiver, while the other helpers run outside programs in the work folder and hand
// back their exit code or output, so the engine's results are not judged by the engine's own
// reading code.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Path() + "/work";
    // The tree holds a nested folder, an empty one, text that compresses well, random bytes and an
    // empty file. That makes seven entries with the folders, and several tests compare the
    // complete list, so a file added here changes their expected names.
    std::filesystem::create_directories(dir_ + "/tree/dir/sub");
    std::filesystem::create_directories(dir_ + "/tree/emptydir");
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the text\n";
    kwtest::WriteFile(dir_ + "/tree/a.txt", text);
    kwtest::WriteFile(dir_ + "/tree/dir/b.txt", "bravo");
    kwtest::WriteFile(dir_ + "/tree/dir/sub/c.bin", Random(5000));
    kwtest::WriteFile(dir_ + "/tree/empty.txt", "");
  }

  // Gives a path of the host system; what goes to the archiver is passed through Win first.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A xorshift generator with a fixed start, so each run gets the same bytes, and bytes that
  // hardly compress. The start must not be 0, from which the shifts would never move away.
  static std::string Random(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }

  int Sh(const std::string& command) const {
    // The parentheses make the redirection cover the whole command, also when it is a chain or a
    // pipe.
    return kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") >/dev/null 2>&1").exitCode;
  }
  std::string Out(const std::string& command) const {
    // Error output is dropped and the exit code is not returned, so a program that fails shows
    // only through missing text.
    return kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") 2>/dev/null").output;
  }

  // Every outside reader accepts the archive.
  void ExpectReadersAccept(const std::string& archive) const {
    // The commands do different amounts of work: unzip, zipfile and 7zz read the entries' data,
    // bsdtar lists them, and ziptool with -c checks the directory's consistency. EXPECT lets all
    // five run even when one has refused.
    const std::string a = Quote(archive);
    EXPECT_EQ(Sh("unzip -tq " + a), 0) << "unzip " << archive;
    EXPECT_EQ(Sh(std::string(kwtest::Python()) + " -m zipfile -t " + a), 0) << "zipfile " << archive;
    EXPECT_EQ(Sh("7zz t " + a), 0) << "7zz " << archive;
    EXPECT_EQ(Sh("bsdtar -tf " + a), 0) << "bsdtar " << archive;
    EXPECT_EQ(Sh("ziptool -c " + a + " get_num_entries 0"), 0) << "ziptool " << archive;
  }

  // The names of the readers that accept the archive, in the order above.
  std::string ReadersAccepting(const std::string& archive) const {
    // Uses the same commands as ExpectReadersAccept, and the two should be changed together. The
    // order and the single spaces count, because one test searches the result for several names in
    // a row.
    const std::string a = Quote(archive);
    std::string out;
    if (Sh("unzip -tq " + a) == 0) out += "unzip ";
    if (Sh(std::string(kwtest::Python()) + " -m zipfile -t " + a) == 0) out += "zipfile ";
    if (Sh("7zz t " + a) == 0) out += "7zz ";
    if (Sh("bsdtar -tf " + a) == 0) out += "bsdtar ";
    if (Sh("ziptool -c " + a + " get_num_entries 0") == 0) out += "ziptool ";
    return out;
  }

  std::string Entries(const std::string& archive) const {
    // The script prints one line per entry with tabs between the columns. As the tests use them, 0
    // is the name, 1 and 2 the method in the two headers, 3 the flags in decimal, 4 the attributes
    // in hex, 6 the CRC, 7 the extra area and 8 the comment.
    return Out(std::string(kwtest::Python()) + " " + Quote(kwtest::TestSourceDir() + "/zip/zip_written.py") +
               " entries " + Quote(archive));
  }

  // The entry line of one name, empty when absent.
  std::string EntryLine(const std::string& archive, const std::string& name) const {
    const std::string all = Entries(archive);
    size_t at = 0;
    while (at < all.size()) {
      const size_t end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      // The tab belongs to the search text: without it "dir/" would also match the line of
      // "dir/b.txt". Searching backwards from position 0 tests the start of the line only.
      if (line.rfind(name + "\t", 0) == 0) return line;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return "";
  }

  static std::string Field(const std::string& line, int index) {
    // Steps over one tab per column. The line must have the column asked for; in the last one no
    // tab follows and substr takes the rest of the line.
    size_t at = 0;
    for (int i = 0; i < index; ++i) at = line.find('\t', at) + 1;
    return line.substr(at, line.find('\t', at) - at);
  }

  std::string Names(const std::string& archive) const {
    // Sorting makes the result independent of the order in the archive, and puts a folder in front
    // of what it contains.
    return Out(std::string(kwtest::Python()) + " -c " +
               Quote("import zipfile,sys\nfor n in sorted(zipfile.ZipFile(sys.argv[1]).namelist()): print(n)") + " " +
               Quote(archive));
  }

  // A new archive of the tree at mode 1, with the given settings.
  void Pack(const std::string& archive, const std::function<void(TZipArchiver&)>& setup = {}) {
    TZipArchiver arc;
    arc.SetFileName(Win(archive));
    arc.SetBaseDir(Win(Path("tree")));
    // The settings are applied before the archive is opened, so they hold from the first entry on.
    // A name that already exists is opened and added to rather than started anew.
    if (setup) setup(arc);
    arc.OpenArchive();
    arc.AddFiles(u"*", 0x28BF, u"");
    arc.CloseArchive();
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

TEST_F(UpdateTest, NewArchiveOfATreeMatchesZipAndPassesEveryReader) {
  Pack(Path("ours.zip"));
  ExpectReadersAccept(Path("ours.zip"));
  // The zip tool runs inside the tree, so its names are relative to the same folder as ours.
  ASSERT_EQ(Sh("cd tree && zip -qr ../ref.zip ."), 0);
  // Same names, sizes and contents as zip's archive of the same tree.
  EXPECT_EQ(Sh("zipcmp -t ours.zip ref.zip"), 0) << Out("zipcmp ours.zip ref.zip");
  EXPECT_EQ(Names(Path("ours.zip")), "a.txt\ndir/\ndir/b.txt\ndir/sub/\ndir/sub/c.bin\nempty.txt\nemptydir/\n");
  // Folders: stored, CRC 0, flags 2 (never encrypted); an empty file is stored in both headers.
  const std::string folder = EntryLine(Path("ours.zip"), "dir/");
  EXPECT_EQ(Field(folder, 1), "0");
  EXPECT_EQ(Field(folder, 3), "2");
  EXPECT_EQ(Field(folder, 6), "00000000");
  const std::string empty = EntryLine(Path("ours.zip"), "empty.txt");
  EXPECT_EQ(Field(empty, 1), "0");
  EXPECT_EQ(Field(empty, 2), "0");
  // Method 8 is deflate; the zeros above are "stored".
  EXPECT_EQ(Field(EntryLine(Path("ours.zip"), "a.txt"), 1), "8");
  // Every entry carries its Unicode name block.
  EXPECT_NE(Field(EntryLine(Path("ours.zip"), "a.txt"), 7).find("554e"), std::string::npos);
}

TEST_F(UpdateTest, TheArchiveInsideItsBaseFolderIsNeverAddedToItself) {
  // The mask "*" matches the archive too, since it lies in the folder being added. The second run
  // matters because by then the file exists before the search begins.
  Pack(Path("tree/self.zip"));
  Pack(Path("tree/self.zip"));  // again, over the existing archive
  ExpectReadersAccept(Path("tree/self.zip"));
  const std::string names = Names(Path("tree/self.zip"));
  EXPECT_EQ(names.find("self.zip"), std::string::npos) << names;
  // Commits write to a temporary file whose name starts with FC and which lies beside the archive,
  // here inside the tree as well.
  EXPECT_EQ(names.find("FC"), std::string::npos) << names;
  EXPECT_NE(names.find("a.txt"), std::string::npos);
}

// The reader command contains one "%s", which the test replaces with the archive's name.
struct CipherCase {
  TZACryptoAlgorithm method;
  const char* reader;  // extracts a.txt to standard output
};

TEST_F(UpdateTest, EncryptedEntriesOpenWithOutsideToolsAndTheRightPasswordOnly) {
  const CipherCase cases[] = {
      {caPkzipClassic, "unzip -P secret -p %s a.txt"},
      {caAES_128, "7zz x -so -psecret %s a.txt"},
      {caAES_192, "7zz x -so -psecret %s a.txt"},
      {caAES_256, "7zz x -so -psecret %s a.txt"},
  };
  // Numbers the archives, so each cipher writes a new file and does not add to the one before.
  int n = 0;
  for (const CipherCase& c : cases) {
    const std::string name = "enc" + std::to_string(n++) + ".zip";
    Pack(Path(name), [&](TZipArchiver& arc) {
      arc.SetPassword("secret");
      arc.SetEncryptionMethod(c.method);
    });
    SCOPED_TRACE(name);
    std::string command = c.reader;
    command.replace(command.find("%s"), 2, name);
    EXPECT_EQ(Out(command), kwtest::ReadFile(Path("tree/a.txt")));
    EXPECT_EQ(Sh("7zz t -psecret " + name), 0);
    // With the classic cipher a wrong password passes an entry's check byte once in 256 times. The
    // 7zz test reads the contents too, so the CRC still gives it away.
    EXPECT_NE(Sh("7zz t -pwrong " + name), 0);
    // Bit 0 of the flags marks an encrypted entry.
    EXPECT_EQ(std::stoi(Field(EntryLine(Path(name), "a.txt"), 3)) & 1, 1);
    if (c.method != caPkzipClassic) {
      // AES: method 99 in both headers, also for the empty file, whose AES field says stored.
      const std::string empty = EntryLine(Path(name), "empty.txt");
      EXPECT_EQ(Field(empty, 1), "99");
      EXPECT_EQ(Field(empty, 2), "99");
      EXPECT_NE(Field(empty, 7).find("9901"), std::string::npos);
      // The counter has already moved on, so enc0.zip is unpacked to out1; the folder only has to
      // be a different one each time.
      EXPECT_EQ(Sh("7zz x -y -psecret -oout" + std::to_string(n) + " " + name), 0);
      EXPECT_TRUE(std::filesystem::exists(Path("out" + std::to_string(n) + "/empty.txt")));
      EXPECT_EQ(Field(EntryLine(Path(name), "a.txt"), 2), "99");
    }
    // Folders are never encrypted.
    EXPECT_EQ(Field(EntryLine(Path(name), "dir/"), 3), "2");
  }
}

TEST_F(UpdateTest, ForcedZip64IsReadByEveryReader) {
  Pack(Path("z64.zip"), [](TZipArchiver& arc) { arc.SetZip64Mode(zmAlways); });
  ExpectReadersAccept(Path("z64.zip"));
  // An archive cannot differ from itself. What counts is that zipcmp opens it and reads the
  // contents of all entries.
  EXPECT_EQ(Sh("zipcmp -t z64.zip " + Quote(Path("z64.zip"))), 0);
  // None of these files is large, so the field with ID 0001 is there only because the mode demands
  // it.
  EXPECT_NE(Field(EntryLine(Path("z64.zip"), "a.txt"), 7).find("0001"), std::string::npos);
  EXPECT_EQ(Out("unzip -p z64.zip a.txt"), kwtest::ReadFile(Path("tree/a.txt")));
}

TEST_F(UpdateTest, AFileOf4GiBWithZip64OffFailsWithCode43AndTheRestIsCommitted) {
  // Sparse: the size is there, the bytes are never read.
  kwtest::WriteFile(Path("tree/huge.bin"), "");
  // 4294967296 is 2^32, one more than a 32-bit size field can hold.
  ASSERT_EQ(::truncate(Path("tree/huge.bin").c_str(), 4294967296LL), 0);
  {
    TZipArchiver arc;  // Zip64 off by default
    std::vector<int> codes;
    arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t native,
                                   int32_t, const std::u16string&, TZAAction& action) {
      codes.push_back(native);
      // Ignoring drops this one file and lets the rest of the operation go on.
      action = fxaIgnore;
    };
    arc.SetFileName(Win(Path("big.zip")));
    arc.SetBaseDir(Win(Path("tree")));
    arc.OpenArchive();
    arc.AddFiles(u"*", 0x28BF, u"");
    arc.CloseArchive();
    // Exactly one report: the big file was refused once and no other file failed.
    EXPECT_EQ(codes, std::vector<int>{43});
  }
  ExpectReadersAccept(Path("big.zip"));
  EXPECT_EQ(Names(Path("big.zip")).find("huge.bin"), std::string::npos);
  EXPECT_NE(Names(Path("big.zip")).find("a.txt"), std::string::npos);
  // Without a failure handler the caller still learns of it: the call raises after committing.
  TZipArchiver arc;
  arc.SetFileName(Win(Path("big2.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  arc.OpenArchive();
  // The archive is still open after the error, so it is closed normally before the names are read.
  EXPECT_EQ(CodeOf([&] { arc.AddFiles(u"*", 0x28BF, u""); }), 43);
  arc.CloseArchive();
  EXPECT_NE(Names(Path("big2.zip")).find("a.txt"), std::string::npos);
}

TEST_F(UpdateTest, ASourceJustBelow4GiBReservesZip64SizesInItsLocalHeader) {
  // Sparse, and it deflates to a few MB: only the header decision is big.
  std::filesystem::create_directories(Path("near"));
  kwtest::WriteFile(Path("near/big.bin"), "");
  // This is 67295 bytes below the largest 32-bit value, so the size itself would fit an ordinary
  // header. Room for 8-byte sizes has to be made all the same, because the local header is in
  // place before the compressed size is known.
  ASSERT_EQ(::truncate(Path("near/big.bin").c_str(), 4294900000LL), 0);
  TZipArchiver arc;
  arc.SetFileName(Win(Path("near.zip")));
  arc.SetBaseDir(Win(Path("near")));
  arc.SetZip64Mode(zmAuto);
  arc.OpenArchive();
  arc.AddFiles(u"big.bin", 0x28BF, u"");
  arc.CloseArchive();
  // Reads the local header by hand, as zipfile reports sizes from the central directory. 230 bytes
  // are enough for the 30 fixed ones, the short name and the extra area.
  const auto r = kwtest::RunPython(R"(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
info = z.infolist()[0]
data = open(sys.argv[1], 'rb').read(30 + 200)
sig, ver, flags, method, t, d, crc, csize, usize, nlen, xlen = struct.unpack_from('<IHHHHHIIIHH', data, 0)
extra = data[30 + nlen:30 + nlen + xlen]
hid, hsize, u64, c64 = struct.unpack_from('<HHQQ', extra, 0)
print(info.file_size, ver, hex(csize), hex(usize), hid, hsize, u64, c64 == info.compress_size)
)",
                                   {Path("near.zip")});
  // Version 45 and two size fields of all ones point to the extra field: ID 1, 16 bytes, which
  // hold the real size and a compressed size equal to that of the directory.
  EXPECT_EQ(r.output, "4294900000 45 0xffffffff 0xffffffff 1 16 4294900000 True\n");
  // These commands only list the archive; unpacking it would write more than 4 GB.
  EXPECT_EQ(Sh("unzip -l near.zip"), 0);
  EXPECT_EQ(Sh("7zz l near.zip"), 0);
  EXPECT_EQ(Sh("bsdtar -tf near.zip"), 0);
}

TEST_F(UpdateTest, AddingAnExistingNameReplacesItInPlaceOrKeepsItByTheOverwriteRule) {
  Pack(Path("r.zip"));
  // Changes the length as well as the text, so the new entry cannot simply be written over the old
  // one.
  kwtest::WriteFile(Path("tree/dir/b.txt"), "replaced bravo");
  const std::string before = Names(Path("r.zip"));
  {
    TZipArchiver arc;
    arc.SetFileName(Win(Path("r.zip")));
    arc.SetBaseDir(Win(Path("tree")));
    // With omNever the existing entry wins and no error is raised. The second archiver below keeps
    // the default, under which the new file wins.
    arc.Options().OverwriteMode = omNever;
    arc.OpenArchive();
    // Masks use Windows separators, while the names in the directory have "/", as the lookup below
    // shows.
    arc.AddFiles(u"dir\\b.txt", 0x28BF, u"");
    arc.CloseArchive();
  }
  EXPECT_EQ(Out("unzip -p r.zip dir/b.txt"), "bravo");
  TZipArchiver arc;
  arc.SetFileName(Win(Path("r.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  arc.OpenArchive();
  int index = -1;
  ASSERT_TRUE(arc.DirManager()->CDir->FileExists(u"dir/b.txt", index));
  arc.AddFiles(u"dir\\b.txt", 0x28BF, u"");
  int after = -1;
  ASSERT_TRUE(arc.DirManager()->CDir->FileExists(u"dir/b.txt", after));
  // The replacing entry takes over the old one's index, so the order of the directory stays as it
  // was.
  EXPECT_EQ(after, index);
  arc.CloseArchive();
  EXPECT_EQ(Out("unzip -p r.zip dir/b.txt"), "replaced bravo");
  EXPECT_EQ(Names(Path("r.zip")), before);
  ExpectReadersAccept(Path("r.zip"));
}

TEST_F(UpdateTest, NoCompressionMasksStoreMatchingFiles) {
  // c.bin matches the mask and is stored. a.txt does not and is still deflated, so the masks
  // decide file by file.
  Pack(Path("nc.zip"), [](TZipArchiver& arc) { arc.SetNoCompressionMasks({u"*.bin"}); });
  EXPECT_EQ(Field(EntryLine(Path("nc.zip"), "dir/sub/c.bin"), 1), "0");
  EXPECT_EQ(Field(EntryLine(Path("nc.zip"), "a.txt"), 1), "8");
  ExpectReadersAccept(Path("nc.zip"));
}

// Adds five new files to an existing archive; the third one's source goes missing just
// before it is stored.
class FailingCommit : public UpdateTest {
 protected:
  // before_ is read after Pack has closed the archive, so it holds the complete old file that a
  // rollback has to bring back.
  void Prepare() {
    Pack(Path("t.zip"));
    std::filesystem::create_directories(Path("more"));
    for (int i = 1; i <= 5; ++i)
      kwtest::WriteFile(Path("more/n" + std::to_string(i) + ".txt"), "new " + std::to_string(i));
    before_ = kwtest::ReadFile(Path("t.zip"));
  }
  void Open(TZipArchiver& arc) {
    arc.SetFileName(Win(Path("t.zip")));
    arc.SetBaseDir(Win(Path("more")));
    // The start of a file's progress comes after the sources were collected and before this one is
    // read, so the engine already counts on n3.txt when it disappears. The handler refers to the
    // fixture and replaces any set earlier.
    arc.OnFileProgress = [this](TZABaseArchiver*, const std::u16string& name, double, TZAProcessOperation,
                                TZAProgressPhase phase, bool&) {
      if (phase == ppStart && plat::U8(name).find("n3.txt") != std::string::npos) ::unlink(Path("more/n3.txt").c_str());
    };
    arc.OpenArchive();
  }
  std::string before_;
};

TEST_F(FailingCommit, AnAbortAnswerRestoresTheArchiveExactly) {
  Prepare();
  TZipArchiver arc;
  Open(arc);
  arc.OnProcessFileFailure = [](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t, int32_t,
                                const std::u16string&, TZAAction& action) { action = fxaAbort; };
  // Answering "abort" is the caller's own decision, so AddFiles returns without an exception.
  arc.AddFiles(u"*.txt", 0x28BF, u"");
  EXPECT_EQ(kwtest::ReadFile(Path("t.zip")), before_);
  // The directory in memory is rolled back along with the file: the tree's seven entries are left
  // and none of the five new ones.
  EXPECT_EQ(arc.DirManager()->CDir->Count(), 7);
  arc.CloseArchive();
  // Closing must not write the dropped changes after all.
  EXPECT_EQ(kwtest::ReadFile(Path("t.zip")), before_);
  EXPECT_EQ(Out("ls | grep '^FC' || true"), "");
}

TEST_F(FailingCommit, WithoutAHandlerTheOtherFourAreCommittedAndTheCallRaises) {
  Prepare();
  TZipArchiver arc;
  Open(arc);
  // 33 is reported for the one missing source, and only after the commit, so n4 and n5, which come
  // later, are in the archive too.
  EXPECT_EQ(CodeOf([&] { arc.AddFiles(u"*.txt", 0x28BF, u""); }), 33);
  arc.CloseArchive();
  const std::string names = Names(Path("t.zip"));
  for (const char* n : {"n1.txt", "n2.txt", "n4.txt", "n5.txt"}) EXPECT_NE(names.find(n), std::string::npos) << n;
  EXPECT_EQ(names.find("n3.txt"), std::string::npos);
  ExpectReadersAccept(Path("t.zip"));
}

// A caller's stream is changed in place: its tail is saved first and put back by a rollback.
TEST_F(UpdateTest, InPlaceCommitsOfACallersStreamRollBackToTheSameBytes) {
  TMemoryStream made;
  {
    TZipArchiver arc;
    // With true the stream receives a new archive, with false an existing one is opened from it.
    arc.OpenArchive(&made, true);
    arc.AddFromString(u"first.txt", u"the first entry", 0x20, 0);
    // The long middle entry lies behind the one to be replaced, so a real tail has to be saved and
    // moved.
    arc.AddFromString(u"second.txt", std::u16string(3000, u's'), 0x20, 0);
    arc.AddFromString(u"third.txt", u"the third entry", 0x20, 0);
    arc.CloseArchive();
  }
  const std::vector<uint8_t> before = made.BytesCopy();
  kwtest::WriteFile(Path("tree/first.txt"), "a new first entry");
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "commit");
    // Declared before the archiver, so the stream outlives it; destruction runs in the opposite
    // order.
    TMemoryStream stream(before);
    TZipArchiver arc;
    arc.SetBaseDir(Win(Path("tree")));
    if (abort) {
      // The refreshed first entry fails after the whole tail was cut off the stream.
      arc.OnFileProgress = [this](TZABaseArchiver*, const std::u16string&, double, TZAProcessOperation,
                                  TZAProgressPhase phase, bool&) {
        if (phase == ppStart) ::unlink(Path("tree/first.txt").c_str());
      };
      arc.OnProcessFileFailure = [](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t, int32_t,
                                    const std::u16string&, TZAAction& action) { action = fxaAbort; };
    }
    arc.OpenArchive(&stream, false);
    arc.AddFiles(u"first.txt", 0x28BF, u"");
    arc.CloseArchive();
    // The abort run has deleted the source, and the commit run that follows needs it again.
    if (abort) {
      EXPECT_EQ(stream.BytesCopy(), before);
      kwtest::WriteFile(Path("tree/first.txt"), "a new first entry");
      continue;
    }
    kwtest::WriteFile(Path("inplace.zip"), std::string(stream.Bytes().begin(), stream.Bytes().end()));
    ExpectReadersAccept(Path("inplace.zip"));
    // Replacing the first entry by one of another length moves the two behind it. Their names and
    // the 3000 letters show that the offsets were adjusted.
    EXPECT_EQ(Names(Path("inplace.zip")), "first.txt\nsecond.txt\nthird.txt\n");
    EXPECT_EQ(Out("unzip -p inplace.zip first.txt"), "a new first entry");
    EXPECT_EQ(Out("unzip -p inplace.zip second.txt"), std::string(3000, 's'));
  }
}

TEST_F(UpdateTest, AnAbortedAddToAnArchiveWithoutDirectoryLeavesItsBytes) {
  TMemoryStream made;
  {
    TZipArchiver arc;
    arc.OpenArchive(&made, true);
    arc.AddFromString(u"first.txt", u"the first entry", 0x20, 0);
    arc.AddFromString(u"second.txt", u"the second entry", 0x20, 0);
    arc.CloseArchive();
  }
  // Cut before its directory: read by rebuilding, whose directory ends at the end of the
  // stream, so that the commit saves no tail at all.
  const int64_t cut = [&] {
    // A second archiver reads the complete stream just to learn where its directory starts.
    TZipArchiver arc;
    arc.OpenArchive(&made, false);
    return arc.DirManager()->CentralDirOffset;
  }();
  // Keeps the local headers and data and drops everything from the directory on.
  const std::vector<uint8_t> before(made.Bytes().begin(), made.Bytes().begin() + cut);
  kwtest::WriteFile(Path("tree/late.txt"), "late");
  TMemoryStream stream(before);
  TZipArchiver arc;
  arc.SetBaseDir(Win(Path("tree")));
  arc.OnFileProgress = [this](TZABaseArchiver*, const std::u16string&, double, TZAProcessOperation,
                              TZAProgressPhase phase, bool&) {
    if (phase == ppStart) ::unlink(Path("tree/late.txt").c_str());
  };
  arc.OnProcessFileFailure = [](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t, int32_t,
                                const std::u16string&, TZAAction& action) { action = fxaAbort; };
  arc.OpenArchive(&stream, false);
  // Without this check the test could pass on an archive that was opened the ordinary way, with a
  // directory and a tail.
  ASSERT_TRUE(arc.DirManager()->Rebuilt);
  // The only new source vanishes at its start, so the handler aborts the commit before there is
  // anything to keep.
  arc.AddFiles(u"late.txt", 0x28BF, u"");
  // Once the whole stream was saved as the "tail" and put back after it: twice the bytes.
  EXPECT_EQ(stream.BytesCopy(), before);
}

TEST_F(UpdateTest, NamesOutsideTheAnsiPageAreStoredAsUtf8) {
  std::filesystem::create_directories(Path("uni"));
  // One character outside the ANSI page is enough to make the whole name UTF-8, including the ü
  // and ß that would fit.
  kwtest::WriteFile(Path("uni/gr\xc3\xbc\xc3\x9f e \xe6\x97\xa5\xe6\x9c\xac.txt"), "unicode");
  kwtest::WriteFile(Path("uni/caf\xc3\xa9.txt"), "latin");
  TZipArchiver arc;
  arc.SetFileName(Win(Path("uni.zip")));
  arc.SetBaseDir(Win(Path("uni")));
  arc.OpenArchive();
  arc.AddFiles(u"*", 0x28BF, u"");
  arc.CloseArchive();
  EXPECT_EQ(Names(Path("uni.zip")), "caf\xc3\xa9.txt\ngr\xc3\xbc\xc3\x9f e \xe6\x97\xa5\xe6\x9c\xac.txt\n");
  // Bit 11 (0x800) tells other programs that the name is UTF-8; without it they would read it
  // through a code page.
  EXPECT_EQ(
      std::stoi(Field(EntryLine(Path("uni.zip"), "gr\xc3\xbc\xc3\x9f e \xe6\x97\xa5\xe6\x9c\xac.txt"), 3)) & 0x800,
      0x800);
  EXPECT_EQ(Sh("7zz x -y -oout uni.zip"), 0);
  EXPECT_EQ(kwtest::ReadFile(Path("out/gr\xc3\xbc\xc3\x9f e \xe6\x97\xa5\xe6\x9c\xac.txt")), "unicode");
  // (café.txt fits the ANSI page and is stored in the OEM page, as python reads it above.)
  ExpectReadersAccept(Path("uni.zip"));
}

TEST_F(FailingCommit, ARetryAnswerStoresTheEntryOnceItsSourceIsBack) {
  Prepare();
  TZipArchiver arc;
  Open(arc);
  int asked = 0;
  arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t, int32_t,
                                 const std::u16string&, TZAAction& action) {
    ++asked;
    // The handler brings the file back with a different text, so the check below can tell that the
    // retry read the source anew.
    kwtest::WriteFile(Path("more/n3.txt"), "new 3, again");
    // A second question is answered with "abort", so a retry that keeps failing ends the test
    // instead of looping.
    action = asked == 1 ? fxaRetry : fxaAbort;
  };
  bool gone = false;
  // Takes the place of the handler that Open set. The flag limits the deletion to the first
  // attempt; without it the retry would lose its source again.
  arc.OnFileProgress = [&](TZABaseArchiver*, const std::u16string& name, double, TZAProcessOperation,
                           TZAProgressPhase phase, bool&) {
    if (!gone && phase == ppStart && plat::U8(name).find("n3.txt") != std::string::npos) {
      gone = true;
      ::unlink(Path("more/n3.txt").c_str());
    }
  };
  arc.AddFiles(u"*.txt", 0x28BF, u"");
  arc.CloseArchive();
  // One question means that the retry succeeded at once. n4.txt shows that the operation then went
  // on with the remaining files.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Out("unzip -p t.zip n3.txt"), "new 3, again");
  EXPECT_EQ(Out("unzip -p t.zip n4.txt"), "new 4");
  ExpectReadersAccept(Path("t.zip"));
}

// A moved source that cannot be deleted is reported once and passed over with "ignore".
TEST_F(UpdateTest, UndeletableMovedSourcesAreReportedOnceEach) {
  std::filesystem::create_directories(Path("locked"));
  kwtest::WriteFile(Path("locked/one.txt"), "one");
  kwtest::WriteFile(Path("locked/two.txt"), "two");
  std::filesystem::create_directories(Path("out"));
  root_.LetOthersIn();
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Only root may give a folder away, so the test stops here for other users. Deleting a file
  // needs write permission on its folder: the other user gets that for "out" and not for "locked".
  ASSERT_EQ(::chown(Path("out").c_str(), 65534, 65534), 0);
  // The child may read the sources and write the archive, not delete from "locked".
  const int reports = kwtest::RunInChild(true, [&] {
    TZipArchiver arc;
    int n = 0;
    arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t native,
                                   int32_t, const std::u16string&, TZAAction& action) {
      // Counts only code 27, the failed deletion, so another kind of failure would not make up the
      // expected number.
      if (native == 27) ++n;
      action = fxaIgnore;
    };
    arc.SetFileName(Win(Path("out/m.zip")));
    arc.SetBaseDir(Win(Path("locked")));
    arc.OpenArchive();
    arc.MoveFiles(u"*.txt", 0x28BF, u"");
    arc.CloseArchive();
    return n;
  });
  // Two files, one report for each. The sources are still there and the archive is complete, since
  // the deletion comes after the commit.
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(std::filesystem::exists(Path("locked/one.txt")));
  EXPECT_EQ(Out("unzip -p out/m.zip two.txt"), "two");
  ExpectReadersAccept(Path("out/m.zip"));
}

TEST_F(UpdateTest, CancelAtTheStartLeavesTheArchiveUntouched) {
  Pack(Path("c.zip"));
  const std::string before = kwtest::ReadFile(Path("c.zip"));
  kwtest::WriteFile(Path("tree/new.txt"), "new");
  TZipArchiver arc;
  arc.SetFileName(Win(Path("c.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  arc.OnOverallProgress = [](TZABaseArchiver*, double, TZAProcessOperation, TZAProgressPhase phase, bool& cancel) {
    // Cancels at the very first call for the whole operation, before anything has been written.
    if (phase == ppStart) cancel = true;
  };
  arc.OpenArchive();
  arc.AddFiles(u"new.txt", 0x28BF, u"");
  EXPECT_EQ(kwtest::ReadFile(Path("c.zip")), before);
  int index = -1;
  // The entry must be gone from the list in memory too, or closing could still write it.
  EXPECT_FALSE(arc.DirManager()->CDir->FileExists(u"new.txt", index));
  arc.CloseArchive();
  EXPECT_EQ(kwtest::ReadFile(Path("c.zip")), before);
}

TEST_F(UpdateTest, TransactionsNestCommitOnceAndCancelWritesNothing) {
  Pack(Path("n.zip"));
  const std::string before = kwtest::ReadFile(Path("n.zip"));
  kwtest::WriteFile(Path("tree/x.txt"), "x");
  TZipArchiver arc;
  arc.SetFileName(Win(Path("n.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  arc.OpenArchive();
  // Each BeginUpdate needs its own EndUpdate; only the outermost one writes.
  arc.BeginUpdate();
  arc.BeginUpdate();
  arc.AddFiles(u"x.txt", 0x28BF, u"");
  arc.EndUpdate();
  // The inner EndUpdate just closes its level: the file is unchanged and the transaction still
  // runs.
  EXPECT_EQ(kwtest::ReadFile(Path("n.zip")), before);
  EXPECT_TRUE(arc.InUpdate());
  arc.EndUpdate();
  EXPECT_FALSE(arc.InUpdate());
  EXPECT_EQ(Out("unzip -p n.zip x.txt"), "x");
  // The first transaction has changed the file, so this becomes the state that the cancelled one
  // must leave alone.
  const std::string committed = kwtest::ReadFile(Path("n.zip"));

  kwtest::WriteFile(Path("tree/y.txt"), "y");
  arc.BeginUpdate();
  arc.AddFiles(u"y.txt", 0x28BF, u"");
  // Drops the pending entry without a commit, both from the list and from what closing would
  // write.
  arc.CancelUpdate();
  int index = -1;
  EXPECT_FALSE(arc.DirManager()->CDir->FileExists(u"y.txt", index));
  arc.CloseArchive();
  EXPECT_EQ(kwtest::ReadFile(Path("n.zip")), committed);
}

// A caller's stream that takes only so many bytes, as a full disk does.
class LimitedStream : public TMemoryStream {
 public:
  LimitedStream(std::vector<uint8_t> bytes, int64_t limit) : TMemoryStream(std::move(bytes)), limit_(limit) {}
  // Reports a full disk as a short count, not as an exception. The limit is a position in the
  // stream, so bytes below it can still be rewritten, which the rollback depends on.
  int64_t Write(const void* buffer, int64_t count) override {
    // A position beyond the limit would give a negative count, hence the lower bound of 0.
    const int64_t room = std::max<int64_t>(0, limit_ - Position());
    return TMemoryStream::Write(buffer, std::min(count, room));
  }

 private:
  int64_t limit_;
};

TEST_F(UpdateTest, AFullDiskCancelsTheCommitRollsBackAndIsReported) {
  Pack(Path("d.zip"));
  const std::string s = kwtest::ReadFile(Path("d.zip"));
  const std::vector<uint8_t> before(s.begin(), s.end());
  // Random bytes do not shrink, so the entry needs about 200000 bytes where the stream has room
  // for 50000 more.
  kwtest::WriteFile(Path("tree/big.bin"), Random(200000));
  for (bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "handler cancels" : "no handler");
    LimitedStream stream(before, static_cast<int64_t>(before.size()) + 50000);
    TZipArchiver arc;
    arc.SetBaseDir(Win(Path("tree")));
    int asked = 0;
    if (handler)
      arc.OnDiskFull = [&](TZABaseArchiver*, int32_t, const std::u16string&, bool& cancel) {
        ++asked;
        cancel = true;
      };
    arc.OpenArchive(&stream, false);
    // Code 66 is raised in both cases; the handler has a say in the cancelling, but the caller
    // still learns of the failure.
    EXPECT_EQ(CodeOf([&] { arc.AddFiles(u"big.bin", 0x28BF, u""); }), 66);
    EXPECT_EQ(stream.BytesCopy(), before);
    EXPECT_EQ(asked, handler ? 1 : 0);
    arc.CloseArchive();
    // Checked again after closing, which must not try to write the lost entry once more.
    EXPECT_EQ(stream.BytesCopy(), before);
  }
}

TEST_F(UpdateTest, AReaderNeverSeesAHalfWrittenArchiveUnderItsName) {
  Pack(Path("w.zip"));
  const std::string before = kwtest::ReadFile(Path("w.zip"));
  kwtest::WriteFile(Path("tree/late.txt"), Random(100000));
  // Covers both replacing an archive and creating one, where the final name must not exist until
  // the commit is done.
  for (const std::string name : {"w.zip", "fresh.zip"}) {
    SCOPED_TRACE(name);
    const bool existed = std::filesystem::exists(Path(name));
    TZipArchiver arc;
    arc.SetFileName(Win(Path(name)));
    arc.SetBaseDir(Win(Path("tree")));
    int looked = 0;
    arc.OnFileProgress = [&](TZABaseArchiver*, const std::u16string&, double, TZAProcessOperation,
                             TZAProgressPhase phase, bool&) {
      // The file is examined during the writing only; at the start and end phases a temporary file
      // need not exist.
      if (phase != ppProcess) return;
      ++looked;
      // Mid-write: the final name holds the old archive (or nothing); the new one grows beside.
      if (existed)
        EXPECT_EQ(kwtest::ReadFile(Path(name)), before);
      else
        EXPECT_FALSE(std::filesystem::exists(Path(name)));
      EXPECT_NE(Out("ls | grep '^FC.*\\.tmp$'"), "");
    };
    arc.OpenArchive();
    arc.AddFiles(u"late.txt", 0x28BF, u"");
    arc.CloseArchive();
    // All the checks above sit in the handler, so without this one the test would also pass if it
    // was never called.
    EXPECT_GT(looked, 0);
    EXPECT_EQ(Out("ls | grep '^FC' || true"), "");
    ExpectReadersAccept(Path(name));
  }
}

TEST_F(UpdateTest, ACommitKeepsTheArchivesModeOwnerAndGroup) {
  Pack(Path("m.zip"));
  ASSERT_EQ(::chmod(Path("m.zip").c_str(), 0640), 0);
  // Given away where we may (CI runs as root); otherwise the mode alone is ours to keep.
  const bool root = ::geteuid() == 0;
  if (root) {
    // After this the owner differs from the user who writes the new file, so keeping it takes a
    // deliberate step by the engine.
    ASSERT_EQ(::chown(Path("m.zip").c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(Path("m.zip").c_str(), &before), 0);
  kwtest::WriteFile(Path("tree/late.txt"), "late");
  TZipArchiver arc;
  arc.SetFileName(Win(Path("m.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  arc.OpenArchive();
  arc.AddFiles(u"late.txt", 0x28BF, u"");
  // A second change, so the attributes must survive two commits in a row.
  arc.RenameFile(u"a.txt", u"alpha.txt");
  arc.CloseArchive();
  struct stat after {};
  ASSERT_EQ(::stat(Path("m.zip").c_str(), &after), 0);
  // The mask removes the file type, which st_mode holds as well, and keeps the permission bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(Names(Path("m.zip")).find("late.txt"), std::string::npos);
  ExpectReadersAccept(Path("m.zip"));
}

TEST_F(UpdateTest, ACommitThroughALinkUpdatesTheFileTheLinkNames) {
  std::filesystem::create_directories(Path("real"));
  Pack(Path("real/target.zip"));
  // The link's text is relative and so counts from the link's own folder. The engine has to
  // resolve it that way too, whatever the current folder is.
  ASSERT_EQ(::symlink("real/target.zip", Path("link.zip").c_str()), 0);
  kwtest::WriteFile(Path("tree/late.txt"), "late");
  TZipArchiver arc;
  arc.SetFileName(Win(Path("link.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  arc.OpenArchive();
  arc.AddFiles(u"late.txt", 0x28BF, u"");
  arc.DeleteFiles(u"empty.txt", 0x28BF, u"");
  arc.CloseArchive();
  // Renaming a temporary file over the link's name would have left an ordinary file here and the
  // old archive in "real".
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.zip")));
  EXPECT_EQ(std::filesystem::read_symlink(Path("link.zip")), "real/target.zip");
  const std::string names = Names(Path("real/target.zip"));
  EXPECT_NE(names.find("late.txt"), std::string::npos) << names;
  EXPECT_EQ(names.find("empty.txt"), std::string::npos) << names;
  // Looks in both folders, as the temporary file could lie beside the link or beside its target.
  EXPECT_EQ(Out("ls . real | grep '^FC' || true"), "");
  ExpectReadersAccept(Path("real/target.zip"));
}

TEST_F(UpdateTest, SwitchingInMemoryOffWritesAWholeArchiveWithWhatIsPending) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "an entry pending" : "no entry");
    const std::string name = pending ? "mem.zip" : "empty.zip";
    TZipArchiver arc;
    arc.SetFileName(Win(Path(name)));
    // Set before opening, so the archive is built in memory and the file is written later.
    arc.SetInMemory(true);
    arc.OpenArchive();
    if (pending) {
      arc.AddFromBuffer(u"first.txt", "first", 5, 0x20, 0);
      arc.BeginUpdate();
      arc.AddFromBuffer(u"pending.txt", "pending", 7, 0x20, 0);  // nested: waits for the outer commit
    }
    // Leaving memory mode writes everything out, the entry of the unfinished transaction included,
    // ends that transaction and keeps the archive open.
    arc.SetInMemory(false);
    EXPECT_TRUE(arc.Active());
    EXPECT_FALSE(arc.InUpdate());
    EXPECT_EQ(arc.FileCount(), pending ? 2 : 0);
    arc.CloseArchive();
    EXPECT_EQ(Names(Path(name)), pending ? "first.txt\npending.txt\n" : "");
    // The archive without entries is put to python's reader alone; the full set of readers follows
    // only when there is something in it.
    EXPECT_EQ(Sh(std::string(kwtest::Python()) + " -m zipfile -t " + name), 0);
    if (pending) {
      ExpectReadersAccept(Path(name));
      EXPECT_EQ(Out("unzip -p mem.zip pending.txt"), "pending");
    }
  }
}

TEST_F(UpdateTest, SwitchingInMemoryOffOverAnArchiveKeepsItsLinkModeAndOwner) {
  // The archive in memory goes where a commit would put it: into the file a link names, with
  // the owner and mode of the archive it replaces (given away where we may: CI runs as root).
  const bool root = ::geteuid() == 0;
  std::filesystem::create_directories(Path("real"));
  // The target does not exist yet, so the link points nowhere until Pack writes the real path.
  ASSERT_EQ(::symlink("real/linked.zip", Path("link.zip").c_str()), 0);
  for (const std::string name : {"link.zip", "plain.zip"}) {
    SCOPED_TRACE(name);
    // Mode and owner are set and compared on the real file, while the archiver is given the link's
    // name.
    const std::string target = Path(name == "link.zip" ? "real/linked.zip" : name);
    Pack(target);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    TZipArchiver arc;
    arc.SetFileName(Win(Path(name)));
    arc.SetInMemory(true);
    arc.OpenArchive();
    arc.AddFromBuffer(u"memory.txt", "memory", 6, 0x20, 0);
    arc.SetInMemory(false);
    arc.CloseArchive();
    EXPECT_EQ(std::filesystem::is_symlink(Path(name)), name == "link.zip");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The old entries are gone: opened in memory, the archive starts empty and then takes the old
    // one's place. Only link, mode and owner are carried over.
    EXPECT_EQ(Names(target), "memory.txt\n");
    EXPECT_EQ(Out("unzip -p " + target + " memory.txt"), "memory");
  }
  EXPECT_EQ(std::filesystem::read_symlink(Path("link.zip")), "real/linked.zip");
  EXPECT_EQ(Out("ls . real | grep '^FC' || true"), "");
}

TEST_F(UpdateTest, AddingFollowsNoLinkAndBlocksOnNoPlantedFifo) {
  // Points back to the top of the tree, so a search that followed it would never come to an end.
  ASSERT_EQ(::symlink(Path("tree").c_str(), Path("tree/dir/loop").c_str()), 0);
  std::filesystem::create_directories(Path("outside"));
  kwtest::WriteFile(Path("outside/secret.txt"), "secret");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/away").c_str()), 0);
  // The folder link above and this file link both lead outside the base folder, and neither one's
  // contents may get into the archive.
  ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("tree/dir/secret.txt").c_str()), 0);
  // Opening a pipe for reading waits until someone writes to it, and nobody does here: a try to
  // read it would hang the test.
  ASSERT_EQ(::mkfifo(Path("tree/pipe").c_str(), 0600), 0);
  TZipArchiver arc;
  arc.SetFileName(Win(Path("l.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  // If the links or the pipe are reported as failures, they are passed over and the ordinary files
  // still get in.
  arc.OnProcessFileFailure = [](TZABaseArchiver*, const std::u16string&, TZAProcessOperation, int32_t, int32_t,
                                const std::u16string&, TZAAction& action) { action = fxaIgnore; };
  arc.OpenArchive();
  arc.AddFiles(u"*", 0x28BF, u"");
  arc.CloseArchive();
  const std::string names = Names(Path("l.zip"));
  // Exactly the seven entries of the plain tree: no entry for the links or the pipe themselves
  // either.
  EXPECT_EQ(names, "a.txt\ndir/\ndir/b.txt\ndir/sub/\ndir/sub/c.bin\nempty.txt\nemptydir/\n");
  ExpectReadersAccept(Path("l.zip"));
}

TEST_F(UpdateTest, DeletedAndRenamedEntriesAsOutsideToolsSeeThem) {
  Pack(Path("e.zip"));
  TZipArchiver arc;
  arc.SetFileName(Win(Path("e.zip")));
  arc.OpenArchive();
  // The mask has no folder in it and still finds dir/sub/c.bin, as the list at the end shows.
  arc.DeleteFiles(u"*.bin", 0x28BF, u"");
  arc.RenameFile(u"a.txt", u"renamed/alpha.txt");
  // Renaming a folder takes along the entries below it, so dir/b.txt becomes folder/b.txt.
  arc.RenameFile(u"dir", u"folder");
  // 30 stands for a source that is not in the archive, and 23 in the next check for a new name
  // that is taken. The latter depends on the folder having been renamed just before.
  EXPECT_EQ(CodeOf([&] { arc.RenameFile(u"missing.txt", u"x.txt"); }), 30);
  EXPECT_EQ(CodeOf([&] { arc.RenameFile(u"empty.txt", u"folder/b.txt"); }), 23);
  arc.CloseArchive();
  EXPECT_EQ(Names(Path("e.zip")), "empty.txt\nemptydir/\nfolder/\nfolder/b.txt\nfolder/sub/\nrenamed/alpha.txt\n");
  EXPECT_EQ(Out("unzip -p e.zip renamed/alpha.txt"), kwtest::ReadFile(Path("tree/a.txt")));
  EXPECT_EQ(Out("7zz x -so e.zip folder/b.txt"), "bravo");
  ExpectReadersAccept(Path("e.zip"));
}

struct ForeignCase {
  const char* name;
  std::string make;  // shell command in the work folder writing f.zip from tree/
};

// Archives of other tools (data descriptors, their extra fields) keep every old entry intact
// when the engine adds, renames and deletes entries in them.
TEST_F(UpdateTest, ArchivesOfOtherToolsStayWholeThroughChanges) {
  // The streamed archives could not go back to fill in their headers, so sizes and CRC follow the
  // data in a descriptor, which has to survive the moving of entries.
  const ForeignCase cases[] = {
      {"zip", "cd tree && zip -qr ../f.zip ."},
      {"zip streamed", "cd tree && zip -qr - . > ../f.zip"},
      {"7zz", "cd tree && 7zz a -tzip ../f.zip . >/dev/null"},
      {"bsdtar", "cd tree && bsdtar --format zip -cf ../f.zip ."},
      {"python streamed", std::string(kwtest::Python()) + " " +
                              Quote(kwtest::TestSourceDir() + "/zip/zip_archives.py") + " make streamed f.zip"},
  };
  std::filesystem::create_directories(Path("extra"));
  kwtest::WriteFile(Path("extra/added.txt"), "added later");
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("f.zip"));
    std::filesystem::remove_all(Path("ref"));
    ASSERT_EQ(Sh(c.make), 0);
    // Unpacked before the engine touches the archive, so "ref" is what the tool itself stored.
    ASSERT_EQ(Sh("unzip -q f.zip -d ref"), 0);
    // The readers differ even on untouched archives, so the list from before the change is what
    // the changed archive is measured by.
    const std::string accepted = ReadersAccepting(Path("f.zip"));
    EXPECT_NE(accepted.find("unzip zipfile 7zz bsdtar"), std::string::npos);
    // The first file stored goes, the last file is renamed, one is added.
    TZipArchiver arc;
    arc.SetFileName(Win(Path("f.zip")));
    arc.SetBaseDir(Win(Path("extra")));
    arc.OpenArchive();
    const TZADirArray& dir = *arc.DirManager()->CDir;
    // The names are copied out, because the directory behind the reference changes with the calls
    // below.
    std::u16string firstStored, renamed;
    for (int i = 0; i < dir.Count(); ++i) {
      if (dir.GetItem(i).Name.back() == u'/') continue;
      if (firstStored.empty()) firstStored = dir.GetItem(i).Name;
      // Overwritten on each pass, so it ends as the last file, while firstStored keeps the first.
      // Folders, whose names end in "/", are passed over.
      renamed = dir.GetItem(i).Name;
    }
    // With a single file both would be the same entry, and the deletion would miss it after the
    // rename.
    ASSERT_NE(firstStored, renamed);
    arc.AddFiles(u"added.txt", 0x28BF, u"");
    arc.RenameFile(renamed, u"renamed.bin");
    arc.DeleteFiles(firstStored, 0x28BF, u"");
    arc.CloseArchive();
    // The readers that took the tool's archive take ours (libzip refuses bsdtar's own).
    EXPECT_EQ(ReadersAccepting(Path("f.zip")), accepted);
    EXPECT_EQ(Out("unzip -p f.zip added.txt"), "added later");
    // Every other entry still holds what the tool stored.
    ASSERT_EQ(Sh("rm -rf back && unzip -q f.zip -d back"), 0);
    // Compares inside EXPECT_TRUE so that a mismatch does not print whole binary files.
    EXPECT_TRUE(kwtest::ReadFile(Path("back/renamed.bin")) == kwtest::ReadFile(Path("ref/" + plat::U8(renamed))));
    // Takes the known differences out of both folders: the renamed file, the added one and the
    // deleted one. Whatever diff finds after that is damage.
    std::filesystem::remove(Path("ref/" + plat::U8(renamed)));
    std::filesystem::remove(Path("back/renamed.bin"));
    std::filesystem::remove(Path("back/added.txt"));
    std::filesystem::remove(Path("ref/" + plat::U8(firstStored)));
    // A folder emptied by the rename or the deletion can be left on one side only when the tool
    // stored no entries for folders, so empty folders are removed from both.
    Sh("find ref back -type d -empty -delete");
    EXPECT_EQ(Sh("diff -r ref back"), 0) << Out("diff -rq ref back");
  }
}

TEST_F(UpdateTest, MovedSourcesGoAfterTheCommitAndUpdatedEntriesTakeTheNewContent) {
  std::filesystem::create_directories(Path("mv/sub"));
  kwtest::WriteFile(Path("mv/one.txt"), "one");
  kwtest::WriteFile(Path("mv/sub/two.txt"), "two");
  {
    TZipArchiver arc;
    arc.SetFileName(Win(Path("m.zip")));
    arc.SetBaseDir(Win(Path("mv")));
    arc.OpenArchive();
    // Moves the folder as well: once its file is in the archive, "sub" is deleted from the disk
    // too.
    arc.MoveFiles(u"*", 0x28BF, u"");
    arc.CloseArchive();
  }
  EXPECT_EQ(Out("unzip -p m.zip sub/two.txt"), "two");
  EXPECT_FALSE(std::filesystem::exists(Path("mv/one.txt")));
  EXPECT_FALSE(std::filesystem::exists(Path("mv/sub")));
  ExpectReadersAccept(Path("m.zip"));

  Pack(Path("u.zip"));
  kwtest::WriteFile(Path("tree/dir/b.txt"), "bravo, refreshed");
  TZipArchiver arc;
  arc.SetFileName(Win(Path("u.zip")));
  arc.SetBaseDir(Win(Path("tree")));
  arc.OpenArchive();
  // Refreshes entries from the files of the same name below the base folder; here dir/b.txt has
  // new text of a different length.
  arc.UpdateFiles(u"*.txt", 0x28BF, u"");
  arc.CloseArchive();
  EXPECT_EQ(Out("unzip -p u.zip dir/b.txt"), "bravo, refreshed");
  ExpectReadersAccept(Path("u.zip"));
}

TEST_F(UpdateTest, AttributesCommentsAndEntriesFromMemory) {
  Pack(Path("k.zip"));
  TZipArchiver arc;
  arc.SetFileName(Win(Path("k.zip")));
  arc.OpenArchive();
  arc.ChangeFilesAttr(u"a.txt", 0x21);
  arc.ChangeFilesComment(u"*.txt", "a remark");
  // A mask without a match is code 31, unlike the 30 that RenameFile gives for a missing name.
  EXPECT_EQ(CodeOf([&] { arc.ChangeFilesAttr(u"nothing.*", 1); }), 31);
  arc.AddFromString(u"mem/string.txt", u"from a string \u00e9", 0x20, 0);
  const char bytes[] = "buffer bytes";
  // 12 leaves out the zero that ends the C string, so it does not become part of the entry.
  arc.AddFromBuffer(u"mem/buffer.bin", bytes, 12, 0x20, 0);
  arc.SetComment("archive remark");
  arc.CloseArchive();
  // The script prints the attributes in hex, so 0x21 shows as "21".
  EXPECT_EQ(Field(EntryLine(Path("k.zip"), "a.txt"), 4), "21");
  EXPECT_EQ(Field(EntryLine(Path("k.zip"), "dir/b.txt"), 8), "a remark");
  // The UTF-16 text is stored as UTF-8: é comes back as C3 A9.
  EXPECT_EQ(Out("unzip -p k.zip mem/string.txt"), "from a string \xc3\xa9");
  EXPECT_EQ(Out("unzip -p k.zip mem/buffer.bin"), "buffer bytes");
  EXPECT_EQ(Out(std::string(kwtest::Python()) + " " + Quote(kwtest::TestSourceDir() + "/zip/zip_written.py") +
                " comment k.zip"),
            "archive remark");
  ExpectReadersAccept(Path("k.zip"));
}

TEST_F(UpdateTest, SelfExtractorMergeAndRepairWriteValidArchives) {
  Pack(Path("base.zip"));
  kwtest::WriteFile(Path("stub.bin"), std::string(3000, 'S'));
  {
    TZipArchiver arc;
    arc.SetFileName(Win(Path("base.zip")));
    // The stub is set before MakeSFX, which puts it in front of a copy of the archive.
    arc.SetSFXStub(Win(Path("stub.bin")));
    arc.OpenArchive();
    arc.MakeSFX(Win(Path("sfx.exe")));
    arc.CloseArchive();
  }
  EXPECT_EQ(kwtest::ReadFile(Path("sfx.exe")).substr(0, 3000), std::string(3000, 'S'));
  // unzip gives a warning code when offsets do not count the bytes in front, so 0 means that they
  // were shifted by the stub's 3000.
  EXPECT_EQ(Sh("unzip -tq sfx.exe"), 0);
  EXPECT_EQ(Sh("7zz t sfx.exe"), 0);

  std::filesystem::create_directories(Path("other"));
  kwtest::WriteFile(Path("other/extra.txt"), "merged in");
  ASSERT_EQ(Sh("cd other && zip -q ../other.zip extra.txt"), 0);
  {
    TZipArchiver arc;
    arc.SetFileName(Win(Path("base.zip")));
    arc.OpenArchive();
    // The other archive was written by the zip tool, so its entry is taken over from a foreign
    // file.
    arc.MergeWith(Win(Path("other.zip")));
    arc.CloseArchive();
  }
  EXPECT_EQ(Out("unzip -p base.zip extra.txt"), "merged in");
  ExpectReadersAccept(Path("base.zip"));

  // An archive whose directory was cut off comes back from its local headers.
  const std::string whole = kwtest::ReadFile(Path("base.zip"));
  // Eight entries need at least 8 * 46 = 368 bytes of directory. Cutting 200 from the end removes
  // the end record and part of the directory, while the entries' data stays whole.
  kwtest::WriteFile(Path("cut.zip"), whole.substr(0, whole.size() - 200));
  {
    TZipArchiver arc;
    arc.SetFileName(Win(Path("cut.zip")));
    // The damaged archive is only named, not opened; the repaired copy goes to another file.
    arc.RepairArchive(Win(Path("fixed.zip")));
  }
  ExpectReadersAccept(Path("fixed.zip"));
  EXPECT_EQ(Out("unzip -p fixed.zip a.txt"), kwtest::ReadFile(Path("tree/a.txt")));
}

TEST_F(UpdateTest, SplitSetsAreWholeFor7zzAndKeepTheirVolumeSize) {
  // 300000 bytes that do not compress need 300000 / 65536 = 4.6 volumes, so the set has five
  // parts.
  kwtest::WriteFile(Path("tree/noise.bin"), Random(300000));
  Pack(Path("s.zip"), [](TZipArchiver& arc) {
    arc.SetSpanningMode(smSplitting);
    arc.SpanningOptions().VolumeSize = vsCustom;
    arc.SpanningOptions().SetCustomVolumeSize(65536);
  });
  // The last volume has the plain .zip name and the ones before it are numbered. No part may be
  // larger than the chosen size, though it may be smaller.
  for (const char* v : {"s.z01", "s.z02", "s.z03", "s.z04", "s.zip"}) {
    ASSERT_TRUE(std::filesystem::exists(Path(v))) << v;
    EXPECT_LE(std::filesystem::file_size(Path(v)), 65536u) << v;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("s.z05")));
  // (Info-ZIP's "zip -s 0" join mangles entries that cross volumes, its own sets too; 7zz
  // reads split sets directly.)
  EXPECT_EQ(Sh("7zz t s.zip"), 0);
  ASSERT_EQ(Sh("7zz x -y -oout s.zip"), 0);
  EXPECT_TRUE(kwtest::ReadFile(Path("out/noise.bin")) == kwtest::ReadFile(Path("tree/noise.bin")));
  EXPECT_EQ(kwtest::ReadFile(Path("out/a.txt")), kwtest::ReadFile(Path("tree/a.txt")));
  // 7zz prints a path line for the archive itself and one for each entry: 1 + 8 = 9, as the noise
  // file joins the tree's seven.
  EXPECT_EQ(Out("7zz l -slt s.zip | grep -c '^Path = '"), "9\n");
}

}  // namespace
}  // namespace kw
