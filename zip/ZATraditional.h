// The traditional ZIP cipher: three 32-bit keys driven by the password and the plain bytes,
// and the 12-byte encryption header in front of an entry's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kw {

struct PkzipClassicKeys {
  uint32_t Key0 = 0x12345678u;
  uint32_t Key1 = 0x23456789u;
  uint32_t Key2 = 0x34567890u;
};

constexpr size_t PkzipClassicHeaderSize = 12;

// Sets the initial keys, then updates them with each byte of the password (8-bit string,
// bytes as they are). An empty password leaves the initial keys.
void PkzipClassicInitKeys(const std::string& password, PkzipClassicKeys& keys);
// The key update with one plain byte.
void PkzipClassicUpdateKeys(uint8_t plain, PkzipClassicKeys& keys);
// The next key-stream byte; the keys stay as they are.
uint8_t PkzipClassicStreamByte(const PkzipClassicKeys& keys);
// Encrypts one byte and updates the keys with the plain byte.
uint8_t PkzipClassicEncodeByte(uint8_t plain, PkzipClassicKeys& keys);
// Decrypts length bytes in place.
void PkzipClassicDecodeBuffer(void* buffer, size_t length, PkzipClassicKeys& keys);
// Encrypts the length bytes at buffer + offset in place.
void PkzipClassicEncodeBuffer(size_t length, size_t offset, void* buffer, PkzipClassicKeys& keys);
// Initialises the keys from the password and decrypts the 12 header bytes in place; the keys
// are then ready for the entry's data.
void PkzipClassicCheckHeader(const std::string& password, PkzipClassicKeys& keys, uint8_t* header);
// Checks the password against the 12 encryption-header bytes the caller read at the start of
// the entry's data (headerSize is the number of bytes actually read). Decrypted byte 11 must
// equal the high byte of modTime when bit 3 (data descriptor) of flags is set, else the high
// byte of crc32. False for an empty password (the header is not looked at) and for fewer than
// 12 bytes. On success the keys are ready for the data.
bool PkzipClassicCheckPassword(const uint8_t* header, size_t headerSize, const std::string& password,
                               PkzipClassicKeys& keys, uint32_t crc32, uint16_t modTime, uint16_t flags);
// Builds and encrypts the header written in front of a new entry: ten random bytes, then
// bits 16-23 and 24-31 of the entry's CRC-32. Initialises the keys from the password first
// and leaves them ready for the data.
void PkzipClassicMakeHeader(const std::string& password, uint32_t crc32, PkzipClassicKeys& keys, uint8_t* header);

}  // namespace kw
