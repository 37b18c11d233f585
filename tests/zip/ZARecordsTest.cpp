/*
 * Compares the zip records' byte layouts, size rules and name encodings with python's struct
 * module and with bytes worked out by hand. Records are filled in, turned to hex through Bytes()
 * and matched with what a script packs from the same values; that hex is then read back, so an
 * error shared by the writing and reading code still shows against python. Failures are checked by
 * number through CodeOf, which gives -1 for a call that raises nothing. The name tests keep a
 * ScratchRoot alive for their whole run, because their expected bytes depend on the code pages it
 * sets up.
 */
#include "zip/ZARecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZAErrors.h"

namespace kw {
namespace {

using kwtest::Hex;
using kwtest::Unhex;

// struct.pack of python, as hex.
std::string PythonPack(const std::string& format, const std::vector<std::string>& values) {
  // The formats begin with "<", which a shell would take for a redirection, so the format and each
  // value are quoted on their own.
  std::string args = "pack " + kwtest::Quote(format);
  for (const std::string& v : values) args += " " + kwtest::Quote(v);
  const kwtest::CommandResult r = kwzip::RunRecordsScript(args);
  // A gtest ASSERT needs a void function, so a failed script is only recorded here and the caller
  // goes on to compare whatever output there was.
  EXPECT_EQ(r.exitCode, 0) << args;
  return kwtest::Trimmed(r.output);
}

// Takes 64 bits so that 16-bit, 32-bit and 64-bit fields all go through it without loss, and gives
// the decimal text that the script's arguments use.
std::string N(uint64_t v) { return std::to_string(v); }

using kwzip::CodeOf;

// Fills five records, compares each with python's packing of the same values, then reads the bytes
// back.
TEST(ZARecordsTest, FixedRecordsMatchPythonStructLayouts) {
  // No two fields share a value, so swapped neighbours change the hex, and so does a wrong byte
  // order: 0x0B14 has to come out as 14 0b.
  TZALocalFileHeader lh;
  lh.versionNeeded = 0x0B14;
  lh.genPurposeFlag = 0x0801;
  lh.compMethod = 99;
  lh.lastModTime = 0x4BDD;
  lh.lastModDate = 0x52EE;
  lh.crc32 = 0xDEADBEEF;
  lh.compSize = 0x01020304;
  lh.unCompSize = 0xFFFFFFFF;
  lh.nameLength = 7;
  lh.extraLength = 0x1234;

  // Several values have their top bit set. If relOffsetLH were signed, 0x80000001 would widen to a
  // huge 64-bit number in N and no longer fit python's "I".
  TZAZipCentralDir cd;
  cd.versionMadeBy = 0x0314;
  cd.extractVersion = 45;
  cd.genPurposeFlag = 0x0800;
  cd.compMethod = 8;
  cd.lastModTime = 0x1111;
  cd.lastModDate = 0x2222;
  cd.crc32 = 0x89ABCDEF;
  cd.compSize = 0xFFFFFFFF;
  cd.unCompSize = 0x7FFFFFFF;
  cd.nameLength = 300;
  cd.extraLength = 40;
  cd.commentLength = 9;
  cd.diskNumberStart = 0xFFFF;
  cd.internalAttr = 1;
  cd.externalAttr = 0x81A40020;
  cd.relOffsetLH = 0x80000001;

  // The two entry counts differ by one, enough to show a swap. commentLength is 65535 with no
  // comment bytes behind it: the record writes the length only, and adding the text is separate.
  TZAZipCentralDirEnd end;
  end.diskNumber = 3;
  end.startDiskNumber = 2;
  end.entriesOnDisk = 0xFFFF;
  end.entriesCentralDir = 0xFFFE;
  end.centralDirSize = 0x12345678;
  end.offsetStartDir = 0xFFFFFFFF;
  end.commentLength = 65535;

  // The signature, the record size and both versions are left at their defaults, which the table
  // below expects as 44, 45 and 45. The format is 56 bytes long and the size leaves out the 4-byte
  // signature and its own 8 bytes: 56 - 12 = 44.
  TZAZip64CentralDirEnd e64;
  e64.diskNumber = 0x10203;
  e64.startDiskNumber = 0x40506;
  e64.entriesOnDisk = 0x1122334455667788ull;
  e64.entriesCentralDir = 65535;
  e64.centralDirSize = 0x100000000ull;
  e64.offsetStartDir = 0xFFFFFFFFFFull;

  // The offset needs more than 32 bits, so a locator that stored it in four bytes would lose its
  // top byte and come out short of the 20 bytes of "<IIQI".
  TZAZip64CentralDirEndLocator loc;
  loc.startDiskNumber = 7;
  loc.offsetStartDirEnd = 0x123456789Aull;
  loc.totalNumberOfDisks = 8;

  // One row pairs our hex with the python format and values that must give the same bytes. The
  // read-back checks below pick rows by index, so their order matters.
  struct Layout {
    std::string name;
    std::string ours;
    std::string format;
    std::vector<std::string> values;
  };
  // The first value of each row is the signature, which no assignment above sets, so the default
  // is under test too. The "<" asks for little-endian bytes without padding: the local header is 4
  // + 5*2 + 3*4 + 2*2 = 30 bytes, the central one 46.
  const std::vector<Layout> layouts = {
      {"local header", Hex(lh.Bytes()), "<IHHHHHIIIHH",
       {N(0x04034B50), N(lh.versionNeeded), N(lh.genPurposeFlag), N(lh.compMethod), N(lh.lastModTime),
        N(lh.lastModDate), N(lh.crc32), N(lh.compSize), N(lh.unCompSize), N(lh.nameLength), N(lh.extraLength)}},
      {"central header", Hex(cd.Bytes()), "<IHHHHHHIIIHHHHHII",
       {N(0x02014B50), N(cd.versionMadeBy), N(cd.extractVersion), N(cd.genPurposeFlag), N(cd.compMethod),
        N(cd.lastModTime), N(cd.lastModDate), N(cd.crc32), N(cd.compSize), N(cd.unCompSize), N(cd.nameLength),
        N(cd.extraLength), N(cd.commentLength), N(cd.diskNumberStart), N(cd.internalAttr), N(cd.externalAttr),
        N(cd.relOffsetLH)}},
      {"end record", Hex(end.Bytes()), "<IHHHHIIH",
       {N(0x06054B50), N(end.diskNumber), N(end.startDiskNumber), N(end.entriesOnDisk), N(end.entriesCentralDir),
        N(end.centralDirSize), N(end.offsetStartDir), N(end.commentLength)}},
      {"zip64 end record", Hex(e64.Bytes()), "<IQHHIIQQQQ",
       {N(0x06064B50), "44", "45", "45", N(e64.diskNumber), N(e64.startDiskNumber), N(e64.entriesOnDisk),
        N(e64.entriesCentralDir), N(e64.centralDirSize), N(e64.offsetStartDir)}},
      {"zip64 locator", Hex(loc.Bytes()), "<IIQI",
       {N(0x07064B50), N(loc.startDiskNumber), N(loc.offsetStartDirEnd), N(loc.totalNumberOfDisks)}},
  };
  // Comparison uses EXPECT, so one wrong layout does not hide the state of the others.
  for (const Layout& l : layouts) {
    const std::string theirs = PythonPack(l.format, l.values);
    EXPECT_EQ(l.ours, theirs) << l.name;
  }

  // And back: python's bytes read into the same fields.
  const auto cdBytes = Unhex(layouts[1].ours);
  // Our own hex serves as input because the loop has just compared it with python's. Bytes() is
  // thereby checked on its own, and an equal round trip means that Read puts each field where
  // Bytes() takes it from.
  const TZAZipCentralDir back = TZAZipCentralDir::Read(cdBytes);
  EXPECT_EQ(Hex(back.Bytes()), layouts[1].ours);
  EXPECT_EQ(back.relOffsetLH, 0x80000001u);
  EXPECT_EQ(back.diskNumberStart, 0xFFFF);
  EXPECT_EQ(Hex(TZALocalFileHeader::Read(Unhex(layouts[0].ours)).Bytes()), layouts[0].ours);
  EXPECT_EQ(Hex(TZAZipCentralDirEnd::Read(Unhex(layouts[2].ours)).Bytes()), layouts[2].ours);
  EXPECT_EQ(Hex(TZAZip64CentralDirEnd::Read(Unhex(layouts[3].ours)).Bytes()), layouts[3].ours);
  EXPECT_EQ(Hex(TZAZip64CentralDirEndLocator::Read(Unhex(layouts[4].ours)).Bytes()), layouts[4].ours);
}

// This record is only read, so python supplies the input. The last size is the largest 32-bit
// value and must come back as a plain number.
TEST(ZARecordsTest, DataDescriptorMatchesPython) {
  const std::vector<uint8_t> bytes = Unhex(PythonPack("<IIII", {N(0x08074B50), N(0xCAFEBABE), "17", "4294967295"}));
  const TZADataDescriptor d = TZADataDescriptor::Read(bytes);
  EXPECT_EQ(d.signature, ZADataDescriptorSignature);
  EXPECT_EQ(d.crc32, 0xCAFEBABEu);
  EXPECT_EQ(d.compSize, 17u);
  EXPECT_EQ(d.unCompSize, 0xFFFFFFFFu);
}

// ZADataDescriptorLength gets the sizes the entry should have and must find which layout repeats
// them. Without signature that is 4 + 4 + 4 = 12 bytes or, with 8-byte sizes, 20; a signature adds
// 4 to either.
TEST(ZARecordsTest, DataDescriptorLengthsOfOtherTools) {
  // CRC 0x11223344, compressed size 0x1234, uncompressed size 0x5678, as the writers lay them out.
  const std::string crc = "44332211", c32 = "34120000", u32 = "78560000";
  // An 8-byte little-endian size starts with the same four bytes as its 4-byte form and goes on
  // with zeros, which is what makes the layouts easy to confuse.
  const std::string c64 = c32 + "00000000", u64 = u32 + "00000000", sig = "504b0708";
  // A trailing signature in a row stands for whatever follows the descriptor and must not be
  // counted. The row with 8-byte sizes but no local Zip64 field shows that the flag alone does not
  // decide: read with 4-byte sizes, the uncompressed size would be the zero upper half instead of
  // 0x5678, so only 24 fits. The first short row has 12 bytes, the length of an unsigned
  // descriptor, yet gives 0, since its second number is 0x11223344 and not 0x1234.
  struct Case {
    const char* what;
    std::string bytes;
    bool localZip64;
    size_t length;
  } cases[] = {
      {"signed", sig + crc + c32 + u32 + sig, false, 16},
      {"unsigned", crc + c32 + u32 + sig, false, 12},
      {"signed, Zip64 local field", sig + crc + c64 + u64, true, 24},
      {"unsigned, Zip64 local field", crc + c64 + u64 + sig, true, 20},
      {"8-byte sizes without a local Zip64 field", sig + crc + c64 + u64, false, 24},
      {"cut short", sig + crc + c32, false, 0},
      {"Zip64 cut short", sig + crc + c64 + u32, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = Unhex(c.bytes);
    // 24 bytes is the longest layout, so the call never gets to see more than that, even if a
    // longer row is added.
    EXPECT_EQ(ZADataDescriptorLength({bytes.data(), std::min<size_t>(bytes.size(), 24)}, 0x1234, 0x5678,
                                     c.localZip64),
              c.length);
  }
}

// Each span is one byte less than its record's fixed length: 30, 46, 22, 56, 20 and 16. All must
// raise code 48 instead of reading past the end.
TEST(ZARecordsTest, ShortRecordsAreDamaged) {
  const std::vector<uint8_t> bytes(60, 0);
  const std::span<const uint8_t> all(bytes);
  EXPECT_EQ(CodeOf([&] { TZALocalFileHeader::Read(all.first(29)); }), 48);
  EXPECT_EQ(CodeOf([&] { TZAZipCentralDir::Read(all.first(45)); }), 48);
  EXPECT_EQ(CodeOf([&] { TZAZipCentralDirEnd::Read(all.first(21)); }), 48);
  EXPECT_EQ(CodeOf([&] { TZAZip64CentralDirEnd::Read(all.first(55)); }), 48);
  EXPECT_EQ(CodeOf([&] { TZAZip64CentralDirEndLocator::Read(all.first(19)); }), 48);
  EXPECT_EQ(CodeOf([&] { TZADataDescriptor::Read(all.first(15)); }), 48);
  // A full 46 zero bytes are read without an error although their signature is 0, so this Read
  // judges the length and leaves the signature to its caller.
  EXPECT_EQ(CodeOf([&] { TZAZipCentralDir::Read(all.first(46)); }), -1);
}

// Checks what the ZAMake functions fill in by themselves; the single entry count goes into both
// count fields.
TEST(ZARecordsTest, DefaultsOfTheRecordsWeWrite) {
  const TZAZip64CentralDirEnd e64 = ZAMakeZip64CentralDirEnd(70000, 123, 456, 0);
  EXPECT_EQ(e64.signature, ZAZip64CentralDirEndSignature);
  EXPECT_EQ(e64.centralDirEndSize, 44u);
  EXPECT_EQ(e64.versionMadeBy, 45);
  EXPECT_EQ(e64.versionNeededToExtract, 45);
  EXPECT_EQ(e64.entriesOnDisk, 70000u);
  EXPECT_EQ(e64.entriesCentralDir, 70000u);
  const TZAZip64CentralDirEndLocator loc = ZAMakeZip64CentralDirEndLocator(0, 999);
  // The count of disks is the locator's own disk number plus one: disk 0 gives 1, and disk 4 below
  // gives 5.
  EXPECT_EQ(loc.totalNumberOfDisks, 1u);
  EXPECT_EQ(loc.offsetStartDirEnd, 999u);
  EXPECT_EQ(ZAMakeZip64CentralDirEndLocator(4, 1).totalNumberOfDisks, 5u);
  // A true first argument gives 45 whatever the second is. Only when it is false does the second
  // choose between 20 and 0x0B14.
  EXPECT_EQ(ZAEntryVersion(true, true), 45);
  EXPECT_EQ(ZAEntryVersion(true, false), 45);
  EXPECT_EQ(ZAEntryVersion(false, true), 20);
  EXPECT_EQ(ZAEntryVersion(false, false), 0x0B14);
}

// Two rules that must agree: values too big for the end record are replaced by all ones, and the
// Zip64 records are then required.
TEST(ZARecordsTest, EndRecordCountsAndZip64Need) {
  // positionAfter is the offset plus the size, the place where the directory ends; the last four
  // fields are the expected results.
  struct Case {
    uint64_t entries, size, offset, positionAfter;
    uint16_t countField;
    uint32_t sizeField, offsetField;
    bool zip64;
  };
  // The rows sit at the edges. 65534 entries still fit, while 65535 equals the marker and so
  // already needs Zip64. 70000 must become 0xFFFF, not the 4464 that cutting to 16 bits would
  // leave. In the last row size and offset both fit, but 0xFFFFFFF5 + 10 = 0xFFFFFFFF is reached
  // at the directory's end, and that alone calls for Zip64; five bytes earlier it does not.
  const Case cases[] = {
      {65535, 100, 200, 300, 0xFFFF, 100, 200, true},
      {65534, 100, 200, 300, 65534, 100, 200, false},
      {70000, 100, 200, 300, 0xFFFF, 100, 200, true},
      {3, 0xFFFFFFFFull, 5, 0x100000004ull, 3, 0xFFFFFFFF, 5, true},
      {3, 10, 0x1FFFFFFFFull, 0x200000009ull, 3, 10, 0xFFFFFFFF, true},
      {3, 10, 0xFFFFFFF0ull, 0xFFFFFFFAull, 3, 10, 0xFFFFFFF0, false},
      {3, 10, 0xFFFFFFF5ull, 0xFFFFFFFFull, 3, 10, 0xFFFFFFF5, true},
  };
  for (const Case& c : cases) {
    const TZAZipCentralDirEnd e = ZAMakeCentralDirEnd(c.entries, c.size, c.offset, 0, 0, 4);
    EXPECT_EQ(e.signature, ZACentralDirEndSignature);
    EXPECT_EQ(e.entriesOnDisk, c.countField);
    EXPECT_EQ(e.entriesCentralDir, c.countField);
    EXPECT_EQ(e.centralDirSize, c.sizeField);
    EXPECT_EQ(e.offsetStartDir, c.offsetField);
    EXPECT_EQ(e.commentLength, 4);
    EXPECT_EQ(ZANeedsZip64EndRecords(c.entries, c.positionAfter), c.zip64) << c.entries << " " << c.positionAfter;
  }
  // Disk numbers are capped in the same way: 70000 and 65535 both give 0xFFFF, and 65534 is kept.
  const TZAZipCentralDirEnd v = ZAMakeCentralDirEnd(1, 1, 1, 70000, 65535, 0);
  EXPECT_EQ(v.diskNumber, 0xFFFF);
  EXPECT_EQ(v.startDiskNumber, 0xFFFF);
  EXPECT_EQ(ZAMakeCentralDirEnd(1, 1, 1, 65534, 2, 0).diskNumber, 65534);
}

// --- extra fields ---

std::vector<uint8_t> RecordBytes(std::initializer_list<int> v) {
  // An int list lets a row mix character constants with plain byte numbers; each value is cut to
  // its low eight bits.
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A field is a 2-byte ID, a 2-byte size and the data, one after another up to the end of the area.
TEST(ZARecordsTest, SplitsExtraFields) {
  // Two fields, the second cut to what is left of the area.
  const std::vector<uint8_t> area = RecordBytes({0x34, 0x12, 2, 0, 'a', 'b', 0x78, 0x56, 9, 0, 'x', 'y', 'z'});
  // 34 12 is ID 0x1234 and 2, 0 its size, so the second header starts at byte 6 and its data at
  // byte 10. It announces 9 bytes where 13 - 10 = 3 are left.
  const auto fields = ZASplitExtraFields(area);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].headerID, 0x1234);
  EXPECT_EQ(fields[0].dataSize, 2);
  EXPECT_EQ(*fields[0].pData, RecordBytes({'a', 'b'}));
  EXPECT_EQ(fields[1].headerID, 0x5678);
  // The size is reduced together with the data, so dataSize and pData agree for code that writes
  // the field again.
  EXPECT_EQ(fields[1].dataSize, 3);
  EXPECT_EQ(*fields[1].pData, RecordBytes({'x', 'y', 'z'}));

  // An empty field keeps its (empty) data.
  const auto empty = ZASplitExtraFields(RecordBytes({1, 2, 0, 0}));
  ASSERT_EQ(empty.size(), 1u);
  // pData is optional, and "set but empty" differs from "not set": ZABuildCentralExtra raises an
  // error for a field without pData.
  ASSERT_TRUE(empty[0].pData.has_value());
  EXPECT_TRUE(empty[0].pData->empty());
  EXPECT_TRUE(ZASplitExtraFields({}).empty());
}

// Data that is too short is accepted, a header that is too short is not. One to three bytes cannot
// hold the 4-byte header, nor can the three bytes left over behind the complete empty field in the
// last area.
TEST(ZARecordsTest, ExtraAreaEndingInsideAHeaderIsDamaged) {
  for (const auto& area :
       {RecordBytes({1}), RecordBytes({1, 0}), RecordBytes({1, 0, 0}), RecordBytes({1, 2, 0, 0, 9, 9, 9})})
    EXPECT_EQ(CodeOf([&] { ZASplitExtraFields(area); }), 48) << area.size();
}

// The Zip64 field carries no list of its contents. Which values it holds follows from the fields
// of the central header that are all ones, in the fixed order uncompressed size, compressed size,
// offset, disk.
TEST(ZARecordsTest, ReadsZip64Fields) {
  // The bytes of each number are distinct, so a value read from the wrong place or cut to 32 bits
  // cannot pass.
  const uint64_t U = 0x1122334455667788ull, C = 0x0102030405060708ull, O = 0x0A0B0C0D0E0F1011ull;
  const std::vector<std::string> all = {N(U), N(C), N(O), N(0x00070009)};
  struct Case {
    bool u, c, o, d;
    std::string format;
    std::vector<std::string> values;
  };
  // Three rows hold a single "<Q", and the same eight bytes have to land in a different field each
  // time, depending only on the sentinel.
  const std::vector<Case> cases = {
      {true, true, true, true, "<QQQI", all},
      {true, true, false, false, "<QQ", {N(U), N(C)}},
      {false, false, true, false, "<Q", {N(O)}},  // local header offset only: its first value
      {false, true, false, false, "<Q", {N(C)}},
      {true, false, false, false, "<Q", {N(U)}},
      {false, false, false, true, "<I", {N(0x00070009)}},
      {false, true, true, true, "<QQI", {N(C), N(O), N(0x00070009)}},
  };
  for (const Case& k : cases) {
    TZAZipCentralDir cd;
    // Fields without a sentinel get small, different numbers, which must survive the read
    // unchanged.
    cd.unCompSize = k.u ? ZASentinel32 : 11;
    cd.compSize = k.c ? ZASentinel32 : 22;
    cd.relOffsetLH = k.o ? ZASentinel32 : 33;
    cd.diskNumberStart = k.d ? ZASentinel16 : 4;
    const std::vector<uint8_t> data = Unhex(PythonPack(k.format, k.values));
    // The info starts out with the header's own values; the read then replaces those whose header
    // field is a sentinel.
    TZAZip64ExtendedInfo z = ZAZip64InfoOf(cd);
    ZAReadZip64Field(cd, data, z);
    EXPECT_EQ(ZAEntryUncompSize(cd, z), k.u ? U : 11);
    EXPECT_EQ(ZAEntryCompSize(cd, z), k.c ? C : 22);
    EXPECT_EQ(ZAEntryLocalHeaderOffset(cd, z), k.o ? O : 33);
    EXPECT_EQ(ZAEntryDiskNumberStart(cd, z), k.d ? 9u : 4u);  // low 16 bits
    // Written back the same way.
    TZAZip64ExtendedInfo w = z;
    // The getter gives just 9 for 0x00070009, so the full number is put back before the four
    // written bytes are compared with python's.
    if (k.d) w.diskNumberStart = 0x00070009;
    EXPECT_EQ(Hex(ZABuildZip64CentralData(cd, w)), PythonPack(k.format, k.values)) << k.format;

    // One byte short of what the sentinels need: damaged.
    const std::span<const uint8_t> cut(data.data(), data.size() - 1);
    TZAZip64ExtendedInfo z2;
    EXPECT_EQ(CodeOf([&] { ZAReadZip64Field(cd, cut, z2); }), 48) << k.format;
  }
  // No sentinel: nothing needed, nothing taken, no field written.
  TZAZipCentralDir plain;
  plain.compSize = 5;
  TZAZip64ExtendedInfo z = ZAZip64InfoOf(plain);
  ZAReadZip64Field(plain, RecordBytes({1, 2, 3, 4, 5, 6, 7, 8}), z);
  EXPECT_EQ(z.compSize, 5u);
  EXPECT_TRUE(ZABuildZip64CentralData(plain, z).empty());
  // A sentinel without any Zip64 field keeps its 32-bit value.
  TZAZipCentralDir s;
  s.compSize = ZASentinel32;
  EXPECT_EQ(ZAEntryCompSize(s, ZAZip64InfoOf(s)), 0xFFFFFFFFu);
}

// The local field holds the two sizes and nothing else, so the offset 77 must not show up in its
// 16 bytes.
TEST(ZARecordsTest, LocalZip64FieldMatchesPython) {
  TZAZip64ExtendedInfo z;
  z.uncompSize = 0x100000000ull;
  z.compSize = 0xFFFFFFFFFull;
  z.relOffsetLH = 77;
  EXPECT_EQ(Hex(ZABuildZip64LocalData(z)), PythonPack("<QQ", {N(z.uncompSize), N(z.compSize)}));
}

// The new Zip64 field comes first, followed by the caller's fields in their given order, without
// the old Zip64 one.
TEST(ZARecordsTest, BuildsTheCentralExtraArea) {
  TZAZipCentralDir cd;
  // Two sentinels make the Zip64 data 2 * 8 = 16 bytes, the size expected below.
  cd.unCompSize = ZASentinel32;
  cd.compSize = ZASentinel32;
  TZAZip64ExtendedInfo z;
  z.uncompSize = 0x100000001ull;
  z.compSize = 0x100000002ull;
  std::vector<TZAExtraFieldDataBlock> fields(3);
  fields[0].headerID = ZAExtraUnicodeName;
  fields[0].pData = RecordBytes({'N', 'U', 'C', 'X', 1, 0, 0, 0, 'a', 0});
  fields[0].dataSize = 10;
  fields[1].headerID = ZAExtraZip64;  // an old Zip64 field: rebuilt, not copied
  fields[1].pData = RecordBytes({9, 9, 9, 9, 9, 9, 9, 9});
  fields[1].dataSize = 8;
  fields[2].headerID = ZAExtraAES;
  fields[2].pData = ZABuildAesFieldData({2, 0x4541, 3, 8});
  fields[2].dataSize = 7;
  const std::vector<uint8_t> area = ZABuildCentralExtra(cd, z, fields);
  // The "1" and "97" are the bytes 1, 0, 0, 0 and 'a', 0 read as numbers, and the AES data is 2 +
  // 2 + 1 + 2 = 7 bytes. With 4 bytes of header each, the area is 20 + 14 + 11 = 45 bytes.
  const std::string expected = PythonPack("<HHQQ", {"1", "16", N(z.uncompSize), N(z.compSize)}) +
                               PythonPack("<HH4sIH", {N(0x554E), "10", "hex:4e554358", "1", "97"}) +
                               PythonPack("<HHHHBH", {N(0x9901), "7", "2", N(0x4541), "3", "8"});
  EXPECT_EQ(Hex(area), expected);
  // The length is worked out separately from the building, and the two must not drift apart.
  EXPECT_EQ(ZACentralExtraLength(cd, z, fields), area.size());

  // A field without data is a mistake of the calling code, so it raises the plain Exception.
  // EZAException is caught first, or the general handler could take it for the right one.
  fields[0].pData.reset();
  try {
    ZABuildCentralExtra(cd, z, fields);
    ADD_FAILURE() << "no exception";
  } catch (const EZAException&) {
    ADD_FAILURE() << "wrong exception";
  } catch (const Exception& e) {
    EXPECT_EQ(plat::U8(e.Message()), "Strange: no pData for extra field");
  }
}

TEST(ZARecordsTest, ReadsTheAesField) {
  TZAAesFieldInfo info;
  EXPECT_FALSE(ZAReadAesField(RecordBytes({1, 0, 'A', 'E', 3, 8}), info));  // fewer than 7 bytes: ignored
  // Eight bytes are passed although seven are used, so a longer field is still read.
  ASSERT_TRUE(ZAReadAesField(Unhex(PythonPack("<HHBHB", {"2", N(0x4541), "3", "8", "0"})), info));
  EXPECT_EQ(info.vendorVersion, 2);
  EXPECT_EQ(info.vendorID, 0x4541);
  EXPECT_EQ(info.keyStrength, 3);
  EXPECT_EQ(info.compMethod, 8);
  const struct {
    uint8_t strength;
    TZACryptoAlgorithm expected;
  } strengths[] = {{1, caAES_128}, {2, caAES_192}, {3, caAES_256}, {0, caPkzipClassic}, {4, caPkzipClassic}};
  for (const auto& s : strengths) {
    TZACryptoAlgorithm a = caPkzipClassic;
    ZAApplyAesKeyStrength(s.strength, a);
    EXPECT_EQ(a, s.expected) << int(s.strength);
  }
  // The rows for 0 and 4 started from caPkzipClassic and cannot tell "left alone" from "reset to
  // it". Starting from caAES_192 can: an unknown strength changes nothing.
  TZACryptoAlgorithm kept = caAES_192;
  ZAApplyAesKeyStrength(9, kept);
  EXPECT_EQ(kept, caAES_192);
}

// --- names ---

std::string Str(std::initializer_list<int> v) {
  // Appending byte by byte keeps zeros, at which a string built from a plain literal would end.
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// The same é is 0x82 or 0xE9 depending on the oem argument, and the utf8 result tells which names
// need bit 11 in the flags.
TEST(ZARecordsTest, EncodesNames) {
  kwtest::ScratchRoot root;  // default pages: ANSI 1252, OEM 437
  struct Case {
    const char* name;  // UTF-8
    bool oem;
    std::string bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"a/b.txt", true, "a/b.txt", false},
      {"a/b.txt", false, "a/b.txt", false},
      {"caf\xC3\xA9.txt", true, Str({'c', 'a', 'f', 0x82, '.', 't', 'x', 't'}), false},   // OEM 437
      {"caf\xC3\xA9.txt", false, Str({'c', 'a', 'f', 0xE9, '.', 't', 'x', 't'}), false},  // ANSI 1252
      // Outside the ANSI page: UTF-8, no OEM conversion.
      {"\xCE\xA9.txt", true, "\xCE\xA9.txt", true},
      {"\xE6\x97\xA5.txt", false, "\xE6\x97\xA5.txt", true},
      // In the ANSI page but not in the OEM page: UTF-8 instead of a "?".
      {"\xE2\x82\xAC.txt", true, "\xE2\x82\xAC.txt", true},
      {"\xE2\x82\xAC.txt", false, Str({0x80, '.', 't', 'x', 't'}), false},
  };
  for (const Case& c : cases) {
    const TZAEncodedName e = ZAEncodeEntryName(plat::W(c.name), c.oem);
    EXPECT_EQ(e.bytes, c.bytes) << c.name << " oem " << c.oem;
    EXPECT_EQ(e.utf8, c.utf8) << c.name << " oem " << c.oem;
    // The bit is cleared as well as set: 0x0801 with a name that is not UTF-8 becomes 0x0001, and
    // bit 0 is untouched in both directions.
    EXPECT_EQ(ZAFlagsForName(0x0001, e), c.utf8 ? 0x0801 : 0x0001);
    EXPECT_EQ(ZAFlagsForName(0x0801, e), c.utf8 ? 0x0801 : 0x0001);
  }
}

TEST(ZARecordsTest, LongUtf8NamesAreStoredWhole) {
  kwtest::ScratchRoot root;
  std::u16string longName;
  for (int i = 0; i < 200; ++i) longName += u"\u65E5";  // 600 UTF-8 bytes
  const TZAEncodedName e = ZAEncodeEntryName(longName, true);
  EXPECT_TRUE(e.utf8);
  EXPECT_EQ(e.bytes.size(), 600u);
  EXPECT_EQ(plat::Utf8ToUtf16(e.bytes), longName);

  // The headers keep the name's length in 16 bits, so 65535 bytes is the most that can be stored.
  // One more raises code 61, and the check at the end shows that the limit itself is still
  // allowed.
  const std::u16string tooLong(65536, u'a');
  try {
    ZAEncodeEntryName(tooLong, true);
    ADD_FAILURE() << "no exception";
  } catch (const EZAException& x) {
    EXPECT_EQ(x.NativeError, 61);
    // The 26 characters reach up to the opening quote; the rest of the message is not compared.
    EXPECT_EQ(x.Message().substr(0, 26), u"File name is too long: \r\n\"");
  }
  EXPECT_EQ(ZAEncodeEntryName(std::u16string(65535, u'a'), true).bytes.size(), 65535u);
}

TEST(ZARecordsTest, DecodesNames) {
  kwtest::ScratchRoot root;
  // The high byte of madeBy is the host: 0 for dos, 0x0B, 3 and 0x13 for the others. The low byte
  // is a version number.
  constexpr uint16_t dos = 20, ntfs = 0x0B14, unix = 0x031E, osx = 0x1314;
  struct Case {
    std::string bytes;
    uint16_t madeBy;
    uint16_t flags;
    bool oem;
    const char* expected;  // UTF-8
  };
  // The choice depends on host, bit 11 and the oem argument together. C3 A9 turns into two OEM
  // line-drawing characters only for the DOS host without bit 11 and with oem set; in the other
  // rows it is read as é.
  const Case cases[] = {
      {"a/b.txt", dos, 0, true, "a/b.txt"},
      {"a/b.txt", unix, 0x800, true, "a/b.txt"},
      // DOS or Windows host, no bit 11: OEM 437.
      {Str({'c', 'a', 'f', 0x82}), dos, 0, true, "caf\xC3\xA9"},
      {Str({'c', 'a', 'f', 0x82}), ntfs, 0, true, "caf\xC3\xA9"},
      // OEM characters without an ANSI form come straight from the OEM page.
      {Str({0xEA, '.', 't'}), dos, 0, true, "\xCE\xA9.t"},
      // OEM "Ä¢" is ANSI C4 A2, which is valid UTF-8: decoded by content after the conversion.
      {Str({0x8E, 0x9B}), dos, 0, true, "\xC4\xA2"},
      // UTF-8 bytes from a DOS host without bit 11 are OEM bytes.
      {"\xC3\xA9", dos, 0, true, "\xE2\x94\x9C\xE2\x8C\x90"},
      // Unix host, no bit 11: valid UTF-8 is kept, anything else goes through the OEM page.
      {"d/\xC3\xA9.txt", unix, 0, true, "d/\xC3\xA9.txt"},
      {"\xE6\x97\xA5", osx, 0, true, "\xE6\x97\xA5"},
      {Str({'x', 0x82}), unix, 0, true, "x\xC3\xA9"},
      // Bit 11: by content; invalid UTF-8 with high bytes goes through ANSI.
      {"\xC3\xA9", dos, 0x800, true, "\xC3\xA9"},
      {Str({'x', 0xE9}), dos, 0x800, true, "x\xC3\xA9"},
      {Str({'x', 0xE9}), unix, 0x800, false, "x\xC3\xA9"},
      // OEMFileNames cleared: by content, whatever the host.
      {Str({'x', 0xE9}), dos, 0, false, "x\xC3\xA9"},
      {"\xC3\xA9", dos, 0, false, "\xC3\xA9"},
      {Str({0x80}), ntfs, 0, false, "\xE2\x82\xAC"},
      {"", dos, 0, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::U8(ZADecodeEntryName(c.bytes, c.madeBy, c.flags, c.oem)), c.expected)
        << "madeBy " << c.madeBy << " flags " << c.flags << " oem " << c.oem;
  }
}

TEST(ZARecordsTest, NamesWithControlCharactersAreDecodedAsStoredAndNotAcceptable) {
  // Decoding keeps them, so the entry is loaded; the places that use a name refuse it.
  kwtest::ScratchRoot root;
  for (const std::string& bytes : {Str({'a', 0, 'b'}), std::string("a\nb"), std::string("\x1f"), std::string("x\x7f")}) {
    // Widening each char directly is right only because all of these bytes are below 0x80.
    const std::u16string wide(bytes.begin(), bytes.end());
    EXPECT_EQ(ZADecodeEntryName(bytes, 20, 0, true), wide);
    EXPECT_EQ(ZADecodeEntryName(bytes, 0x031E, 0x800, true), wide);
    EXPECT_EQ(ZADecodeRebuiltName(bytes, true), wide);
    EXPECT_FALSE(ZAIsAcceptableEntryName(wide));
  }
  // Characters above ASCII are fine, and "~" (0x7E) is the last one before the refused 0x7F.
  EXPECT_TRUE(ZAIsAcceptableEntryName(u"a b/\u00E9~"));
  EXPECT_FALSE(ZAIsAcceptableEntryName(u"a\tb"));
  EXPECT_FALSE(ZAIsAcceptableEntryName(std::u16string(1, u'\0')));
}

TEST(ZARecordsTest, DecodesRebuiltNames) {
  kwtest::ScratchRoot root;
  // Here the page depends on the flag alone: no host and no general flags are passed in.
  EXPECT_EQ(plat::U8(ZADecodeRebuiltName(Str({'c', 0x82}), true)), "c\xC3\xA9");
  EXPECT_EQ(plat::U8(ZADecodeRebuiltName(Str({'c', 0xE9}), false)), "c\xC3\xA9");
  // Always through a code page, even for UTF-8 bytes.
  EXPECT_EQ(plat::U8(ZADecodeRebuiltName("\xC3\xA9", false)), "\xC3\x83\xC2\xA9");
}

TEST(ZARecordsTest, NamesFollowTheConfiguredPages) {
  kwtest::ScratchRoot root;
  // The setting is written after the root exists and before the first conversion. If it does not
  // take effect the test is skipped, as the bytes below hold for page 850 only.
  root.WriteConfig("[CodePages]\nOEM=850\n");
  if (plat::ActiveOemCodePage() != 850) GTEST_SKIP() << "code page setting not available";
  // 850 holds "Ã" (0xC7) where 437 does not.
  EXPECT_EQ(ZAEncodeEntryName(u"\u00C3", true).bytes, Str({0xC7}));
  EXPECT_EQ(plat::U8(ZADecodeEntryName(Str({0xC7}), 20, 0, true)), "\xC3\x83");
}

}  // namespace
}  // namespace kw
