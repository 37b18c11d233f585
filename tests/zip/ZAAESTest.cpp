/*
 * Checks AES entry bodies in both directions against a separate reference program run through
 * Oracle, and then the transform's own rules on sizes, salts, missing keys and streams. WriteEntry
 * and ReadEntry carry the call order that the format needs: mode, key, start block, data in
 * sequence, end block. The start block holds the salt and a two-byte password verifier, and the
 * end block a ten-byte authentication code. Passwords and data reach the reference through files
 * in a scratch folder, so arbitrary bytes survive the command line.
 */
#include <gtest/gtest.h>

#include "tests/zip/CryptoTestSupport.h"
#include "zip/ZAAES.h"
#include "zip/ZADirArray.h"

namespace kwcrypto {
namespace {

using namespace kw;

// One value-initialised record serves wherever the transform asks for an entry; it is const, so no
// test fills in a field.
const TDirItem kItem{};

// Encrypts plain as an AES entry body would be written: start block, data in pieces, end block.
Bytes WriteEntry(int bits, const std::string& password, const Bytes& plain, const std::vector<size_t>& pieces) {
  // The 2 and the 8 are the format version and the inner compression method that go into the extra
  // field. The 8 stands for deflate, yet the transform encrypts the bytes as they come and
  // compresses nothing.
  TAESCryptoTransform t(bits, 2, 8);
  t.Initialize(TCryptoTransformMode::Encryption, kItem);
  // The salt is made here, so the start block can be asked for only afterwards.
  t.GenerateKey(password);
  Bytes out = t.GetFileStorageStartBlock();
  EXPECT_EQ(out.size(), t.GetFileStorageStartBlockSize());
  // The data is encrypted in place, with input and output at the same address, so the work is done
  // on a copy.
  Bytes body = plain;
  size_t at = 0;
  for (size_t n : pieces) {
    // The pieces need not be multiples of the 16-byte cipher block; the transform has to carry its
    // place in the key stream from one call to the next.
    EXPECT_EQ(t.EncryptBuffer(body.data(), at, n, body.data(), at), n);
    at += n;
  }
  // Takes what the pieces left over. For an empty entry this is a call with a count of 0, which
  // must do no harm.
  t.EncryptBuffer(body.data(), at, body.size() - at, body.data(), at);
  out.insert(out.end(), body.begin(), body.end());
  // The code covers the encrypted data, so it is taken after the last piece.
  const Bytes code = t.GetFileStorageEndBlock();
  EXPECT_EQ(code.size(), t.GetFileStorageEndBlockSize());
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

// The defaults are the failing answers, so a result that was not filled in cannot pass for a good
// read.
struct ReadResult {
  bool passwordOk = false;
  bool corrupted = true;
  Bytes plain;
};

// Reads an entry body as the extractor does: start block, password check, data in pieces,
// end block, authentication.
ReadResult ReadEntry(int bits, const std::string& password, const Bytes& entry, const std::vector<size_t>& pieces) {
  ReadResult r;
  TAESCryptoTransform t(bits, 2, 8);
  // The mode comes before the key, because in decryption GenerateKey keeps a loaded salt instead
  // of drawing a new one.
  t.Initialize(TCryptoTransformMode::Decryption, kItem);
  t.GenerateKey(password);
  const size_t start = t.GetFileStorageStartBlockSize(), end = t.GetFileStorageEndBlockSize();
  // The whole entry is offered although the block takes just its first bytes: 10, 14 or 18 by key
  // size.
  EXPECT_TRUE(t.LoadFileStorageStartBlock(entry.data(), entry.size()));
  r.passwordOk = t.CheckPassword(password, kItem);
  // The data lies between the two blocks. With 256 bits and 4097 bytes of data, the entry has 18 +
  // 4097 + 10 = 4125 bytes. An entry shorter than both blocks would turn this range round.
  Bytes body(entry.begin() + static_cast<ptrdiff_t>(start), entry.end() - static_cast<ptrdiff_t>(end));
  size_t at = 0;
  for (size_t n : pieces) {
    // The extractor decrypts each chunk in place at the start of its buffer.
    Bytes chunk(body.begin() + static_cast<ptrdiff_t>(at), body.begin() + static_cast<ptrdiff_t>(at + n));
    // The offset is 0 for each chunk, so the key stream position must come from the transform's
    // own count and not from the offset.
    t.DecryptBuffer(chunk.data(), 0, n, chunk.data(), 0);
    std::copy(chunk.begin(), chunk.end(), body.begin() + static_cast<ptrdiff_t>(at));
    at += n;
  }
  t.DecryptBuffer(body.data(), at, body.size() - at, body.data(), at);
  EXPECT_TRUE(t.LoadFileStorageEndBlock(entry.data() + entry.size() - end, end));
  // Asked last, since the code is computed over the data that went through DecryptBuffer and
  // compared with the one just loaded.
  r.corrupted = t.IsDirItemCorrupted(kItem, 0);
  r.plain = body;
  return r;
}

// Our entries, checked and decrypted by the reference (hashlib's PBKDF2, hmac, cryptography's AES).
TEST(AesEntry, ReferenceReadsOurEntries) {
  kwtest::ScratchRoot root;
  const std::string dir = root.Path();
  // The byte 0xF6 by itself is not valid UTF-8, which shows that the password's bytes are used as
  // they are.
  const std::string password = "Pa55 w\xf6rd";
  kwtest::WriteFile(dir + "/pw", password);
  for (int bits : {128, 192, 256}) {
    const Bytes plain = Pattern(3001, bits);
    // 1 and 15 together fill the first cipher block, 17 crosses into a third, and 1000 ends at
    // offset 1033, nine bytes into a block.
    const Bytes entry = WriteEntry(bits, password, plain, {1, 15, 17, 1000});
    // The salt is half as long as the key, bits / 16 bytes. For 128 bits that makes 3001 + 8 + 2 +
    // 10 = 3021.
    EXPECT_EQ(entry.size(), plain.size() + bits / 16 + 2 + 10) << bits;
    kwtest::WriteFile(dir + "/entry", AsString(entry));
    EXPECT_EQ(Oracle("aes-decrypt " + std::to_string(bits) + " " + kwtest::Quote(dir + "/pw") + " " +
                     kwtest::Quote(dir + "/entry") + " " + kwtest::Quote(dir + "/plain")),
              "verifier ok mac ok\n")
        << bits;
    EXPECT_EQ(kwtest::ReadFile(dir + "/plain"), AsString(plain)) << bits;
  }
}

// Entries made by the reference, read by us; one changed byte fails the authentication.
TEST(AesEntry, WeReadReferenceEntries) {
  kwtest::ScratchRoot root;
  const std::string dir = root.Path();
  kwtest::WriteFile(dir + "/pw", "secret");
  for (int bits : {128, 192, 256}) {
    const Bytes plain = Pattern(4097, bits + 1), salt = Pattern(bits / 16, bits + 2);
    kwtest::WriteFile(dir + "/plain", AsString(plain));
    Oracle("aes-encrypt " + std::to_string(bits) + " " + kwtest::Quote(dir + "/pw") + " " + Hex(salt) + " " +
           kwtest::Quote(dir + "/plain") + " " + kwtest::Quote(dir + "/entry"));
    Bytes entry = AsBytes(kwtest::ReadFile(dir + "/entry"));
    // Salt, verifier, data and MAC, or the pieces below run past the entry (an oracle that
    // failed leaves the last size's entry).
    ASSERT_EQ(entry.size(), static_cast<size_t>(bits / 16 + 2 + 4097 + 10)) << bits;
    // The data goes through in one call, in uneven pieces that end at offset 66, and with a single
    // byte left after 4096.
    for (const auto& pieces : std::vector<std::vector<size_t>>{{}, {7, 9, 16, 33, 1}, {4096}}) {
      const ReadResult r = ReadEntry(bits, "secret", entry, pieces);
      EXPECT_TRUE(r.passwordOk);
      EXPECT_FALSE(r.corrupted);
      EXPECT_EQ(r.plain, plain) << bits << " " << pieces.size();
    }
    // The middle of the entry lies in the encrypted data for all three key sizes; with 128 bits it
    // is byte 2058 of 4117.
    entry[entry.size() / 2] ^= 0x01;
    EXPECT_TRUE(ReadEntry(bits, "secret", entry, {100}).corrupted) << bits;
    // The same XOR again restores the byte, so the next check sees damage in the stored code
    // alone.
    entry[entry.size() / 2] ^= 0x01;
    entry[entry.size() - 1] ^= 0x80;  // the stored code itself
    EXPECT_TRUE(ReadEntry(bits, "secret", entry, {}).corrupted) << bits;
  }
}

TEST(AesEntry, WrongPasswordFailsTheVerifier) {
  // Fixed salt, so that the verifiers of both passwords are known to differ.
  kwtest::ScratchRoot root;
  const std::string dir = root.Path();
  kwtest::WriteFile(dir + "/pw", "right");
  kwtest::WriteFile(dir + "/plain", "some data");
  Oracle("aes-encrypt 256 " + kwtest::Quote(dir + "/pw") + " 000102030405060708090a0b0c0d0e0f " +
         kwtest::Quote(dir + "/plain") + " " + kwtest::Quote(dir + "/entry"));
  const Bytes entry = AsBytes(kwtest::ReadFile(dir + "/entry"));
  TAESCryptoTransform t(256, 2, 8);
  t.Initialize(TCryptoTransformMode::Decryption, kItem);
  t.GenerateKey("wrong");
  // 18 bytes are the salt of 16 and the verifier of 2.
  ASSERT_TRUE(t.LoadFileStorageStartBlock(entry.data(), 18));
  EXPECT_FALSE(t.CheckPassword("wrong", kItem));
  EXPECT_TRUE(t.CheckPassword("right", kItem));  // checking changes no key
  EXPECT_EQ(t.GetPassword(), "wrong");
  // The password event's new password goes through GenerateKey, over the loaded salt.
  t.GenerateKey("right");
  EXPECT_EQ(Hex(t.SaltValue()), "000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(t.LoadFileStorageStartBlock(entry.data(), 18));
  EXPECT_TRUE(t.CheckPassword("right", kItem));
  // What remains between the blocks is the nine bytes of "some data".
  Bytes body(entry.begin() + 18, entry.end() - 10);
  t.DecryptBuffer(body.data(), 0, body.size(), body.data(), 0);
  EXPECT_EQ(AsString(body), "some data");
  ASSERT_TRUE(t.LoadFileStorageEndBlock(entry.data() + entry.size() - 10, 10));
  EXPECT_FALSE(t.IsDirItemCorrupted(kItem, 0));
}

TEST(AesEntry, SizesAndExtraField) {
  // The start block is the salt plus the two verifier bytes, and the strength counts the key sizes
  // from 1.
  const struct {
    int bits;
    size_t salt, start;
    uint8_t strength;
  } cases[] = {{128, 8, 10, 1}, {192, 12, 14, 2}, {256, 16, 18, 3}};
  for (const auto& c : cases) {
    TAESCryptoTransform t(c.bits, 2, 8);
    EXPECT_EQ(t.KeyLengthBytes(), c.bits / 8);
    EXPECT_EQ(t.GetFileStorageStartBlockSize(), c.start);
    EXPECT_EQ(t.GetFileStorageEndBlockSize(), 10u);
    t.GenerateKey("pw");
    EXPECT_EQ(t.SaltValue().size(), c.salt);
    EXPECT_EQ(t.GetFileStorageStartBlock().size(), c.start);
    const TZAExtraFieldDataBlock field = t.GetExtraFieldData();
    EXPECT_EQ(field.headerID, 0x9901);
    // The size counts the seven data bytes without the four bytes of field ID and length before
    // them.
    EXPECT_EQ(field.dataSize, 7);
    ASSERT_TRUE(field.pData.has_value());
    // The bytes are the version as a little-endian 2, the letters "AE", the strength, and the
    // inner method as a little-endian 8.
    EXPECT_EQ(Hex(*field.pData), Hex(Bytes{0x02, 0x00, 0x41, 0x45, c.strength, 0x08, 0x00}));
  }
  TAESCryptoTransform stored(256, 1, 0);
  // Version 1 and method 0 change the first and the last pair, and 256 bits gives strength 03.
  EXPECT_EQ(Hex(*stored.GetExtraFieldData().pData), "01004145030000");
  for (int bad : {0, 64, 127, 512}) EXPECT_THROW(TAESCryptoTransform(bad, 2, 8), std::invalid_argument) << bad;
}

// The key stream depends on password and salt alone, so two entries sharing both would be
// encrypted with the same stream. No Initialize is called here: a fresh transform already draws
// salts as for encryption.
TEST(AesEntry, EveryNewEntryGetsItsOwnSalt) {
  TAESCryptoTransform a(256, 2, 8), b(256, 2, 8);
  a.GenerateKey("pw");
  b.GenerateKey("pw");
  EXPECT_NE(a.SaltValue(), b.SaltValue());
  // Encrypting again makes a new salt too; only decryption keeps the loaded one.
  const Bytes first = a.SaltValue();
  a.GenerateKey("pw");
  EXPECT_NE(a.SaltValue(), first);
}

TEST(AesEntry, ShortBlocksAndMissingKeysAreRefused) {
  TAESCryptoTransform t(128, 2, 8);
  t.Initialize(TCryptoTransformMode::Decryption, kItem);
  const Bytes bytes(20, 1);
  // One byte less than the 10 that the start block takes with a 128-bit key.
  EXPECT_FALSE(t.LoadFileStorageStartBlock(bytes.data(), 9));
  EXPECT_FALSE(t.LoadFileStorageStartBlock(nullptr, 10));
  EXPECT_FALSE(t.LoadFileStorageEndBlock(bytes.data(), 9));
  EXPECT_FALSE(t.CheckPassword("pw", kItem));   // nothing loaded
  EXPECT_TRUE(t.IsDirItemCorrupted(kItem, 0));  // nothing vouches for the data
  uint8_t buf[4] = {};
  // Written out as try and catch because the error code is checked too, which EXPECT_THROW cannot
  // do.
  try {
    t.EncryptBuffer(buf, 0, 4, buf, 0);
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.ErrorCode, 3);
  }
  EXPECT_THROW(t.DecryptBuffer(buf, 0, 4, buf, 0), ECipherException);
  EXPECT_THROW(t.GetFileStorageEndBlock(), ECipherException);
}

// Finishing the code ends the running computation, so the first result must be kept and handed out
// again. With its own code finished, the writing transform also reports the data as intact,
// although no end block was loaded.
TEST(AesEntry, EndBlockIsFinishedOnce) {
  TAESCryptoTransform t(192, 2, 8);
  t.GenerateKey("pw");
  Bytes data = Pattern(100, 1);
  t.EncryptBuffer(data.data(), 0, data.size(), data.data(), 0);
  const Bytes code = t.GetFileStorageEndBlock();
  EXPECT_EQ(t.GetFileStorageEndBlock(), code);
  EXPECT_FALSE(t.IsDirItemCorrupted(kItem, 0));
}

TEST(AesEntry, EmptyEntryStillHasHeaderAndCode) {
  kwtest::ScratchRoot root;
  kwtest::WriteFile(root.Path() + "/pw", "pw");
  const Bytes entry = WriteEntry(256, "pw", {}, {});
  // 16 bytes of salt, 2 of verifier and 10 of code, with no data between them.
  EXPECT_EQ(entry.size(), 28u);
  kwtest::WriteFile(root.Path() + "/entry", AsString(entry));
  EXPECT_EQ(Oracle("aes-decrypt 256 " + kwtest::Quote(root.Path() + "/pw") + " " +
                   kwtest::Quote(root.Path() + "/entry") + " " + kwtest::Quote(root.Path() + "/plain")),
            "verifier ok mac ok\n");
}

// The stream forms move by the offset from the current position, then read the block.
struct MemoryStream {
  Bytes data;
  int64_t position = 0;
  int64_t Seek(int64_t offset, int origin) {
    // Origin 0 counts from the start, 1 from the current position and other values from the end. A
    // target before the start gives -1 and leaves the position alone.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? position : static_cast<int64_t>(data.size());
    if (base + offset < 0) return -1;
    return position = base + offset;
  }
  int64_t Read(void* buffer, size_t count) {
    // A position at or past the end leaves nothing to read; without this test the unsigned
    // subtraction would wrap round.
    const size_t left = position >= static_cast<int64_t>(data.size()) ? 0 : data.size() - static_cast<size_t>(position);
    const size_t n = std::min(count, left);
    std::copy_n(data.begin() + position, n, static_cast<uint8_t*>(buffer));
    position += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
  }
};

TEST(AesEntry, StreamFormsOfTheLoads) {
  const Bytes entry = WriteEntry(128, "pw", Pattern(50, 2), {});
  MemoryStream s;
  s.data = Bytes(5, 0xEE);
  s.data.insert(s.data.end(), entry.begin(), entry.end());
  // Position 2 plus the offset 3 leads to byte 5, where the entry begins behind the filler. The
  // ten bytes of the start block then end at 15.
  s.position = 2;
  TAESCryptoTransform t(128, 2, 8);
  t.Initialize(TCryptoTransformMode::Decryption, kItem);
  t.GenerateKey("pw");
  ASSERT_TRUE(t.LoadFileStorageStartBlockFrom(s, 3));
  EXPECT_EQ(s.position, 15);
  EXPECT_TRUE(t.CheckPassword("pw", kItem));
  Bytes body(50);
  s.Read(body.data(), 50);
  t.DecryptBuffer(body.data(), 0, 50, body.data(), 0);
  EXPECT_EQ(body, Pattern(50, 2));
  // Reading the data left the stream at the end block, so the offset is 0.
  ASSERT_TRUE(t.LoadFileStorageEndBlockFrom(s, 0));
  EXPECT_FALSE(t.IsDirItemCorrupted(kItem, 0));
  // A stream that ends early gives no block.
  MemoryStream shortStream;
  shortStream.data = Bytes(entry.begin(), entry.begin() + 5);
  EXPECT_FALSE(t.LoadFileStorageStartBlockFrom(shortStream, 0));
  // The stream has five bytes, so -100 leads before its start wherever the last load stopped, and
  // the failed seek must give no block.
  EXPECT_FALSE(t.LoadFileStorageEndBlockFrom(shortStream, -100));
}

TEST(AesEntry, VeryLongPasswordMatchesTheReference) {
  kwtest::ScratchRoot root;
  // HMAC first hashes a key longer than its own block, so a password of 40,000 bytes takes a path
  // that short ones do not.
  const std::string password = AsString(Pattern(40000, 3));
  kwtest::WriteFile(root.Path() + "/pw", password);
  const Bytes plain = Pattern(64, 4);
  kwtest::WriteFile(root.Path() + "/entry", AsString(WriteEntry(256, password, plain, {})));
  EXPECT_EQ(Oracle("aes-decrypt 256 " + kwtest::Quote(root.Path() + "/pw") + " " +
                   kwtest::Quote(root.Path() + "/entry") + " " + kwtest::Quote(root.Path() + "/plain")),
            "verifier ok mac ok\n");
}

}  // namespace
}  // namespace kwcrypto
