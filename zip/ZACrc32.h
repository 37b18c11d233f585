// The ZIP CRC-32 (reflected polynomial 0xEDB88320).
#pragma once

#include <array>
#include <cstdint>

namespace kw {

// The byte table: entry i is the CRC register after shifting in byte i from zero.
extern const std::array<uint32_t, 256> ZipCrc32Table;

// One byte step, as the traditional cipher's key update uses it.
inline uint32_t ZipCrc32Byte(uint32_t crc, uint8_t b) { return ZipCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// Updates a running CRC register over length bytes. The register starts at 0xFFFFFFFF and the
// value stored in an archive is its complement. A null buffer or a length below 1 leaves the
// register unchanged.
uint32_t ZipCrc32Update(uint32_t crc, const void* buffer, int64_t length);

}  // namespace kw
