/*
 * Checks the AES cipher, block by block and in counter mode, against known vectors, openssl, the
 * Python oracle and itself. The counter-mode comparisons lean on Ctr, which builds a fresh cipher
 * and feeds it the data in chosen pieces, so splits, keys and code paths can be compared as plain
 * byte vectors. The parameterised suite repeats its tests for three sets of allowed processor
 * features, which its fixture sets and resets. The feature mask and the key size check are shared
 * by the whole program, so a test that changes one puts it back before it ends.
 */
#include <gtest/gtest.h>

#include "platform/text/Strings.h"
#include "tests/zip/CryptoTestSupport.h"
#include "zip/DECCipher.h"

namespace kwcrypto {
namespace {

using namespace kw;

// The constructor wipes the key it is given, so it gets a copy and the caller can use the same key
// again. A new cipher starts in cmCTS, hence the SetMode before any buffer is coded.
std::unique_ptr<TCipher_Rijndael> CtrCipher(const Bytes& key) {
  Bytes copy = key;
  auto c = std::make_unique<TCipher_Rijndael>(copy, static_cast<uint16_t>(copy.size()));
  c->SetMode(cmCTR);
  return c;
}

// Encodes data with one fresh cipher, one call per piece and a last call for what the pieces leave
// over; {} therefore means a single call. The pieces must not add up to more than data.size(), as
// nothing here stops at the end. With 5000 bytes, {4999} gives calls of 4999 and 1.
Bytes Ctr(const Bytes& key, const Bytes& data, const std::vector<size_t>& pieces) {
  auto c = CtrCipher(key);
  Bytes out(data.size());
  size_t at = 0;
  for (size_t n : pieces) {
    c->EncodeBuffer(data.data() + at, out.data() + at, n);
    at += n;
  }
  if (at < data.size()) c->EncodeBuffer(data.data() + at, out.data() + at, data.size() - at);
  return out;
}

class Rijndael : public CodePaths {};

// FIPS 197 appendix C: key 00 01 02 ..., plaintext 00 11 22 ... ff.
TEST_P(Rijndael, Fips197Vectors) {
  const struct {
    size_t keyBytes;
    const char* cipher;
  } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {32, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    Bytes key;
    // Filled anew for each case, because constructing the cipher zeroes the key.
    for (size_t i = 0; i < c.keyBytes; ++i) key.push_back(static_cast<uint8_t>(i));
    TCipher_Rijndael aes(key, static_cast<uint16_t>(key.size()));
    Bytes block = FromHex("00112233445566778899aabbccddeeff");
    aes.EncodeBlock(block.data());
    EXPECT_EQ(Hex(block), c.cipher) << c.keyBytes;
    aes.DecodeBlock(block.data());
    EXPECT_EQ(Hex(block), "00112233445566778899aabbccddeeff");
  }
}

// Several blocks under random keys against openssl's AES-ECB.
TEST_P(Rijndael, AgreesWithOpensslEcb) {
  kwtest::ScratchRoot root;
  const std::string in = root.Path() + "/plain", out = root.Path() + "/cipher";
  for (size_t keyBytes : {16u, 24u, 32u}) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      // The key size goes into both seeds, so no two rounds of the loops share a key or a
      // plaintext.
      const Bytes key = Pattern(keyBytes, seed * 100 + keyBytes);
      const Bytes plain = Pattern(16 * 9, seed * 7 + keyBytes);
      kwtest::WriteFile(in, AsString(plain));
      // The 144 bytes are nine whole blocks. Without -nopad openssl would append a tenth block of
      // padding and the comparison would fail.
      const std::string cmd = "openssl enc -aes-" + std::to_string(keyBytes * 8) + "-ecb -nopad -K " + Hex(key) +
                              " -in " + kwtest::Quote(in) + " -out " + kwtest::Quote(out);
      // Stops the test on failure, since the output file is reused and could still hold the
      // previous round's result.
      ASSERT_EQ(kwtest::Run(cmd).exitCode, 0) << cmd;
      const Bytes expected = AsBytes(kwtest::ReadFile(out));
      Bytes keyCopy = key;
      TCipher_Rijndael aes(keyCopy, static_cast<uint16_t>(keyCopy.size()));
      Bytes mine = plain;
      for (size_t at = 0; at < mine.size(); at += 16) aes.EncodeBlock(mine.data() + at);
      EXPECT_EQ(Hex(mine), Hex(expected)) << keyBytes << " seed " << seed;
      for (size_t at = 0; at < mine.size(); at += 16) aes.DecodeBlock(mine.data() + at);
      EXPECT_EQ(mine, plain);
    }
  }
}

// The counter-mode key stream over a few KB in odd pieces, against AES-ECB of the
// little-endian counter blocks 1, 2, 3 ... (Python's cryptography package). 5000 bytes
// carry the counter from byte 0 into byte 1.
TEST_P(Rijndael, CounterModeAgreesWithReference) {
  kwtest::ScratchRoot root;
  const Bytes data = Pattern(5000, 99);
  kwtest::WriteFile(root.Path() + "/plain", AsString(data));
  // The pieces begin and end inside blocks as well as on their borders: 7 then 9 completes a
  // block, and 4999 leaves one byte for the tail call. Counter 256, the first to need byte 1,
  // starts at offset 4080.
  const std::vector<std::vector<size_t>> splits = {
      {}, {1, 5, 27, 15, 16, 17, 100, 1000, 3, 128, 129}, {4999}, {16, 16, 16, 7, 9, 130, 131, 2048}};
  for (size_t keyBytes : {16u, 24u, 32u}) {
    const Bytes key = Pattern(keyBytes, keyBytes);
    Oracle("ctr " + Hex(key) + " " + kwtest::Quote(root.Path() + "/plain") + " " + kwtest::Quote(root.Path() + "/ref"));
    const Bytes expected = AsBytes(kwtest::ReadFile(root.Path() + "/ref"));
    for (const auto& pieces : splits) EXPECT_EQ(Ctr(key, data, pieces), expected) << keyBytes << " " << pieces.size();
    // In place, and back again.
    auto c = CtrCipher(key);
    Bytes inPlace = data;
    // 333 is 20 blocks and 13 bytes, so the next call must go on with the last 3 key stream bytes
    // of block 21.
    c->EncodeBuffer(inPlace.data(), inPlace.data(), 333);
    c->EncodeBuffer(inPlace.data() + 333, inPlace.data() + 333, inPlace.size() - 333);
    EXPECT_EQ(inPlace, expected);
    // Decoding needs a cipher of its own, because the counter of c has already moved past the
    // data.
    auto d = CtrCipher(key);
    d->DecodeBuffer(inPlace.data(), inPlace.data(), inPlace.size());
    EXPECT_EQ(inPlace, data);
  }
}

TEST_P(Rijndael, ZeroBytesLeaveTheCounterAlone) {
  const Bytes key = Pattern(32, 5), data = Pattern(32, 6);
  const Bytes whole = Ctr(key, data, {32});
  EXPECT_EQ(Ctr(key, data, {5, 27}), whole);
  // The empty calls come before the first byte, twice inside a block after byte 5, and at the end.
  EXPECT_EQ(Ctr(key, data, {0, 5, 0, 0, 27, 0}), whole);
  auto c = CtrCipher(key);
  uint8_t byte = 0x42;
  c->EncodeBuffer(&byte, &byte, 0);
  EXPECT_EQ(byte, 0x42);
}

// A new key starts a new key stream, even in the middle of a block of the old one.
TEST_P(Rijndael, RekeyingStartsAFreshStream) {
  const Bytes k1 = Pattern(16, 1), k2 = Pattern(16, 2), data = Pattern(48, 3);
  auto c = CtrCipher(k1);
  Bytes scratch(5);
  // Leaves 11 bytes of the first key stream block unused; Init must drop them and restart the
  // counter, while the mode stays CTR.
  c->EncodeBuffer(data.data(), scratch.data(), 5);
  c->Init(k2.data(), k2.size(), nullptr);
  Bytes out(48);
  c->EncodeBuffer(data.data(), out.data(), 48);
  EXPECT_EQ(out, Ctr(k2, data, {}));
}

INSTANTIATE_TEST_SUITE_P(Paths, Rijndael, AllCodePaths(), PathName);

TEST(RijndaelPaths, InstructionsAndTablesGiveTheSameBytes) {
  if (!CpuHas(cfAesNi)) GTEST_SKIP() << "no AES instructions on this processor";
  for (size_t keyBytes : {5u, 16u, 20u, 24u, 32u}) {
    const Bytes key = Pattern(keyBytes, 40 + keyBytes), data = Pattern(4099, keyBytes);
    SetCpuFeaturesAllowed(0);
    // The pieces end at 3, 203 and 480: twice inside a block, then on the border after block 30,
    // from where the tail call codes 3619 bytes.
    const Bytes portable = Ctr(key, data, {3, 200, 16 * 17 + 5});
    for (unsigned mask : {unsigned{cfAesNi}, unsigned{cfAesNi | cfVaes512}}) {
      SetCpuFeaturesAllowed(mask);
      EXPECT_EQ(Ctr(key, data, {3, 200, 16 * 17 + 5}), portable) << keyBytes << " mask " << mask;
    }
    // Reached even after a mismatch, since EXPECT_EQ does not leave the test.
    SetCpuFeaturesAllowed(cfAll);
  }
}

TEST(RijndaelKeys, RoundsFollowTheKeySize) {
  const struct {
    size_t keyBytes;
    int rounds;
  } cases[] = {{1, 10}, {5, 10}, {16, 10}, {17, 12}, {20, 12}, {24, 12}, {25, 14}, {32, 14}};
  // The cases sit at the edges of each range: up to 16 bytes give 10 rounds, 17 to 24 give 12, and
  // 25 to 32 give 14.
  for (const auto& c : cases) {
    Bytes key = Pattern(c.keyBytes, c.keyBytes);
    TCipher_Rijndael aes(key, static_cast<uint16_t>(key.size()));
    EXPECT_EQ(aes.Rounds(), c.rounds) << c.keyBytes;
  }
  // A short key is padded with zero bytes up to the schedule's key size.
  Bytes shortKey = Pattern(20, 8);
  Bytes padded = shortKey;
  padded.resize(24, 0);
  const Bytes data = Pattern(100, 9);
  EXPECT_EQ(Ctr(shortKey, data, {}), Ctr(padded, data, {}));
}

TEST(RijndaelKeys, InitKeyWipesTheCallersKeyAndSetsTheFlags) {
  Bytes key = Pattern(32, 12);
  const Bytes original = key;
  TCipher_Rijndael aes(key, 32);
  EXPECT_EQ(key, Bytes(32, 0));
  // Both bits are set after the constructor, only bit 2 after Init, and Protect clears them both.
  EXPECT_EQ(aes.Flags(), 3u);
  EXPECT_TRUE(aes.Initialized());
  // The same key through Init: initialised, but not installed through InitKey.
  TCipher_Rijndael other;
  EXPECT_EQ(other.Flags(), 0u);
  other.Init(original.data(), original.size(), nullptr);
  EXPECT_EQ(other.Flags(), 2u);
  Bytes a = FromHex("00112233445566778899aabbccddeeff"), b = a;
  aes.EncodeBlock(a.data());
  other.EncodeBlock(b.data());
  EXPECT_EQ(a, b);
  aes.Protect();
  EXPECT_EQ(aes.Flags(), 0u);
}

// A key length beyond the caller's buffer takes only the buffer.
TEST(RijndaelKeys, KeyLengthBeyondTheBufferIsCut) {
  Bytes key = Pattern(16, 13);
  const Bytes original = key;
  TCipher_Rijndael aes(key, 32);
  // Ten rounds show that 16 bytes were taken; a 32-byte key would give 14.
  EXPECT_EQ(aes.Rounds(), 10);
  aes.SetMode(cmCTR);
  const Bytes data = Pattern(64, 1);
  Bytes out(64);
  aes.EncodeBuffer(data.data(), out.data(), 64);
  EXPECT_EQ(out, Ctr(original, data, {}));
}

// With the check off, a 40-byte key acts as its first 32 bytes; with it on, Init raises error 2.
TEST(RijndaelKeys, OversizedKeyIsClampedUnlessTheCheckIsOn) {
  const Bytes key = Pattern(40, 14);
  TCipher_Rijndael clamped;
  clamped.Init(key.data(), key.size(), nullptr);
  TCipher_Rijndael exact;
  exact.Init(key.data(), 32, nullptr);
  Bytes a(16, 1), b(16, 1);
  clamped.EncodeBlock(a.data());
  exact.EncodeBlock(b.data());
  EXPECT_EQ(a, b);

  SetCipherKeySizeCheck(true);
  try {
    TCipher_Rijndael checked;
    checked.Init(key.data(), key.size(), nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.ErrorCode, 2);
    EXPECT_EQ(plat::U8(e.Message()),
              "Length from Encryptionkey is invalid.\r\nKeysize for TCipher_Rijndael must be to 0-32 bytes");
  }
  SetCipherKeySizeCheck(false);
}

TEST(RijndaelErrors, CodingBeforeInitialisationOrInAnotherModeRaises) {
  TCipher_Rijndael aes;
  // CTR is set first so that the missing key is the only reason left to raise: error 3, where an
  // unsupported mode gives 4.
  aes.SetMode(cmCTR);
  uint8_t buf[4] = {};
  try {
    aes.EncodeBuffer(buf, buf, 4);
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.ErrorCode, 3);
    EXPECT_EQ(plat::U8(e.Message()), "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
  }
  EXPECT_THROW(aes.DecodeBuffer(buf, buf, 4), ECipherException);
  // An empty key leaves the cipher uninitialised.
  Bytes none;
  TCipher_Rijndael empty(none, 0);
  EXPECT_FALSE(empty.Initialized());

  Bytes key = Pattern(16, 1);
  TCipher_Rijndael cts(key, 16);
  EXPECT_EQ(cts.Mode(), cmCTS);
  // This cipher has a key, so error 4 comes from the mode alone. The try is inside the loop so
  // that one mode that fails to raise does not hide the others.
  for (TCipherMode m : {cmCTS, cmCBC, cmCFB, cmOFB, cmECB, cmCTSMAC, cmCBCMAC, cmCFBMAC}) {
    cts.SetMode(m);
    try {
      cts.EncodeBuffer(buf, buf, 4);
      ADD_FAILURE() << "no exception for mode " << static_cast<int>(m);
    } catch (const ECipherException& e) {
      EXPECT_EQ(e.ErrorCode, 4);
    }
  }
}

// The short name is the class name without its "TCipher_" prefix, and a name without the prefix
// comes back unchanged. Lookup takes either form, ignores case for the short one, and gives null
// for an unknown name. Create returns a cipher that still needs a key.
TEST(CipherList, RijndaelIsRegisteredUnderItsShortName) {
  EXPECT_EQ(CipherShortName("TCipher_Rijndael"), "Rijndael");
  EXPECT_EQ(CipherShortName("TCipher_Blowfish"), "Blowfish");
  EXPECT_EQ(CipherShortName("Plain"), "Plain");
  const auto names = CipherNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "Rijndael"), names.end());
  for (const char* name : {"Rijndael", "rijndael", "TCipher_Rijndael"}) {
    const TCipherClass* c = CipherByName(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->ClassName, "TCipher_Rijndael");
    EXPECT_EQ(c->Sizes.MaxKeySize, 32u);
    EXPECT_EQ(c->Sizes.BlockSize, 16u);
    EXPECT_EQ(c->Sizes.UserSize, 480u);
    auto cipher = c->Create();
    EXPECT_STREQ(cipher->ClassName(), "TCipher_Rijndael");
    EXPECT_FALSE(cipher->Initialized());
  }
  EXPECT_EQ(CipherByName("Twofish"), nullptr);
}

}  // namespace
}  // namespace kwcrypto
