// Entry data coding against outside tools: entries made by zip, python's zipfile and 7zz
// decode to their files' bytes; entries we encode, put into an archive by a small writer
// below, pass unzip, python's zipfile and 7zz and extract with their passwords; damaged,
// truncated, oversized and wrongly keyed entries fail without writing beyond their size.
#include "zip/ZACompression.h"

#include <gtest/gtest.h>

#include <span>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/PathMap.h"
#include "platform/system/AlignedMemory.h"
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

// The archiver with the switches the loops set made reachable.
struct TestArchiver : TZipArchiver {
  using TZABaseArchiver::FSkipFile;
  using TZABaseArchiver::FSuppressPasswordEvent;
};

// Copies in one piece: this file is built without optimisation, where a copy through the
// iterators goes a byte at a time (megabytes in the tests below).
std::vector<uint8_t> Bytes(const std::string& s) {
  // The size comes from the string and not from a terminator, so binary data with zero bytes is
  // copied whole.
  const auto* data = reinterpret_cast<const uint8_t*>(s.data());
  return std::vector<uint8_t>(data, data + s.size());
}
// The way back from Bytes. It takes a span, so vectors and the memory streams' contents both fit.
std::string Text(std::span<const uint8_t> v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// Compressible text over more than one 1 MB chunk.
std::string TextData(size_t size) {
  std::string s;
  // The multiplication scatters the numbers while keeping them the same on each run: i = 13 gives
  // 102947 % 100003 = 2944. The text therefore compresses well but does not shrink to almost
  // nothing.
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 7919 % 100003) + " of the sample text\n";
  // Cuts the last line, so the size is exact and chunk counts can be worked out from it.
  s.resize(size);
  return s;
}

// Gives each test a scratch folder with four input files in in/, and keeps their contents in
// files_ as the answer to what an entry must decode to. Sh prepares archives with outside tools,
// Check lets such tools judge ours, and Open and Decode drive our own reader.
class EntryDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Path() + "/work";
    std::filesystem::create_directories(dir_ + "/in");
    files_ = {{"text.txt", TextData(1300000)}, {"empty.txt", ""}, {"b.txt", "bravo"}};
    // Random bytes do not compress, so this file keeps its 70,000 bytes in an archive whatever the
    // level.
    Sh("head -c 70000 /dev/urandom > in/rnd.bin");
    for (const auto& [name, data] : files_) kwtest::WriteFile(Path("in/" + name), data);
    // Added after the loop because the shell made this file and its contents must be read back. It
    // stays last, where tests fetch it with files_.back().
    files_.emplace_back("rnd.bin", kwtest::ReadFile(Path("in/rnd.bin")));
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // For setup steps, with their output dropped. A failed assertion here returns from Sh but not
  // from the test that called it.
  void Sh(const std::string& command) const {
    const auto r = kwtest::Run("cd " + Quote(dir_) + " && (" + command + ") >/dev/null 2>&1");
    ASSERT_EQ(r.exitCode, 0) << command;
  }
  // Runs a check; its output, when it fails, goes into the test's failure message.
  void Check(const std::string& command) const {
    // PY is set in the same shell, so a check can name the interpreter as $PY inside a fixed
    // string.
    const auto r = kwtest::Run("cd " + Quote(dir_) + " && PY=" + kwtest::Python() + " && (" + command + ") 2>&1");
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;
  }

  // Name and mode are set before the opening, which reads the directory that the tests then find
  // in DirManager.
  static void Open(TZABaseArchiver& arc, const std::string& native) {
    arc.SetFileName(Win(native));
    arc.SetArchiveFileOpenMode(ZAModeReadOnly);
    arc.InternalOpenArchive();
  }

  // Decodes one entry from an archive stream (the open archive's own, or a changed copy).
  static bool Decode(TZABaseArchiver& arc, TStream& stream, TDirItem& item, std::string& out, uint32_t count = 0,
                     int64_t start = 0) {
    TMemoryStream mem;
    // Extraction starts from the entry's local header, so the stream is placed there first. The
    // helper is given the Zip64 values too, as a large offset is held there and not in the 32-bit
    // field.
    stream.SetPosition(static_cast<int64_t>(ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo)));
    const bool ok = arc.ExtractItem(stream, mem, item, count, start);
    // Filled in on failure as well, so a test can check how much a bad entry managed to write.
    out = Text(mem.Bytes());
    return ok;
  }

  std::string Expected(const std::u16string& name) const {
    for (const auto& [n, data] : files_)
      if (plat::U8(name) == n) return data;
    // An unknown name is reported here, as the empty result alone could pass for the contents of
    // empty.txt.
    ADD_FAILURE() << "no file " << plat::U8(name);
    return {};
  }

  kwtest::ScratchRoot root_;
  std::string dir_;
  // Name and contents of each input file. The order matters: text.txt is first and rnd.bin last,
  // and tests pick them by position.
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(EntryDataTest, EntriesOfOutsideToolsDecodeToTheirFiles) {
  const char* all = "text.txt empty.txt b.txt rnd.bin";
  struct Case {
    const char* name;
    std::string make;  // run in in/, writes ../x.zip
    const char* password;
  } cases[] = {
      {"zip stored", std::string("zip -q -0 ../x.zip ") + all, ""},
      {"zip -1", std::string("zip -q -1 ../x.zip ") + all, ""},
      {"zip -6", std::string("zip -q -6 ../x.zip ") + all, ""},
      {"zip -9", std::string("zip -q -9 ../x.zip ") + all, ""},
      {"zip -P deflated", std::string("zip -q -P s3cret ../x.zip ") + all, "s3cret"},
      {"zip -P stored", std::string("zip -q -0 -P s3cret ../x.zip ") + all, "s3cret"},
      {"zip -P streamed (data descriptor)", "cat text.txt | zip -q -P s3cret ../x.zip -", "s3cret"},
      {"python zipfile", std::string(kwtest::Python()) + " -c \"import zipfile,sys; z=zipfile.ZipFile('../x.zip','w');"
                                     "[z.write(f, compress_type=zipfile.ZIP_DEFLATED if i%2 else zipfile.ZIP_STORED)"
                                     " for i,f in enumerate(sys.argv[1:])]\" " + all,
       ""},
      {"7zz AES-256", std::string("7zz a -tzip -bd -ps3cret -mem=AES256 ../x.zip ") + all, "s3cret"},
      {"7zz AES-128", std::string("7zz a -tzip -bd -ps3cret -mem=AES128 ../x.zip ") + all, "s3cret"},
      {"7zz AES-256 stored", std::string("7zz a -tzip -bd -mx0 -ps3cret -mem=AES256 ../x.zip ") + all, "s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old archive is removed first because zip adds to an archive that already exists.
    Sh("rm -f x.zip && cd in && " + c.make);
    TestArchiver arc;
    Open(arc, Path("x.zip"));
    arc.SetPassword(c.password);
    TZADirArray& dir = *arc.DirManager()->CDir;
    // An empty directory would skip the loop below and pass with nothing decoded.
    ASSERT_GT(dir.Count(), 0);
    for (int i = 0; i < dir.Count(); ++i) {
      TDirItem& item = dir.GetItem(i);
      std::string out;
      EXPECT_TRUE(Decode(arc, *arc.ArchiveStream(), item, out)) << plat::U8(item.Name);
      // The streamed archive was fed from standard input, which zip names "-"; its contents are
      // those of text.txt, the first file.
      const std::string want = item.Name == u"-" ? files_[0].second : Expected(item.Name);
      EXPECT_EQ(out.size(), want.size()) << plat::U8(item.Name);
      // Compared inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of text
      // twice.
      EXPECT_TRUE(out == want) << plat::U8(item.Name);
    }
  }
}

// One entry to encode.
struct NewEntry {
  // The defaults let a plain entry be written as name, data and mode. An algorithm without a
  // password has no effect.
  NewEntry(std::string n, std::string d, uint8_t m, TZACryptoAlgorithm c = caPkzipClassic, std::string pw = {})
      : name(std::move(n)), data(std::move(d)), mode(m), crypto(c), password(std::move(pw)) {}
  std::string name;
  std::string data;
  uint8_t mode;
  TZACryptoAlgorithm crypto;
  std::string password;  // empty: not encrypted
};

// A small archive writer around CompressItem: a local header with room for the AES and Zip64
// fields, the entry's data, the header again with the final values, then the directory.
std::vector<uint8_t> WriteArchive(std::vector<NewEntry> entries, TZip64Mode zip64, std::vector<TDirItem>* items = nullptr) {
  TMemoryStream out;
  // Directory records are gathered aside, since the directory follows the last entry's data.
  std::vector<uint8_t> central;
  for (const NewEntry& e : entries) {
    // A new archiver for each entry, so that method, mode and password state do not carry over
    // from the one before.
    TZipArchiver arc;
    arc.SetZip64Mode(zip64);
    arc.SetEncryptionMethod(e.crypto);
    arc.SetCompressionMode(e.mode);
    TDirItem item;
    item.Name = plat::W(e.name);
    item.CompressionMode = e.mode;
    // This is the method asked for. CompressItem may settle on another: an empty entry asked to be
    // deflated comes back as stored.
    item.CompressionMethod = e.mode != 0 ? ZAMethodDeflate : ZAMethodStored;
    item.Password = e.password;
    item.SrcFileName = item.Name;
    TZAZipCentralDir& cd = item.CentralDir;
    // Both conditions are needed: without a password an AES algorithm encrypts nothing and adds no
    // extra field.
    const bool aes = !e.password.empty() && e.crypto != caPkzipClassic;
    cd.versionMadeBy = 20;
    // The versions a reader needs are 5.1 for AES, 4.5 for Zip64 and 2.0 otherwise. AES is asked
    // first because it needs the highest.
    cd.extractVersion = aes ? 51 : zip64 == zmAlways ? 45 : 20;
    cd.lastModTime = 0x6000;
    cd.lastModDate = 0x5A21;
    const int64_t at = out.Position();
    // Each field has four bytes of ID and length. AES adds 7 data bytes, which makes 11, and Zip64
    // adds two 8-byte sizes, which makes 20.
    const size_t localExtra = (aes ? 11 : 0) + (zip64 == zmAlways ? 20 : 0);
    // Sizes and CRC are known only after the data is coded, so blank bytes hold the header's
    // place. An AES entry named "a128.txt" takes 30 + 8 + 11 = 49.
    std::vector<uint8_t> reserve(30 + e.name.size() + localExtra);
    out.WriteBuffer(reserve.data(), static_cast<int64_t>(reserve.size()));
    TMemoryStream source(Bytes(e.data));
    // The size -1 means the whole source. The call writes from the current position and leaves
    // CRC, sizes, flags and method in the item, from which both headers are built below.
    EXPECT_TRUE(arc.CompressItem(source, out, item, -1, 0));
    // Kept because the header is written by going back, and the next entry has to start behind
    // this one's data.
    const int64_t end = out.Position();
    cd.relOffsetLH = static_cast<uint32_t>(at);
    std::vector<uint8_t> extra;
    if (zip64 == zmAlways) ZAAppendExtraField(extra, ZAExtraZip64, ZABuildZip64LocalData(item.Zip64ExtInfo));
    for (const TZAExtraFieldDataBlock& f : item.ExtraFields) ZAAppendExtraField(extra, f.headerID, *f.pData);
    // A longer field than reserved would overwrite the start of the data when the header is
    // written, and a shorter one would leave a gap before it.
    EXPECT_EQ(extra.size(), localExtra);
    TZALocalFileHeader lh;
    lh.versionNeeded = cd.extractVersion;
    lh.genPurposeFlag = cd.genPurposeFlag;
    lh.compMethod = cd.compMethod;
    lh.lastModTime = cd.lastModTime;
    lh.lastModDate = cd.lastModDate;
    lh.crc32 = cd.crc32;
    lh.compSize = cd.compSize;
    lh.unCompSize = cd.unCompSize;
    lh.nameLength = static_cast<uint16_t>(e.name.size());
    lh.extraLength = static_cast<uint16_t>(extra.size());
    // Back to the blank bytes. Header, name and extra field fill them exactly and stop where the
    // data begins.
    out.SetPosition(at);
    out.WriteBuffer(lh.Bytes().data(), 30);
    out.WriteBuffer(e.name.data(), static_cast<int64_t>(e.name.size()));
    out.WriteBuffer(extra.data(), static_cast<int64_t>(extra.size()));
    out.SetPosition(end);
    cd.nameLength = lh.nameLength;
    const std::vector<uint8_t> cextra = ZABuildCentralExtra(cd, item.Zip64ExtInfo, item.ExtraFields);
    // Set before the record is turned into bytes, since the length is part of its fixed head.
    cd.extraLength = static_cast<uint16_t>(cextra.size());
    const auto head = cd.Bytes();
    central.insert(central.end(), head.begin(), head.end());
    central.insert(central.end(), e.name.begin(), e.name.end());
    central.insert(central.end(), cextra.begin(), cextra.end());
    // Copied at the end, when the item holds the final sizes and method that the tests compare.
    if (items) items->push_back(item);
  }
  // Noted before the directory is written, because the end record stores where the directory
  // starts.
  const int64_t dirAt = out.Position();
  out.WriteBuffer(central.data(), static_cast<int64_t>(central.size()));
  const TZAZipCentralDirEnd endRecord = ZAMakeCentralDirEnd(entries.size(), central.size(), static_cast<uint64_t>(dirAt), 0, 0, 0);
  uint8_t eocd[TZAZipCentralDirEnd::Size];
  endRecord.Write(eocd);
  out.WriteBuffer(eocd, sizeof eocd);
  return out.BytesCopy();
}

// Each archive is judged twice: outside tools test and extract it, then our own reader decodes it.
// The entries' directory records are checked in between against the sizes that the format demands.
TEST_F(EntryDataTest, EntriesWeEncodePassOutsideTools) {
  const std::string big = TextData(2500000);
  // This is rnd.bin, the last of the input files.
  const std::string rnd = files_.back().second;
  struct Case {
    const char* name;
    std::vector<NewEntry> entries;
    TZip64Mode zip64;
    const char* check;  // run in the work folder on ours.zip; out/ is empty before
  } cases[] = {
      {"stored, deflate 1, 6 and 9, empty",
       {{"s.bin", rnd, 0}, {"one.txt", big, 1}, {"six.txt", big, 6}, {"nine.txt", big, 9}, {"empty", "", 6}},
       zmDisabled,
       "unzip -tq ours.zip && 7zz t ours.zip && $PY -m zipfile -t ours.zip | grep -q '^Done testing' && "
       "! $PY -m zipfile -t ours.zip | grep -qi corrupt && unzip -q ours.zip -d out"},
      {"traditional encryption, deflated, stored and empty",
       {{"t.txt", big, 6, caPkzipClassic, "pw1"}, {"s.bin", rnd, 0, caPkzipClassic, "pw1"},
        {"empty", "", 6, caPkzipClassic, "pw1"}},
       zmDisabled, "unzip -tq -P pw1 ours.zip && 7zz t -ppw1 ours.zip && unzip -q -P pw1 ours.zip -d out"},
      {"AES-128, -192, -256 and an empty AES entry",
       {{"a128.txt", big, 1, caAES_128, "pw2"}, {"a192.bin", rnd, 0, caAES_192, "pw2"},
        {"a256.txt", big, 9, caAES_256, "pw2"}, {"empty", "", 6, caAES_256, "pw2"}},
       zmDisabled, "7zz t -ppw2 ours.zip && 7zz x -bd -ppw2 -oout ours.zip"},
      {"Zip64 always: small entries carry Zip64 sizes",
       {{"z.txt", big, 6}, {"e", "", 6}, {"s.bin", rnd, 0}}, zmAlways,
       "unzip -tq ours.zip && 7zz t ours.zip && unzip -q ours.zip -d out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TDirItem> items;
    const std::vector<uint8_t> archive = WriteArchive(c.entries, c.zip64, &items);
    // An extraction tool would ask before overwriting a file from the case before, so the folder
    // starts out empty.
    Sh("rm -rf ours.zip out && mkdir out");
    kwtest::WriteFile(Path("ours.zip"), Text(archive));
    Check(c.check);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const NewEntry& e = c.entries[i];
      const TDirItem& item = items[i];
      // The check command has extracted the archive to out/ by now, so this compares what the
      // outside tool made of our entry.
      EXPECT_TRUE(kwtest::ReadFile(Path("out/" + e.name)) == e.data) << e.name;
      const bool aes = !e.password.empty() && e.crypto != caPkzipClassic;
      if (e.data.empty()) {
        // Only the encryption header and trailer are stored; an AES entry still says AES.
        const uint64_t overhead = e.password.empty() ? 0 : aes ? (e.crypto == caAES_256 ? 16 : 12) + 2 + 10 : 12;
        // An empty AES-256 entry takes 16 + 2 + 10 = 28 bytes, an empty traditional one its
        // 12-byte header, and one without a password nothing.
        EXPECT_EQ(ZAEntryCompSize(item.CentralDir, item.Zip64ExtInfo), overhead) << e.name;
        EXPECT_EQ(item.CentralDir.compMethod, aes ? ZAMethodAES : ZAMethodStored) << e.name;
        // The item's own method is the one inside the encryption, and it is stored even where the
        // entry asked for mode 6.
        EXPECT_EQ(item.CompressionMethod, ZAMethodStored) << e.name;
      }
      // In this mode the 32-bit sizes hold the sentinel even for an empty entry, and readers must
      // take the sizes from the Zip64 field.
      if (c.zip64 == zmAlways) {
        EXPECT_EQ(item.CentralDir.compSize, ZASentinel32);
        EXPECT_EQ(item.CentralDir.unCompSize, ZASentinel32);
        EXPECT_EQ(item.Zip64ExtInfo.uncompSize, e.data.size());
      }
    }
    // And back through our own reader.
    TestArchiver arc;
    Open(arc, Path("ours.zip"));
    TZADirArray& dir = *arc.DirManager()->CDir;
    // The loop picks passwords and data by index, so entries and directory must be equal in number
    // and order.
    ASSERT_EQ(dir.Count(), static_cast<int>(c.entries.size()));
    for (int i = 0; i < dir.Count(); ++i) {
      // Set anew for each entry, as the writer takes its passwords per entry.
      arc.SetPassword(c.entries[static_cast<size_t>(i)].password);
      std::string out;
      EXPECT_TRUE(Decode(arc, *arc.ArchiveStream(), dir.GetItem(i), out));
      EXPECT_TRUE(out == c.entries[static_cast<size_t>(i)].data);
    }
  }
}

TEST_F(EntryDataTest, DeflatedChunksEndWithSyncFlushAndCarryNoZlibWrapper) {
  std::vector<TDirItem> items;
  const std::string big = TextData(2500000);
  const std::vector<uint8_t> archive = WriteArchive({{"big.txt", big, 6}}, zmDisabled, &items);
  // The fixed header and the seven letters of "big.txt". This entry has no extra field, as it is
  // neither encrypted nor Zip64.
  const size_t start = 30 + 7;
  const std::vector<uint8_t> data(archive.begin() + static_cast<ptrdiff_t>(start),
                                  archive.begin() + static_cast<ptrdiff_t>(start + items[0].CentralDir.compSize));
  // Two chunks of 1,048,576 bytes end with an empty stored block; python inflates the raw
  // stream (no header, no Adler-32) to the text.
  int markers = 0;
  // An empty stored block ends in its length, 00 00, and the complement, FF FF; zlib writes it at
  // a sync flush.
  for (size_t i = 0; i + 4 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0xFF && data[i + 3] == 0xFF) ++markers;
  // 2,500,000 bytes are two full chunks and 402,848 bytes more. The test is for at least two
  // because the same four bytes may also turn up inside compressed data.
  EXPECT_GE(markers, 2);
  kwtest::WriteFile(Path("raw.bin"), Text(data));
  // The window value -15 makes zlib expect a raw stream. It prints the length, whether the final
  // block was reached, and how many bytes followed it; a missing end or a trailing checksum would
  // show up there.
  const auto r = kwtest::RunPython(
      "import sys,zlib,hashlib; d=zlib.decompressobj(-15); o=d.decompress(open(sys.argv[1],'rb').read());"
      "print(len(o), d.eof, len(d.unused_data), hashlib.md5(o).hexdigest())",
      {Path("raw.bin")});
  kwtest::WriteFile(Path("big.txt"), big);
  const auto md5 = kwtest::Run("md5sum " + Quote(Path("big.txt")) + " | cut -d' ' -f1");
  // The digest is compared with md5sum's for the original text, so neither side of the comparison
  // uses our code.
  EXPECT_EQ(kwtest::Trimmed(r.output), "2500000 True 0 " + kwtest::Trimmed(md5.output));
}

TEST_F(EntryDataTest, ShortSourcesRaiseInsteadOfStoringAShortEntry) {
  struct Case {
    const char* name;
    size_t sourceBytes;
    // The size promised to CompressItem, which the source cannot supply.
    int64_t size;
    uint8_t mode;
    int code;  // engine code; 0: the compression error
  } cases[] = {
      {"stored entry, fewer bytes than asked", 100, 200, 0, 34},
      {"deflated entry, short before the first chunk", 100, 200, 6, 34},
      {"deflated entry, short after a chunk went through zlib", 600000, 2000000, 1, 0},
  };
  // In the last case mode 1 reads 524,288 bytes at a time. The first chunk is full and goes
  // through zlib, and the second finds 75,712 bytes. The error is then the compression one, while
  // a shortage in the first chunk raises code 34.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZipArchiver arc;
    TDirItem item;
    item.CompressionMode = c.mode;
    item.CompressionMethod = c.mode ? ZAMethodDeflate : ZAMethodStored;
    TMemoryStream source(Bytes(TextData(c.sourceBytes))), dest;
    // Stays -1 when nothing is thrown, which matches no case, so a short entry that is silently
    // accepted fails the test.
    int code = -1;
    try {
      arc.CompressItem(source, dest, item, c.size, 0);
    } catch (const EZAException& e) {
      code = e.NativeError;
    } catch (const ECompressionError&) {
      code = 0;
    }
    EXPECT_EQ(code, c.code);
  }
}

// A target that takes limit bytes and then no more.
class FullStream : public TMemoryStream {
 public:
  explicit FullStream(int64_t limit) : limit_(limit) {}
  // Lets the event handler make room while a write is waiting for it.
  void SetLimit(int64_t limit) { limit_ = limit; }
  int64_t Write(const void* buffer, int64_t count) override {
    // Takes what still fits and reports that count, as a disk that fills up does. With a limit of
    // 1000, a first write of 4096 bytes returns 1000 and the next one 0. The inner maximum keeps
    // the room from going negative when the size is above the limit.
    const int64_t n = std::min(count, std::max<int64_t>(0, limit_ - Size()));
    return n > 0 ? TMemoryStream::Write(buffer, n) : 0;
  }

 private:
  int64_t limit_;
};

TEST_F(EntryDataTest, AFullTargetAsksTheDiskFullEventAndACancelEndsTheEntry) {
  struct Case {
    const char* name;
    // Bytes taken before the target is full. 5 is less than an encryption header, so that case
    // fails before any data is written.
    int64_t room;
    const char* password;
    int freeAfterAsks;  // the handler makes room after this many calls; -1: it cancels
    bool ok;
  } cases[] = {
      {"cancelled in the data", 1000, "", -1, false},
      {"cancelled at the encryption header", 5, "pw", -1, false},
      {"room made on the second call", 1000, "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestArchiver arc;
    FullStream dest(c.room);
    int asked = 0;
    // Leaving cancel false asks for another try. In the last case the first call changes nothing,
    // the retried write fails again, and the second call raises the limit.
    arc.OnDiskFull = [&](TZABaseArchiver*, int32_t, const std::u16string&, bool& cancel) {
      ++asked;
      cancel = c.freeAfterAsks < 0;
      if (asked == c.freeAfterAsks) dest.SetLimit(1 << 30);
    };
    TDirItem item;
    item.CompressionMode = 0;
    item.Password = c.password;
    const std::string data = TextData(300000);
    TMemoryStream source(Bytes(data));
    EXPECT_EQ(arc.CompressItem(source, dest, item, -1, 0), c.ok);
    // A cancel must end the entry at once, without a second question.
    EXPECT_EQ(asked, c.freeAfterAsks < 0 ? 1 : c.freeAfterAsks);
    if (c.ok) {
      // The retried write has to go on after the bytes already taken. Starting the chunk again
      // would leave more than the counted size, and dropping the rest would leave less.
      EXPECT_EQ(dest.Size(), static_cast<int64_t>(item.CentralDir.compSize));
      EXPECT_TRUE(Text(dest.Bytes()) == data);
    }
  }
}

TEST_F(EntryDataTest, DamagedWronglyKeyedAndOversizedEntriesFail) {
  Sh("cd in && zip -q -6 ../plain.zip text.txt && zip -q -P secret ../zip20.zip text.txt && "
     "7zz a -tzip -bd -psecret -mem=AES256 ../aes.zip text.txt");
  const std::string text = files_[0].second;
  // The password checks in both formats compare one or two bytes, so a fixed wrong password would
  // now and then be let through by a freshly made archive. These helpers supply one that the
  // archive at hand refuses.
  const std::string tradWrong = kwzip::RefusedTraditionalPassword(Path("zip20.zip"));
  ASSERT_FALSE(tradWrong.empty());
  const std::string aesWrong = kwzip::RefusedAesPassword(Path("aes.zip"));
  ASSERT_FALSE(aesWrong.empty());
  // Where the entry's data starts in the archive bytes.
  auto dataStart = [](const std::vector<uint8_t>& bytes, const TDirItem& item) {
    // The name and extra lengths are read from the local header, at its bytes 26 and 28, because
    // the local extra field may differ in length from the one in the directory.
    const size_t lh = ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo);
    return lh + 30 + ZAGetLE16(&bytes[lh + 26]) + ZAGetLE16(&bytes[lh + 28]);
  };
  using Change = std::function<void(TDirItem&, std::vector<uint8_t>&, size_t)>;
  // A case changes the directory record, the archive bytes or neither, and then tells how the
  // password is answered and how decoding ends. The third argument of a change is where the
  // entry's data starts.
  struct Case {
    const char* name;
    const char* archive;
    const char* password;
    Change change;
    // -1: no password handler; -2: none, and the event suppressed; n: wrong answers before the
    // right one; 99: skip
    int handlerAnswers;
    bool ok;
    // In the table just two cases raise: method 9 with code 55, and an empty password without a
    // handler with code 67. Other failures come back as false.
    int code;  // engine code raised, -1 none
  } cases[] = {
      {"intact deflated entry", "plain.zip", "", [](TDirItem&, std::vector<uint8_t>&, size_t) {}, -1, true, -1},
      {"CRC mismatch", "plain.zip", "", [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.crc32 ^= 1; },
       -1, false, -1},
      {"a flipped data byte", "plain.zip", "",
       [](TDirItem&, std::vector<uint8_t>& b, size_t at) { b[at + 5000] ^= 0x55; }, -1, false, -1},
      {"declared size exceeded (bomb)", "plain.zip", "",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.unCompSize = 1000; }, -1, false, -1},
      {"declared size larger than the data", "plain.zip", "",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.unCompSize += 1; }, -1, false, -1},
      {"compressed size cut in half", "plain.zip", "",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.compSize /= 2; }, -1, false, -1},
      {"archive truncated inside the data", "plain.zip", "",
       [](TDirItem&, std::vector<uint8_t>& b, size_t at) { b.resize(at + 3000); }, -1, false, -1},
      {"method 9 (Deflate64)", "plain.zip", "",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CompressionMethod = 9; }, -1, false, 55},
      {"method 12", "plain.zip", "", [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CompressionMethod = 12; },
       -1, false, -1},
      {"traditional, right password", "zip20.zip", "secret", [](TDirItem&, std::vector<uint8_t>&, size_t) {}, -1,
       true, -1},
      {"traditional, empty password and no handler", "zip20.zip", "",
       [](TDirItem&, std::vector<uint8_t>&, size_t) {}, -1, false, 67},
      {"traditional, wrong password, handler gives the right one", "zip20.zip", "wrong",
       [](TDirItem&, std::vector<uint8_t>&, size_t) {}, 1, true, -1},
      {"traditional, wrong password, handler skips", "zip20.zip", "wrong",
       [](TDirItem&, std::vector<uint8_t>&, size_t) {}, 99, false, -1},
      {"traditional, wrong password, event suppressed", "zip20.zip", "wrong",
       [](TDirItem&, std::vector<uint8_t>&, size_t) {}, -2, false, -1},
      {"traditional, size below the 12-byte header", "zip20.zip", "secret",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.compSize = 5; }, -1, false, -1},
      {"traditional, declared size exceeded", "zip20.zip", "secret",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.unCompSize = 4096; }, -1, false, -1},
      {"AES, right password", "aes.zip", "secret", [](TDirItem&, std::vector<uint8_t>&, size_t) {}, -1, true, -1},
      {"AES, wrong password, handler skips", "aes.zip", "wrong", [](TDirItem&, std::vector<uint8_t>&, size_t) {},
       99, false, -1},
      {"AES, wrong password, handler gives the right one after two tries", "aes.zip", "wrong",
       [](TDirItem&, std::vector<uint8_t>&, size_t) {}, 2, true, -1},
      {"AES, wrong password, event suppressed", "aes.zip", "wrong",
       [](TDirItem&, std::vector<uint8_t>&, size_t) {}, -2, false, -1},
      {"AES, a flipped data byte (authentication code)", "aes.zip", "secret",
       [](TDirItem&, std::vector<uint8_t>& b, size_t at) { b[at + 18 + 7000] ^= 1; }, -1, false, -1},
      {"AES, a flipped byte of the stored code", "aes.zip", "secret",
       [](TDirItem& i, std::vector<uint8_t>& b, size_t at) { b[at + i.CentralDir.compSize - 3] ^= 1; }, -1, false,
       -1},
      {"AES, size below salt, verifier and code", "aes.zip", "secret",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.compSize = 20; }, -1, false, -1},
      {"AES, declared size exceeded", "aes.zip", "secret",
       [](TDirItem& i, std::vector<uint8_t>&, size_t) { i.CentralDir.unCompSize = 100; }, -1, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestArchiver arc;
    Open(arc, Path(c.archive));
    const bool traditional = std::string(c.archive) == "zip20.zip";
    const bool wrong = std::string(c.password) == "wrong";
    // "wrong" in the table is a marker, exchanged here for the refused password found for this
    // archive.
    arc.SetPassword(wrong ? (traditional ? tradWrong : aesWrong) : c.password);
    arc.FSuppressPasswordEvent = c.handlerAnswers == -2;
    int asked = 0;
    // Without a handler the event stays unset, which is what the cases with -1 and -2 need.
    if (c.handlerAnswers >= 0)
      arc.OnPassword = [&](TZABaseArchiver*, const std::u16string&, std::string& pw, bool& skip) {
        // The right password comes on the call whose number is handlerAnswers. For 2, call 1
        // compares 1 > 1 and gives the wrong one again, and call 2 compares 2 > 1 and gives the
        // right one.
        ++asked;
        if (c.handlerAnswers == 99)
          skip = true;
        else
          pw = asked > c.handlerAnswers - 1 ? "secret" : (traditional ? tradWrong : aesWrong);
      };
    // A copy, so that a change does not reach the archiver's own directory.
    TDirItem item = arc.DirManager()->CDir->GetItem(0);
    std::vector<uint8_t> bytes = Bytes(kwtest::ReadFile(Path(c.archive)));
    // The data's start is worked out before the change runs, from the intact header and record.
    c.change(item, bytes, dataStart(bytes, item));
    TMemoryStream stream(bytes);
    std::string out;
    bool ok = false;
    // Raised codes and returned results are told apart: ok stays false when the call throws, and
    // the code is -1 when it does not.
    EXPECT_EQ(CodeOf([&] { ok = Decode(arc, stream, item, out); }), c.code);
    EXPECT_EQ(ok, c.ok);
    // Never more than the declared size.
    EXPECT_LE(out.size(), ZAEntryUncompSize(item.CentralDir, item.Zip64ExtInfo));
    if (c.ok) {
      EXPECT_TRUE(out == text);
    }
    if (c.handlerAnswers == 99) {
      // Skipping is passed on through this switch, and one answer must be enough.
      EXPECT_TRUE(arc.FSkipFile);
      EXPECT_EQ(asked, 1);
    } else if (c.handlerAnswers > 0) {
      EXPECT_EQ(asked, c.handlerAnswers);
    }
  }
}

TEST_F(EntryDataTest, EntriesAcrossVolumesOfASplitSetDecode) {
  // The 70,000 random bytes are more than one 64 KB volume holds, so the first entry crosses a
  // boundary. The ls makes the setup fail if zip did not make at least three volumes.
  Sh("cd in && zip -q -s 64k ../split.zip rnd.bin text.txt b.txt && cd .. && ls split.z01 split.z02");
  TestArchiver arc;
  Open(arc, Path("split.zip"));
  ASSERT_EQ(arc.SpanningMode(), smSplitting);
  TZADirArray& dir = *arc.DirManager()->CDir;
  ASSERT_EQ(dir.Count(), 3);
  for (int i = 0; i < dir.Count(); ++i) {
    TDirItem& item = dir.GetItem(i);
    // ExtractItem is called directly, because Decode would set a position in whichever volume is
    // open at the time.
    TMemoryStream mem;
    // The entry's volume is selected by the decoder itself.
    EXPECT_TRUE(arc.ExtractItem(*arc.ArchiveStream(), mem, item, 0, 0)) << plat::U8(item.Name);
    EXPECT_TRUE(Text(mem.Bytes()) == Expected(item.Name)) << plat::U8(item.Name);
  }
}

TEST_F(EntryDataTest, AesEntryWithoutPasswordIsTriedWithTheFallbackFirst) {
  // Both archives use the password that is later set as the fallback, so the difference in outcome
  // comes from the kind of encryption.
  Sh("cd in && 7zz a -tzip -bd -pfb7 -mem=AES128 ../aes.zip b.txt && zip -q -P fb7 ../zip20.zip b.txt");
  {
    TestArchiver arc;
    Open(arc, Path("aes.zip"));
    arc.SetFallbackPassword("fb7");
    std::string out;
    EXPECT_TRUE(Decode(arc, *arc.ArchiveStream(), arc.DirManager()->CDir->GetItem(0), out));
    EXPECT_EQ(out, "bravo");
    // A fallback that opened the entry becomes the archiver's password.
    EXPECT_EQ(arc.Password(), "fb7");
  }
  // A traditional entry goes straight to the password event.
  TestArchiver arc;
  Open(arc, Path("zip20.zip"));
  arc.SetFallbackPassword("fb7");
  std::string out;
  // No handler is set, so the event has no answer and code 67 is raised, although the fallback
  // would have been right.
  EXPECT_EQ(CodeOf([&] { Decode(arc, *arc.ArchiveStream(), arc.DirManager()->CDir->GetItem(0), out); }), 67);
  EXPECT_EQ(arc.Password(), "");
}

TEST_F(EntryDataTest, PartialExtractionGivesTheAskedRange) {
  Sh("cd in && zip -q -6 ../plain.zip text.txt && zip -q -0 ../stored.zip text.txt");
  const std::string text = files_[0].second;
  struct Case {
    const char* archive;
    // Counted in the extracted text. Deflated data cannot be entered in the middle, so for
    // 1,100,000 the bytes before it have to be inflated first.
    int64_t start;
    uint32_t count;
  } cases[] = {{"plain.zip", 0, 100}, {"plain.zip", 1100000, 5000}, {"stored.zip", 1200000, 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " from " + std::to_string(c.start));
    TestArchiver arc;
    Open(arc, Path(c.archive));
    TDirItem& item = arc.DirManager()->CDir->GetItem(0);
    TMemoryStream mem;
    arc.ArchiveStream()->SetPosition(static_cast<int64_t>(ZAEntryLocalHeaderOffset(item.CentralDir, item.Zip64ExtInfo)));
    ASSERT_TRUE(arc.ExtractItem(*arc.ArchiveStream(), mem, item, c.count, c.start));
    std::string got(c.count, '\0');
    // The read goes on from where extraction left the stream, so the position must then be at the
    // first asked byte, whatever was written before it.
    ASSERT_EQ(mem.Read(got.data(), c.count), c.count);
    EXPECT_TRUE(got == text.substr(static_cast<size_t>(c.start), c.count));
  }
}

// Folders are removed from the inside out, as far as they are empty. A false result does not mean
// that nothing was removed: in the FIFO case t/b is gone, while t/a keeps its content and so keeps
// t.
TEST_F(EntryDataTest, RemoveEmptyFolderTreeKeepsFilesAndNeverFollowsLinks) {
  struct Case {
    const char* name;
    const char* make;  // run in the work folder; the tree is t/
    bool gone;
    const char* left;  // what find t outside prints afterwards, sorted
  } cases[] = {
      {"nested empty folders", "mkdir -p t/a/b/c t/d", true, "outside\n"},
      {"a file deep inside keeps its folders", "mkdir -p t/a/b && touch t/a/b/x",
       false, "outside\nt\nt/a\nt/a/b\nt/a/b/x\n"},
      {"a link to an empty folder outside is neither followed nor removed", "mkdir -p t/a && ln -s ../../outside t/a/l",
       false, "outside\nt\nt/a\nt/a/l\n"},
      {"a FIFO counts as content", "mkdir -p t/a t/b && mkfifo t/a/p", false, "outside\nt\nt/a\nt/a/p\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sh(std::string("rm -rf t outside && mkdir outside && ") + c.make);
    EXPECT_EQ(RemoveEmptyFolderTree(Win(Path("t"))), c.gone);
    // The error text is dropped because find complains when t is gone, and the sorting makes the
    // listing independent of the order on disk.
    const auto r = kwtest::Run("cd " + Quote(dir_) + " && find t outside 2>/dev/null | sort");
    EXPECT_EQ(r.output, c.left);
  }
  // Here the root of the tree is itself a link to an empty folder. It is refused, and both the
  // link and its target stay.
  Sh("rm -rf t && ln -s outside t");
  EXPECT_FALSE(RemoveEmptyFolderTree(Win(Path("t"))));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("t")));
  EXPECT_TRUE(std::filesystem::exists(Path("outside")));
}

// A memory stream that notes where the buffers of its large transfers lie.
class AddressNotingStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  int64_t Read(void* buffer, int64_t count) override {
    // Small transfers such as headers come from buffers without a promise of alignment, so they
    // are left out.
    if (count >= kLarge) reads.push_back(reinterpret_cast<uintptr_t>(buffer));
    return TMemoryStream::Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count >= kLarge) writes.push_back(reinterpret_cast<uintptr_t>(buffer));
    return TMemoryStream::Write(buffer, count);
  }
  static constexpr int64_t kLarge = 4096;  // chunks, not headers
  // Kept as plain numbers, since the buffers may be freed by the time the test looks at them.
  std::vector<uintptr_t> reads, writes;
};

// The page-boundary offsets of the addresses, 0 for each aligned one.
std::vector<uintptr_t> PageOffsets(const std::vector<uintptr_t>& addresses) {
  // The result has one offset per address, so a failed comparison shows which transfer was off.
  // With pages of 4096 bytes, the address 0x20010 gives 16.
  std::vector<uintptr_t> offsets;
  for (uintptr_t a : addresses) offsets.push_back(a % plat::PageSize());
  return offsets;
}

TEST_F(EntryDataTest, ChunkBuffersHandedToTheStreamsArePageAligned) {
  const std::string big = TextData(2500000);
  const std::string rnd = kwtest::ReadFile(Path("in/rnd.bin"));
  struct Case {
    const char* name;
    uint8_t mode;
    TZACryptoAlgorithm crypto;
    const char* password;
  } cases[] = {{"deflated", 6, caPkzipClassic, ""},
               {"stored", 0, caPkzipClassic, ""},
               {"deflated, AES-256", 1, caAES_256, "pw"},
               {"stored, traditional", 0, caPkzipClassic, "pw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored entries use the 70,000 random bytes, which is still well above the size from which
    // transfers are noted.
    const std::string& data = c.mode ? big : rnd;
    // Encoding: every chunk read from the source and every coded chunk written.
    TZipArchiver writer;
    writer.SetEncryptionMethod(c.crypto);
    TDirItem item;
    item.Name = u"x";
    item.CompressionMode = c.mode;
    item.CompressionMethod = c.mode ? ZAMethodDeflate : ZAMethodStored;
    item.Password = c.password;
    AddressNotingStream source(Bytes(data)), coded;
    ASSERT_TRUE(writer.CompressItem(source, coded, item, -1, 0));
    // Without a noted transfer the comparisons below would set two empty lists against each other
    // and pass.
    EXPECT_FALSE(source.reads.empty());
    EXPECT_FALSE(coded.writes.empty());
    EXPECT_EQ(PageOffsets(source.reads), std::vector<uintptr_t>(source.reads.size(), 0));
    EXPECT_EQ(PageOffsets(coded.writes), std::vector<uintptr_t>(coded.writes.size(), 0));

    // Decoding the same entry from an archive: every chunk read from it, and every inflated
    // chunk written (a stored entry is written on in steps from inside its chunk).
    const std::vector<uint8_t> archive = WriteArchive({{"x", data, c.mode, c.crypto, c.password}}, zmDisabled);
    kwtest::WriteFile(Path("aligned.zip"), Text(archive));
    TestArchiver arc;
    Open(arc, Path("aligned.zip"));
    arc.SetPassword(c.password);
    // The directory is read from the file, but the entry comes from this stream over the same
    // bytes, so the reader's buffers can be seen.
    AddressNotingStream stream(archive);
    TDirItem& entry = arc.DirManager()->CDir->GetItem(0);
    stream.SetPosition(static_cast<int64_t>(ZAEntryLocalHeaderOffset(entry.CentralDir, entry.Zip64ExtInfo)));
    AddressNotingStream plain;
    ASSERT_TRUE(arc.ExtractItem(stream, plain, entry, 0, 0));
    EXPECT_TRUE(Text(plain.Bytes()) == data);
    EXPECT_FALSE(stream.reads.empty());
    EXPECT_EQ(PageOffsets(stream.reads), std::vector<uintptr_t>(stream.reads.size(), 0));
    // Fatal, because front() is used on this list for stored entries.
    ASSERT_FALSE(plain.writes.empty());
    if (c.mode)
      EXPECT_EQ(PageOffsets(plain.writes), std::vector<uintptr_t>(plain.writes.size(), 0));
    else
      EXPECT_EQ(plain.writes.front() % plat::PageSize(), 0u);
  }
}

TEST(EntryDataMaps, ChunkSizesAndHeaderBytes) {
  // The modes sit at the edges of the groups: 1 and 3 share the smallest chunk, 4 and 6 the middle
  // one, and 7 and 9 the largest. 0 and 10 lie outside these groups and share the middle size and
  // the second byte 0xDA.
  struct Case {
    int mode;
    int64_t chunk;
    uint8_t second;
  } cases[] = {{0, 1048576, 0xDA}, {1, 524288, 0x01}, {3, 524288, 0x5E}, {4, 1048576, 0x5E},
               {6, 1048576, 0x9C}, {7, 1572864, 0xDA}, {9, 1572864, 0xDA}, {10, 1048576, 0xDA}};
  for (const Case& c : cases) {
    EXPECT_EQ(BufferSizeForMode(static_cast<uint8_t>(c.mode)), c.chunk) << c.mode;
    const auto h = ZlibHeaderForLevel(c.mode);
    // 0x78 means deflate with a 32 KB window. With 0x9C the pair is 120 * 256 + 156 = 30876, which
    // is 31 * 996.
    EXPECT_EQ(h[0], 0x78);
    EXPECT_EQ(h[1], c.second) << c.mode;
    // zlib's header check: the pair read as a big-endian number is a multiple of 31.
    EXPECT_EQ((h[0] * 256 + h[1]) % 31, 0);
  }
  // Four billion bytes are still below the 32-bit limit of 4,294,967,295, so a stored entry of
  // that size fits. With deflate the same size counts as a risk, because data that does not
  // compress comes out larger than it went in.
  EXPECT_FALSE(ZAMayNeedZip64(4000000000u, 6, ZAMethodStored, 0));
  EXPECT_TRUE(ZAMayNeedZip64(4000000000u, 6, ZAMethodDeflate, 0));
  // The encryption bytes count as well: 4,294,967,280 + 28 is 13 above the limit.
  EXPECT_TRUE(ZAMayNeedZip64(0xFFFFFFF0u, 0, ZAMethodStored, 28));
  EXPECT_FALSE(UseMemoryTempForSpanning(u"C:\\x.zip"));
}

// Spans of archive bytes taken by the entries of one loop, in any order: a span that shares a
// byte with another entry's is refused and not recorded; touching spans, other volumes and the
// same entry again (a retry) are no overlap.
TEST(EntryDataCover, SpansSharingABytePerVolumeAreRefused) {
  TZACoveredSpans cover;
  // Arguments are entry, volume, first byte and end, where the end is the byte after the last.
  // This is why 2000 to 3000 fits between the two spans taken here.
  ASSERT_TRUE(cover.Take(0, 0, 1000, 2000));
  ASSERT_TRUE(cover.Take(1, 0, 3000, 4000));
  // The rows share one cover and run in order, so an accepted span counts for the rows after it:
  // 999 to 1000 is refused because entry 3 has just taken 0 to 1000. A refused span must leave no
  // trace. If 500 to 5000 had been recorded for entry 2, entry 3 could not have taken its span.
  const struct {
    int32_t entry, volume;
    int64_t first, end;
    bool taken;
  } cases[] = {
      {2, 0, 1000, 2000, false},  // the same record for another entry
      {2, 0, 1500, 1600, false},  // inside
      {2, 0, 500, 1001, false},   // runs into it from before
      {2, 0, 1999, 2500, false},  // starts on its last byte
      {2, 0, 500, 5000, false},   // covers both
      {2, 0, 2500, 3001, false},  // reaches the second
      {2, 0, 1000, 1000, true},   // empty
      {0, 0, 1000, 2000, true},   // the same entry again
      {2, 1, 1000, 2000, true},   // another volume
      {2, 0, 2000, 3000, true},   // fills the gap exactly
      {3, 0, 0, 1000, true},      // ends where the first starts
      {4, 0, 4000, 4001, true},   // starts where the second ends
      {5, 0, 999, 1000, false},   // that byte was taken just before
  };
  for (const auto& c : cases)
    EXPECT_EQ(cover.Take(c.entry, c.volume, c.first, c.end), c.taken)
        << c.entry << " " << c.volume << " " << c.first << ".." << c.end;
}

}  // namespace
}  // namespace kw
