// HMAC (RFC 2104) over a registered hash, PBKDF2 (RFC 2898) and the key generator of the
// AES entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zip/ZAHash.h"

namespace kw {

struct THMAC_Context {
  THashContext HashCtx;                // the running inner hash
  uint8_t HashBlock[MaxHashBlockLen];  // the key block, xored with the current pad
  const THashDesc* PHashDesc;
};

// Starts an HMAC with the key; a key longer than the hash's block is hashed first.
void HmacBegin(THMAC_Context& context, const THashDesc* desc, const void* key, size_t keyLength);
void HmacFeed(THMAC_Context& context, const void* data, size_t length);
// Writes the HDigestlen bytes of the code.
void HmacEnd(THMAC_Context& context, uint8_t* digest);

// PBKDF2 with HMAC over desc; keyLength bytes into key. Returns 0, 1 when desc is missing,
// 2 when its digest length is 0. An iteration count below 1 counts as 1.
int DeriveKeyPbkdf2(const THashDesc* desc, const void* password, size_t passwordLength, const void* salt,
                    size_t saltLength, int iterations, void* key, size_t keyLength);

// PBKDF2-HMAC-SHA1 key generator over a password and a salt. Passwords of any length are taken.
class TPBKDF2 {
 public:
  // A new random salt of saltSize bytes.
  TPBKDF2(const std::string& password, size_t saltSize, int iterations);
  TPBKDF2(const std::string& password, const uint8_t* salt, size_t saltLength, int iterations);
  ~TPBKDF2();
  TPBKDF2(const TPBKDF2&) = delete;
  TPBKDF2& operator=(const TPBKDF2&) = delete;

  std::vector<uint8_t> GetKeyBytes(size_t cb) const;
  int IterationCount() const { return FIterationNumber; }
  std::vector<uint8_t> GetSaltValue() const { return FSaltValue; }
  void Initialize() {}
  void Reset() {}

 private:
  int FIterationNumber;
  std::vector<uint8_t> FSaltValue;
  std::string FPassword;
};

}  // namespace kw
