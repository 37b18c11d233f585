// Many slices of one size at once: the digests OpenSSL gives (through hashlib) for every slice,
// on each path the processor has (AVX-512 lanes, AVX2 lanes, one by one), for sizes and counts
// that do and do not fill the lanes; and the path the environment variable chooses.
#include <gtest/gtest.h>

#include <cstdio>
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
      "assert type(hashlib.md5()).__module__=='_hashlib'  # OpenSSL's, not python's own\n"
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
      {64, 8},    {2048, 24},  {192, 7},
  };
  const std::string expected = HashlibSlices(path, runs);
  const Md5Path starting = Md5PathInUse();
  for (const Md5Path lanes : {Md5Path::Avx512, Md5Path::Avx2, Md5Path::Scalar}) {
    const char* name = lanes == Md5Path::Avx512 ? "AVX-512" : lanes == Md5Path::Avx2 ? "AVX2" : "scalar";
    SCOPED_TRACE(name);
    if (!UseMd5Path(lanes)) {
      std::printf("this processor has no %s: that path is not tested here\n", name);
      continue;
    }
    EXPECT_EQ(Md5PathInUse(), lanes);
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
  UseMd5Path(starting);
}

// KESTROWAN_MD5_LANES caps the path: the widest the processor has up to the one named.
TEST(Md5SlicesTest, TheEnvironmentCapsThePath) {
  const Md5Path widest = Md5PathAvailable(Md5Path::Avx512) ? Md5Path::Avx512
                         : Md5PathAvailable(Md5Path::Avx2) ? Md5Path::Avx2
                                                           : Md5Path::Scalar;
  const Md5Path upToAvx2 = widest == Md5Path::Avx512 ? Md5Path::Avx2 : widest;
  const struct {
    const char* value;
    Md5Path path;
  } cases[] = {{"scalar", Md5Path::Scalar}, {"avx2", upToAvx2}, {"avx512", widest}, {"", widest}, {"AVX2", widest}};
  for (const auto& c : cases) EXPECT_EQ(Md5PathCappedBy(c.value), c.path) << c.value;
  EXPECT_TRUE(Md5PathAvailable(Md5Path::Scalar));
}

}  // namespace
}  // namespace kw::plat
