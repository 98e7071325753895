#pragma once
// SHA-256 (OpenSSL). Digests are used as computed, never byte-reversed.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qeln {

using Hash32 = std::array<std::uint8_t, 32>;

Hash32 sha256(std::span<const std::uint8_t> data);
Hash32 sha256(std::string_view data);
// SHA-256 applied twice (block hashes, transaction ids, merkle pairs).
Hash32 sha256d(std::span<const std::uint8_t> data);
Hash32 sha256d(std::string_view data);

// Incremental hashing. The object holds the whole hash state by value, so a
// copy is a cheap snapshot: hash a common prefix once (midstate), then copy it
// for each suffix.
class Sha256 {
 public:
  Sha256();
  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view data);
  // The digest of everything given so far; the object may not be updated
  // afterwards (copy it first to keep going).
  Hash32 finish();
  // The same into a caller's buffer (a digest that is itself secret).
  void finish(std::span<std::uint8_t, 32> out);

 private:
  // OpenSSL's SHA256_CTX, kept opaque so this header pulls in no OpenSSL
  // declarations (size checked in sha256.cpp).
  alignas(8) unsigned char state_[112];
};

}  // namespace qeln
