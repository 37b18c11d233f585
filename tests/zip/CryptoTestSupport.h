// Helpers of the crypto tests: hex text, reproducible test data, and the Python oracle
// (tests/zip/zip_crypto_oracle.py) that answers from zlib, hashlib, hmac and cryptography.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/TestSupport.h"
#include "zip/ZACpuFeatures.h"

namespace kwcrypto {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const uint8_t* p, size_t n) { return kwtest::Hex(std::span<const uint8_t>(p, n)); }
inline std::string Hex(const Bytes& b) { return kwtest::Hex(std::span<const uint8_t>(b)); }
inline std::string Hex(const std::string& b) { return kwtest::Hex(std::string_view(b)); }

inline Bytes FromHex(const std::string& hex) { return kwtest::Unhex(hex); }

// Reproducible pseudo-random bytes (xorshift), different per seed.
inline Bytes Pattern(size_t n, uint64_t seed) {
  Bytes out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

inline std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs the oracle with the given (already quoted where needed) arguments; its standard output.
inline std::string Oracle(const std::string& args) {
  const auto r = kwtest::Run(std::string(kwtest::Python()) + " " +
                             kwtest::Quote(kwtest::TestSourceDir() + "/zip/zip_crypto_oracle.py") + " " + args);
  EXPECT_EQ(r.exitCode, 0) << "oracle failed: " << args;
  return r.output;
}

// Splits output into whitespace-separated words.
inline std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

// Runs a test body once per code path: every processor instruction allowed, the AES
// instructions without the wide vectors, and the portable code only.
class CodePaths : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { kw::SetCpuFeaturesAllowed(GetParam()); }
  void TearDown() override { kw::SetCpuFeaturesAllowed(kw::cfAll); }
};

inline auto AllCodePaths() { return ::testing::Values(unsigned{kw::cfAll}, unsigned{kw::cfAll & ~kw::cfVaes512}, 0u); }

inline std::string PathName(const ::testing::TestParamInfo<unsigned>& info) {
  return info.param == kw::cfAll ? "AllInstructions" : info.param == 0 ? "Portable" : "NarrowVectors";
}

}  // namespace kwcrypto
