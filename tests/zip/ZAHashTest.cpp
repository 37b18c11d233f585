/*
 * Checks the SHA-1 code and the table of hash descriptors. Digests taken in one piece and in
 * uneven pieces are compared with what Oracle prints and with fixed example values, once for each
 * code path from AllCodePaths. The registry tests look descriptors up by id and by name, then
 * register one more under id 6. That entry outlives its test, and id 6 is not among those the
 * earlier test expects to be empty.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/zip/CryptoTestSupport.h"
#include "zip/ZAHash.h"

namespace kwcrypto {
namespace {

using namespace kw;

std::string Sha1(const uint8_t* p, size_t n, const std::vector<size_t>& pieces = {}) {
  THashContext ctx;
  Sha1Init(ctx);
  size_t at = 0;
  for (size_t piece : pieces) {
    // A piece that would run past n ends the splitting: with n = 3 and pieces {1, 63, 64, 2}, one
    // byte is fed, 1 + 63 exceeds 3, and the last update takes the other two.
    if (at + piece > n) break;
    Sha1Update(ctx, p + at, piece);
    at += piece;
  }
  Sha1Update(ctx, p + at, n - at);
  uint8_t digest[20];
  Sha1Final(ctx, digest);
  return Hex(digest, 20);
}

class Sha1Hash : public CodePaths {};

// Lengths around the padding boundary (55/56 bytes), whole blocks and a larger message,
// in one piece and in uneven ones, against hashlib.
TEST_P(Sha1Hash, AgreesWithHashlib) {
  kwtest::ScratchRoot root;
  const Bytes data = Pattern(200000, 21);
  kwtest::WriteFile(root.Path() + "/data", AsString(data));
  const size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65537, 200000};
  std::string args = kwtest::Quote(root.Path() + "/data");
  for (size_t n : lengths) args += " " + std::to_string(n);
  const auto expected = Words(Oracle("sha1 " + args));
  ASSERT_EQ(expected.size(), std::size(lengths));
  // Ten sevens drift across the block boundary: nine pieces reach byte 63 and the tenth covers 63
  // to 70.
  const std::vector<std::vector<size_t>> splits = {
      {}, {1, 63, 64, 2}, {55, 1, 8, 200}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1000}};
  for (size_t i = 0; i < std::size(lengths); ++i)
    for (const auto& pieces : splits) EXPECT_EQ(Sha1(data.data(), lengths[i], pieces), expected[i]) << lengths[i];
}

TEST_P(Sha1Hash, Fips180Examples) {
  const std::string abc = "abc";
  EXPECT_EQ(Sha1(reinterpret_cast<const uint8_t*>(abc.data()), 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha1(reinterpret_cast<const uint8_t*>(two.data()), two.size()), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha1(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha1Hash, AllCodePaths(), PathName);

TEST(HashRegistry, Sha1IsRegisteredAsId3) {
  const THashDesc* d = HashDescById(HashIdSHA1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, &Sha1HashDesc());
  EXPECT_EQ(d->HSig, 0x3D7A);
  EXPECT_EQ(d->HDSize, 80);
  EXPECT_EQ(d->HDVersion, 0x00010003u);
  EXPECT_EQ(d->HBlockLen, 64);
  EXPECT_EQ(d->HDigestlen, 20);
  EXPECT_EQ(d->HAlgNum, 3);
  EXPECT_STREQ(d->HName, "SHA1");
  ASSERT_EQ(d->HLenOID, 6);
  const uint32_t oid[] = {1, 3, 14, 3, 2, 26};
  // HLenOID counts 32-bit elements, not bytes, so six of them are 24 bytes here.
  EXPECT_EQ(std::memcmp(d->HPtrOID, oid, sizeof oid), 0);
  for (const char* name : {"SHA1", "sha1", "Sha1"}) EXPECT_EQ(HashDescByName(name), d) << name;
  for (const char* name : {"SHA", "SHA-1", "SHA1 ", ""}) EXPECT_EQ(HashDescByName(name), nullptr) << name;
  for (int id : {-1, 0, 1, 2, 4, 8, 9, 100}) EXPECT_EQ(HashDescById(id), nullptr) << id;
}

void Nop(THashContext&) {}

TEST(HashRegistry, OnlyMatchingDescriptorsAreAdded) {
  // Stays registered for the rest of the process, so it must outlive the test.
  static THashDesc good = Sha1HashDesc();
  good.HAlgNum = 6;
  std::strcpy(good.HName, "ABCDEFGHIJKLMNOPQRS");  // 19 characters
  good.HInit = &Nop;
  THashDesc wrongId = good, wrongSig = good, wrongVersion = good, wrongSize = good;
  wrongId.HAlgNum = 5;
  wrongSig.HSig = 0x1234;
  wrongVersion.HDVersion = 0x00010002;
  wrongSize.HDSize = 79;
  // Each copy differs from good in a single field, and one mismatch must be enough to keep slot 6
  // empty.
  for (const THashDesc* d : {&wrongId, &wrongSig, &wrongVersion, &wrongSize}) AddHashDesc(6, d);
  EXPECT_EQ(HashDescById(6), nullptr);
  AddHashDesc(9, &good);
  AddHashDesc(-1, &good);
  AddHashDesc(6, &good);
  EXPECT_EQ(HashDescById(6), &good);
  // Names are compared on their first 19 characters.
  EXPECT_EQ(HashDescByName("abcdefghijklmnopqrsTUVWXYZ"), &good);
  // One character short of the registered 19, so a mere prefix does not match.
  EXPECT_EQ(HashDescByName("ABCDEFGHIJKLMNOPQR"), nullptr);
  EXPECT_EQ(HashDescByName("SHA1"), &Sha1HashDesc());
}

}  // namespace
}  // namespace kwcrypto
