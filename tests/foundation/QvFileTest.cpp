/*
 * Exercises the Windows-style file object on a scratch drive and checks each result from outside
 * too, through native paths, shell tools or Python. A test makes a file natively, names it in an
 * object, opens it in one of several modes and then looks at the return value, ErrorCode and
 * TrackedPosition. Methods report failure through those values; the range check of the big-endian
 * writes throws instead. Child processes hold files open to show how opens compete. The later
 * tests cover the read cache and the handle functions below the object.
 */
#include "foundation/QvFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/DBByteArray.h"
#include "foundation/RtlBase.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/system/Errors.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using kw::plat::W;

namespace {

// Gives each test its own C: drive. Native and Win name the same file from both sides: "x" is x in
// the scratch folder of drive C and C:\x for the object.
class QvFileTest : public ::testing::Test {
 protected:
  kwtest::ScratchRoot root;
  std::string Native(const std::string& name) const { return root.DriveC() + "/" + name; }
  static std::u16string Win(const std::string& name) { return W("C:\\" + name); }
  // Sets just the name; no file is touched until a method is called, so it also serves for files
  // that do not exist.
  std::unique_ptr<kw::tWinFile64> Named(const std::string& name) const {
    auto f = kw::NewWinFile64();
    f->Name = Win(name);
    return f;
  }
  std::string Python(const std::string& code) const {
    const auto r = kwtest::RunPython(code);
    EXPECT_EQ(r.exitCode, 0) << code;
    return r.output;
  }
};

// What a kwtest::ChildHolder opens in its child: a file object opened for writing, or a plain
// open(2) for writing as a foreign copier would. The child never closes either.
std::function<bool()> OpenedForWriting(std::u16string name) {
  // Captures by value because the function runs later, in another process, when the arguments here
  // are gone.
  return [=] {
    // Giving up ownership keeps the object from being destroyed when the lambda returns, so the
    // file stays open until the child lets go.
    kw::tWinFile64* f = kw::NewWinFile64().release();
    f->Name = name;
    return f->OpenForWriting();
  };
}

std::function<bool()> ForeignWriterOpen(std::string native) {
  // A plain open declares no share mode, unlike the file object. Without O_CREAT the file must
  // already exist.
  return [=] { return ::open(native.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) >= 0; };
}

TEST(QvFileFactory, NewObjectIsClosedAndClean) {
  auto f = kw::NewWinFile64();
  EXPECT_TRUE(f->Name.empty());
  EXPECT_EQ(f->ErrorCode, 0);
  EXPECT_EQ(f->TrackedPosition, 0);
  // A closed object has handle 0, not the INVALID_HANDLE_VALUE that FileOpenLong returns for a
  // failure.
  EXPECT_EQ(f->Handle, 0u);
  EXPECT_FALSE(f->isOpen());
  EXPECT_FALSE(f->UsesCache());
  EXPECT_TRUE(f->CanTruncate());
  EXPECT_TRUE(f->Close());  // nothing open
}

// The path is relative to C:\. The errors are Windows codes: 2 for a missing file, 3 for a missing
// folder on the way to it.
struct OpenFailureCase {
  const char* name;
  const char* path;
  int which;  // 0 OpenForReading, 1 OpenForWriting, 2 OpenForAttributes
  int64_t error;
};

TEST_F(QvFileTest, OpenFailuresGiveWindowsErrors) {
  const OpenFailureCase cases[] = {
      {"read missing", "missing", 0, 2},
      {"read in missing folder", "nofolder\\x", 0, 3},
      {"write missing", "missing", 1, 2},
      {"write in missing folder", "nofolder\\x", 1, 3},
      {"attributes of missing", "missing", 2, 2},
  };
  for (const auto& c : cases) {
    auto f = Named(c.path);
    const bool ok = c.which == 0 ? f->OpenForReading(false) : c.which == 1 ? f->OpenForWriting() : f->OpenForAttributes(true);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(f->ErrorCode, c.error) << c.name;
    // A failed open has to leave the object in its closed state, so that it can be used again.
    EXPECT_EQ(f->Handle, 0u) << c.name;
    EXPECT_EQ(f->TrackedPosition, 0) << c.name;
  }
}

TEST_F(QvFileTest, FileLockedExclusivelyByAnotherProcessGives32) {
  kwtest::WriteFile(Native("locked"), "x");
  kwtest::ChildHolder other(OpenedForWriting(Win("locked")));
  ASSERT_TRUE(other.Opened());
  // Sharing with writers does not help here: the other process opened the file for itself alone,
  // so both variants end in 32, a sharing violation.
  for (bool denyWriters : {false, true}) {
    auto f = Named("locked");
    EXPECT_FALSE(f->OpenForReading(denyWriters));
    EXPECT_EQ(f->ErrorCode, 32);
  }
}

// A writer that takes no part in share modes must still be noticed when the reader denies writers,
// so that a half-copied file is not taken for a finished one.
TEST_F(QvFileTest, FileWrittenByAForeignProcessIsLeftWhenDenyingWriters) {
  kwtest::WriteFile(Native("copying"), "part");
  kwtest::ChildHolder copier(ForeignWriterOpen(Native("copying")));
  ASSERT_TRUE(copier.Opened());
  auto f = Named("copying");
  EXPECT_FALSE(f->OpenForReading(true));
  EXPECT_EQ(f->ErrorCode, 32);
  EXPECT_TRUE(f->OpenForReading(false));  // sharing writers: fine
  f->Close();
  copier.Release();
  // The same object succeeds once the copier is gone; the earlier refusal leaves nothing behind.
  EXPECT_TRUE(f->OpenForReading(true));
}

TEST_F(QvFileTest, ShareModesBetweenObjects) {
  kwtest::WriteFile(Native("s"), "abc");
  auto reader = Named("s");
  ASSERT_TRUE(reader->OpenForReading(true));
  auto writer = Named("s");
  EXPECT_FALSE(writer->OpenForWriting());
  EXPECT_EQ(writer->ErrorCode, 32);
  auto second = Named("s");
  EXPECT_TRUE(second->OpenForReading(true));  // both share reading
  // Both readers have to close, since either one alone would still deny the writer.
  reader->Close();
  second->Close();
  EXPECT_TRUE(writer->OpenForWriting());
  // The writer now holds the file alone, so even a reader that would tolerate writers gets 32.
  EXPECT_FALSE(reader->OpenForReading(false));
  EXPECT_EQ(reader->ErrorCode, 32);
}

TEST_F(QvFileTest, CreateNewCreatesOrEmptiesAndWritesBytes) {
  kwtest::WriteFile(Native("c"), "old contents");
  auto f = Named("c");
  ASSERT_TRUE(f->CreateNew());
  EXPECT_EQ(f->GetSize(), 0);
  // The count is passed explicitly because the data starts with a zero byte.
  EXPECT_EQ(f->Write("\x00\x01\xfe\xff", 4), 4);
  EXPECT_EQ(f->TrackedPosition, 4);
  EXPECT_TRUE(f->WriteTwoBytesMSBFirst(0xABCD));
  EXPECT_TRUE(f->WriteFourBytesMSBFirst(0x12345678));
  // The largest value four bytes can hold; one more is a range error, as the next test shows.
  EXPECT_TRUE(f->WriteFourBytesMSBFirst(0xFFFFFFFFLL));
  // 4 raw bytes, then 2, 4 and 4 make 14.
  EXPECT_EQ(f->TrackedPosition, 14);
  EXPECT_TRUE(f->Close());
  // Closing resets the tracked position along with the handle.
  EXPECT_EQ(f->TrackedPosition, 0);
  EXPECT_EQ(kwtest::Run("xxd -p " + kwtest::Quote(Native("c"))).output, "0001feffabcd12345678ffffffff\n");
}

struct RangeCase {
  const char* name;
  int bytes;
  int64_t value;
};

// The values are passed as 64-bit integers, so they can lie outside the field. Two bytes take 0 to
// 65535 and four bytes 0 to 2^32 - 1; the cases are the nearest values beyond each end.
TEST_F(QvFileTest, BigEndianWritesCheckTheirRange) {
  auto f = Named("r");
  ASSERT_TRUE(f->CreateNew());
  const RangeCase cases[] = {{"two, negative", 2, -1},
                             {"two, 65536", 2, 65536},
                             {"four, negative", 4, -1},
                             {"four, 2^32", 4, 0x100000000LL}};
  for (const auto& c : cases) {
    try {
      c.bytes == 2 ? f->WriteTwoBytesMSBFirst(c.value) : f->WriteFourBytesMSBFirst(c.value);
      // Reached only if the call above did not throw.
      ADD_FAILURE() << c.name << ": no range error";
    } catch (const kw::Exception& e) {
      EXPECT_STREQ(e.what(), "Range check error") << c.name;
    }
  }
  // The range is checked before any byte goes out, so a refused value leaves no partial field.
  EXPECT_EQ(f->GetSize(), 0);  // nothing was written
}

TEST_F(QvFileTest, BigEndianReads) {
  // Seven bytes: four give 0x12345678, two give 0xABCD, and a single 01 is left over.
  kwtest::WriteFile(Native("be"), std::string("\x12\x34\x56\x78\xAB\xCD\x01", 7));
  auto f = Named("be");
  ASSERT_TRUE(f->OpenForReading(false));
  uint32_t four = 0;
  EXPECT_TRUE(f->ReadFourBytesMSBFirst(four));
  EXPECT_EQ(four, 0x12345678u);
  uint16_t two = 0;
  EXPECT_TRUE(f->ReadTwoBytesMSBFirst(two));
  EXPECT_EQ(two, 0xABCDu);
  // One byte left: the two-byte read fails.
  EXPECT_FALSE(f->ReadTwoBytesMSBFirst(two));
  // A failed read still changes the variable: the one byte goes into the high half and the low
  // half is zero, not the old CD. Callers must go by the result, not by the value.
  EXPECT_EQ(two, 0x0100u);
  EXPECT_FALSE(f->ReadFourBytesMSBFirst(four));
}

TEST_F(QvFileTest, GetSizeLeavesThePositionAtTheStart) {
  kwtest::WriteFile(Native("g"), "0123456789");
  auto f = Named("g");
  ASSERT_TRUE(f->OpenForReading(false));
  // Moves off the start so that the effect of GetSize shows: it returns 10 and rewinds from 6 to
  // 0. A caller in the middle of a file must seek again afterwards.
  ASSERT_TRUE(f->Seek(6));
  EXPECT_EQ(f->GetSize(), 10);
  EXPECT_EQ(f->TrackedPosition, 0);
  char buf[4];
  EXPECT_EQ(f->Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(f->GetPosition(), 4);
  f->Close();
  // Without a handle the size comes from the folder entry.
  EXPECT_EQ(f->GetSize(), 10);
  // Negative sizes are answers, not lengths: -1 for a missing entry, -2 for a folder.
  EXPECT_EQ(Named("missing")->GetSize(), -1);
  std::filesystem::create_directory(Native("dir"));
  EXPECT_EQ(Named("dir")->GetSize(), -2);
}

TEST_F(QvFileTest, ReadAtTheEndReturnsZeroWithTheThreadsLastError) {
  kwtest::WriteFile(Native("e"), "ab");
  auto f = Named("e");
  ASSERT_TRUE(f->OpenForReading(false));
  char buf[8];
  EXPECT_EQ(f->Read(buf, 8), 2);  // short: ErrorCode := last error (0)
  EXPECT_EQ(f->ErrorCode, 0);
  // The made-up 99 shows that a read of zero bytes overwrites ErrorCode. The last error is cleared
  // first because that is the value taken over.
  f->ErrorCode = 99;
  kw::plat::SetLastError(0);
  EXPECT_EQ(f->Read(buf, 8), 0);
  EXPECT_EQ(f->ErrorCode, 0);
  // Asking for nothing returns 0 like the end of the file does, and the position stays at 2.
  EXPECT_EQ(f->Read(buf, 0), 0);
  EXPECT_EQ(f->TrackedPosition, 2);
}

TEST_F(QvFileTest, SeekBeyondTheEndSucceeds) {
  kwtest::WriteFile(Native("sk"), "abc");
  auto f = Named("sk");
  ASSERT_TRUE(f->OpenForWriting());
  EXPECT_TRUE(f->Seek(1000));
  EXPECT_EQ(f->TrackedPosition, 1000);
  EXPECT_EQ(f->GetPosition(), 1000);
  EXPECT_FALSE(f->Seek(-1));
  // After a failed seek the tracked position is -1, not the old 1000; a later successful seek
  // makes it valid again.
  EXPECT_EQ(f->TrackedPosition, -1);
  EXPECT_NE(f->ErrorCode, 0);
  // Truncate at the current position.
  ASSERT_TRUE(f->Seek(2));
  EXPECT_TRUE(f->Truncate());
  f->Close();
  EXPECT_EQ(kwtest::ReadFile(Native("sk")), "ab");
}

TEST_F(QvFileTest, RenameAndDelete) {
  kwtest::WriteFile(Native("a"), "1");
  kwtest::WriteFile(Native("b"), "2");
  auto f = Named("a");
  // An existing target is not replaced. The call fails with 183, already exists, and Name stays on
  // the old file.
  EXPECT_FALSE(f->Rename(Win("b")));
  EXPECT_EQ(f->Name, Win("a"));
  EXPECT_EQ(f->ErrorCode, 183);
  // On success Name follows the file, so the calls after it work on the new path without being
  // told.
  EXPECT_TRUE(f->Rename(Win("c")));
  EXPECT_EQ(f->Name, Win("c"));
  EXPECT_EQ(kwtest::ReadFile(Native("c")), "1");
  // Also works on a plain file, and updates Name as Rename does: the deletes below act on "d".
  EXPECT_TRUE(f->RenameFolder(Win("d")));
  // Open files deny delete (the open modes share no deleting); Delete does not close first.
  ASSERT_TRUE(f->OpenForReading(false));
  EXPECT_FALSE(f->Delete());
  EXPECT_EQ(f->ErrorCode, 32);
  EXPECT_TRUE(f->isOpen());
  f->Close();
  EXPECT_TRUE(f->Delete());
  EXPECT_FALSE(std::filesystem::exists(Native("d")));
  // The object keeps its name after deleting, so a second try looks for the same file and gets 2.
  EXPECT_FALSE(f->Delete());
  EXPECT_EQ(f->ErrorCode, 2);
}

TEST_F(QvFileTest, GetStatOfAMissingFile) {
  auto f = Named("missing");
  // An object comes back even on failure, filled with zeros. ErrorCode is what tells a missing
  // file from real values.
  auto stat = f->GetStat();
  auto* w = dynamic_cast<kw::tWinFile64Stat*>(stat.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->CreationTime, 0u);
  EXPECT_EQ(w->LastAccessTime, 0u);
  EXPECT_EQ(w->LastWriteTime, 0u);
  EXPECT_EQ(w->Attr, 0u);
  EXPECT_EQ(f->ErrorCode, 2);
}

TEST_F(QvFileTest, TimesThroughTheObjectAgainstStat) {
  kwtest::WriteFile(Native("t"), "x");
  auto f = Named("t");
  kw::tWinFile64Stat want;
  // File times count in steps of 100 nanoseconds. 123456700 is a multiple of that, so it survives
  // the conversion exactly.
  want.LastWriteTime = kw::plat::UnixToFileTime(1614834367, 123456700);
  want.LastAccessTime = kw::plat::UnixToFileTime(1600000000, 0);
  EXPECT_FALSE(f->SetTimes(want));  // no handle
  ASSERT_TRUE(f->OpenForReading(false));
  EXPECT_FALSE(f->SetTimes(want));  // not opened for writing
  // 5 is access denied: a handle opened for reading cannot change times.
  EXPECT_EQ(f->ErrorCode, 5);
  ASSERT_TRUE(f->OpenForAttributes(false));
  EXPECT_TRUE(f->SetTimes(want));
  kw::tWinFile64Stat got;
  EXPECT_TRUE(f->GetTimes(got));
  EXPECT_EQ(got.LastWriteTime, want.LastWriteTime);
  EXPECT_EQ(got.LastAccessTime, want.LastAccessTime);
  // Status with the handle open and without: the same times.
  auto open = f->GetStat();
  f->Close();
  auto closed = f->GetStat();
  EXPECT_EQ(f->ErrorCode, 0);
  // The two ways to the status, by handle and by name, must agree.
  for (auto* s : {open.get(), closed.get()}) {
    auto* w = dynamic_cast<kw::tWinFile64Stat*>(s);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->LastWriteTime, want.LastWriteTime);
    // Bit 0x10 marks a folder.
    EXPECT_EQ(w->Attr & 0x10, 0u);
  }
  // Python reads the time from the system itself, so an error made equally in setting and getting
  // would still show.
  EXPECT_EQ(Python("import os; print(os.stat('" + Native("t") + "').st_mtime_ns)"), "1614834367123456700\n");
  // OpenForAttributes(true) reads times but cannot set them.
  ASSERT_TRUE(f->OpenForAttributes(true));
  EXPECT_TRUE(f->GetTimes(got));
  EXPECT_FALSE(f->SetTimes(want));
}

// Bit 1 is read-only, 2 hidden and 4 system. One of the three is enough for forMe, while forAll
// looks at bit 1 alone: 0x22 is true for me and false for all.
struct ReadOnlyCase {
  uint32_t attr;
  bool forMe, forAll;
};

TEST(QvFileStat, ReadOnlyTests) {
  const ReadOnlyCase cases[] = {{0x20, false, false}, {0x21, true, true}, {0x22, true, false},
                                {0x24, true, false},  {65535, true, true}, {0x80, false, false}};
  kw::tWinFile64 f;
  for (const auto& c : cases) {
    kw::tWinFile64Stat s;
    s.Attr = c.attr;
    EXPECT_EQ(f.isReadOnlyForMe(s), c.forMe) << c.attr;
    EXPECT_EQ(f.isReadOnlyForAll(s), c.forAll) << c.attr;
    auto ro = f.CreateNewReadOnlyFileStatFrom(s);
    // The read-only copy adds bit 1, so 0x20 becomes 0x21.
    EXPECT_EQ(dynamic_cast<kw::tWinFile64Stat&>(*ro).Attr, c.attr | 1u);
    auto rw = f.CreateNewReadWriteFileStatFrom(s);
    // The read-write copy clears the three low bits, so 0x24 becomes 0x20. The value 65535 is the
    // exception and passes through unchanged.
    EXPECT_EQ(dynamic_cast<kw::tWinFile64Stat&>(*rw).Attr, c.attr == 65535 ? 65535u : c.attr & ~7u);
  }
}

TEST_F(QvFileTest, LiftReadOnlyHiddenSystemAndPutThemBack) {
  kwtest::WriteFile(Native("attr"), "x");
  ASSERT_EQ(kw::FileSetAttrW(Win("attr"), 0x23), 0);  // read-only, hidden, archive
  auto f = Named("attr");
  // Must be taken before the attributes are lifted, since both SetReadWriteAttr and its undo work
  // from this saved status.
  auto before = f->GetStat();
  EXPECT_EQ(dynamic_cast<kw::tWinFile64Stat&>(*before).Attr & 0x3u, 0x3u);
  EXPECT_FALSE(f->OpenForWriting());
  // Read-only refuses the open with access denied, so the lift has to come before the write and
  // the undo after the close.
  EXPECT_EQ(f->ErrorCode, 5);
  EXPECT_TRUE(f->SetReadWriteAttr(*before));
  EXPECT_EQ(kw::FileGetAttrW(Win("attr")) & 0x7u, 0u);
  ASSERT_TRUE(f->OpenForWriting());
  EXPECT_EQ(f->Write("y", 1), 1);
  f->Close();
  EXPECT_TRUE(f->UndoSetReadWriteAttr(*before));
  EXPECT_EQ(kw::FileGetAttrW(Win("attr")) & 0x3u, 0x3u);
  // The first digit of the mode is the owner's: 4 means read without write, so the attribute is
  // also real to native programs.
  EXPECT_EQ(kwtest::Run("stat -c %a " + kwtest::Quote(Native("attr"))).output.substr(0, 1), "4");
  EXPECT_EQ(kwtest::ReadFile(Native("attr")), "y");

  // Kinds without attrOSAttr change nothing; impossible values fail.
  kw::tWinFile64Stat plain;
  plain.Attr = 0x20;
  EXPECT_TRUE(f->SetAttr(plain, {kw::attrOwner, kw::attrPerm}));
  EXPECT_EQ(kw::FileGetAttrW(Win("attr")) & 0x3u, 0x3u);
  kw::tWinFile64Stat bad;
  bad.Attr = 0x80000000u;
  EXPECT_FALSE(f->SetAttr(bad, kw::TAttrSet::All()));
}

struct ModeCase {
  uint32_t mode;
  bool valid;
};

TEST_F(QvFileTest, FileOpenLongModes) {
  kwtest::WriteFile(Native("m"), "x");
  // The low digit selects the access and may be 0 to 2; the high digit selects the sharing and may
  // be 0 to 4. Thus 0x12 is accepted, 0x03 fails on access and 0x50 on sharing.
  const ModeCase cases[] = {{0x00, true}, {0x10, true}, {0x20, true}, {0x30, true}, {0x40, true},
                            {0x01, true}, {0x12, true}, {0x03, false}, {0x50, false}, {0xF0, false}};
  for (const auto& c : cases) {
    // Cleared so that a zero after a refused mode shows the refusal came before any system call.
    kw::plat::SetLastError(0);
    const kw::THandle h = kw::FileOpenLong(Win("m"), c.mode, 0);
    EXPECT_EQ(h != kw::INVALID_HANDLE_VALUE, c.valid) << c.mode;
    if (h != kw::INVALID_HANDLE_VALUE) {
      EXPECT_NE(h, 0u);
      // Closed within the loop, because a handle left open could deny the next mode its access.
      EXPECT_TRUE(kw::FileCloseLong(h));
    } else {
      EXPECT_EQ(kw::plat::GetLastError(), 0u) << "no call was made";
    }
  }
  EXPECT_FALSE(kw::FileCloseLong(4000));
  EXPECT_EQ(kw::plat::GetLastError(), kw::plat::ERROR_INVALID_HANDLE);
}

TEST_F(QvFileTest, NoBufferingRoundsTransfersToWholeBlocks) {
  std::string content(20000, '\0');
  // The pattern changes from byte to byte, so data read from a slightly wrong place would not
  // match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  kwtest::WriteFile(Native("nb"), content);
  auto f = Named("nb");
  f->ExtraOpeningFlags = kw::FILE_FLAG_NO_BUFFERING;
  ASSERT_TRUE(f->OpenForReading(false));
  // The buffer needs room for the rounded transfer, not just the 10 bytes asked for: the whole
  // block is stored in it, although the result says 10.
  std::vector<char> buf(2 * kw::NoBufferingBlock);
  EXPECT_EQ(f->Read(buf.data(), 10), 10);  // capped at the count
  EXPECT_EQ(f->TrackedPosition, kw::NoBufferingBlock);
  EXPECT_EQ(std::string(buf.data(), kw::NoBufferingBlock), content.substr(0, kw::NoBufferingBlock));
  // The size comes from the folder entry with this flag.
  EXPECT_EQ(f->GetSize(), 20000);
  // Unlike the size taken from an ordinary open handle, this one leaves the position alone.
  EXPECT_EQ(f->TrackedPosition, kw::NoBufferingBlock);
}

TEST_F(QvFileTest, CreateNewExclusiveNeverReusesAnEntry) {
  kwtest::WriteFile(Native("exists"), "keep");
  kwtest::WriteFile(Native("target"), "target");
  ASSERT_EQ(symlink(Native("target").c_str(), Native("link").c_str()), 0);
  // A dangling link is the sharp case: a plain create would follow it and make "nowhere".
  // Exclusive creation counts the link itself as an existing entry and gives 80, file exists.
  ASSERT_EQ(symlink(Native("nowhere").c_str(), Native("dangling").c_str()), 0);
  for (const char* name : {"exists", "link", "dangling"}) {
    auto f = Named(name);
    EXPECT_FALSE(f->CreateNewExclusive()) << name;
    EXPECT_EQ(f->ErrorCode, 80) << name;
  }
  EXPECT_EQ(kwtest::ReadFile(Native("exists")), "keep");
  EXPECT_EQ(kwtest::ReadFile(Native("target")), "target");
  EXPECT_FALSE(std::filesystem::exists(Native("nowhere")));
  auto f = Named("fresh");
  ASSERT_TRUE(f->CreateNewExclusive());
  struct stat st {};
  ASSERT_EQ(stat(Native("fresh").c_str(), &st), 0);
  // The new file is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QvFileTest, ReadCachedCombinerPlansUpToTheTotalSize) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>(i);
  kwtest::WriteFile(Native("rc"), content);
  auto f = Named("rc");
  ASSERT_TRUE(f->OpenForReading(false));
  f->OpenCache(64, 100);
  ASSERT_TRUE(f->UsesCache());
  char buf[16];
  // Arguments are buffer, count and position. The 64-byte buffer would reach past the end, so the
  // fill is cut to 100 - 90 = 10 bytes.
  EXPECT_EQ(f->ReadCached(buf, 10, 90), 10);
  EXPECT_EQ(f->ReadCombiner->DataPosition(), 90);
  EXPECT_EQ(f->ReadCombiner->DataSize(), 10);
  EXPECT_EQ(std::string(buf, 10), content.substr(90, 10));
  // Served from memory.
  EXPECT_EQ(f->ReadCached(buf, 4, 95), 4);
  EXPECT_EQ(std::string(buf, 4), content.substr(95, 4));
  EXPECT_EQ(f->ReadCombiner->DataPosition(), 90);
  // A second OpenCache only resizes the buffer.
  f->OpenCache(128, 5);
  EXPECT_EQ(f->ReadCombiner->BufferSize(), 128);
  EXPECT_EQ(f->ReadCached(buf, 16, 0), 16);
  // The buffer could take 128 bytes but the fill stops at 100, the total from the first call. The
  // 5 of the second call has no effect.
  EXPECT_EQ(f->ReadCombiner->DataSize(), 100);
}

TEST_F(QvFileTest, ReadCachedAgreesWithDirectReads) {
  // A fixed seed gives the same contents and the same reads in each run, so a failure can be
  // repeated.
  std::mt19937 rng(20240611);
  std::string content(300000, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  kwtest::WriteFile(Native("big"), content);
  struct Setup {
    int64_t buffer, total;
  };
  // Covers a zero buffer, one smaller than most requests, larger ones, and totals that are exact,
  // zero or negative. In the last setup the negative buffer skips OpenCache, so the same loop also
  // checks uncached reads.
  for (const Setup s : {Setup{0, 0}, Setup{64, 300000}, Setup{4096, 0}, Setup{100000, -1}, Setup{-1, -1}}) {
    auto f = Named("big");
    ASSERT_TRUE(f->OpenForReading(true));
    if (s.buffer >= 0) f->OpenCache(s.buffer, s.total);
    std::vector<char> buf(9000);
    int64_t pos = 0;
    for (int i = 0; i < 600; ++i) {
      // Mostly forward, sometimes a jump, like the checksum maker and the ZIP reader.
      if (rng() % 8 == 0) pos = rng() % (content.size() + 10);
      const int32_t count = static_cast<int32_t>(rng() % 9000);
      const int32_t n = f->ReadCached(buf.data(), count, pos);
      // With 300000 bytes, a request for 50 at 299990 must give 10, and one at 300005 must give 0.
      const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(count, static_cast<int64_t>(content.size()) - pos));
      ASSERT_EQ(n, expected) << "buffer " << s.buffer << " at " << pos;
      // The start is capped at the content's size because substr throws for a start beyond it.
      ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(std::max(n, 0))),
                content.substr(static_cast<size_t>(std::min<int64_t>(pos, content.size())), static_cast<size_t>(std::max(n, 0))))
          << "at " << pos;
      pos += std::max(n, 0);
    }
  }
}

TEST_F(QvFileTest, WritesDropCachedBytes) {
  kwtest::WriteFile(Native("w"), "aaaaaaaaaa");
  auto f = Named("w");
  ASSERT_TRUE(f->OpenForWriting());
  f->OpenCache(64, 0);
  char buf[10];
  ASSERT_EQ(f->ReadCached(buf, 10, 0), 10);
  // The cached read moved the file position, so the write needs its own seek to reach the start.
  ASSERT_TRUE(f->Seek(0));
  ASSERT_EQ(f->Write("bbb", 3), 3);
  // Served from the old buffer, this would still return ten times "a".
  ASSERT_EQ(f->ReadCached(buf, 10, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "bbbaaaaaaa");
}

TEST_F(QvFileTest, ReadCachedAfterAFailedSeekReadsNothing) {
  kwtest::WriteFile(Native("fs"), "abc");
  auto f = Named("fs");
  ASSERT_TRUE(f->OpenForReading(false));
  char buf[4];
  // -1 tells a failed seek from the 0 of an end of file, with the cache and without it.
  EXPECT_EQ(f->ReadCached(buf, 2, -5), -1);
  f->OpenCache(16, 0);
  EXPECT_EQ(f->ReadCached(buf, 2, -5), -1);
  // The failure does not stick: the next valid position fills the cache as usual.
  EXPECT_EQ(f->ReadCached(buf, 2, 1), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
}


// The new position, or the offset with its low half all set and the reason in the last error;
// a position whose low half is all set clears the last error, so that it tells success.
TEST_F(QvFileTest, FileSeek64ReturnRules) {
  kwtest::WriteFile(Native("s"), "0123456789");
  const kw::THandle h = kw::FileOpenLong(Win("s"), 0x02, 0);
  ASSERT_NE(h, kw::INVALID_HANDLE_VALUE);
  // The rows share one handle and run in order: the second moves on from the 5 of the first and
  // reaches 7. Failed rows return the offset with its low 32 bits set, so -0x200000000 gives
  // 0xFFFFFFFEFFFFFFFF and 0 gives 0xFFFFFFFF. The fourth row returns such a value as a true
  // position, which is why its last error must be 0.
  const struct {
    kw::THandle handle;
    int64_t offset;
    int origin;
    int64_t result;
    uint32_t lastError;  // after SetLastError(99)
  } cases[] = {
      {h, 5, 0, 5, 99},
      {h, 2, 1, 7, 99},
      {h, -3, 2, 7, 99},
      {h, 0x1FFFFFFFF, 0, 0x1FFFFFFFF, 0},
      {h, -20, 2, -1, 131},  // before the start
      {h, -0x200000000, 0, static_cast<int64_t>(0xFFFFFFFEFFFFFFFFull), 131},
      {h, 0x300000000, 3, 0x3FFFFFFFF, kw::plat::ERROR_INVALID_PARAMETER},
      {4000, 0, 0, 0xFFFFFFFF, kw::plat::ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // The 99 tells a last error that was left alone from one that was set or cleared.
    kw::plat::SetLastError(99);
    EXPECT_EQ(kw::FileSeek64(c.handle, c.offset, c.origin), c.result) << c.offset << " " << c.origin;
    EXPECT_EQ(kw::plat::GetLastError(), c.lastError) << c.offset << " " << c.origin;
  }
  // A failed seek leaves the position where it was.
  EXPECT_EQ(kw::FileSeek64(h, 0, 1), 0x1FFFFFFFF);
  EXPECT_TRUE(kw::FileCloseLong(h));
}

}  // namespace
