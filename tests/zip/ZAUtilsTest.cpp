// Names to paths and paths to stored names, the option objects, volume names and the
// archiver's properties.
#include "zip/ZAUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/fs/PathMap.h"
#include "platform/system/Random.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZAErrors.h"
#include "zip/ZipArchiver.h"

namespace kw {
namespace {

using kwzip::CodeOf;

// One row of the naming table: `base` may come with or without its trailing backslash, and
// `expected` is the stored form, with forward slashes.
struct StoredCase {
  const char16_t* file;
  const char16_t* base;
  TZAStorePathMode mode;
  const char16_t* expected;
};

TEST(ZAUtilsTest, StoredEntryNames) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(root.DriveC() + "/base/sub");
  const StoredCase cases[] = {
      {u"C:\\base\\f.txt", u"C:\\base", spRelativePath, u"f.txt"},
      {u"C:\\base\\sub\\f.txt", u"C:\\base\\", spRelativePath, u"sub/f.txt"},
      {u"sub\\f.txt", u"C:\\base", spRelativePath, u"sub/f.txt"},
      // Outside the base folder: the full path without the drive.
      {u"D:\\other\\f.txt", u"C:\\base", spRelativePath, u"other/f.txt"},
      {u"C:\\else\\f.txt", u"C:\\base", spRelativePath, u"else/f.txt"},
      {u"C:\\base\\sub\\f.txt", u"C:\\base", spNoPath, u"f.txt"},
      {u"C:\\base\\sub\\f.txt", u"C:\\base", spFullPath, u"base/sub/f.txt"},
      {u"C:\\base\\sub\\f.txt", u"C:\\base", spFullPathWithDrive, u"C:/base/sub/f.txt"},
      // A network path loses the server and keeps the share.
      {u"\\\\server\\share\\d\\f.txt", u"C:\\base", spRelativePath, u"share/d/f.txt"},
      // A folder's trailing separator and a final dot go.
      {u"C:\\base\\sub\\", u"C:\\base", spRelativePath, u"sub"},
      {u"C:\\base\\sub\\name.", u"C:\\base", spRelativePath, u"sub/name"},
  };
  for (const StoredCase& c : cases) {
    std::u16string name;
    // The last argument is the same folder as the base in each row, so a relative name such as
    // `sub\f.txt` gives `sub/f.txt` whichever of the two it is resolved against.
    StoredEntryName(c.file, c.base, c.mode, name, u"C:\\base");
    EXPECT_EQ(plat::U8(name), plat::U8(c.expected)) << plat::U8(c.file) << " in " << plat::U8(c.base);
  }
}

// ComposePath is checked first through a table and then against the real working folder; the
// remaining lines pin the small path helpers one rule at a time.
TEST(ZAUtilsTest, ComposedPathsAndFileNameParts) {
  kwtest::ScratchRoot root;
  std::filesystem::create_directories(root.DriveC() + "/base");
  struct {
    const char16_t* base;
    const char16_t* file;
    const char16_t* expected;
  } cases[] = {
      {u"", u"a\\b.txt", u"C:\\cur\\a\\b.txt"},  // empty base: the current folder
      {u"C:\\base", u"b.txt", u"C:\\base\\b.txt"},
      {u"C:\\base", u"D:\\x.txt", u"D:\\x.txt"},  // already absolute
      {u"C:\\base", u"\\\\srv\\sh\\x", u"\\\\srv\\sh\\x"},
      {u"C:\\base", u"..\\up.txt", u"C:\\up.txt"},
      {u"C:\\base", u"", u"C:\\base"},
  };
  // The third argument counts only where the base is empty: `C:\cur` shows up in the first row's
  // result and in no other.
  for (const auto& c : cases)
    EXPECT_EQ(plat::U8(ComposePath(c.base, c.file, u"C:\\cur")), plat::U8(c.expected)) << plat::U8(c.file);
  // A relative name without any current folder given resolves against the process's own.
  const std::u16string here = plat::NativePathToWindows(std::filesystem::current_path().string());
  // If the process runs in the root, the mapped folder is a bare `\`. It is swapped for an empty
  // string, which ZAAddBackslash turns into a single `\`, so the expected path is `\x.txt`.
  EXPECT_EQ(ComposePath(u"", u"x.txt", u""), ZAAddBackslash(here == u"\\" ? u"" : here) + u"x.txt");
  EXPECT_EQ(ZAExtractFileName(u"C:\\a\\b.tar.gz"), u"b.tar.gz");
  EXPECT_EQ(ZAExtractFilePath(u"C:\\a\\b.tar.gz"), u"C:\\a\\");
  // The dot belongs to the folder `a.d`, so the name `b` has no extension; the next line shows
  // that only the last dot of a name counts.
  EXPECT_EQ(ZAExtractFileExt(u"C:\\a.d\\b"), u"");
  EXPECT_EQ(ZAExtractFileExt(u"C:\\a\\b.tar.gz"), u".gz");
  // The shared part is `C:\a\`, so the result climbs once out of `b` and goes down into `c`.
  // Across drives there is no shared part, and the next line expects the target back unchanged.
  EXPECT_EQ(ZAExtractRelativePath(u"C:\\a\\b\\", u"C:\\a\\c\\f.txt"), u"..\\c\\f.txt");
  EXPECT_EQ(ZAExtractRelativePath(u"C:\\a\\", u"D:\\a\\f.txt"), u"D:\\a\\f.txt");
  EXPECT_EQ(ZAAddBackslash(u""), u"\\");
  EXPECT_EQ(ZARemoveBackslash(u"C:\\a\\"), u"C:\\a");
  // Without rfReplaceAll only the first match is replaced.
  EXPECT_EQ(ZAStringReplace(u"a-b-c", u"-", u"+", 0), u"a+b-c");
  EXPECT_EQ(ZAStringReplace(u"a-b-c", u"-", u"+", rfReplaceAll), u"a+b+c");
}

// The returned flag says which encoding was used: false for the ANSI page, true for UTF-8. `bytes`
// and `back` are reused, so each decoding step reads what the encoding step just before it left,
// and the order of the lines matters.
TEST(ZAUtilsTest, AnsiOrUtf8Names) {
  std::string bytes;
  EXPECT_FALSE(NameToAnsiOrUtf8(u"plain.txt", bytes));
  EXPECT_EQ(bytes, "plain.txt");
  std::u16string back;
  EXPECT_FALSE(AnsiOrUtf8ToName(bytes, back));
  EXPECT_EQ(back, u"plain.txt");
  EXPECT_FALSE(NameToAnsiOrUtf8(u"caf\u00e9", bytes));  // in the ANSI page
  EXPECT_EQ(bytes, "caf\xe9");
  EXPECT_TRUE(NameToAnsiOrUtf8(u"\u4e2d\u6587", bytes));
  EXPECT_EQ(bytes, "\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_TRUE(AnsiOrUtf8ToName(bytes, back));
  EXPECT_EQ(back, u"\u4e2d\u6587");
  // Cut to whole characters within 254 bytes.
  EXPECT_TRUE(NameToAnsiOrUtf8(std::u16string(100, u'\u4e2d'), bytes));
  // Each character takes 3 bytes, 300 in all. 84 of them make 252 bytes, and an 85th would end at
  // 255, past the limit.
  EXPECT_EQ(bytes.size(), 252u);
}

// One spanning object carries its state through the whole test: the custom size set at the top is
// what the vsCustom row and the copy further down expect.
TEST(ZAUtilsTest, OptionObjects) {
  TZASpanningOptions s;
  s.SetCustomVolumeSize(1000);
  // Sizes that are too small, negative ones included, are raised to 65536 and not rejected.
  EXPECT_EQ(s.CustomVolumeSize(), 65536);
  s.SetCustomVolumeSize(-5);
  EXPECT_EQ(s.CustomVolumeSize(), 65536);
  TZAVolumeNumberInfo first, other;
  first.SetFirstVolume(true);
  other.SetVolumeNumber(3);
  // FirstVolumeSize wins only when it is not zero and the volume is the first: 5000 applies to
  // `first`, while `other` still gets 1457664. The 4700 MB row gives 4700 * 1048576 = 4928307200,
  // which does not fit 32 bits, hence the int64_t columns.
  struct {
    TZAVolumeSize size;
    int64_t firstSize;
    const TZAVolumeNumberInfo* info;
    int64_t expected;
  } cases[] = {
      {vsAutoDetect, 0, &first, -1},   {vs1_44MB, 0, &first, 1457664},  {vs1_44MB, 5000, &first, 5000},
      {vs1_44MB, 5000, &other, 1457664}, {vs4700MB, 0, &other, 4928307200LL}, {vsCustom, 0, &other, 65536},
      {vs650MB, 0, &other, 681574400},
  };
  for (const auto& c : cases) {
    s.VolumeSize = c.size;
    s.FirstVolumeSize = c.firstSize;
    EXPECT_EQ(s.GetVolumeSize(*c.info), c.expected) << c.size;
  }
  TZASpanningOptions copy;
  copy.Assign(s);
  EXPECT_EQ(copy.CustomVolumeSize(), 65536);
  TZAOptions o;
  EXPECT_EQ(o.SearchAttr, 0x28BF);
  // Assign accepts a compatible object only; a spanning object given to plain options raises an
  // error.
  EXPECT_THROW(o.Assign(s), EConvertError);

  TZAVolumeNumberInfo last;
  last.SetLastVolume(true);
  EXPECT_TRUE(last.LastVolume());
  EXPECT_FALSE(last.FirstVolume());
  EXPECT_TRUE(first.IsEqualTo(first));
  EXPECT_FALSE(first.IsEqualTo(last));
  // A volume can also be last by its number: 3 of a known last number 3 counts, without
  // SetLastVolume being called.
  TZAVolumeNumberInfo known;
  known.SetLastVolumeNumber(3);
  known.SetVolumeNumber(3);
  EXPECT_TRUE(known.LastVolume());
  // `last.LastVolume()` was shown to be true above, so this asks that a volume last by number
  // equals one last by flag.
  EXPECT_TRUE(known.IsEqualTo(last) == last.LastVolume());
}

// Volume numbers count from zero and names from one, so 0 gives `.Z01` and 99 gives `.Z100`; -1
// asks for the last volume. With an `.exe` name, volume 0 keeps the name itself and the last
// volume becomes `.ZIP`.
TEST(ZAUtilsTest, VolumeFileNames) {
  TZipArchiver arc;
  struct {
    TZASpanningMode mode;
    bool advanced;
    const char16_t* name;
    int32_t number;
    const char16_t* expected;
  } cases[] = {
      {smSplitting, false, u"C:\\p\\pkg.zip", 0, u"C:\\p\\pkg.Z01"},
      {smSplitting, false, u"C:\\p\\pkg.zip", 9, u"C:\\p\\pkg.Z10"},
      {smSplitting, false, u"C:\\p\\pkg.zip", 99, u"C:\\p\\pkg.Z100"},
      {smSplitting, false, u"C:\\p\\pkg.zip", -1, u"C:\\p\\pkg.zip"},
      {smSplitting, true, u"C:\\p\\pkg.zip", 0, u"C:\\p\\pkg_001.zip"},
      {smSplitting, false, u"C:\\p\\app.exe", 0, u"C:\\p\\app.exe"},
      {smSplitting, false, u"C:\\p\\app.exe", -1, u"C:\\p\\app.ZIP"},
      {smSplitting, false, u"C:\\p\\app.exe", 1, u"C:\\p\\app.Z02"},
      {smSpanning, false, u"C:\\p\\pkg.zip", 2, u"C:\\p\\pkg.zip"},
      {smSpanning, true, u"C:\\p\\pkg.zip", 2, u"C:\\p\\pkg_003.zip"},
      {smNone, true, u"C:\\p\\pkg.zip", 2, u"C:\\p\\pkg.zip"},
  };
  for (const auto& c : cases) {
    // Both settings are written for each row because the archiver is shared; changing the mode is
    // allowed here since no archive is open.
    arc.SetSpanningMode(c.mode);
    arc.SpanningOptions().AdvancedNaming = c.advanced;
    EXPECT_EQ(plat::U8(arc.GetVolumeFileName(c.name, c.number, false)), plat::U8(c.expected)) << c.number;
  }
}

TEST(ZAUtilsTest, ArchiverPropertiesAndDefaults) {
  TZipArchiver arc;
  EXPECT_EQ(arc.CompressionLevel(), clFastest);
  EXPECT_EQ(arc.CompressionMode(), 1);
  EXPECT_EQ(arc.Zip64Mode(), zmDisabled);
  EXPECT_TRUE(arc.OpenCorruptedArchives());
  EXPECT_TRUE(arc.UnicodeFilenames());
  // A refused value must leave both the mode and the level paired with it as they were.
  EXPECT_EQ(CodeOf([&] { arc.SetCompressionMode(10); }), 5);
  EXPECT_EQ(arc.CompressionMode(), 1);
  EXPECT_EQ(arc.CompressionLevel(), clFastest);
  // Level and mode are two views of one setting: clMax reads back as mode 9, and mode 5 reads back
  // as clNormal.
  arc.SetCompressionLevel(clMax);
  EXPECT_EQ(arc.CompressionMode(), 9);
  arc.SetCompressionMode(5);
  EXPECT_EQ(arc.CompressionLevel(), clNormal);
  // Size and file count need an open archive and fail with code 13 without one, whereas the
  // comment is simply empty.
  EXPECT_EQ(CodeOf([&] { (void)arc.Size(); }), 13);
  EXPECT_EQ(CodeOf([&] { (void)arc.FileCount(); }), 13);
  EXPECT_EQ(arc.Comment(), "");
  // The fallback password is whatever the caller sets; the engine holds none of its own.
  EXPECT_EQ(arc.FallbackPassword(), "");
  uint8_t random[4];
  plat::RandomBytes(random, sizeof random);
  const std::string secret = kwtest::Hex(std::span<const uint8_t>(random, sizeof random)).substr(0, 3);
  arc.SetFallbackPassword(secret);
  EXPECT_EQ(arc.FallbackPassword(), secret);
  // A second archiver must not see the password set on the first, so the value belongs to the
  // object.
  TZipArchiver fresh;
  EXPECT_EQ(fresh.FallbackPassword(), "");
}

TEST(ZAUtilsTest, CurrentVersionIgnoresTheLocale) {
  TZipArchiver arc;
  // The value set here has no effect: both reads below expect the fixed text, leading space
  // included.
  arc.SetCurrentVersion(u"9.99");
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale may reuse the storage behind its result, so the name is copied before the next call
  // changes the locale.
  const std::string saved = old ? old : "C";
  // A locale with a decimal comma, when the machine has one.
  for (const char* l : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_NUMERIC, l)) break;
  // If none of the locales is installed, the failed calls change nothing and this check runs under
  // the original one. EXPECT lets the test go on to restore the locale even after a mismatch.
  EXPECT_EQ(arc.CurrentVersion(), u" 5.02");
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(arc.CurrentVersion(), u" 5.02");
}

TEST(ZAUtilsTest, SpanningModeIsFixedWhileOpen) {
  TZipArchiver arc;
  TMemoryStream memory;
  arc.OpenArchive(&memory, true);
  EXPECT_TRUE(arc.Active());
  try {
    arc.SetSpanningMode(smSplitting);
    // Without this line a call that raised nothing would pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Cannot set spanning mode on open archive");
  }
  arc.CloseArchive();
  // The empty archive that OpenArchive (create) wrote: a bare end record.
  ASSERT_EQ(memory.Bytes().size(), 22u);
  // The size was asserted first because this reads four bytes from the buffer.
  EXPECT_EQ(ZAGetLE32(memory.Bytes().data()), ZACentralDirEndSignature);
  arc.SetSpanningMode(smSplitting);
  // In splitting mode opening on a caller's stream is refused with code 51, even though the
  // archiver has just written this one itself.
  EXPECT_EQ(CodeOf([&] { arc.OpenArchive(&memory, false); }), 51);
}

TEST(ZAUtilsTest, EngineLockIsReentrant) {
  // A handler inside an entry loop that starts a second archiver's loop on the same thread.
  std::thread t([] {
    std::lock_guard<std::recursive_mutex> outer(ZAEngineLock());
    TZipArchiver second;
    // The same thread already holds the lock here. With a lock that is not recursive it would wait
    // for itself and the join below would never return, so reaching SUCCEED is the whole result.
    std::lock_guard<std::recursive_mutex> inner(ZAEngineLock());
  });
  t.join();
  SUCCEED();
}

}  // namespace
}  // namespace kw
