/*
 * Checks HMAC-SHA1 and the PBKDF2 key derivation built on it. Local helpers turn a computation
 * into a lower-case hex string, which is compared with published vectors, with the openssl command
 * line and with the Python oracle. TPBKDF2, the class that holds password, salt and iteration
 * count, is held against the plain function DeriveKeyPbkdf2. The test that switches CPU
 * acceleration off has to switch it on again before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/zip/CryptoTestSupport.h"
#include "zip/ZAKeyDerivation.h"

namespace kwcrypto {
namespace {

using namespace kw;

const THashDesc* KdfSha1() { return HashDescById(HashIdSHA1); }

// Feeds the pieces in order and then whatever is left. The pieces must not add up to more than
// data.size(), because the remainder is an unsigned subtraction. For the eight bytes of "Hi
// There", {1, 2, 3} leaves a last feed of two.
std::string Hmac(const Bytes& key, const Bytes& data, const std::vector<size_t>& pieces = {}) {
  THMAC_Context ctx;
  HmacBegin(ctx, KdfSha1(), key.data(), key.size());
  size_t at = 0;
  for (size_t n : pieces) {
    HmacFeed(ctx, data.data() + at, n);
    at += n;
  }
  HmacFeed(ctx, data.data() + at, data.size() - at);
  uint8_t digest[20];
  HmacEnd(ctx, digest);
  return Hex(digest, 20);
}

// A result code other than 0 marks the calling test as failed but does not stop it, and the hex of
// the buffer is still returned.
std::string Pbkdf2(const Bytes& password, const Bytes& salt, int iterations, size_t length) {
  Bytes key(length);
  EXPECT_EQ(DeriveKeyPbkdf2(KdfSha1(), password.data(), password.size(), salt.data(), salt.size(), iterations,
                            key.data(), length),
            0);
  return Hex(key);
}

// Keeps hex digits only and lowers them, so "AB:CD" with a line end becomes "abcd". Words in the
// output would leave their letters a to f behind, so the command must print nothing but the value.
std::string OpensslHex(const std::string& output) {
  std::string hex;
  for (char c : output)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

TEST(Hmac, Rfc2202Vectors) {
  const struct {
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {AsBytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hmac(c.key, AsBytes(c.data)), c.mac) << c.data;
    EXPECT_EQ(Hmac(c.key, AsBytes(c.data), {1, 2, 3}), c.mac) << c.data;
  }
}

// Keys of every size class (empty, short, exactly a block, longer than a block) and data of
// several lengths, against openssl's HMAC and Python's hmac.
TEST(Hmac, AgreesWithOpensslAndPython) {
  kwtest::ScratchRoot root;
  const std::string file = root.Path() + "/data";
  for (size_t keyLength : {0u, 1u, 20u, 63u, 64u, 65u, 200u}) {
    for (size_t dataLength : {0u, 55u, 64u, 1000u}) {
      const Bytes key = Pattern(keyLength, keyLength + 1), data = Pattern(dataLength, dataLength + 2);
      kwtest::WriteFile(file, AsString(data));
      // The split moves with the length: 1000 bytes go in as 333 and 667, and an empty message as
      // two empty feeds.
      const std::string mine = Hmac(key, data, {dataLength / 3});
      EXPECT_EQ(mine + "\n", Oracle("hmac " + kwtest::Quote(Hex(key)) + " " + kwtest::Quote(file)));
      if (keyLength == 0) continue;  // openssl refuses an empty hex key
      const auto r =
          kwtest::Run("openssl mac -digest SHA1 -macopt hexkey:" + Hex(key) + " -in " + kwtest::Quote(file) + " HMAC");
      ASSERT_EQ(r.exitCode, 0);
      EXPECT_EQ(OpensslHex(r.output), mine) << keyLength << " " << dataLength;
    }
  }
}

TEST(Pbkdf2, Rfc6070Vectors) {
  // Strings that hold a NUL are built with an explicit length: 9 keeps all of "pass\0word", where
  // the bare literal would end after four characters.
  const struct {
    std::string password, salt;
    int iterations;
    size_t length;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Pbkdf2(AsBytes(c.password), AsBytes(c.salt), c.iterations, c.length), c.key) << c.password;
}

// The three AES entry derivations (salt 8/12/16 bytes, 34/50/66 derived bytes) and a few
// other shapes, against openssl's PBKDF2 and hashlib.pbkdf2_hmac.
TEST(Pbkdf2, AgreesWithOpensslAndHashlib) {
  kwtest::ScratchRoot root;
  const std::string pwFile = root.Path() + "/pw";
  // SHA-1 yields 20 bytes a block, so 66 bytes take four blocks with 6 bytes used of the last, and
  // 41 take three with a single byte used. Passwords of 64 and 65 bytes lie on either side of the
  // point where HMAC hashes its key.
  const struct {
    size_t passwordLength, saltLength, keyLength;
    int iterations;
  } cases[] = {{6, 8, 34, 1000},   {11, 12, 50, 1000},  {3, 16, 66, 1000}, {64, 16, 66, 1000},
               {65, 16, 66, 1000}, {150, 16, 66, 1000}, {8, 16, 1, 1000},  {8, 16, 41, 3}};
  for (const auto& c : cases) {
    const Bytes pw = Pattern(c.passwordLength, c.passwordLength), salt = Pattern(c.saltLength, 50 + c.saltLength);
    const std::string mine = Pbkdf2(pw, salt, c.iterations, c.keyLength);
    kwtest::WriteFile(pwFile, AsString(pw));
    EXPECT_EQ(mine + "\n", Oracle("pbkdf2 " + kwtest::Quote(pwFile) + " " + Hex(salt) + " " +
                                  std::to_string(c.iterations) + " " + std::to_string(c.keyLength)));
    const auto r = kwtest::Run("openssl kdf -keylen " + std::to_string(c.keyLength) +
                               " -kdfopt digest:SHA1 -kdfopt hexpass:" + Hex(pw) + " -kdfopt hexsalt:" + Hex(salt) +
                               " -kdfopt iter:" + std::to_string(c.iterations) + " PBKDF2");
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(OpensslHex(r.output), mine) << c.passwordLength << " " << c.keyLength;
  }
}

// Passwords beyond 32,768 bytes are taken like any other (HMAC hashes a long key first).
TEST(Pbkdf2, VeryLongPasswordIsAccepted) {
  kwtest::ScratchRoot root;
  const Bytes pw = Pattern(40000, 77), salt = Pattern(16, 78);
  kwtest::WriteFile(root.Path() + "/pw", AsString(pw));
  TPBKDF2 generator(AsString(pw), salt.data(), salt.size(), 1000);
  EXPECT_EQ(Hex(generator.GetKeyBytes(66)) + "\n",
            Oracle("pbkdf2 " + kwtest::Quote(root.Path() + "/pw") + " " + Hex(salt) + " 1000 66"));
}

TEST(Pbkdf2, PortableHashGivesTheSameKey) {
  const Bytes pw = AsBytes("secret"), salt = Pattern(16, 4);
  const std::string fast = Pbkdf2(pw, salt, 1000, 66);
  SetCpuAccelerationEnabled(false);
  // EXPECT does not leave the test on a mismatch, so the line that turns acceleration back on is
  // still reached.
  EXPECT_EQ(Pbkdf2(pw, salt, 1000, 66), fast);
  SetCpuAccelerationEnabled(true);
}

TEST(Pbkdf2, ResultCodesAndEdges) {
  uint8_t key[20];
  // A missing descriptor gives 1, and one with a digest length of zero gives 2.
  EXPECT_EQ(DeriveKeyPbkdf2(nullptr, "pw", 2, "salt", 4, 1, key, 20), 1);
  THashDesc noDigest = Sha1HashDesc();
  noDigest.HDigestlen = 0;
  EXPECT_EQ(DeriveKeyPbkdf2(&noDigest, "pw", 2, "salt", 4, 1, key, 20), 2);
  // No iterations count as one.
  EXPECT_EQ(Pbkdf2(AsBytes("password"), AsBytes("salt"), 0, 20), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
  // Nothing asked, nothing written.
  uint8_t guard = 0x77;
  EXPECT_EQ(DeriveKeyPbkdf2(KdfSha1(), "pw", 2, "salt", 4, 1000, &guard, 0), 0);
  EXPECT_EQ(guard, 0x77);
  // An empty password and an empty salt are legal.
  EXPECT_EQ(Pbkdf2({}, {}, 1, 20).size(), 40u);
}

TEST(Pbkdf2, KeyGenerator) {
  TPBKDF2 a("secret", 16, 1000), b("secret", 16, 1000);
  EXPECT_EQ(a.IterationCount(), 1000);
  ASSERT_EQ(a.GetSaltValue().size(), 16u);
  // Without a given salt each generator draws its own, so two of 16 bytes are expected to differ.
  EXPECT_NE(a.GetSaltValue(), b.GetSaltValue());
  const Bytes salt = a.GetSaltValue();
  TPBKDF2 c("secret", salt.data(), salt.size(), 1000);
  EXPECT_EQ(c.GetSaltValue(), salt);
  EXPECT_EQ(Hex(a.GetKeyBytes(66)), Hex(c.GetKeyBytes(66)));
  // This is the second call on c, so it also shows that GetKeyBytes starts from the beginning each
  // time instead of carrying on where the last call stopped.
  EXPECT_EQ(Hex(c.GetKeyBytes(66)), Pbkdf2(AsBytes("secret"), salt, 1000, 66));
  EXPECT_TRUE(TPBKDF2("x", 0, 1).GetSaltValue().empty());
}

}  // namespace
}  // namespace kwcrypto
