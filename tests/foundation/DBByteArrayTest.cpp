/*
 * Checks a byte array that keeps only a window of its content in memory and spills the rest to a
 * temporary file, and a read cache that plans how much to fetch at once. AccessData returns a
 * pointer into the current window; a request outside it saves the window, moves it and loads what
 * was stored before, so a pointer holds only until the next call. The tests write through such
 * pointers, force the window to move and read the bytes back. Public fields such as CurrentOffset,
 * FileSize and UnitStates show which path was taken. A scratch root keeps the spill files apart.
 */
#include "foundation/DBByteArray.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/QvFile.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "platform/fs/PathMap.h"
#include "platform/system/AlignedMemory.h"
#include "platform/system/Locations.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using kw::TDBByteArray;
using kw::TReadCombiner;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

class DBByteArrayTest : public ::testing::Test {
 protected:
  kwtest::ScratchRoot root;

  // Gives the native path of the array's spill file, or an empty text as long as the array has not
  // spilled.
  static std::string NativeSpill(const TDBByteArray& a) {
    std::string native;
    if (a.SpillFileName().empty()) return native;
    EXPECT_EQ(kw::plat::ToNativePath(a.SpillFileName(), native), 0u);
    return native;
  }
  // Counts the spill files by their extension. A folder that does not exist counts as 0, because
  // the error code keeps the iterator from throwing.
  static int SpillFilesIn(const std::string& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.path().extension() == ".$$$") ++n;
    return n;
  }
  // Reads files from outside with Python, so the check does not depend on the code under test.
  std::string Python(const std::string& code) const {
    const auto r = kwtest::RunPython(code);
    EXPECT_EQ(r.exitCode, 0) << code;
    return r.output;
  }
};

// Returns the message of the exception that f raises, or a placeholder that no test expects.
// Exceptions of other types pass through and fail the test.
std::string ExceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const kw::Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST_F(DBByteArrayTest, NamesAndEmptyArray) {
  TDBByteArray unnamed;
  EXPECT_EQ(unnamed.Name, u"NN");  // no debugger attached
  TDBByteArray named(u"MD5");
  EXPECT_EQ(named.Name, u"MD5");
  EXPECT_EQ(named.Length(), 0);
  EXPECT_TRUE(named.SpillFileName().empty());
}

struct ErrorCase {
  const char* name;
  int64_t total;
  int64_t offset, length;
  const char* text;
};

TEST_F(DBByteArrayTest, AccessErrors) {
  // The range is checked first, then whether there is data: 9 + 2 reaches past 10 and is an offset
  // error, while a zero length at the very end is within the range but has no byte to point at.
  const ErrorCase cases[] = {
      {"empty array", 0, 0, 0, "TDBByteArray.AccessData is nil"},
      {"empty array, one byte", 0, 0, 1, "TDBByteArray offset/len error"},
      {"last byte and one more", 10, 9, 2, "TDBByteArray offset/len error"},
      {"large: last byte and one more", 3 * MiB, 3 * MiB - 1, 2, "TDBByteArray offset/len error"},
      {"negative offset", 10, -1, 1, "TDBByteArray offset/len error"},
      {"negative length", 10, 2, -1, "TDBByteArray offset/len error"},
      {"nothing at the very end of a large array", 2 * MiB, 2 * MiB, 0, "TDBByteArray.AccessData is nil"},
  };
  for (const auto& c : cases) {
    TDBByteArray a(u"E");
    a.SetLength(c.total);
    EXPECT_EQ(ExceptionText([&] { a.AccessData(c.offset, c.length); }), c.text) << c.name;
  }
  TDBByteArray a(u"E");
  // Both ways of setting the length refuse a negative one; the array can still be used afterwards.
  EXPECT_EQ(ExceptionText([&] { a.SetLength(-1); }), "TDBByteArray offset/len error");
  EXPECT_EQ(ExceptionText([&] { a.SetLengthRetaining(-1); }), "TDBByteArray offset/len error");
  // The last byte itself is fine.
  a.SetLength(10);
  EXPECT_NE(a.AccessData(9, 1), nullptr);
}

// 1000000 is below 1 MiB (1048576), so the window always covers the whole array: it starts at 0,
// never moves and never needs a file.
TEST_F(DBByteArrayTest, ArrayBelowOneMiBNeverSpills) {
  TDBByteArray a(u"small");
  a.SetLength(1000000);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const int64_t off = rng() % 1000000;
    // The + 1 lets the range reach the last byte and also lets the length be 0, for which the
    // write below is left out, as p[-1] lies outside the range.
    const int64_t len = rng() % (1000000 - off + 1);
    uint8_t* p = a.AccessData(off, len);
    if (len) p[len - 1] = static_cast<uint8_t>(i);
    EXPECT_EQ(a.CurrentOffset, 0);
    EXPECT_EQ(a.CurrentLength, 1000000);
  }
  a.AccessData(0, 1000000);
  a.AccessData(999999, 1);
  EXPECT_TRUE(a.SpillFileName().empty());
  EXPECT_EQ(a.FileSize, 0);
  EXPECT_EQ(SpillFilesIn(kw::plat::PrivateTempFolder()), 0);
}

// Follows the numbers of one window move. Windows start at multiples of 524288 bytes, one unit,
// and are at least 1 MiB long: offset 600000 lies in unit 1, so the first window covers units 1
// and 2. Nothing is written to disk until the window has to move.
TEST_F(DBByteArrayTest, WindowOfThreeMiBArrayAndTheGapFill) {
  TDBByteArray a(u"three");
  a.SetLength(3 * MiB);
  uint8_t* p = a.AccessData(600000, 16);
  EXPECT_EQ(a.CurrentOffset, 524288);
  EXPECT_EQ(a.CurrentLength, MiB);
  std::memset(p, 0xAB, 16);
  EXPECT_TRUE(a.SpillFileName().empty());

  p = a.AccessData(0, 16);
  EXPECT_EQ(a.CurrentOffset, 0);
  EXPECT_EQ(a.CurrentLength, MiB);
  const std::string spill = NativeSpill(a);
  ASSERT_FALSE(spill.empty());
  // The old window is saved at its own offset, 524288, with its full 1 MiB, so the file ends at
  // 1572864.
  EXPECT_EQ(a.FileSize, 524288 + MiB);
  EXPECT_EQ(std::filesystem::file_size(spill), static_cast<uintmax_t>(524288 + MiB));
  // The gap before the saved window is zeros; the saved bytes sit at their own offset.
  EXPECT_EQ(Python("d=open('" + spill + "','rb').read(); print(d[:524288].count(0), d[600000:600016].hex())"),
            "524288 abababababababababababababababab\n");
  // Unit 0 has never been saved, so it is known to be zero and need not be read from the file;
  // units 1 and 2 hold saved data.
  EXPECT_EQ(a.UnitStates[0], kw::tdbaZero);
  EXPECT_EQ(a.UnitStates[1], kw::tdbaUsed);
  EXPECT_EQ(a.UnitStates[2], kw::tdbaUsed);
  // p is the start of a window at offset 0, so indexes into it are offsets in the array.
  EXPECT_TRUE(std::all_of(p, p + 524288, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(p[600000], 0xAB);  // unit 1 was loaded back into this window
  EXPECT_EQ(a.AccessData(600000, 16)[15], 0xAB);
}

TEST_F(DBByteArrayTest, SeparateWindowsOfAFourMiBArray) {
  TDBByteArray a(u"four");
  a.SetLength(4 * MiB);
  a.AccessData(0, 4)[0] = 0x11;
  // 2.5 MiB, or 2621440, starts unit 5. It lies outside the first window, so the window with the
  // 0x11 is saved here.
  const int64_t at = 5 * MiB / 2;
  a.AccessData(at, 4)[3] = 0x22;
  // The range covers both places and makes the window grow to 3 MiB: one part comes from the file,
  // the part between them was never touched and must be zero.
  const uint8_t* p = a.AccessData(0, 3 * MiB);
  EXPECT_EQ(a.CurrentLength, 3 * MiB);
  EXPECT_EQ(p[0], 0x11);
  EXPECT_EQ(p[at + 3], 0x22);
  EXPECT_EQ(std::count(p, p + 3 * MiB, 0), 3 * MiB - 2);
}

TEST_F(DBByteArrayTest, SetLengthRetainingGrowsWithZerosAndSetLengthDropsAll) {
  struct Case {
    const char* name;
    int64_t from, to;
  };
  const Case cases[] = {{"small to small", 1000, 5000},
                        {"small to large", 1000, 3 * MiB},
                        {"large to larger", 2 * MiB, 5 * MiB}};
  for (const auto& c : cases) {
    TDBByteArray a(u"grow");
    a.SetLength(c.from);
    uint8_t* p = a.AccessData(0, c.from);
    // The values run from 1 to 251 and are never 0, so old bytes differ from new zeros. The period
    // 251 does not divide the unit size, so a unit loaded at the wrong offset shows.
    for (int64_t i = 0; i < c.from; ++i) p[i] = static_cast<uint8_t>(i % 251 + 1);
    a.SetLengthRetaining(c.to);
    EXPECT_EQ(a.Length(), c.to);
    // Read in steps of 1 MiB, so that the large cases move the window through the spill file.
    for (int64_t off = 0; off < c.to; off += MiB) {
      const int64_t n = std::min(MiB, c.to - off);
      const uint8_t* q = a.AccessData(off, n);
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t want = off + i < c.from ? static_cast<uint8_t>((off + i) % 251 + 1) : 0;
        ASSERT_EQ(q[i], want) << c.name << " at " << off + i;
      }
    }
    // The path is fetched first, because SetLength deletes the file and forgets its name.
    const std::string spill = NativeSpill(a);
    // The length does not change, but SetLength still drops the content and starts with zeros.
    a.SetLength(c.to);
    EXPECT_TRUE(a.SpillFileName().empty()) << c.name;
    if (!spill.empty()) {
      EXPECT_FALSE(std::filesystem::exists(spill)) << c.name;
    }
    const uint8_t* z = a.AccessData(0, std::min(c.to, MiB));
    EXPECT_EQ(std::count(z, z + std::min(c.to, MiB), 0), std::min(c.to, MiB)) << c.name;
  }
}

// Bytes written through a pointer into a window that SetLengthRetaining left in place must
// survive the next window move, also for a small array.
TEST_F(DBByteArrayTest, WritesIntoAKeptWindowSurviveTheNextMove) {
  TDBByteArray a(u"kept");
  a.SetLength(100);
  a.AccessData(0, 100)[10] = 1;
  a.SetLengthRetaining(200);
  a.AccessData(0, 50)[10] = 2;  // inside the kept window
  a.AccessData(20, 1)[0] = 3;
  // The kept window still covers just the first 100 bytes, so byte 150 forces a new one. The bytes
  // written since the change of length must be carried over.
  const uint8_t* p = a.AccessData(150, 10);  // the window must grow to 200 bytes
  EXPECT_EQ(a.CurrentLength, 200);
  p = a.AccessData(0, 200);
  EXPECT_EQ(p[10], 2);
  EXPECT_EQ(p[20], 3);

  TDBByteArray big(u"kept large");
  big.SetLength(2 * MiB);
  big.AccessData(0, 1)[0] = 1;
  big.SetLengthRetaining(3 * MiB);
  big.AccessData(5, 1)[0] = 5;
  // Lies outside the window at 0, which is saved with the 5 and loaded again for the check below.
  big.AccessData(2 * MiB + 10, 1)[0] = 7;
  EXPECT_EQ(big.AccessData(0, 8)[5], 5);
  EXPECT_EQ(big.AccessData(2 * MiB + 10, 1)[0], 7);
}

// After a shrink, the bytes past the new end are gone: a later growth reads them as zeros,
// also inside a unit that was partly kept.
TEST_F(DBByteArrayTest, ShrinkThenGrowReadsZerosPastTheShrink) {
  struct Case {
    const char* name;
    int64_t total, shrinkTo;
  };
  // 600000 ends inside unit 1, which starts at 524288: 75712 bytes of it are kept, and the rest
  // must not reappear. 2 MiB + 1000 cuts 1000 bytes into unit 4, and the last case keeps nothing.
  const Case cases[] = {{"small", 100, 50},
                        {"large into a unit", 3 * MiB, 600000},
                        {"large to large", 4 * MiB, 2 * MiB + 1000},
                        {"to nothing", 3 * MiB, 0}};
  for (const auto& c : cases) {
    TDBByteArray a(u"shrink");
    a.SetLength(c.total);
    for (int64_t off = 0; off < c.total; off += MiB) {
      const int64_t n = std::min(MiB, c.total - off);
      // Every byte is set, so an old byte past the cut can be told from a zero.
      std::memset(a.AccessData(off, n), 0xEE, static_cast<size_t>(n));
    }
    a.SetLengthRetaining(c.shrinkTo);
    a.SetLengthRetaining(c.total);
    for (int64_t off = 0; off < c.total; off += MiB) {
      const int64_t n = std::min(MiB, c.total - off);
      const uint8_t* p = a.AccessData(off, n);
      for (int64_t i = 0; i < n; ++i)
        ASSERT_EQ(p[i], off + i < c.shrinkTo ? 0xEE : 0) << c.name << " at " << off + i;
    }
  }
}

TEST_F(DBByteArrayTest, SpillFileIsPrivateAndGoesWithTheArray) {
  std::string spill;
  {
    TDBByteArray a(u"life");
    a.SetLength(3 * MiB);
    a.AccessData(0, 1);
    // The second access lies outside the first window and thereby creates the spill file.
    a.AccessData(2 * MiB, 1);
    spill = NativeSpill(a);
    ASSERT_FALSE(spill.empty());
    const std::filesystem::path path(spill);
    EXPECT_EQ(path.extension(), ".$$$");
    EXPECT_EQ(path.filename().string().rfind("QvTEMP", 0), 0u);
    EXPECT_EQ(path.parent_path(), std::filesystem::path(kw::plat::PrivateTempFolder()));
    struct stat st {};
    // lstat looks at the name itself and would show a link as a link. The mask 0077 covers the
    // rights of the group and of others, none of which may be set.
    ASSERT_EQ(lstat(spill.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(spill));
  EXPECT_EQ(SpillFilesIn(kw::plat::PrivateTempFolder()), 0);
}

TEST(SpillFileNames, OnlyTheSpillFilesForm) {
  // Built with large numbers, to show that the names the program makes are recognised by its own
  // test. The folder and its separator take five characters, which substr(5) removes.
  const std::u16string made = kw::TempFileNameCandidate(u"C:\\t", 99999, 4294967295u, 1000, u".$$$");
  EXPECT_TRUE(kw::IsSpillFileName(std::u16string_view(made).substr(5))) << kw::plat::U8(made);
  // A spill name is QvTEMP, three groups of digits joined by single hyphens, and the extension,
  // with nothing before, between or after. Case counts. Since leftovers are deleted by name, a
  // looser form would put other files at risk.
  const struct {
    const char16_t* name;
    bool spill;
  } cases[] = {
      {u"QvTEMP0-1-1.$$$", true},   {u"QvTEMP12345-678-9.$$$", true}, {u"QvTEMP1-2.$$$", false},
      {u"QvTEMP1-2-3-4.$$$", false}, {u"QvTEMP1--3.$$$", false},       {u"QvTEMP-1-2-3.$$$", false},
      {u"QvTEMPa-2-3.$$$", false},  {u"qvtemp1-2-3.$$$", false},       {u"xQvTEMP1-2-3.$$$", false},
      {u"QvTEMP1-2-3.tmp", false},  {u"QvTEMP1-2-3.$$$x", false},      {u"QvTEMP1-2-3 .$$$", false},
      {u"QvTEMP.$$$", false},       {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::IsSpillFileName(c.name), c.spill) << kw::plat::U8(c.name);
}

// A killed process leaves its spill file behind; a live array's file stays and keeps working.
TEST_F(DBByteArrayTest, LeftoverSpillFilesAreRemovedLiveOnesStay) {
  TDBByteArray live(u"live");
  live.SetLength(3 * MiB);
  live.AccessData(0, 1)[0] = 7;
  live.AccessData(2 * MiB, 1)[0] = 9;
  const std::string liveSpill = NativeSpill(live);
  ASSERT_FALSE(liveSpill.empty());

  std::u16string leftoverW;
  // Makes a spill name that no array owns, which stands for the file of a killed process.
  kw::NewTempFileName(false, kw::DBASpillExtension, leftoverW);
  std::string leftover;
  ASSERT_EQ(kw::plat::ToNativePath(leftoverW, leftover), 0u);
  kwtest::WriteFile(leftover, std::string(1000, 'x'));
  // Similar in form but with another extension, so it must be left alone.
  const std::string other = kw::plat::PrivateTempFolder() + "/QvTEMP1-1-1.tmp";
  kwtest::WriteFile(other, "keep");

  EXPECT_EQ(kw::RemoveLeftoverSpillFiles(), 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(liveSpill));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(live.AccessData(0, 1)[0], 7);
  EXPECT_EQ(live.AccessData(2 * MiB, 1)[0], 9);
  // Nothing is left to remove: the file of the live array is not counted, even after it was used
  // again.
  EXPECT_EQ(kw::RemoveLeftoverSpillFiles(), 0);
}

TEST_F(DBByteArrayTest, CopyToMakesAnEqualCopy) {
  TDBByteArray src(u"src");
  // The odd 12345 bytes make the last unit a partial one.
  src.SetLength(3 * MiB + 12345);
  std::mt19937 rng(3);
  for (int64_t off = 0; off < src.Length(); off += MiB) {
    const int64_t n = std::min(MiB, src.Length() - off);
    uint8_t* p = src.AccessData(off, n);
    for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
  }
  TDBByteArray dst(u"dst");
  // The target has content of its own, which the copy must replace along with the length.
  dst.SetLength(10);
  dst.AccessData(0, 10)[0] = 9;
  src.CopyTo(dst);
  ASSERT_EQ(dst.Length(), src.Length());
  // Steps of 700 KiB fit neither the unit size nor the 1 MiB used for filling, so the compared
  // ranges cross the edges of units.
  for (int64_t off = 0; off < src.Length(); off += 700 * KiB) {
    const int64_t n = std::min(700 * KiB, src.Length() - off);
    // The second call asks for the same range, which leaves the window in place, so both iterators
    // point into the same buffer.
    std::vector<uint8_t> a(src.AccessData(off, n), src.AccessData(off, n) + n);
    ASSERT_EQ(std::memcmp(a.data(), dst.AccessData(off, n), static_cast<size_t>(n)), 0) << off;
  }
  src.CopyTo(src);  // no-op
  EXPECT_EQ(src.Length(), 3 * MiB + 12345);
}

// Thousands of random operations against a plain vector.
TEST_F(DBByteArrayTest, BehavesLikeAVectorUnderRandomOperations) {
  struct Run {
    const char* name;
    int64_t maxLength;
    int operations;
  };
  // The first run stays below 1 MiB and never spills; the second goes beyond 4 MiB. The seed is
  // fixed, so a failure comes back at the same operation.
  for (const Run run : {Run{"small", 900 * KiB, 2500}, Run{"large", 4 * MiB + 777, 2000}}) {
    std::mt19937_64 rng(0x5EED);
    TDBByteArray a(u"model");
    std::vector<uint8_t> model;
    int64_t last = 0;
    for (int op = 0; op < run.operations; ++op) {
      // Out of 100 draws, 2 set a new length and drop all, 4 change the length and keep the
      // content, and the others access data: 64 near the last place, 30 anywhere with up to 64
      // bytes, 5 anywhere with up to 700 KiB. An empty model can only be resized.
      const int kind = static_cast<int>(rng() % 100);
      if (kind < 2) {
        const int64_t n = static_cast<int64_t>(rng() % (run.maxLength + 1));
        a.SetLength(n);
        model.assign(static_cast<size_t>(n), 0);
        continue;
      }
      if (kind < 6 || model.empty()) {
        const int64_t n = static_cast<int64_t>(rng() % (run.maxLength + 1));
        a.SetLengthRetaining(n);
        model.resize(static_cast<size_t>(n), 0);
        continue;
      }
      const int64_t total = static_cast<int64_t>(model.size());
      int64_t off;
      if (kind < 70)  // near the last access: inside or just across the window
        off = std::clamp<int64_t>(last + static_cast<int64_t>(rng() % (64 * KiB)) - 16 * KiB, 0, total - 1);
      else
        off = static_cast<int64_t>(rng() % total);
      const int64_t maxLen = kind < 95 ? 64 : 700 * KiB;
      // off is at most total - 1, so at least one byte is left; the length may still be 0.
      const int64_t len = static_cast<int64_t>(rng() % (std::min(maxLen, total - off) + 1));
      const int64_t oldOffset = a.CurrentOffset, oldLength = a.CurrentLength;
      uint8_t* p = a.AccessData(off, len);
      ASSERT_EQ(std::memcmp(p, model.data() + off, static_cast<size_t>(len)), 0)
          << run.name << ": operation " << op << " at " << off << "+" << len;
      ASSERT_LE(a.CurrentOffset + a.CurrentLength, a.Total);
      if (a.Total >= MiB) {
        ASSERT_EQ(a.CurrentOffset % kw::DBAUnitSize, 0);
        // A moved window holds no more than the range rounded out to units, at least 1 MiB.
        if (a.CurrentOffset != oldOffset || a.CurrentLength != oldLength) {
          // Rounding a range out to units adds less than one unit at each end. For a 700 KiB range
          // the limit is 716800 + 1048576 = 1765376 bytes.
          ASSERT_LE(a.CurrentLength, std::max<int64_t>(MiB, len + 2 * kw::DBAUnitSize));
        }
      }
      // Up to three bytes are written through the pointer without telling the array, which must
      // therefore save them when the window next moves.
      for (int w = static_cast<int>(rng() % 4); w > 0 && len > 0; --w) {
        const int64_t at = static_cast<int64_t>(rng() % len);
        const uint8_t v = static_cast<uint8_t>(rng());
        p[at] = v;
        model[static_cast<size_t>(off + at)] = v;
      }
      last = off;
    }
    // Everything once more, whole.
    for (int64_t off = 0; off < static_cast<int64_t>(model.size()); off += MiB) {
      const int64_t n = std::min<int64_t>(MiB, static_cast<int64_t>(model.size()) - off);
      ASSERT_EQ(std::memcmp(a.AccessData(off, n), model.data() + off, static_cast<size_t>(n)), 0) << run.name;
    }
  }
}

// ---- TReadCombiner ----

struct InCacheCase {
  int64_t position, count;
  bool inCache;
};

// The spill file and the cached file are read straight into these buffers: each starts on a
// page boundary, also after the window moved or the cache grew.
TEST_F(DBByteArrayTest, WindowsAndTheCacheBufferStartOnPageBoundaries) {
  const auto offset = [](const void* p) { return reinterpret_cast<uintptr_t>(p) % kw::plat::PageSize(); };
  TDBByteArray small(u"small");
  small.SetLength(1000);
  EXPECT_EQ(offset(small.AccessData(0, 16)), 0u);
  TDBByteArray large(u"large");
  large.SetLength(3 * MiB);
  std::memset(large.AccessData(600000, 16), 7, 16);
  // Looks at the start of the buffer, as the pointer returned for 600000 lies 75712 bytes into the
  // window.
  EXPECT_EQ(offset(large.Data.get()), 0u);
  EXPECT_EQ(large.AccessData(0, 16)[600000], 7);  // the window moved: saved and loaded
  EXPECT_EQ(offset(large.Data.get()), 0u);
  EXPECT_EQ(large.AccessData(MiB, 2 * MiB)[0], 0);  // a window of another length
  EXPECT_EQ(offset(large.Data.get()), 0u);

  TReadCombiner cache(MiB, 0);
  EXPECT_EQ(offset(cache.DataBuffer()), 0u);
  int64_t size = 0;
  cache.PrepareToAddData(size, 0, 3 * MiB);
  EXPECT_EQ(size, 3 * MiB);
  EXPECT_EQ(offset(cache.DataBuffer()), 0u);
}

TEST(ReadCombiner, DataIsInCache) {
  TReadCombiner c(64, 0);
  int64_t size = 0;
  // Ten bytes are asked for, but the whole buffer of 64 is planned, so that later reads nearby
  // need no new fetch.
  c.PrepareToAddData(size, 100, 10);
  EXPECT_EQ(size, 64);
  // Stands for a read that brought fewer bytes than planned: the cache now holds 100 to 139. A
  // range must lie within that; an empty one may also stand right at the end, at 140.
  c.SetDataSize(40);
  const InCacheCase cases[] = {{100, 40, true}, {100, 41, false}, {99, 1, false}, {139, 1, true},
                               {140, 0, true},  {140, 1, false},  {120, 0, true}, {110, -1, false}};
  for (const auto& k : cases)
    EXPECT_EQ(c.DataIsInCache(k.position, k.count), k.inCache) << k.position << "+" << k.count;
  c.Clear();
  EXPECT_EQ(c.DataPosition(), 0);
  EXPECT_EQ(c.DataSize(), 0);
  EXPECT_FALSE(c.DataIsInCache(0, 1));
  EXPECT_TRUE(c.DataIsInCache(0, 0));
}

// bufferAfter is the buffer size after the call, as the call may enlarge the buffer but does not
// shrink it.
struct PlanCase {
  const char* name;
  int64_t buffer, total, position, count;
  int64_t size, bufferAfter;
};

TEST(ReadCombiner, PrepareToAddDataPlans) {
  // The plan is the larger of buffer and count, cut at the total: 90 + 64 would pass 100, so 10
  // remain. In the last row the buffer grows from 16 to 40, then the size is cut to 50 - 20 = 30.
  // A total of 0 or -1, or a position beyond the total, means no cut.
  const PlanCase cases[] = {
      {"cut to the total size", 64, 100, 90, 10, 10, 64},
      {"whole buffer", 64, 1000, 0, 10, 64, 64},
      {"buffer grows to the count", 64, 0, 0, 200, 200, 200},
      {"unknown total", 64, -1, 5000, 1, 64, 64},
      {"position past the total", 64, 100, 150, 10, 64, 64},
      {"grown, then cut", 16, 50, 20, 40, 30, 40},
  };
  for (const auto& k : cases) {
    TReadCombiner c(k.buffer, k.total);
    // A value no plan gives, so a size that was not set is noticed.
    int64_t size = -7;
    c.PrepareToAddData(size, k.position, k.count);
    EXPECT_EQ(size, k.size) << k.name;
    EXPECT_EQ(c.DataSize(), k.size) << k.name;
    EXPECT_EQ(c.DataPosition(), k.position) << k.name;
    EXPECT_EQ(c.BufferSize(), k.bufferAfter) << k.name;
  }
}

TEST(ReadCombiner, CopiesAndComplains) {
  TReadCombiner empty(0, 0);
  EXPECT_EQ(ExceptionText([&] { empty.DataBuffer(); }), "TReadCombiner.GetDataBuffer: no data");
  TReadCombiner c(8, 0);
  int64_t size;
  c.PrepareToAddData(size, 1000, 8);
  std::memcpy(c.DataBuffer(), "abcdefgh", 8);
  char out[8] = {};
  // Positions are those of the source, not of the buffer: 1002 is index 2, the "c". 1006 + 3
  // passes the end at 1008 and is refused.
  c.ReadFromCache(out, 1002, 3);
  EXPECT_EQ(std::string(out, 3), "cde");
  EXPECT_EQ(ExceptionText([&] { c.ReadFromCache(out, 1006, 3); }), "TReadCombiner: Data is not in cache");
  // A smaller buffer keeps its first bytes and never claims more than it holds.
  c.SetBufSize(4);
  EXPECT_EQ(c.DataSize(), 4);
  c.ReadFromCache(out, 1000, 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  // The size is held to the four bytes of the buffer.
  c.SetDataSize(100);
  EXPECT_EQ(c.DataSize(), 4);
}

}  // namespace
