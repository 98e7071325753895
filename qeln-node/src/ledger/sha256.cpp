#include "ledger/sha256.h"

// The low-level SHA256_* calls are deprecated in OpenSSL 3 in favour of EVP,
// but EVP allocates per context and copies through a method table; the plain
// struct makes a midstate copy a memcpy, which the header hashing relies on.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace qeln {

static_assert(sizeof(SHA256_CTX) <= 112, "Sha256 state buffer too small");
static_assert(alignof(SHA256_CTX) <= 8, "Sha256 state buffer misaligned");

namespace {

SHA256_CTX* ctx_of(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

Hash32 digest(const void* data, std::size_t size) {
  Hash32 out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, size);
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace

Hash32 sha256(std::span<const std::uint8_t> data) { return digest(data.data(), data.size()); }

Hash32 sha256(std::string_view data) { return digest(data.data(), data.size()); }

Hash32 sha256d(std::span<const std::uint8_t> data) {
  Hash32 first = digest(data.data(), data.size());
  return digest(first.data(), first.size());
}

Hash32 sha256d(std::string_view data) {
  Hash32 first = digest(data.data(), data.size());
  return digest(first.data(), first.size());
}

Sha256::Sha256() {
  std::memset(state_, 0, sizeof state_);
  SHA256_Init(ctx_of(state_));
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  SHA256_Update(ctx_of(state_), data.data(), data.size());
  return *this;
}

Sha256& Sha256::update(std::string_view data) {
  SHA256_Update(ctx_of(state_), data.data(), data.size());
  return *this;
}

Hash32 Sha256::finish() {
  Hash32 out;
  finish(out);
  return out;
}

void Sha256::finish(std::span<std::uint8_t, 32> out) { SHA256_Final(out.data(), ctx_of(state_)); }

}  // namespace qeln
