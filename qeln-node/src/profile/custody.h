#pragma once
// Text forms that stand in for secrets in the profile file and in bundles:
// salts, password hashes, derived encryption keys and encrypted payloads, in
// the current forms and the two older forms that are still read. Pure
// computations: no files, no shared state, no logging.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/secret.h"

namespace qeln {

inline constexpr std::uint32_t kKdfIterations = 210000;  // written by the current forms
// Highest count accepted from a text that came from outside (an imported bundle).
inline constexpr std::uint32_t kMaxImportedKdfIterations = 10'000'000;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kMinPasswordBytes = 4;
inline constexpr std::string_view kPasswordHashTag = "pbkdf2-sha256-v1";
inline constexpr std::string_view kPayloadTag = "chacha20poly1305-v1";

using Salt = std::array<std::uint8_t, kSaltBytes>;

inline constexpr std::size_t kDerivedKeyBytes = 32;

// 16 bytes from the secure random source.
Salt new_salt();

// PBKDF2-HMAC-SHA256 of the secret's bytes; `iterations` 0 counts as 1.
void pbkdf2_sha256(std::string_view secret, std::span<const std::uint8_t> salt,
                   std::uint64_t iterations, std::span<std::uint8_t> out);

// "pbkdf2-sha256-v1$<count>$<64 hex digest>". Only tests pass another count.
std::string hash_password_pbkdf2(std::string_view secret, std::span<const std::uint8_t> salt,
                                 std::uint32_t iterations = kKdfIterations);

// True when the stored hash (current or older form) is that of the secret.
// A wrong secret is false; a malformed current-form text is an error.
Result<bool> verify_password_hash(std::string_view secret, std::span<const std::uint8_t> salt,
                                  std::string_view stored_hash);

// PBKDF2-HMAC-SHA256 (secret, salt + the fixed label, count), 32 bytes; 0
// or 1 run once.
Secret derive_profile_encryption_key(std::string_view secret, std::span<const std::uint8_t> salt,
                                     std::uint32_t iterations);

// "chacha20poly1305-v1$<count>$<nonce hex>$<sealed hex>" with a fresh nonce.
// Only tests pass another count.
std::string encrypt_profile_secret(std::string_view plaintext, std::string_view secret,
                                   std::span<const std::uint8_t> salt,
                                   std::uint32_t iterations = kKdfIterations);

// The plaintext of a current-form payload, or of an older-form one (handed
// to decrypt_legacy_secret). Errors name "private key" for every payload.
Result<Secret> decrypt_profile_secret(std::string_view payload, std::string_view secret,
                                      std::span<const std::uint8_t> salt);

// Reads the older XOR-keystream form only; no integrity check exists in it.
Result<Secret> decrypt_legacy_secret(std::string_view payload, std::string_view secret,
                                     std::span<const std::uint8_t> salt);

// Hex-decodes a stored salt; failure: "{what} decode failed: {hex reader's text}".
Result<std::vector<std::uint8_t>> decode_salt_hex(std::string_view hex, std::string_view what);

// "password must be at least 4 characters" when shorter than 4 UTF-8 bytes.
Status check_password_length(std::string_view password);

// Refuses a current-form hash or payload whose stated count exceeds `limit`,
// before anything is derived from it. Other texts pass (their own reader
// reports them).
Status check_iteration_limit(std::string_view stored_text,
                             std::uint32_t limit = kMaxImportedKdfIterations);

// Whether a hash or payload text is in its current form (by its leading tag).
bool is_current_password_hash(std::string_view text);
bool is_current_payload(std::string_view text);

}  // namespace qeln
