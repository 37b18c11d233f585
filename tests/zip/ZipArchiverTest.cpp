// The archiver opening archives made by outside tools: listings against python's zipfile and
// zipinfo, Zip64 and stub cases, damaged archives, split sets and the directory writer.
#include "zip/ZipArchiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"

namespace kw {
namespace {

using kwtest::Quote;
using kwzip::CodeOf;
using kwzip::Win;

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Path() + "/work";
    std::filesystem::create_directories(dir_ + "/tree/dir/sub");
    kwtest::WriteFile(dir_ + "/tree/a.txt", std::string(3000, 'a'));
    kwtest::WriteFile(dir_ + "/tree/dir/b.txt", "bravo");
    kwtest::WriteFile(dir_ + "/tree/dir/sub/c.txt", std::string(500, 'c'));
    kwtest::WriteFile(dir_ + "/tree/empty.txt", "");
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs a shell command in the work folder; the test fails when it fails.
  void Sh(const std::string& command) const {
    const auto r = kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") >/dev/null 2>&1");
    ASSERT_EQ(r.exitCode, 0) << command;
  }

  std::string PyArchives(const std::string& args) const {
    const auto r = kwtest::Run(std::string(kwtest::Python()) + " " +
                               Quote(kwtest::TestSourceDir() + "/zip/zip_archives.py") + " " + args);
    EXPECT_EQ(r.exitCode, 0) << args;
    return r.output;
  }

  // python's zipfile view: name, crc, packed size, size, local header offset per line.
  std::string TheirListing(const std::string& archive) const { return PyArchives("list " + Quote(archive)); }

  static std::string Line(const TDirItem& item) {
    const TZAZipCentralDir& cd = item.CentralDir;
    std::ostringstream out;
    out << plat::U8(item.Name) << '\t' << cd.crc32 << '\t' << ZAEntryCompSize(cd, item.Zip64ExtInfo) << '\t'
        << ZAEntryUncompSize(cd, item.Zip64ExtInfo) << '\t' << ZAEntryLocalHeaderOffset(cd, item.Zip64ExtInfo)
        << '\n';
    return out.str();
  }

  static std::string OurListing(TZABaseArchiver& arc) {
    std::string out;
    const TZADirArray& dir = *arc.DirManager()->CDir;
    for (int i = 0; i < dir.Count(); ++i) out += Line(dir.GetItem(i));
    return out;
  }

  // Opens read-only, as an archive that another process may write.
  static void Open(TZABaseArchiver& arc, const std::string& native) {
    arc.SetFileName(Win(native));
    arc.SetArchiveFileOpenMode(ZAModeReadOnly);
    arc.InternalOpenArchive();
  }

  std::string OurListing(const std::string& native) {
    TZipArchiver arc;
    Open(arc, native);
    return OurListing(arc);
  }

  // Names only, as zipinfo -1 prints them.
  static std::string Names(const std::string& listing) {
    std::string out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) out += line.substr(0, line.find('\t')) + "\n";
    return out;
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
};

struct OutsideCase {
  const char* name;
  const char* make;  // shell command in the work folder writing out.zip
  bool zipinfo;      // zipinfo can list it
};

TEST_F(ArchiverTest, ListsArchivesOfOutsideToolsLikeZipfile) {
  const std::string py = std::string(kwtest::Python()) + " " + Quote(kwtest::TestSourceDir() + "/zip/zip_archives.py");
  const OutsideCase cases[] = {
      {"zip", "cd tree && zip -qr ../out.zip .", true},
      {"zip -fz", "cd tree && zip -qr -fz ../out.zip .", true},
      {"zip stored", "cd tree && zip -qr -0 ../out.zip .", true},
      {"7zz", "cd tree && 7zz a -tzip -bd ../out.zip . ", true},
      {"bsdtar", "cd tree && bsdtar -a -cf ../out.zip .", true},
      {"python plain", "MAKE plain out.zip", true},
      {"python force_zip64", "MAKE force64 out.zip", true},
      {"python streamed", "MAKE streamed out.zip", true},
      {"python 65,535-byte comment", "MAKE comment64k out.zip", true},
      {"python trailing bytes", "MAKE trailing out.zip", false},
      {"python fake end record that passes", "MAKE fakepass out.zip", false},
  };
  for (const OutsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("out.zip"));
    std::string make = c.make;
    if (make.rfind("MAKE ", 0) == 0) make = py + " make " + make.substr(5);
    Sh(make);
    const std::string theirs = TheirListing(Path("out.zip"));
    TZipArchiver arc;
    Open(arc, Path("out.zip"));
    EXPECT_EQ(OurListing(arc), theirs);
    EXPECT_FALSE(arc.DirManager()->Rebuilt);
    if (c.zipinfo) {
      const auto info = kwtest::Run("zipinfo -1 " + Quote(Path("out.zip")) + " 2>/dev/null");
      EXPECT_EQ(Names(OurListing(arc)), info.output);
    }
  }
}

TEST_F(ArchiverTest, CommentOfMaximalLengthAndFakeEndRecords) {
  PyArchives("make comment64k " + Quote(Path("c.zip")));
  TZipArchiver arc;
  Open(arc, Path("c.zip"));
  EXPECT_EQ(arc.Comment(), std::string(65535, 'c'));
  arc.CloseArchive();
  // A record inside the comment whose values pass is taken (the scan runs from the end), as
  // python's zipfile and unzip do; one whose values fail is passed over.
  PyArchives("make fakepass " + Quote(Path("p.zip")));
  Open(arc, Path("p.zip"));
  EXPECT_EQ(arc.DirManager()->CDir->Count(), 0);
  arc.CloseArchive();
  PyArchives("make fakefail " + Quote(Path("f.zip")));
  Open(arc, Path("f.zip"));
  EXPECT_EQ(arc.DirManager()->CDir->Count(), 4);
  EXPECT_EQ(arc.Comment().substr(0, 5), "note:");
}

TEST_F(ArchiverTest, SixtyFiveThousandFiveHundredThirtyFiveEntriesWithoutZip64AreReadFromTheDirectory) {
  PyArchives("make many " + Quote(Path("many.zip")));
  // python writes no Zip64 records for exactly 65,535 entries: the counts hold 0xFFFF.
  const std::string layout = PyArchives("layout " + Quote(Path("many.zip")));
  EXPECT_NE(layout.find(" 65535 "), std::string::npos) << layout;
  TZipArchiver arc;
  Open(arc, Path("many.zip"));
  EXPECT_FALSE(arc.DirManager()->Rebuilt);
  EXPECT_FALSE(arc.DirManager()->FZip64);
  EXPECT_EQ(OurListing(arc), TheirListing(Path("many.zip")));
  EXPECT_EQ(arc.FileCount(), 65535);
}

TEST_F(ArchiverTest, EngineWrittenDirectoryOf65535EntriesHasZip64Records) {
  PyArchives("make many " + Quote(Path("many.zip")));
  {
    TZipArchiver arc;
    arc.SetFileName(Win(Path("many.zip")));
    arc.SetArchiveFileOpenMode(ZAModeReadWrite);
    arc.InternalOpenArchive();
    arc.SetComment("rewritten");
  }
  const auto r = kwtest::RunPython(R"(
import struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
end = data.rfind(b'PK\x05\x06')
sig, disk, start, here, total, size, offset, clen = struct.unpack_from('<IHHHHIIH', data, end)
loc = struct.unpack_from('<IIQI', data, end - 20)
z64 = struct.unpack_from('<IQHHIIQQQQ', data, loc[2])
print(total, here, loc[0] == 0x07064B50, z64[0] == 0x06064B50, z64[7], data[end + 22:].decode())
print(len(zipfile.ZipFile(sys.argv[1]).infolist()))
)",
                                   {Path("many.zip")});
  EXPECT_EQ(r.output, "65535 65535 True True 65535 rewritten\n65535\n");
}

TEST_F(ArchiverTest, StubsInFrontOfTheArchive) {
  Sh("head -c 80000 /dev/urandom | tr -d 'PK' > stub.bin");
  Sh("cd tree && zip -qr ../plain.zip . && zip -qr -fz ../z64.zip .");
  struct StubCase {
    const char* name;
    const char* make;
  } cases[] = {
      // Offsets as if the archive began the file: every one, folders included, is shifted.
      {"unadjusted stub", "cat stub.bin plain.zip > out.exe"},
      // zip -A rewrites the offsets: they are kept.
      {"adjusted stub", "cat stub.bin plain.zip > out.exe && zip -qA out.exe"},
      // The Zip64 end record is found just before its locator.
      {"unadjusted stub, Zip64 records", "cat stub.bin z64.zip > out.exe"},
  };
  for (const StubCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("out.exe"));
    Sh(c.make);
    TZipArchiver arc;
    Open(arc, Path("out.exe"));
    EXPECT_EQ(OurListing(arc), TheirListing(Path("out.exe")));
    EXPECT_EQ(arc.DirManager()->StubSize, static_cast<int64_t>(std::filesystem::file_size(Path("stub.bin"))));
    EXPECT_TRUE(arc.DirManager()->IsSFXArchive());
    EXPECT_EQ(arc.SpanningMode(), smNone);
  }
}

TEST_F(ArchiverTest, SelfExtractorWithoutArchiveOpensTheZipBesideIt) {
  // app.exe holds no archive; app.zip beside it (the engine proposes "app.ZIP") is the last
  // volume of a one-volume set.
  Sh("head -c 5000 /dev/urandom | tr -d 'PK' > app.exe && cd tree && zip -qr ../app.zip .");
  TZipArchiver arc;
  std::u16string proposed;
  arc.OnRequestLastVolume = [&](TZABaseArchiver*, std::u16string& name, bool&) { proposed = name; };
  Open(arc, Path("app.exe"));
  EXPECT_EQ(proposed, Win(Path("app.ZIP")));
  EXPECT_EQ(arc.CurrentVolumeFileName(), Win(Path("app.zip")));
  EXPECT_EQ(OurListing(arc), TheirListing(Path("app.zip")));
  EXPECT_EQ(arc.SpanningMode(), smNone);
}

TEST_F(ArchiverTest, TruncatedArchivesAreRebuiltFromTheirLocalHeaders) {
  Sh("cd tree && zip -qr -0 ../full.zip a.txt dir empty.txt");
  const std::string full = TheirListing(Path("full.zip"));
  const std::string bytes = kwtest::ReadFile(Path("full.zip"));
  std::vector<std::string> lines;
  std::istringstream in(full);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  auto offsetOf = [&](size_t i) { return std::stoll(lines[i].substr(lines[i].rfind('\t') + 1)); };
  auto nameLength = [&](size_t i) { return static_cast<int64_t>(lines[i].find('\t')); };
  struct CutCase {
    const char* name;
    int64_t cut;
    size_t entries;  // the first entries that must come back
  } cases[] = {
      {"inside the central directory", static_cast<int64_t>(bytes.size()) - 60, lines.size()},
      {"inside the data of the last entry", offsetOf(lines.size() - 1) + 40, lines.size()},
      {"just after the name of the second entry", offsetOf(1) + 30 + nameLength(1), 2},
      {"inside the first local header", 20, 0},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    kwtest::WriteFile(Path("cut.zip"), bytes.substr(0, static_cast<size_t>(c.cut)));
    TZipArchiver arc;
    if (c.entries == 0) {
      EXPECT_EQ(CodeOf([&] { Open(arc, Path("cut.zip")); }), 35);
      continue;
    }
    Open(arc, Path("cut.zip"));
    EXPECT_TRUE(arc.DirManager()->Rebuilt);
    std::string expected, ours;
    const TZADirArray& dir = *arc.DirManager()->CDir;
    ASSERT_GE(static_cast<size_t>(dir.Count()), c.entries);
    for (size_t i = 0; i < c.entries; ++i) {
      expected += lines[i];
      ours += Line(dir.GetItem(static_cast<int>(i)));
    }
    EXPECT_EQ(ours, expected);
    // Without OpenCorruptedArchives a missing end record is an error.
    TZipArchiver strict;
    strict.SetOpenCorruptedArchives(false);
    if (c.cut < static_cast<int64_t>(bytes.size()) - 22) {
      EXPECT_EQ(CodeOf([&] { Open(strict, Path("cut.zip")); }), 48);
    }
  }
}

// Packed sizes of the directory's Zip64 fields near 2^64: the sum of the sizes checked against
// the archive (OpenCorruptedArchives off) and the length of a record to copy (merging) are
// refused, not wrapped into small numbers that pass.
TEST_F(ArchiverTest, PackedSizesNearTwoToThe64AreRefusedNotWrapped) {
  // Stored entries whose central records may claim a Zip64 packed size instead of their own.
  const auto make = [&](const std::string& out, std::vector<std::string> args) {
    args.insert(args.begin(), out);
    const auto r = kwtest::RunPython(
        "import struct,sys,zlib\n"
        "local=b''; central=b''\n"
        "for spec in sys.argv[2:]:\n"
        "  name,size,claim=spec.split(':'); name=name.encode(); data=bytes(range(65,91))*(int(size)//26)+b'z'*(int(size)%26)\n"
        "  crc=zlib.crc32(data); at=len(local)\n"
        "  local+=struct.pack('<IHHHHHIIIHH',0x04034b50,20,0,0,0,0x21,crc,len(data),len(data),len(name),0)+name+data\n"
        "  extra=struct.pack('<HHQQ',1,16,len(data),int(claim)) if claim else b''\n"
        "  sizes=(0xFFFFFFFF,0xFFFFFFFF) if claim else (len(data),len(data))\n"
        "  central+=struct.pack('<IHHHHHHIIIHHHHHII',0x02014b50,45,45,0,0,0,0x21,crc,sizes[0],sizes[1],len(name),len(extra),0,0,0,0x20,at)+name+extra\n"
        "n=len(sys.argv)-2\n"
        "open(sys.argv[1],'wb').write(local+central+struct.pack('<IHHHHIIH',0x06054b50,0,0,n,n,len(central),len(local),0))\n",
        args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  };
  const std::string nearTop = std::to_string(UINT64_MAX - 19);
  // a.txt's 100 bytes and 2^64 - 20 sum to 80 bytes, within the file.
  make(Path("sum.zip"), {"a.txt:100:", "b.txt:5:" + nearTop});
  {
    TZipArchiver lenient;
    Open(lenient, Path("sum.zip"));  // the check is off: the directory is read as it is
    EXPECT_EQ(lenient.DirManager()->CDir->Count(), 2);
    TZipArchiver strict;
    strict.SetOpenCorruptedArchives(false);
    EXPECT_EQ(CodeOf([&] { Open(strict, Path("sum.zip")); }), 57);
  }
  // Merging copies b.txt's record: its 35 bytes of header and name and 2^64 - 20 of packed
  // size wrap to a record of 15 bytes, which the file holds.
  make(Path("target.zip"), {"c.txt:10:"});
  const std::string before = kwtest::ReadFile(Path("target.zip"));
  TZipArchiver target;
  target.SetFileName(Win(Path("target.zip")));
  target.OpenArchive();
  EXPECT_EQ(CodeOf([&] { target.MergeWith(Win(Path("sum.zip"))); }), 48);
  target.CloseArchive();
  EXPECT_EQ(kwtest::ReadFile(Path("target.zip")), before);
}

TEST_F(ArchiverTest, RebuildMarksFoldersOnlyByTheirTrailingSlash) {
  PyArchives("make emptyfile " + Quote(Path("e.zip")));
  std::string bytes = kwtest::ReadFile(Path("e.zip"));
  bytes.resize(bytes.find("PK\x01\x02"));
  kwtest::WriteFile(Path("e.zip"), bytes);
  TZipArchiver arc;
  Open(arc, Path("e.zip"));
  ASSERT_TRUE(arc.DirManager()->Rebuilt);
  const TZADirArray& dir = *arc.DirManager()->CDir;
  ASSERT_EQ(dir.Count(), 3);
  EXPECT_EQ(dir.GetItem(0).Name, u"empty.txt");
  EXPECT_EQ(dir.GetItem(0).CentralDir.externalAttr, 0x20u);
  EXPECT_EQ(dir.GetItem(1).Name, u"folder/");
  EXPECT_EQ(dir.GetItem(1).CentralDir.externalAttr, 0x10u);
  EXPECT_EQ(arc.FileCount(), 2);
}

TEST_F(ArchiverTest, StreamedEntriesTakeTheirValuesFromTheDataDescriptorsOnRebuild) {
  PyArchives("make streamed " + Quote(Path("s.zip")));
  const std::string theirs = TheirListing(Path("s.zip"));
  std::string bytes = kwtest::ReadFile(Path("s.zip"));
  bytes.resize(bytes.find("PK\x01\x02"));
  kwtest::WriteFile(Path("s.zip"), bytes);
  TZipArchiver arc;
  Open(arc, Path("s.zip"));
  ASSERT_TRUE(arc.DirManager()->Rebuilt);
  EXPECT_EQ(OurListing(arc), theirs);
}

TEST_F(ArchiverTest, HostileCountsNeverAllocateBeyondTheStream) {
  PyArchives("make plain " + Quote(Path("p.zip")));
  const std::string bytes = kwtest::ReadFile(Path("p.zip"));
  const size_t end = bytes.rfind("PK\x05\x06");
  struct CountCase {
    const char* name;
    uint16_t entries;
    uint32_t dirSize;
  } cases[] = {
      {"count beyond the directory size", 0xFFFE, 0},
      {"directory larger than the file", 4, 0x7FFFFFF0},
      {"0xFFFF without Zip64 over a short directory", 0xFFFF, 0},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = bytes;
    ZAPutLE16(reinterpret_cast<uint8_t*>(b.data() + end + 8), c.entries);
    ZAPutLE16(reinterpret_cast<uint8_t*>(b.data() + end + 10), c.entries);
    if (c.dirSize) ZAPutLE32(reinterpret_cast<uint8_t*>(b.data() + end + 12), c.dirSize);
    kwtest::WriteFile(Path("h.zip"), b);
    TZipArchiver arc;
    Open(arc, Path("h.zip"));
    // The fall-back finds the four real entries.
    EXPECT_TRUE(arc.DirManager()->Rebuilt);
    EXPECT_EQ(arc.DirManager()->CDir->Count(), 4);
  }
  // A Zip64 count of 2^40 in a 100-byte directory.
  Sh("cd tree && zip -qr -fz ../z.zip a.txt");
  std::string z = kwtest::ReadFile(Path("z.zip"));
  const size_t loc = z.rfind("PK\x06\x07");
  const uint64_t z64 = ZAGetLE64(reinterpret_cast<const uint8_t*>(z.data() + loc + 8));
  ZAPutLE64(reinterpret_cast<uint8_t*>(z.data() + z64 + 24), 1ull << 40);
  ZAPutLE64(reinterpret_cast<uint8_t*>(z.data() + z64 + 32), 1ull << 40);
  kwtest::WriteFile(Path("z.zip"), z);
  TZipArchiver arc;
  Open(arc, Path("z.zip"));
  EXPECT_TRUE(arc.DirManager()->Rebuilt);
  EXPECT_EQ(arc.DirManager()->CDir->Count(), 1);
}

TEST_F(ArchiverTest, SavingTheDirectoryWritesAtItsKnownStart) {
  // The last entry is a stored archive of its own: a new search for an end record after the
  // old directory was cut away would find the inner one and cut the data there.
  Sh("cd tree && zip -qr ../inner.zip . && cd .. && zip -q0 outer.zip tree/a.txt inner.zip");
  const std::string before = TheirListing(Path("outer.zip"));
  {
    TZipArchiver arc;
    arc.SetFileName(Win(Path("outer.zip")));
    arc.SetArchiveFileOpenMode(ZAModeReadWrite);
    arc.InternalOpenArchive();
    TZADirManager& dm = *arc.DirManager();
    // What a commit leaves before the directory is written: the data, nothing after it.
    arc.ArchiveStream()->SetSize(dm.CentralDirOffset);
    dm.SaveDir(nullptr, false);
    arc.SetComment("kept");
  }
  EXPECT_EQ(TheirListing(Path("outer.zip")), before);
  EXPECT_EQ(kwtest::Run("unzip -tq " + Quote(Path("outer.zip")) + " >/dev/null 2>&1").exitCode, 0);
  EXPECT_EQ(kwtest::Run("unzip -z " + Quote(Path("outer.zip")) + " | tail -1").output, "kept\n");
}

TEST_F(ArchiverTest, PlantedFifoIsRefusedInsteadOfBlocking) {
  ASSERT_EQ(::mkfifo(Path("fifo.zip").c_str(), 0600), 0);
  TZipArchiver arc;
  bool raised = false;
  try {
    Open(arc, Path("fifo.zip"));
  } catch (const EFOpenError&) {
    raised = true;
  }
  EXPECT_TRUE(raised);
  EXPECT_FALSE(arc.Active());
}

// --- split sets ---

class SplitSetTest : public ArchiverTest {
 protected:
  void SetUp() override {
    ArchiverTest::SetUp();
    // About 200 KB that does not compress: four volumes of 64 KB.
    Sh("head -c 200000 /dev/urandom > tree/random.bin && cd tree && zip -qr -s 64k ../set.zip .");
    Sh("zip -q -s 0 set.zip --out joined.zip");
  }

  std::string Without(const std::string& listing, bool keepOffsets) const {
    if (keepOffsets) return listing;
    std::string out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) out += line.substr(0, line.rfind('\t')) + "\n";
    return out;
  }
};

TEST_F(SplitSetTest, OpensAsSplitSetAndListsLikeTheJoinedArchive) {
  ASSERT_TRUE(std::filesystem::exists(Path("set.z03")));
  TZipArchiver arc;
  Open(arc, Path("set.zip"));
  EXPECT_EQ(arc.SpanningMode(), smSplitting);
  EXPECT_EQ(Without(OurListing(arc), false), Without(TheirListing(Path("joined.zip")), false));
  EXPECT_EQ(arc.VolumeNumberInfo().LastVolumeNumber(), 3);
}

TEST_F(SplitSetTest, VolumeRequestsProposeNamesAndFindInfoZipCase) {
  TZipArchiver arc;
  std::vector<std::string> asked;
  arc.OnRequestFirstVolume = [&](TZABaseArchiver*, std::u16string& name, bool&) {
    asked.push_back("first " + plat::U8(name.substr(name.rfind(u'\\') + 1)));
  };
  arc.OnRequestMiddleVolume = [&](TZABaseArchiver*, int32_t number, std::u16string& name, bool&) {
    asked.push_back("middle " + std::to_string(number) + " " + plat::U8(name.substr(name.rfind(u'\\') + 1)));
  };
  Open(arc, Path("set.zip"));
  TZAVolumeNumberInfo first;
  first.SetFirstVolume(true);
  arc.RequestVolume(first);
  EXPECT_EQ(arc.CurrentVolumeFileName(), Win(Path("set.z01")));
  TZAVolumeNumberInfo second;
  second.SetVolumeNumber(1);
  arc.RequestVolume(second);
  EXPECT_EQ(arc.CurrentVolumeFileName(), Win(Path("set.z02")));
  // The handler proposes the engine's ".Z01"; the file system holds Info-ZIP's ".z01".
  EXPECT_EQ(asked, (std::vector<std::string>{"first set.Z01", "middle 2 set.Z02"}));
}

TEST_F(SplitSetTest, MissingMiddleVolumeEndsWithCode45) {
  std::filesystem::remove(Path("set.z02"));
  TZipArchiver arc;
  Open(arc, Path("set.zip"));  // the directory lies in the last volume
  TZAVolumeNumberInfo second;
  second.SetVolumeNumber(1);
  EXPECT_EQ(CodeOf([&] { arc.RequestVolume(second); }), 45);
  // A handler that keeps naming a file that is not there is asked a bounded number of times.
  int calls = 0;
  arc.OnRequestMiddleVolume = [&](TZABaseArchiver*, int32_t, std::u16string& name, bool&) {
    ++calls;
    name = Win(Path("nowhere.z02"));
  };
  EXPECT_EQ(CodeOf([&] { arc.RequestVolume(second); }), 45);
  EXPECT_EQ(calls, ZAMaxVolumeRequests);
  // An empty answer leaves the current volume open.
  const std::u16string current = arc.CurrentVolumeFileName();
  arc.OnRequestMiddleVolume = [&](TZABaseArchiver*, int32_t, std::u16string& name, bool&) { name.clear(); };
  EXPECT_EQ(CodeOf([&] { arc.RequestVolume(second); }), -1);
  EXPECT_EQ(arc.CurrentVolumeFileName(), current);
}

TEST_F(SplitSetTest, AdvancedNamesAreRecognised) {
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    std::filesystem::rename(Path("set.z0" + n), Path("set_00" + n + ".zip"));
  }
  TZipArchiver arc;
  Open(arc, Path("set.zip"));
  EXPECT_EQ(arc.SpanningMode(), smSplitting);
  EXPECT_TRUE(arc.SpanningOptions().AdvancedNaming);
  TZAVolumeNumberInfo first;
  first.SetFirstVolume(true);
  arc.RequestVolume(first);
  EXPECT_EQ(arc.CurrentVolumeFileName(), Win(Path("set_001.zip")));
}

TEST(ZipArchiverLargeSplitTest, DirectorySpreadOverVolumesWithAMissingOneEndsWithCode45) {
  kwtest::ScratchRoot root;
  const std::string dir = root.Path() + "/big";
  // 2,000 entries with long names: the central directory takes several 64 KB volumes.
  ASSERT_EQ(kwtest::RunPython(R"(
import os, sys
d = sys.argv[1]
os.makedirs(d + '/t')
for i in range(2000):
    open('%s/t/%s%04d.txt' % (d, 'n' * 60, i), 'w').write('x')
)",
                              {dir})
                .exitCode,
            0);
  ASSERT_EQ(kwtest::Run("cd " + Quote(dir + "/t") + " && zip -q -s 64k ../set.zip . -r >/dev/null").exitCode, 0);
  const auto r = kwtest::RunPython(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
e = data.rfind(b'PK\x05\x06')
print(struct.unpack_from('<HH', data, e + 4)[1], struct.unpack_from('<HH', data, e + 4)[0])
)",
                                   {dir + "/set.zip"});
  int start = 0, last = 0;
  std::istringstream(r.output) >> start >> last;
  ASSERT_LT(start + 1, last) << r.output;
  {
    TZipArchiver arc;
    arc.SetFileName(Win(dir + "/set.zip"));
    arc.SetArchiveFileOpenMode(ZAModeReadOnly);
    arc.InternalOpenArchive();
    EXPECT_EQ(arc.DirManager()->CDir->Count(), 2000);
  }
  const std::string number = std::to_string(start + 2);
  std::filesystem::remove(dir + "/set.z" + (number.size() < 2 ? "0" : "") + number);
  TZipArchiver arc;
  arc.SetFileName(Win(dir + "/set.zip"));
  arc.SetArchiveFileOpenMode(ZAModeReadOnly);
  EXPECT_EQ(CodeOf([&] { arc.InternalOpenArchive(); }), 45);
  EXPECT_FALSE(arc.Active());
}

// Entries of a stored archive copied record by record into a new split set of 64 KB volumes,
// as a commit writes them; the directory follows. Returns the source's listing.
std::string WriteSplitSetFrom(const std::string& source, const std::string& target, bool wholeRecords) {
  TZipArchiver src;
  src.SetFileName(Win(source));
  src.SetArchiveFileOpenMode(ZAModeReadOnly);
  src.InternalOpenArchive();
  TZipArchiver out;
  out.SetFileName(Win(target));
  out.SetSpanningMode(smSplitting);
  out.SpanningOptions().VolumeSize = vsCustom;
  out.SpanningOptions().SetCustomVolumeSize(65536);
  out.SetArchiveFileOpenMode(ZAModeCreate);
  out.CreateNewArchive();
  TZADirManager& dm = *out.DirManager();
  dm.CDir->Assign(*src.DirManager()->CDir);
  TStream* stream = out.ArchiveStream();
  for (int i = 0; i < dm.CDir->Count(); ++i) {
    TDirItem& item = dm.CDir->GetItem(i);
    const uint64_t from = ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo);
    uint8_t lh[30];
    src.ArchiveStream()->SetPosition(static_cast<int64_t>(from));
    src.ArchiveStream()->ReadBuffer(lh, 30);
    const int64_t head = 30 + ZAGetLE16(lh + 26) + ZAGetLE16(lh + 28);
    const int64_t record = head + static_cast<int64_t>(item.CentralDir.compSize);
    // The local header (or the whole record) stays on one volume.
    out.VolumeWriteAll(nullptr, 0, nullptr, wholeRecords ? record : head, out.VolumeNumberInfo(), stream);
    item.CentralDir.relOffsetLH = static_cast<uint32_t>(stream->Position());
    item.CentralDir.diskNumberStart = static_cast<uint16_t>(out.VolumeNumberInfo().VolumeNumber());
    src.ArchiveStream()->SetPosition(static_cast<int64_t>(from));
    out.VolumeCopyFrom(*src.ArchiveStream(), record, false, out.VolumeNumberInfo(), stream);
  }
  dm.FCompressedStream = stream;
  dm.SaveDir(nullptr, true);
  out.CloseArchive();
  std::string names;
  const TZADirArray& from = *src.DirManager()->CDir;
  for (int i = 0; i < from.Count(); ++i) names += plat::U8(from.GetItem(i).Name) + "\n";
  return names;
}

TEST_F(ArchiverTest, OurSplitSetsAreReadByInfoZipAnd7zip) {
  Sh("for i in 1 2 3 4; do head -c 40000 /dev/urandom > tree/r$i.bin; done && cd tree && zip -qr -0 ../small.zip .");
  Sh("head -c 150000 /dev/urandom > big.bin && zip -q0 big.zip big.bin tree/a.txt");
  struct SetCase {
    const char* name;
    const char* source;
    bool wholeRecords;
    const char* check;  // shell command that must succeed on ours.zip
  } cases[] = {
      // zip -s 0 finds our ".z01" volumes (it cannot join entries that cross volumes, its own
      // included, so each record is kept on one volume here).
      {"records on one volume each, joined by zip -s 0", "small.zip", true,
       "zip -q -s 0 ours.zip --out joined.zip && unzip -tq joined.zip"},
      {"an entry across three volumes, tested by 7zz", "big.zip", false, "7zz t ours.zip"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sh("rm -f ours.* joined.zip");
    const std::string names = WriteSplitSetFrom(Path(c.source), Path("ours.zip"), c.wholeRecords);
    EXPECT_TRUE(std::filesystem::exists(Path("ours.z01")));
    EXPECT_TRUE(std::filesystem::exists(Path("ours.z02")));
    EXPECT_EQ(kwtest::Run("cd " + Quote(dir_) + " && (" + c.check + ") >/dev/null 2>&1").exitCode, 0);
    TZipArchiver back;
    Open(back, Path("ours.zip"));
    EXPECT_EQ(back.SpanningMode(), smSplitting);
    EXPECT_EQ(Names(OurListing(back)), names);
  }
}

}  // namespace
}  // namespace kw
