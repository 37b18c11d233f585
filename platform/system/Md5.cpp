#include "platform/system/Md5.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace kw::plat {

namespace {

// Fetched once: an implicit fetch on every initialisation would cost more than hashing a
// small slice.
const EVP_MD* Md5Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (!md) throw std::runtime_error("MD5 is not available");
  return md;
}

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void Check(int ok) {
  if (ok != 1) throw std::runtime_error("MD5 computation failed");
}

}  // namespace

Md5::Md5() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  ctx_ = ctx;
  Init();
}

Md5::~Md5() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Md5::Init() { Check(EVP_DigestInit_ex(Ctx(ctx_), Md5Algorithm(), nullptr)); }

void Md5::Update(const void* data, size_t length) {
  if (length > 0) Check(EVP_DigestUpdate(Ctx(ctx_), data, length));
}

void Md5::Final(uint8_t* digest) {
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(Ctx(ctx_), digest, &n));
  Init();
}

void Md5OneShot(const void* data, size_t length, uint8_t* digest) {
  thread_local Md5 md5;
  md5.Init();
  md5.Update(data, length);
  md5.Final(digest);
}

}  // namespace kw::plat
