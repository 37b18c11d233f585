/*
 * Encrypts and decrypts with a key stream that advances with each plain byte, so bytes must be
 * handled in order and both directions feed plain text to the update. Writing starts with
 * PkzipClassicMakeHeader and reading with PkzipClassicCheckPassword; the same keys then go on to
 * the entry's data without a reset.
 */
#include "zip/ZATraditional.h"

#include "platform/system/Random.h"
#include "zip/ZACrc32.h"

namespace kw {

namespace {

inline void Update(uint8_t plain, uint32_t& k0, uint32_t& k1, uint32_t& k2) {
  // The order matters: Key1 takes in the new Key0, and Key2 the new Key1. The sums wrap at 32
  // bits, as the cipher requires.
  k0 = ZipCrc32Byte(k0, plain);
  k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
  k2 = ZipCrc32Byte(k2, static_cast<uint8_t>(k1 >> 24));
}

inline uint8_t StreamByte(uint32_t k2) {
  // With Key2 at 0x34567890, t is 0x7892 and the product 0x7892 * 0x7893 gives the byte 0xAB.
  const uint32_t t = (k2 | 2) & 0xFFFF;  // only the low 16 bits reach the result
  return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

}  // namespace

void PkzipClassicInitKeys(const std::string& password, PkzipClassicKeys& keys) {
  keys = PkzipClassicKeys{};
  for (char c : password) PkzipClassicUpdateKeys(static_cast<uint8_t>(c), keys);
}

void PkzipClassicUpdateKeys(uint8_t plain, PkzipClassicKeys& keys) { Update(plain, keys.Key0, keys.Key1, keys.Key2); }

uint8_t PkzipClassicStreamByte(const PkzipClassicKeys& keys) { return StreamByte(keys.Key2); }

uint8_t PkzipClassicEncodeByte(uint8_t plain, PkzipClassicKeys& keys) {
  const uint8_t cipher = plain ^ StreamByte(keys.Key2);
  Update(plain, keys.Key0, keys.Key1, keys.Key2);
  return cipher;
}

void PkzipClassicDecodeBuffer(void* buffer, size_t length, PkzipClassicKeys& keys) {
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t k0 = keys.Key0, k1 = keys.Key1, k2 = keys.Key2;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t plain = p[i] ^ StreamByte(k2);
    p[i] = plain;
    Update(plain, k0, k1, k2);
  }
  // Storing the keys back lets data be passed in pieces with the same result as one call.
  keys = {k0, k1, k2};
}

void PkzipClassicEncodeBuffer(size_t length, size_t offset, void* buffer, PkzipClassicKeys& keys) {
  auto* p = static_cast<uint8_t*>(buffer) + offset;
  uint32_t k0 = keys.Key0, k1 = keys.Key1, k2 = keys.Key2;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t plain = p[i];
    p[i] = plain ^ StreamByte(k2);
    Update(plain, k0, k1, k2);
  }
  keys = {k0, k1, k2};
}

void PkzipClassicCheckHeader(const std::string& password, PkzipClassicKeys& keys, uint8_t* header) {
  PkzipClassicInitKeys(password, keys);
  PkzipClassicDecodeBuffer(header, PkzipClassicHeaderSize, keys);
}

bool PkzipClassicCheckPassword(const uint8_t* header, size_t headerSize, const std::string& password,
                               PkzipClassicKeys& keys, uint32_t crc32, uint16_t modTime, uint16_t flags) {
  if (password.empty() || header == nullptr || headerSize < PkzipClassicHeaderSize) return false;
  uint8_t plain[PkzipClassicHeaderSize];
  // Decryption works in place, so a copy keeps the caller's header usable for another password.
  for (size_t i = 0; i < PkzipClassicHeaderSize; ++i) plain[i] = header[i];
  PkzipClassicCheckHeader(password, keys, plain);
  const uint8_t check = (flags & 0x0008) ? static_cast<uint8_t>(modTime >> 8) : static_cast<uint8_t>(crc32 >> 24);
  // One matching byte does not prove the password: about one wrong password in 256 matches too.
  return plain[11] == check;
}

void PkzipClassicMakeHeader(const std::string& password, uint32_t crc32, PkzipClassicKeys& keys, uint8_t* header) {
  plat::RandomBytes(header, 10);
  header[10] = static_cast<uint8_t>(crc32 >> 16);
  header[11] = static_cast<uint8_t>(crc32 >> 24);
  PkzipClassicInitKeys(password, keys);
  for (size_t i = 0; i < PkzipClassicHeaderSize; ++i) header[i] = PkzipClassicEncodeByte(header[i], keys);
}

}  // namespace kw
