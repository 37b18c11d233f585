/*
 * Pins down the error texts of the zip engine and the exception that carries them. A numeric
 * engine code selects a message index, the index selects a template, the template's placeholders
 * are filled from arguments, and the exception wraps the result with an optional component prefix,
 * the native code and an optional Windows error. The two tables below are parallel: a row's
 * position in the code table is the index of its message in the text list. The tests check each
 * stage alone and then the composed text, and finish with the engine-wide lock.
 */
#include "zip/ZAErrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/Strings.h"

namespace kw {
namespace {

// The message list, typed in again from the table the engine is built to.
const char* const kExpectedMessages[] = {
    "Unknown error",
    "Index out of bounds",
    "Invalid compression mode. Mode must be in [0-9] range",
    "Unexpected nil pointer",
    "Invalid size or check sum of file or unsupported compression format",
    "File name is blank. Specify appropriate file name",
    "File \"%s\" not found",
    "Archive is not open",
    "SFXStub property is not specified",
    "Cannot create file \"%s\"",
    "Cannot create directory \"%s\"",
    "Internal error. Update is not started",
    "Cannot open file \"%s\"",
    "Cannot proceed when update is not ended. Preceding EndUpdate call is required.",
    "Cannot delete file \"%s\"",
    "In-memory archive can be created only",
    "File is open in read-only mode",
    "Invalid compressed size, rfs.size = %d, count = %d",
    "Invalid archive file.",
    "Cannot create output file. Probably file is locked by another process. FileName = '%s'.",
    "Archive is open. You should close it beore performing this operation.",
    "Unable to create directory",
    "Cannot find Zip64 directory end record",
    "Cannot compress file '%s'. Zip64 mode is not enabled",
    "Cannot open archive file. Opening aborted or invalid file",
    "Write to stream error",
    "Cannot place SFX stub on volume. Volume size limit is too small",
    "Archive is damaged. Open failed",
    "MakeSFX is not allowed for splitted or spanned archives. Set SFXStub before archive creation instead of MakeSFX",
    "Archive already has SFX stub",
    "Multi-volume archive is not allowed for custom stream",
    ("Multi-spanned archive is not allowed for modification. Use BeginUpdate/EndUpdate methods to add files "
     "several times"),
    "Deflate64 compression method is not supported",
    "MakeSFX error",
    "Hashed list of file names is invalid",
    "Cannot delete folder \"%s\"",
    "File name is too long: \r\n\"%s\"",
    "Multiple transactions are not supported for multi-volume archives",
    "Invalid InitVector index = %d. Index should be >= 0 and < %d",
};

// Engine codes of each message.
const std::vector<std::vector<int>> kCodesOfMessage = {
    {0},  {1, 2, 3, 4, 7, 16, 21, 24}, {5}, {6}, {8}, {9, 10, 29}, {11, 12, 15, 18, 30, 31, 38, 42, 53, 54}, {13, 14},
    {17}, {19, 23}, {20}, {22, 25}, {33}, {26}, {27}, {28}, {32}, {34}, {35}, {36}, {37}, {39}, {40}, {41, 43},
    {44, 45}, {46}, {47}, {48, 57}, {49}, {50}, {51}, {52}, {55}, {56}, {58, 59}, {60}, {61}, {62}, {63, 64},
};

TEST(ZAErrorsTest, MessageListIsExact) {
  // Asserted before the loop, because the loop indexes the expected array up to ZAMessageCount.
  ASSERT_EQ(std::size(kExpectedMessages), static_cast<size_t>(ZAMessageCount));
  for (int i = 0; i < ZAMessageCount; ++i) EXPECT_EQ(plat::U8(ZAMessage(i)), kExpectedMessages[i]) << i;
}

TEST(ZAErrorsTest, CodeTableMapsEveryCode) {
  // Inverts the message-to-codes table into code-to-message; -1 marks a code no row has claimed.
  // Row 1 holds 1, 2, 3, 4, 7, 16, 21 and 24, so those eight slots become 1.
  std::vector<int> expected(ZACodeTableSize, -1);
  for (size_t m = 0; m < kCodesOfMessage.size(); ++m)
    for (int code : kCodesOfMessage[m]) {
      // Checked before the write, since a second listing would otherwise silently replace the
      // first.
      ASSERT_EQ(expected[static_cast<size_t>(code)], -1) << "code listed twice: " << code;
      expected[static_cast<size_t>(code)] = static_cast<int>(m);
    }
  for (int code = 0; code < ZACodeTableSize; ++code) {
    ASSERT_NE(expected[static_cast<size_t>(code)], -1) << "code missing: " << code;
    EXPECT_EQ(ZAMessageIndexOfCode(code), expected[static_cast<size_t>(code)]) << code;
  }
  // Codes on either side of the 0 to 64 range fall back to index 0, the unknown error.
  for (int code : {-1, 65, 66, 67, 1000, 123456}) EXPECT_EQ(ZAMessageIndexOfCode(code), 0) << code;
}

struct ComposeCase {
  // Printed with at least five digits, zero-padded: 55 gives 00055, while 123456 is shown whole.
  int code;
  // Zero leaves out the WinErr part. The value is printed as unsigned, so 4294967295 must not come
  // out as -1.
  uint32_t win32;
  const char* component;
  // Selects the constructor. Without arguments the template is used as it stands, so code 11 keeps
  // its %s.
  bool withArgs;
  // When withArgs is set, a row must hold one or two values, the only counts the loop below passes
  // on.
  std::vector<ZAFormatArg> args;
  const char* expected;
  int expectedIndex;
};

TEST(ZAErrorsTest, ComposesTheText) {
  // Code 33 with Windows error 32, component Zipper1 and a.zip shows the full path: 33 maps to
  // message 12, the name fills %s, the component goes in front, then come 00033 and 32.
  const std::vector<ComposeCase> cases = {
      {55, 0, "", false, {}, "Deflate64 compression method is not supported - Native: 00055", 32},
      {67, 0, "", false, {}, "Unknown error - Native: 00067", 0},
      {66, 0, "", false, {}, "Unknown error - Native: 00066", 0},
      {123456, 0, "", false, {}, "Unknown error - Native: 123456", 0},
      {0, 0, "", false, {}, "Unknown error - Native: 00000", 0},
      {41, 0, "", true, {u"C:\\data\\big.bin"},
       "Cannot compress file 'C:\\data\\big.bin'. Zip64 mode is not enabled - Native: 00041", 23},
      // The first constructor keeps the placeholder.
      {11, 0, "", false, {}, "File \"%s\" not found - Native: 00011", 6},
      {13, 5, "", false, {}, "Archive is not open - Native: 00013 - WinErr: 5", 7},
      {13, 4294967295u, "", false, {}, "Archive is not open - Native: 00013 - WinErr: 4294967295", 7},
      {13, 0, "Zipper1", false, {}, "Zipper1: Archive is not open - Native: 00013", 7},
      {33, 32, "Zipper1", true, {u"a.zip"}, "Zipper1: Cannot open file \"a.zip\" - Native: 00033 - WinErr: 32", 12},
      {34, 0, "", true, {int64_t{5000000000}, 7},
       "Invalid compressed size, rfs.size = 5000000000, count = 7 - Native: 00034", 17},
      {63, 0, "", true, {-1, 16}, "Invalid InitVector index = -1. Index should be >= 0 and < 16 - Native: 00063", 38},
      {61, 0, "", true, {u"x.txt"}, "File name is too long: \r\n\"x.txt\" - Native: 00061", 36},
      // Values are data: their own % signs are never filled.
      {11, 0, "", true, {u"100%s %d %n.txt"}, "File \"100%s %d %n.txt\" not found - Native: 00011", 6},
      // Too few values: the placeholder stays.
      {34, 0, "", true, {1}, "Invalid compressed size, rfs.size = 1, count = %d - Native: 00034", 17},
  };
  for (const ComposeCase& c : cases) {
    const std::u16string component = plat::W(c.component);
    // The length of a braced list is fixed at compile time, so the runtime vector can't be passed
    // directly and each argument count needs its own call.
    EZAException e = c.withArgs ? [&] {
      switch (c.args.size()) {
        case 1: return EZAException(c.code, c.win32, component, {c.args[0]});
        default: return EZAException(c.code, c.win32, component, {c.args[0], c.args[1]});
      }
    }()
                                : EZAException(c.code, c.win32, component);
    EXPECT_EQ(plat::U8(e.Message()), c.expected) << c.code;
    EXPECT_STREQ(e.what(), c.expected);
    // The original code survives even when it has no message of its own: 67 stays in NativeError
    // while ErrorCode becomes 0.
    EXPECT_EQ(e.NativeError, c.code);
    EXPECT_EQ(e.ErrorCode, c.expectedIndex);
  }
}

TEST(ZAErrorsTest, IsAnException) {
  try {
    // Catching by the base type proves the inheritance; an unrelated type would escape the handler
    // and fail the test.
    throw EZAException(48, 0);
  } catch (const Exception& e) {
    EXPECT_EQ(plat::U8(e.Message()), "Archive is damaged. Open failed - Native: 00048");
  }
}

TEST(ZAErrorsTest, FormatFillsInOrder) {
  EXPECT_EQ(ZAFormatMessage(u"%s=%d;%s", {u"a", 12, u"b"}), u"a=12;b");
  // A doubled percent sign yields one and uses up no value, so x still reaches %s.
  EXPECT_EQ(ZAFormatMessage(u"100%% %s", {u"x"}), u"100% x");
  EXPECT_EQ(ZAFormatMessage(u"tail %", {}), u"tail %");
  // An unknown placeholder is copied unchanged and takes no value, leaving v for %s.
  EXPECT_EQ(ZAFormatMessage(u"%x %s", {u"v"}), u"%x v");
}

TEST(ZAErrorsTest, EngineLockIsOneRecursiveLock) {
  std::recursive_mutex& lock = ZAEngineLock();
  EXPECT_EQ(&lock, &ZAEngineLock());
  std::lock_guard<std::recursive_mutex> outer(lock);
  {
    // A handler on the same thread may enter again.
    std::lock_guard<std::recursive_mutex> inner(lock);
  }
  // Starts true so that the final check passes only if the thread ran and was refused.
  std::atomic<bool> otherGotIt{true};
  std::thread other([&] {
    // Needs a second thread, because the owner's own try would succeed on a recursive lock. A
    // blocking lock here would deadlock: outer is held until after the join.
    otherGotIt = ZAEngineLock().try_lock();
    if (otherGotIt) ZAEngineLock().unlock();
  });
  other.join();
  EXPECT_FALSE(otherGotIt);
}

}  // namespace
}  // namespace kw
