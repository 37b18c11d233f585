// MD5 digests (RFC 1321): a running computation, a one-shot form, and many slices of one size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
// count x 16 bytes. Slices whose size is a multiple of 64 are hashed 16 at a time in AVX-512
// lanes or 8 at a time in AVX2 lanes where the processor has them (chosen at run time); the
// rest one by one. Every path gives the same digests.
void Md5Slices(const void* data, size_t sliceSize, size_t count, uint8_t* digests);

// The paths of Md5Slices, narrowest first.
enum class Md5Path { Scalar, Avx2, Avx512 };
// The path in use: the widest the processor has, unless the environment variable
// KESTROWAN_MD5_LANES ("scalar", "avx2" or "avx512") caps it, or UseMd5Path chose another.
Md5Path Md5PathInUse();
bool Md5PathAvailable(Md5Path path);
// The path a value of KESTROWAN_MD5_LANES gives here: the widest the processor has up to the
// one named (any other value caps nothing).
Md5Path Md5PathCappedBy(std::string_view name);
// Makes Md5Slices take path from now on (for tests and measurements); false, and nothing
// changes, where the processor lacks it.
bool UseMd5Path(Md5Path path);

}  // namespace kw::plat
