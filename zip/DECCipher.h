// Block cipher framework: the cipher base class with its counter mode, AES (Rijndael), and the
// process-wide list of cipher classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RtlBase.h"

namespace kw {

// Chaining modes. Only cmCTR is built; the others are kept so the numbering stays as it is,
// and coding in one of them raises ECipherException code 4.
enum TCipherMode : uint8_t { cmCTS, cmCBC, cmCFB, cmOFB, cmCTR, cmECB, cmCTSMAC, cmCBCMAC, cmCFBMAC };

class ECipherException : public Exception {
 public:
  ECipherException(int errorCode, std::u16string message);
  int ErrorCode;
};

struct TCipherSizes {
  size_t MaxKeySize;  // bytes
  size_t BlockSize;   // bytes
  size_t UserSize;    // bytes of the class's private area (key schedules)
};

// The process-wide key-size check: off (default) clamps an oversized key passed to Init,
// on raises ECipherException code 2.
bool CipherKeySizeCheck();
void SetCipherKeySizeCheck(bool on);

class TCipher {
 public:
  virtual ~TCipher();
  TCipher(const TCipher&) = delete;
  TCipher& operator=(const TCipher&) = delete;

  virtual const char* ClassName() const = 0;

  TCipherMode Mode() const { return FMode; }
  void SetMode(TCipherMode mode) { FMode = mode; }
  size_t KeySize() const { return FKeySize; }
  size_t BufSize() const { return FBufSize; }
  // Bit 0: a key was installed through InitKey; bit 1: initialised.
  uint32_t Flags() const { return FFlags; }
  bool Initialized() const { return (FFlags & 2) != 0; }

  // Keys the cipher with the first min(keyLength, key size) bytes of key, then wipes the
  // caller's key bytes so that the plain key does not stay in its memory.
  void InitKey(std::vector<uint8_t>& key, size_t keyLength, const uint8_t* iVector = nullptr);
  // Keys the cipher; iVector (block size bytes) or none.
  virtual void Init(const void* key, size_t size, const uint8_t* iVector) = 0;
  // Back to the start of the chain.
  void Done();
  // Wipes the state: flags, vectors, buffer, key schedule and the counter.
  void Protect();

  // Codes dataSize bytes in the current mode; source and dest may be the same buffer. In cmCTR
  // both directions are one operation and the key-stream position carries over between calls.
  void EncodeBuffer(const void* source, void* dest, size_t dataSize);
  void DecodeBuffer(const void* source, void* dest, size_t dataSize);

  // One block in place.
  virtual void EncodeBlock(uint8_t* block) = 0;
  virtual void DecodeBlock(uint8_t* block) = 0;

 protected:
  explicit TCipher(const TCipherSizes& sizes);

  // Clears the initialised flag, wipes, and clamps (or checks) the key size.
  void BeginKeySetup(size_t& size);
  void FinishKeySetup(const uint8_t* iVector);
  void SetFlag(int index, bool value);
  uint8_t* User() { return FUser.data(); }
  const uint8_t* User() const { return FUser.data(); }

  // Counter mode over whole blocks: for each block, increments the counter block and xors the
  // encryption of the counter into data. Classes may do it faster; the default uses EncodeBlock.
  virtual void CtrXorBlocks(uint8_t* data, size_t blocks, uint8_t* counter);
  static void IncrementCounter(uint8_t* counter);

 private:
  void CheckInitialized() const;
  void CodeCtr(uint8_t* data, size_t size);

  TCipherMode FMode = cmCTS;
  size_t FKeySize, FBufSize;
  std::vector<uint8_t> FBuffer, FVector, FFeedback, FUser;
  uint32_t FFlags = 0;
  size_t ctrMode_Position;
  std::vector<uint8_t> ctrMode_EncryptionBlock, ctrMode_Nonce;
};

// AES (FIPS 197): keys up to 32 bytes, 16-byte blocks. Uses the processor's AES instructions
// where present, else lookup tables; the results are the same.
class TCipher_Rijndael : public TCipher {
 public:
  TCipher_Rijndael();
  // An empty key leaves the cipher uninitialised; otherwise InitKey (key, keyLength).
  TCipher_Rijndael(std::vector<uint8_t>& key, uint16_t keyLength);
  ~TCipher_Rijndael() override;

  static TCipherSizes CipherSizes() { return {32, 16, 480}; }
  const char* ClassName() const override { return "TCipher_Rijndael"; }

  // Key sizes up to 16 bytes give 10 rounds, up to 24 bytes 12, above 14; shorter keys are
  // padded with zero bytes.
  void Init(const void* key, size_t size, const uint8_t* iVector) override;
  void EncodeBlock(uint8_t* block) override;
  void DecodeBlock(uint8_t* block) override;
  int Rounds() const { return FRounds; }

 protected:
  void CtrXorBlocks(uint8_t* data, size_t blocks, uint8_t* counter) override;

 private:
  int FRounds = 14;
};

// The list of cipher classes, filled at start-up.
struct TCipherClass {
  std::string ClassName;  // "TCipher_Rijndael"
  std::string ShortName;  // "Rijndael"
  TCipherSizes Sizes;
  std::unique_ptr<TCipher> (*Create)();  // a new cipher without key
};

// The class name without the leading T and without the part up to the underscore.
std::string CipherShortName(std::string_view className);
void RegisterCipher(std::string_view className, TCipherSizes sizes, std::unique_ptr<TCipher> (*create)());
// By short or class name, ASCII case-insensitive; null when unknown.
const TCipherClass* CipherByName(std::string_view name);
std::vector<std::string> CipherNames();

}  // namespace kw
