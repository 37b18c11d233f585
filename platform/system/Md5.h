// MD5 digests (RFC 1321): a running computation and a one-shot form.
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

}  // namespace kw::plat
