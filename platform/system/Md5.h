// MD5 digests (RFC 1321): a running computation, a one-shot form, and many slices of one size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw::plat {

constexpr size_t MD5_DIGEST_BYTES = 16;

// A running MD5 computation; ready after construction and after each Final.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Starts over (drops whatever was fed since the last Final).
  void Init();
  void Update(const void* data, size_t length);
  // Writes the 16 digest bytes and starts over.
  void Final(uint8_t* digest);

 private:
  void* ctx_ = nullptr;
};

// The digest of one buffer into 16 bytes.
void Md5OneShot(const void* data, size_t length, uint8_t* digest);

// The digests of count slices of sliceSize bytes each, one after the other from data, into
// count x 16 bytes. Where the processor has the vector lanes (AVX-512), slices whose size is a
// multiple of 64 are hashed 16 at a time.
void Md5Slices(const void* data, size_t sliceSize, size_t count, uint8_t* digests);
// Whether Md5Slices hashes 16 at a time here; tests switch the lanes off to check the other way.
bool Md5LanesInUse();
void AllowMd5Lanes(bool allowed);

}  // namespace kw::plat
