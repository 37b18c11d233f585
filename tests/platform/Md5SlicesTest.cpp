// Many slices of one size at once: the digests hashlib gives for every slice, with the
// processor's vector lanes and without them, for sizes that do and do not fill the lanes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/Md5.h"
#include "tests/tools/TestSupport.h"

namespace kw::plat {
namespace {

struct TSliceRun {
  size_t slice, count;
};

// hashlib's digests, in hex and in order, of each run's slices cut from the front of the data.
std::string HashlibSlices(const std::string& path, const std::vector<TSliceRun>& runs) {
  std::vector<std::string> args = {path};
  for (const auto& r : runs) args.push_back(std::to_string(r.slice) + ":" + std::to_string(r.count));
  const auto result = kwtest::RunPython(
      "import hashlib,sys\n"
      "data=open(sys.argv[1],'rb').read()\n"
      "for arg in sys.argv[2:]:\n"
      "  s,n=map(int,arg.split(':'))\n"
      "  print(''.join(hashlib.md5(data[i*s:(i+1)*s]).hexdigest() for i in range(n)))\n",
      args);
  EXPECT_EQ(result.exitCode, 0);
  return result.output;
}

TEST(Md5SlicesTest, EverySliceIsWhatHashlibSays) {
  kwtest::ScratchRoot root;
  const std::string path = root.Path() + "/slices.bin";
  ASSERT_EQ(kwtest::RunPython("import os,sys\nopen(sys.argv[1],'wb').write(os.urandom(4*1024*1024))", {path}).exitCode, 0);
  const std::string data = kwtest::ReadFile(path);
  const std::vector<TSliceRun> runs = {
      {64, 16},   {64, 33},    {128, 15},  {2048, 0},  {2048, 1},   {2048, 16},  {2048, 17},
      {2048, 50}, {4096, 31},  {65536, 16}, {200000, 20}, {100, 40}, {2047, 18}, {1, 20},
  };
  const std::string expected = HashlibSlices(path, runs);
  for (const bool lanes : {true, false}) {
    SCOPED_TRACE(lanes ? "lanes allowed" : "lanes off");
    AllowMd5Lanes(lanes);
    if (!lanes) {
      EXPECT_FALSE(Md5LanesInUse());
    }
    std::string actual;
    for (const auto& r : runs) {
      std::vector<uint8_t> digests(r.count * 16 + 1, 0xEE);
      Md5Slices(data.data(), r.slice, r.count, digests.data());
      EXPECT_EQ(digests.back(), 0xEE) << r.slice << "x" << r.count;  // nothing past the last digest
      digests.pop_back();
      actual += kwtest::Hex(std::string_view(reinterpret_cast<const char*>(digests.data()), digests.size())) + "\n";
    }
    EXPECT_EQ(actual, expected);
  }
  AllowMd5Lanes(true);
}

}  // namespace
}  // namespace kw::plat
