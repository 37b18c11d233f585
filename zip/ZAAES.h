// AES-encrypted entries: salt and password verifier in front of the data, AES in counter mode
// over the compressed data, HMAC-SHA1 authentication code behind it, extra field 0x9901.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zip/DECCipher.h"
#include "zip/ZAKeyDerivation.h"
#include "zip/ZARecords.h"

namespace kw {

struct TDirItem;  // the directory's entry record; the AES transform does not look into it

enum class TCryptoTransformMode { Encryption, Decryption };

// The per-entry encryption object.
class TZACryptoTransform {
 public:
  virtual ~TZACryptoTransform() = default;

  virtual void GenerateKey(const std::string& password) = 0;
  virtual bool CheckPassword(const std::string& password, const TDirItem& item) = 0;
  virtual const std::vector<uint8_t>& GetKey() const = 0;
  virtual std::string GetPassword() const = 0;
  virtual void Initialize(TCryptoTransformMode mode, const TDirItem& item);
  virtual void Reset() = 0;
  // Code inputCount bytes from inputBuffer + inputOffset into outputBuffer + outputOffset (the
  // same place is allowed); the result is inputCount.
  virtual size_t DecryptBuffer(const uint8_t* inputBuffer, size_t inputOffset, size_t inputCount, uint8_t* outputBuffer,
                               size_t outputOffset) = 0;
  virtual size_t EncryptBuffer(const uint8_t* inputBuffer, size_t inputOffset, size_t inputCount, uint8_t* outputBuffer,
                               size_t outputOffset) = 0;
  // The bytes in front of the entry's data.
  virtual std::vector<uint8_t> GetFileStorageStartBlock() const = 0;
  // Takes the start block from the bytes read at the start of the entry's data; false when
  // fewer than GetFileStorageStartBlockSize bytes are given.
  virtual bool LoadFileStorageStartBlock(const uint8_t* bytes, size_t count) = 0;
  virtual size_t GetFileStorageStartBlockSize() const = 0;
  // The bytes behind the entry's data.
  virtual std::vector<uint8_t> GetFileStorageEndBlock() = 0;
  // Takes the end block read behind the data; false when fewer than its size are given.
  virtual bool LoadFileStorageEndBlock(const uint8_t* bytes, size_t count) = 0;
  virtual size_t GetFileStorageEndBlockSize() const = 0;
  virtual bool IsDirItemCorrupted(const TDirItem& item, uint32_t crc32) = 0;
  virtual TZAExtraFieldDataBlock GetExtraFieldData() const = 0;

  TCryptoTransformMode TransformMode() const { return FTransformMode; }

  // Stream forms of the two loads: move the stream by offset from where it stands (origin 1 =
  // current position), then read the block. Stream is any type with Seek(offset, origin) and
  // Read(buffer, count) answering negative values on failure, as the platform's File does.
  template <class Stream>
  bool LoadFileStorageStartBlockFrom(Stream& stream, int64_t offset) {
    return LoadFrom(stream, offset, GetFileStorageStartBlockSize(), true);
  }
  template <class Stream>
  bool LoadFileStorageEndBlockFrom(Stream& stream, int64_t offset) {
    return LoadFrom(stream, offset, GetFileStorageEndBlockSize(), false);
  }

 protected:
  TCryptoTransformMode FTransformMode = TCryptoTransformMode::Encryption;

 private:
  template <class Stream>
  bool LoadFrom(Stream& stream, int64_t offset, size_t size, bool start) {
    if (offset != 0 && stream.Seek(offset, 1) < 0) return false;
    std::vector<uint8_t> block(size);
    const auto got = stream.Read(block.data(), size);
    if (got < 0) return false;
    const auto count = static_cast<size_t>(got);
    return start ? LoadFileStorageStartBlock(block.data(), count) : LoadFileStorageEndBlock(block.data(), count);
  }
};

class TAESCryptoTransform : public TZACryptoTransform {
 public:
  static constexpr int KeyIterations = 1000;
  static constexpr size_t AuthenticationCodeSize = 10;

  // strength: key length in bits, 128, 192 or 256 (anything else: std::invalid_argument);
  // cryptVersion: the vendor version (2); actualCompMethod: the method behind the encryption.
  TAESCryptoTransform(int strength, uint16_t cryptVersion, uint16_t actualCompMethod);
  ~TAESCryptoTransform() override;

  // Keeps the password and derives the keys: over the salt already loaded when decrypting (with
  // none loaded yet, LoadFileStorageStartBlock derives them), otherwise over a new random salt.
  void GenerateKey(const std::string& password) override;
  // Whether the password's verifier, over the loaded salt, equals the stored one; changes no key.
  bool CheckPassword(const std::string& password, const TDirItem& item) override;
  // The encryption key buffer; the cipher wipes it when it takes the key.
  const std::vector<uint8_t>& GetKey() const override { return FEncryptionKey; }
  std::string GetPassword() const override { return FPassword; }
  void Reset() override;
  size_t DecryptBuffer(const uint8_t* inputBuffer, size_t inputOffset, size_t inputCount, uint8_t* outputBuffer,
                       size_t outputOffset) override;
  size_t EncryptBuffer(const uint8_t* inputBuffer, size_t inputOffset, size_t inputCount, uint8_t* outputBuffer,
                       size_t outputOffset) override;
  // Salt, then the 2-byte verifier.
  std::vector<uint8_t> GetFileStorageStartBlock() const override;
  // Reads the salt, derives the keys from the password over it, then takes the stored verifier.
  bool LoadFileStorageStartBlock(const uint8_t* bytes, size_t count) override;
  size_t GetFileStorageStartBlockSize() const override { return FKeyLengthBytes / 2 + 2; }
  // Finishes the authentication code over the ciphertext (once; later calls give the same code).
  std::vector<uint8_t> GetFileStorageEndBlock() override;
  bool LoadFileStorageEndBlock(const uint8_t* bytes, size_t count) override;
  size_t GetFileStorageEndBlockSize() const override { return FAuthenticationCodeSize; }
  // True when the code over the ciphertext differs from the stored one (the CRC is not compared).
  bool IsDirItemCorrupted(const TDirItem& item, uint32_t crc32) override;
  // Extra field 0x9901: version, "AE", strength 1/2/3, actual method.
  TZAExtraFieldDataBlock GetExtraFieldData() const override;

  uint16_t KeyLengthBytes() const { return FKeyLengthBytes; }
  const std::vector<uint8_t>& SaltValue() const { return FSaltValue; }
  const std::vector<uint8_t>& PasswordVerificationValue() const { return FPasswordVerificationValue; }

 private:
  void DeriveAESKeys();
  void RequireKey() const;
  const std::vector<uint8_t>& FinishCode();

  std::unique_ptr<TPBKDF2> FKeyGenerator;
  THMAC_Context FHMAC_Context{};
  bool FHmacStarted = false;
  bool FHmacFinished = false;
  std::vector<uint8_t> FComputedCode;
  const THashDesc* FPHash;
  std::unique_ptr<TCipher_Rijndael> FCryptor;
  uint16_t FKeyLengthBytes;
  std::vector<uint8_t> FHashKey, FEncryptionKey, FPasswordVerificationValue, FSaltValue, FAuthenticationCode;
  // The verifier the keys were derived with (from FPassword over FSaltValue); empty before.
  std::vector<uint8_t> FDerivedVerifier;
  std::string FPassword;
  uint16_t FVersion;
  uint16_t FActualCompressionMethod;
  size_t FAuthenticationCodeSize = AuthenticationCodeSize;
};

}  // namespace kw
