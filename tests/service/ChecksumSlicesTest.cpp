// The slice hasher on its own: its threads run no further ahead of the stored digests than
// their slots allow, and an exception on either side ends every thread and reaches the caller.
#include "service/ChecksumSlices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/fs/File.h"
#include "platform/system/Errors.h"
#include "service/QvMD5Utils.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

class ChecksumSlicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native_ = root_.DriveC() + "/slices.bin";
    const auto r = kwtest::RunPython("import os,sys\nopen(sys.argv[1],'wb').write(os.urandom(int(sys.argv[2])))",
                                     {native_, std::to_string(kSize)});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(file_.Open(u"C:\\slices.bin", plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::Disposition::OpenExisting), 0u);
    job_.File = &file_;
    job_.Size = kSize;
    job_.SliceSize = 2048;
    job_.Count = CalcMD5SliceCount(kSize, 2048);
    job_.Threads = 4;
    digests_.assign(static_cast<size_t>(job_.Count * MD5DigestSize), '\0');
    job_.Store = [this](int64_t first, const uint8_t* d, int64_t n) {
      std::copy(d, d + n * MD5DigestSize, digests_.begin() + first * MD5DigestSize);
    };
  }
  // What hashlib says, slice by slice.
  std::string Expected() {
    const std::string out = root_.Path() + "/expected";
    const auto r = kwtest::Run(std::string(kwtest::Python()) + " " +
                               kwtest::Quote(kwtest::TestSourceDir() + "/service/checksum_oracle.py") + " " +
                               kwtest::Quote(native_) + " " + kwtest::Quote(out) + " v5");
    EXPECT_EQ(r.exitCode, 0);
    return kwtest::ReadFile(out);
  }

  static constexpr int64_t kSize = 40 * ChecksumChunkBytes + 999;
  kwtest::ScratchRoot root_;
  std::string native_;
  plat::File file_;
  TSliceHashing job_;
  std::string digests_;
};

TEST_F(ChecksumSlicesTest, ThreadsRunNoFurtherAheadThanTheirSlots) {
  // Four threads have 16 slots: while the first chunk is not stored, nothing from the 17th
  // chunk on may be read.
  const int64_t limit = 16 * ChecksumChunkBytes;
  std::mutex m;
  std::condition_variable cv;
  int64_t furthest = 0;
  job_.ReadFault = [&](int64_t offset) {
    std::lock_guard<std::mutex> guard(m);
    furthest = std::max(furthest, offset);
    cv.notify_all();
    return 0u;
  };
  int64_t furthestWhileHeld = -1;
  const auto store = job_.Store;
  job_.Store = [&](int64_t first, const uint8_t* d, int64_t n) {
    if (first == 0) {
      // A slow store (the digest array spilling): the threads get all the time they want.
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return furthest >= limit; });
      furthestWhileHeld = furthest;
    }
    store(first, d, n);
  };
  bool stopped = true;
  EXPECT_EQ(HashSlices(job_, stopped), 0u);
  EXPECT_FALSE(stopped);
  EXPECT_GE(furthestWhileHeld, 0);
  EXPECT_LT(furthestWhileHeld, limit);
  EXPECT_TRUE(digests_ == Expected());
}

TEST_F(ChecksumSlicesTest, AnExceptionOnEitherSideEndsEveryThread) {
  for (const int threads : {1, 4}) {
    for (const bool inStore : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + (inStore ? " store" : " read"));
      job_.Threads = threads;
      std::atomic<int64_t> readsAfter{0};
      std::atomic<bool> thrown{false};
      const int64_t at = 5 * ChecksumChunkBytes;
      job_.ReadFault = [&](int64_t offset) -> uint32_t {
        if (thrown.load()) ++readsAfter;
        if (!inStore && offset == at && !thrown.exchange(true)) throw std::runtime_error("read side");
        return 0;
      };
      const auto store = [this](int64_t first, const uint8_t* d, int64_t n) {
        std::copy(d, d + n * MD5DigestSize, digests_.begin() + first * MD5DigestSize);
      };
      job_.Store = [&](int64_t first, const uint8_t* d, int64_t n) {
        if (inStore && first * job_.SliceSize == at && !thrown.exchange(true)) throw std::runtime_error("store side");
        store(first, d, n);
      };
      bool stopped = false;
      try {
        HashSlices(job_, stopped);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), inStore ? "store side" : "read side");
      }
      // The threads ended early: at most the chunks their slots let them take.
      EXPECT_LE(readsAfter.load(), 4 * threads);
    }
  }
}

}  // namespace
}  // namespace kw
