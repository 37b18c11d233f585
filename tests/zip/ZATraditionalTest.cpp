/*
 * Tests the classic zip cipher against outside programs and against itself: keys and encrypted
 * output are compared with a reference script, entries of the zip tool are decrypted here, and the
 * buffer functions are matched with the byte functions. A key state is set up from the password
 * and moves on with each byte handled. So the 12 header bytes have to go through it first and the
 * body after them, in order and with the same state.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "tests/zip/CryptoTestSupport.h"
#include "zip/ZACrc32.h"
#include "zip/ZATraditional.h"

namespace kwcrypto {
namespace {

using namespace kw;

// ZipCrc32Update works on the raw register, so the usual start value of all ones and the final
// inversion are applied here.
uint32_t PkzipCrc(const Bytes& b) {
  return ZipCrc32Update(0xFFFFFFFFu, b.data(), static_cast<int64_t>(b.size())) ^ 0xFFFFFFFFu;
}

// Raw deflate data -> bytes (empty optional on a zlib error).
bool RawInflate(const uint8_t* data, size_t size, size_t expected, Bytes& out) {
  // The 64 spare bytes let data that is longer than expected show up as a wrong result, instead of
  // ending at a full buffer.
  out.assign(expected + 64, 0);
  z_stream z{};
  // A negative window size means raw deflate data without the zlib header and checksum. Nothing
  // here notices altered contents, so callers must compare the bytes.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

uint16_t Le16(const std::string& b, size_t at) {
  // Each char passes through uint8_t first; a signed 0x80 would otherwise fill the upper bits with
  // ones.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16; }

TEST(PkzipClassic, KeysAgreeWithReference) {
  // The explicit length keeps the zero byte inside the password, where a plain C string would end.
  // The long one runs the key update over 303 bytes.
  const std::string passwords[] = {"", "secret", std::string("\xff\x00\x80\x7f", 4), std::string(300, 'x') + "end"};
  for (const auto& pw : passwords) {
    PkzipClassicKeys keys;
    PkzipClassicInitKeys(pw, keys);
    char mine[32];
    snprintf(mine, sizeof mine, "%08x %08x %08x", keys.Key0, keys.Key1, keys.Key2);
    EXPECT_EQ(std::string(mine) + "\n", Oracle("zipcrypto-keys " + kwtest::Quote(Hex(pw)))) << Hex(pw);
  }
  PkzipClassicKeys empty;
  PkzipClassicInitKeys("", empty);
  // With no password bytes mixed in, the keys are still the cipher's three starting constants.
  EXPECT_EQ(empty.Key0, 0x12345678u);
  EXPECT_EQ(empty.Key1, 0x23456789u);
  EXPECT_EQ(empty.Key2, 0x34567890u);
}

// Entries written by the zip tool, from a file and from a pipe, are checked and decrypted by
// us and then inflated by zlib. The tool sets the data-descriptor flag on encrypted entries,
// so their check byte is the modification time's high byte.
TEST(PkzipClassic, DecryptsEntriesOfTheZipTool) {
  kwtest::ScratchRoot root;
  std::string text;
  for (int i = 0; text.size() < 60000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  const std::string dir = root.Path() + "/work";
  std::filesystem::create_directories(dir);
  kwtest::WriteFile(dir + "/sample.txt", text);
  const struct {
    const char* name;
    const char* command;
  } cases[] = {{"from file", "zip -q -P secret a.zip sample.txt"},
               {"from pipe", "cat sample.txt | zip -q -P secret a.zip -"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zip tool adds to an archive that already exists, which would leave the first case's
    // entry in the second one's file.
    std::filesystem::remove(dir + "/a.zip");
    ASSERT_EQ(kwtest::Run("cd " + kwtest::Quote(dir) + " && " + c.command).exitCode, 0);
    const std::string zip = kwtest::ReadFile(dir + "/a.zip");
    ASSERT_GE(zip.size(), 30u);
    ASSERT_EQ(Le32(zip, 0), 0x04034B50u);
    const uint16_t flags = Le16(zip, 6), method = Le16(zip, 8), modTime = Le16(zip, 10);
    const uint32_t crc = Le32(zip, 14);
    uint32_t compSize = Le32(zip, 18);
    // The data starts behind the 30 fixed bytes, the name and the extra area, whose lengths are at
    // offsets 26 and 28.
    const size_t dataAt = 30 + Le16(zip, 26) + Le16(zip, 28);
    ASSERT_TRUE(flags & 1);
    if (flags & 8) {
      // Sizes follow the data in the descriptor; take them from the central record instead.
      const size_t cd = zip.rfind(std::string("PK\x01\x02", 4));
      ASSERT_NE(cd, std::string::npos);
      compSize = Le32(zip, cd + 20);
    }
    ASSERT_LE(dataAt + compSize, zip.size());
    // The compressed size counts the 12 encryption bytes as well.
    ASSERT_GE(compSize, 12u);

    const auto* header = reinterpret_cast<const uint8_t*>(zip.data() + dataAt);
    PkzipClassicKeys keys;
    // Checking the password runs the header through the keys, which leaves them ready for the
    // first byte of the body.
    ASSERT_TRUE(PkzipClassicCheckPassword(header, 12, "secret", keys, crc, modTime, flags));
    Bytes body(header + 12, header + compSize);
    PkzipClassicDecodeBuffer(body.data(), body.size(), keys);
    Bytes plain;
    if (method == 8) {
      ASSERT_TRUE(RawInflate(body.data(), body.size(), text.size(), plain));
    } else {
      ASSERT_EQ(method, 0);
      plain = body;
    }
    EXPECT_EQ(AsString(plain), text);

    // A wrong password fails the check byte, or (1 in 256) passes it and then yields bytes
    // that are not the entry.
    PkzipClassicKeys wrong;
    if (PkzipClassicCheckPassword(header, 12, "Secret", wrong, crc, modTime, flags)) {
      Bytes garbage(header + 12, header + compSize);
      PkzipClassicDecodeBuffer(garbage.data(), garbage.size(), wrong);
      Bytes out;
      EXPECT_FALSE(RawInflate(garbage.data(), garbage.size(), text.size(), out) && AsString(out) == text);
    }
  }
}

// Our encryption, decrypted by the reference written from the published algorithm.
TEST(PkzipClassic, ReferenceDecryptsOurEncryption) {
  kwtest::ScratchRoot root;
  const std::string passwords[] = {"pw", std::string("\xe4\xf6\xfc\xdf", 4)};
  for (const auto& pw : passwords) {
    const Bytes plain = Pattern(5000, pw.size());
    const uint32_t crc = PkzipCrc(plain);
    PkzipClassicKeys keys;
    uint8_t header[12];
    // Making the header also leaves the keys advanced past it, so the encoding below must use this
    // same state.
    PkzipClassicMakeHeader(pw, crc, keys, header);
    // Encrypt in a larger buffer at an offset, in two pieces.
    Bytes buffer(7 + plain.size() + 9, 0xEE);
    std::copy(plain.begin(), plain.end(), buffer.begin() + 7);
    // The arguments are count, then offset. The second call goes on at 7 + 1234 with the key state
    // of the first and covers the other 3766 bytes.
    PkzipClassicEncodeBuffer(1234, 7, buffer.data(), keys);
    PkzipClassicEncodeBuffer(plain.size() - 1234, 7 + 1234, buffer.data(), keys);
    // The seven bytes before and nine after the data must still be 0xEE, so nothing was written
    // outside the range.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 7), Bytes(7, 0xEE));
    EXPECT_EQ(Bytes(buffer.end() - 9, buffer.end()), Bytes(9, 0xEE));

    Bytes file(12 + plain.size());
    std::copy(header, header + 12, file.begin());
    std::copy(buffer.begin() + 7, buffer.end() - 9, file.begin() + 12);
    kwtest::WriteFile(root.Path() + "/enc", AsString(file));
    const std::string out = Oracle("zipcrypto-decrypt " + kwtest::Quote(Hex(pw)) + " " +
                                   kwtest::Quote(root.Path() + "/enc") + " " + kwtest::Quote(root.Path() + "/dec"));
    char check[8];
    // The header's last two plain bytes are CRC bits 16-23 and then 24-31, the order in which the
    // reference prints them.
    snprintf(check, sizeof check, "%02x%02x", (crc >> 16) & 0xFF, crc >> 24);
    EXPECT_EQ(out, std::string(check) + "\n");
    EXPECT_EQ(kwtest::ReadFile(root.Path() + "/dec"), AsString(plain));
  }
}

TEST(PkzipClassic, BufferAndByteFormsAgree) {
  const Bytes plain = Pattern(777, 11);
  PkzipClassicKeys a, b;
  PkzipClassicInitKeys("key", a);
  PkzipClassicInitKeys("key", b);
  Bytes one = plain, two;
  PkzipClassicEncodeBuffer(one.size(), 0, one.data(), a);
  for (uint8_t p : plain) {
    // The stream byte is taken before EncodeByte, because encoding advances the keys; asking for
    // it does not.
    const uint8_t expected = p ^ PkzipClassicStreamByte(b);
    two.push_back(PkzipClassicEncodeByte(p, b));
    EXPECT_EQ(two.back(), expected);
  }
  EXPECT_EQ(one, two);
  EXPECT_EQ(a.Key0, b.Key0);
  EXPECT_EQ(a.Key2, b.Key2);
  // Decrypting in uneven pieces continues the same key state.
  PkzipClassicKeys d;
  PkzipClassicInitKeys("key", d);
  PkzipClassicDecodeBuffer(one.data(), 100, d);
  PkzipClassicDecodeBuffer(one.data() + 100, 1, d);
  PkzipClassicDecodeBuffer(one.data() + 101, one.size() - 101, d);
  EXPECT_EQ(one, plain);
}

// The header built from this CRC ends in 0xAB. With flag 0x0008 that byte is compared with the
// high byte of the modification time, without it with the top byte of the CRC: time 0xAB00 passes
// under 0x0009 and fails under 0x0001.
TEST(PkzipClassic, CheckByteFollowsTheDataDescriptorFlag) {
  const uint32_t crc = 0xAB12CD34u;
  PkzipClassicKeys keys;
  uint8_t header[12];
  PkzipClassicMakeHeader("pw", crc, keys, header);
  // Only byte 11 is compared: a CRC that differs in bits 16-23 still passes.
  const struct {
    uint32_t crc;
    uint16_t modTime, flags;
    bool ok;
  } cases[] = {
      {crc, 0x0000, 0x0001, true},         {0xAB000000u, 0x0000, 0x0001, true}, {0x12000000u, 0xAB00, 0x0001, false},
      {0x12000000u, 0xAB00, 0x0009, true}, {crc, 0x1200, 0x0009, false},        {crc, 0xABFF, 0x0008, true},
  };
  for (const auto& c : cases) {
    PkzipClassicKeys k;
    EXPECT_EQ(PkzipClassicCheckPassword(header, 12, "pw", k, c.crc, c.modTime, c.flags), c.ok)
        << std::hex << c.crc << " " << c.modTime << " " << c.flags;
  }
  // The header decrypts to the two CRC bytes behind ten random ones.
  uint8_t copy[12];
  std::copy(header, header + 12, copy);
  PkzipClassicKeys k;
  // The check decrypts the header in place, hence the copy.
  PkzipClassicCheckHeader("pw", k, copy);
  EXPECT_EQ(copy[10], 0x12);
  EXPECT_EQ(copy[11], 0xAB);
  uint8_t second[12];
  PkzipClassicMakeHeader("pw", crc, k, second);
  // Password and CRC are the same, so equal bytes here would mean that the header's first ten are
  // not random.
  EXPECT_NE(Bytes(header, header + 10), Bytes(second, second + 10));
}

TEST(PkzipClassic, EmptyPasswordOrShortHeaderIsWrong) {
  PkzipClassicKeys keys;
  uint8_t header[12];
  // The header is really made with the empty password, so its check byte would match; the refusal
  // comes from the password being empty.
  PkzipClassicMakeHeader("", 0x55000000u, keys, header);
  PkzipClassicKeys k;
  EXPECT_FALSE(PkzipClassicCheckPassword(header, 12, "", k, 0x55000000u, 0, 1));
  EXPECT_FALSE(PkzipClassicCheckPassword(nullptr, 0, "", k, 0, 0, 1));
  PkzipClassicMakeHeader("pw", 0x55000000u, keys, header);
  EXPECT_FALSE(PkzipClassicCheckPassword(header, 11, "pw", k, 0x55000000u, 0, 1));
  EXPECT_FALSE(PkzipClassicCheckPassword(nullptr, 12, "pw", k, 0x55000000u, 0, 1));
  // The same header passes at full length, which leaves the 11 bytes and the null pointer as the
  // reasons for the two refusals above.
  EXPECT_TRUE(PkzipClassicCheckPassword(header, 12, "pw", k, 0x55000000u, 0, 1));
}

}  // namespace
}  // namespace kwcrypto
