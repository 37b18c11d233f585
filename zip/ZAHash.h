// Hash descriptors and their registry (ids 0 to 8), and SHA-1, which registers itself at
// start-up as id 3 under the name "SHA1".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kw {

// Running state of any registered hash (block length up to 128 bytes).
struct THashContext {
  uint32_t Hash[16];    // chaining value
  uint64_t Length;      // message bytes taken so far
  uint32_t Index;       // bytes waiting in Buffer
  uint8_t Buffer[128];  // the unfinished block
};

using THashInitProc = void (*)(THashContext& context);
using THashUpdateProc = void (*)(THashContext& context, const void* message, size_t length);
using THashFinalProc = void (*)(THashContext& context, uint8_t* digest);  // HDigestlen bytes

constexpr uint16_t C_HashSig = 0x3D7A;
constexpr uint16_t C_HashDescSize = 80;
constexpr uint32_t C_HashVers = 0x00010003;
constexpr int MaxHashAlgId = 8;
constexpr int HashIdSHA1 = 3;
constexpr size_t MaxHashBlockLen = 128;
constexpr size_t MaxHashDigestLen = 64;

struct THashDesc {
  uint16_t HSig;        // C_HashSig
  uint16_t HDSize;      // C_HashDescSize
  uint32_t HDVersion;   // C_HashVers
  uint16_t HBlockLen;   // bytes
  uint16_t HDigestlen;  // bytes
  THashInitProc HInit;
  THashFinalProc HFinal;
  THashUpdateProc HUpdateXL;
  uint16_t HAlgNum;         // the registry id
  char HName[20];           // up to 19 characters
  const uint32_t* HPtrOID;  // object identifier components
  uint16_t HLenOID;         // number of components
  uint8_t HReserved[16];
};

// Fills slot id only when id equals HAlgNum and the signature, version and size fields are
// right; otherwise the call is ignored.
void AddHashDesc(int id, const THashDesc* desc);
// The descriptor in slot id, when id is 0..8 and the slot holds a matching one; else null.
const THashDesc* HashDescById(int id);
// The first registered descriptor whose name equals the first 19 characters of name
// (ASCII case-insensitive); else null.
const THashDesc* HashDescByName(std::string_view name);

// SHA-1 (FIPS 180-1).
const THashDesc& Sha1HashDesc();
void Sha1Init(THashContext& context);
void Sha1Update(THashContext& context, const void* message, size_t length);
void Sha1Final(THashContext& context, uint8_t* digest);  // 20 bytes
// Runs whole 64-byte blocks through a SHA-1 chaining value (5 words), padding nothing: for
// loops that hash many messages of one fixed shape.
void Sha1CompressBlocks(uint32_t* hash, const uint8_t* blocks, size_t count);

}  // namespace kw
