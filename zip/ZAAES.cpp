/*
 * Carries one encrypted archive entry from password to authenticated data. A password and a salt
 * are stretched by PBKDF2 into a cipher key, an HMAC key and a two-byte verifier, and buffers then
 * pass through AES in counter mode while the HMAC runs over the ciphertext. When writing, the
 * order is Initialize, GenerateKey, start block, buffers, end block. When reading, GenerateKey may
 * only keep the password until the start block brings the salt, and the end block is loaded before
 * the corruption check. The cipher position and the HMAC are shared running state, so buffers must
 * come in stream order.
 */
#include "zip/ZAAES.h"

#include <stdexcept>

namespace kw {

namespace {

// The volatile pointer keeps the stores from being optimised away as dead writes before the memory
// is released. The size stays as it is, so callers clear separately.
void Wipe(std::vector<uint8_t>& bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

void WipeContext(THMAC_Context& context) {
  volatile uint8_t* p = reinterpret_cast<uint8_t*>(&context);
  for (size_t i = 0; i < sizeof context; ++i) p[i] = 0;
}

// Compares without stopping at the first difference.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  // Collects the differing bits of all n bytes, so the running time does not show where a mismatch
  // lies.
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

void TZACryptoTransform::Initialize(TCryptoTransformMode mode, const TDirItem& /*item*/) { FTransformMode = mode; }

TAESCryptoTransform::TAESCryptoTransform(int strength, uint16_t cryptVersion, uint16_t actualCompMethod)
    : FPHash(HashDescByName("SHA1")),
      FKeyLengthBytes(static_cast<uint16_t>(strength / 8)),
      FVersion(cryptVersion),
      FActualCompressionMethod(actualCompMethod) {
  if (strength != 128 && strength != 192 && strength != 256)
    throw std::invalid_argument("AES key strength must be 128, 192 or 256 bits");
  if (FPHash == nullptr) throw std::logic_error("SHA1 is not registered");
}

TAESCryptoTransform::~TAESCryptoTransform() { Reset(); }

void TAESCryptoTransform::Reset() {
  Wipe(FPassword);
  FPassword.clear();
  FKeyGenerator.reset();
  FCryptor.reset();
  for (auto* b :
       {&FHashKey, &FEncryptionKey, &FPasswordVerificationValue, &FDerivedVerifier, &FSaltValue, &FAuthenticationCode,
        &FComputedCode}) {
    Wipe(*b);
    b->clear();
  }
  WipeContext(FHMAC_Context);
  FHmacStarted = FHmacFinished = false;
  // No method sets the length again, so after Reset another entry needs a new object.
  FKeyLengthBytes = 0;
}

// The mode decides where the salt comes from, so Initialize has to run first. The salt is half the
// key length: a 256-bit key has 32 bytes and takes a 16-byte salt.
void TAESCryptoTransform::GenerateKey(const std::string& password) {
  FPassword = password;
  const size_t saltLength = FKeyLengthBytes / 2;
  if (FTransformMode == TCryptoTransformMode::Decryption) {
    // Without a salt yet the keys wait for the start block, which derives them over its salt:
    // keys over a salt of our own would be thrown away unused.
    if (FSaltValue.empty()) return;
    FKeyGenerator = std::make_unique<TPBKDF2>(FPassword, FSaltValue.data(), FSaltValue.size(), KeyIterations);
  } else {
    // This generator serves only to supply the new salt; DeriveAESKeys replaces it with one over
    // that same salt.
    FKeyGenerator = std::make_unique<TPBKDF2>(FPassword, saltLength, KeyIterations);
    FSaltValue = FKeyGenerator->GetSaltValue();
  }
  DeriveAESKeys();
}

void TAESCryptoTransform::DeriveAESKeys() {
  const size_t kl = FKeyLengthBytes;
  FKeyGenerator = std::make_unique<TPBKDF2>(FPassword, FSaltValue.data(), FSaltValue.size(), KeyIterations);
  // With a 32-byte key this asks for 66 bytes: 0-31 encrypt, 32-63 key the HMAC, 64-65 are the
  // verifier.
  std::vector<uint8_t> derived = FKeyGenerator->GetKeyBytes(2 * kl + 2);
  for (auto* b : {&FEncryptionKey, &FHashKey}) Wipe(*b);
  FEncryptionKey.assign(derived.begin(), derived.begin() + static_cast<ptrdiff_t>(kl));
  FHashKey.assign(derived.begin() + static_cast<ptrdiff_t>(kl), derived.begin() + static_cast<ptrdiff_t>(2 * kl));
  FPasswordVerificationValue.assign(derived.end() - 2, derived.end());
  // Kept apart because loading a start block overwrites the other copy with the stored verifier.
  FDerivedVerifier = FPasswordVerificationValue;
  Wipe(derived);

  HmacBegin(FHMAC_Context, FPHash, FHashKey.data(), FHashKey.size());
  FHmacStarted = true;
  FHmacFinished = false;
  Wipe(FComputedCode);
  FComputedCode.clear();

  // Taking the key wipes FEncryptionKey, so nothing after this may read the key from there.
  FCryptor = std::make_unique<TCipher_Rijndael>(FEncryptionKey, FKeyLengthBytes);
  // A new cipher starts in cmCTS, in which coding raises an exception.
  FCryptor->SetMode(cmCTR);
}

// Two bytes let about one wrong password in 65536 through, so true is no proof; the authentication
// code decides. A match does not switch the keys to this password either.
bool TAESCryptoTransform::CheckPassword(const std::string& password, const TDirItem& /*item*/) {
  if (FPasswordVerificationValue.size() != 2) return false;
  // The keys' own password over the loaded salt: its verifier is known already.
  if (password == FPassword && FDerivedVerifier.size() == 2)
    return SameBytes(FDerivedVerifier.data(), FPasswordVerificationValue.data(), 2);
  TPBKDF2 generator(password, FSaltValue.data(), FSaltValue.size(), KeyIterations);
  std::vector<uint8_t> derived = generator.GetKeyBytes(2 * static_cast<size_t>(FKeyLengthBytes) + 2);
  const bool same = SameBytes(derived.data() + derived.size() - 2, FPasswordVerificationValue.data(), 2);
  Wipe(derived);
  return same;
}

void TAESCryptoTransform::RequireKey() const {
  if (!FCryptor || !FHmacStarted)
    throw ECipherException(3, u"TCipher_Rijndael is not initialized call Init() or InitKey() before.");
}

size_t TAESCryptoTransform::EncryptBuffer(const uint8_t* inputBuffer, size_t inputOffset, size_t inputCount,
                                          uint8_t* outputBuffer, size_t outputOffset) {
  RequireKey();
  if (inputCount == 0) return 0;
  uint8_t* out = outputBuffer + outputOffset;
  FCryptor->EncodeBuffer(inputBuffer + inputOffset, out, inputCount);
  // The HMAC covers ciphertext, hence the output here, after encoding.
  if (!FHmacFinished) HmacFeed(FHMAC_Context, out, inputCount);
  return inputCount;
}

size_t TAESCryptoTransform::DecryptBuffer(const uint8_t* inputBuffer, size_t inputOffset, size_t inputCount,
                                          uint8_t* outputBuffer, size_t outputOffset) {
  RequireKey();
  if (inputCount == 0) return 0;
  const uint8_t* in = inputBuffer + inputOffset;
  // Must precede decoding: input and output may be the same place, and decoding would overwrite
  // the ciphertext.
  if (!FHmacFinished) HmacFeed(FHMAC_Context, in, inputCount);
  FCryptor->DecodeBuffer(in, outputBuffer + outputOffset, inputCount);
  return inputCount;
}

std::vector<uint8_t> TAESCryptoTransform::GetFileStorageStartBlock() const {
  std::vector<uint8_t> block(FSaltValue);
  block.insert(block.end(), FPasswordVerificationValue.begin(), FPasswordVerificationValue.end());
  return block;
}

bool TAESCryptoTransform::LoadFileStorageStartBlock(const uint8_t* bytes, size_t count) {
  const size_t saltLength = FKeyLengthBytes / 2;
  if (bytes == nullptr || count < saltLength + 2) return false;
  FSaltValue.assign(bytes, bytes + saltLength);
  // Deriving sets the verifier from the password, so the stored one is assigned afterwards; the
  // other order would lose it. A wrong password still returns true here and shows up in
  // CheckPassword.
  DeriveAESKeys();
  FPasswordVerificationValue.assign(bytes + saltLength, bytes + saltLength + 2);
  return true;
}

const std::vector<uint8_t>& TAESCryptoTransform::FinishCode() {
  if (!FHmacFinished) {
    uint8_t digest[MaxHashDigestLen];
    HmacEnd(FHMAC_Context, digest);
    // SHA-1 gives 20 bytes, of which the first 10 are kept.
    FComputedCode.assign(digest, digest + FAuthenticationCodeSize);
    FHmacFinished = true;
  }
  return FComputedCode;
}

std::vector<uint8_t> TAESCryptoTransform::GetFileStorageEndBlock() {
  RequireKey();
  FAuthenticationCode = FinishCode();
  return FAuthenticationCode;
}

bool TAESCryptoTransform::LoadFileStorageEndBlock(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count < FAuthenticationCodeSize) return false;
  FAuthenticationCode.assign(bytes, bytes + FAuthenticationCodeSize);
  return true;
}

bool TAESCryptoTransform::IsDirItemCorrupted(const TDirItem& /*item*/, uint32_t /*crc32*/) {
  // Without a key or a stored code nothing vouches for the data.
  if (!FHmacStarted || FAuthenticationCode.size() != FAuthenticationCodeSize) return true;
  // Finishing closes the HMAC, so all ciphertext must have gone through DecryptBuffer before this
  // check.
  const auto& code = FinishCode();
  return !SameBytes(code.data(), FAuthenticationCode.data(), FAuthenticationCodeSize);
}

TZAExtraFieldDataBlock TAESCryptoTransform::GetExtraFieldData() const {
  const int bits = FKeyLengthBytes * 8;
  const uint8_t strength = bits == 128 ? 1 : bits == 192 ? 2 : 3;
  TZAExtraFieldDataBlock field;
  field.headerID = 0x9901;
  field.dataSize = 7;
  // Two-byte values go low byte first: version 2 becomes 02 00.
  field.pData = std::vector<uint8_t>{static_cast<uint8_t>(FVersion),
                                     static_cast<uint8_t>(FVersion >> 8),
                                     0x41,
                                     0x45,
                                     strength,
                                     static_cast<uint8_t>(FActualCompressionMethod),
                                     static_cast<uint8_t>(FActualCompressionMethod >> 8)};
  return field;
}

}  // namespace kw
