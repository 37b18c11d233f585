// Reads at offsets: several threads on one descriptor get the bytes python wrote at each
// place, the file position stays, the end gives short counts, and no read access is error 5.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/BlockReads.h"
#include "platform/fs/File.h"
#include "platform/system/AlignedMemory.h"
#include "platform/system/Errors.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

namespace kw::plat {
namespace {

class BlockReadsTest : public ::testing::Test {
 protected:
  // Declared before native, which is built from it; members are initialised in this order.
  kwtest::ScratchRoot root;
  std::string native = root.DriveC() + "/blocks.bin";
  std::u16string path = u"C:\\blocks.bin";
  // 3 MiB + 5 bytes: byte i is (i * 7 + i / 4096) % 256.
  static constexpr size_t kSize = (3u << 20) + 5;
  // Python computes the bytes on its own, so a misplaced read cannot match by sharing code with
  // the writer. Byte 0 is 0 and byte 4096 is (28672 + 1) % 256 = 1, so a read that is off by one
  // 4096-byte page shows up.
  void SetUp() override {
    const auto r = kwtest::RunPython(
        "import sys\nn=int(sys.argv[2])\nopen(sys.argv[1],'wb').write(bytes((i*7+i//4096)%256 for i in range(n)))",
        {native, std::to_string(kSize)});
    ASSERT_EQ(r.exitCode, 0);
    content = kwtest::ReadFile(native);
    ASSERT_EQ(content.size(), kSize);
  }
  std::string content;
};

TEST_F(BlockReadsTest, ThreadsReadTheirOwnOffsetsOfOneDescriptor) {
  File file;
  ASSERT_EQ(file.Open(path, GENERIC_READ, FILE_SHARE_READ, Disposition::OpenExisting), 0u);
  // A position other than 0, so that the last check can tell whether the offset reads moved it.
  ASSERT_EQ(file.Seek(12345, 0), 12345);
  AdviseSequentialReading(file);
  constexpr size_t kBlock = 256 << 10;
  // One counter per thread: each thread changes only its own element, so no lock is needed, and
  // they are read after the joins.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      PageAlignedBytes buffer(kBlock);
      // Each thread reads every fourth block, and the odd offsets in between.
      for (size_t at = static_cast<size_t>(t) * 4099; at < kSize; at += 4 * 4099 + 1) {
        uint32_t error = 0;
        // Cut to what is left of the file, so a full count is expected even for the last blocks.
        const size_t want = std::min(kBlock, kSize - at);
        const int64_t got = ReadFileAt(file, static_cast<int64_t>(at), buffer.data(), want, error);
        if (got != static_cast<int64_t>(want) || error != 0 || std::memcmp(buffer.data(), content.data() + at, want) != 0)
          ++bad[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << t;
  EXPECT_EQ(file.Seek(0, 1), 12345);  // the position is nobody's business here
}

TEST_F(BlockReadsTest, EndOfFileAndMissingAccess) {
  File file;
  ASSERT_EQ(file.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, Disposition::OpenExisting), 0u);
  std::vector<char> buffer(64);
  // Starts at 99 to show that a successful read writes 0 here.
  uint32_t error = 99;
  // 64 bytes are asked for with 3 left, so the count is 3.
  EXPECT_EQ(ReadFileAt(file, static_cast<int64_t>(kSize) - 3, buffer.data(), buffer.size(), error), 3);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(std::string(buffer.data(), 3), content.substr(kSize - 3));
  EXPECT_EQ(ReadFileAt(file, static_cast<int64_t>(kSize) + 10, buffer.data(), buffer.size(), error), 0);
  EXPECT_EQ(ReadFileAt(file, -1, buffer.data(), buffer.size(), error), -1);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);

  File writer;
  // Opens beside the still open reader because both sides share reading and writing.
  ASSERT_EQ(writer.Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, Disposition::OpenExisting), 0u);
  EXPECT_EQ(ReadFileAt(writer, 0, buffer.data(), buffer.size(), error), -1);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  // Never opened, so the handle error must win over any access error.
  File closed;
  EXPECT_EQ(ReadFileAt(closed, 0, buffer.data(), buffer.size(), error), -1);
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace kw::plat
