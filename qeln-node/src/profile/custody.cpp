#include "profile/custody.h"

#include <limits>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/panic.h"
#include "ledger/sha256.h"
#include "ledger/text.h"

namespace qeln {
namespace {

constexpr std::string_view kKeyLabel = ":mivok-sealed-key-r3";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find('$', start);
    if (pos == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Unsigned 32-bit decimal: optional '+', digits only.
Result<std::uint32_t> parse_count(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (ctx == nullptr) panic("EVP_CIPHER_CTX_new failed");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::vector<std::uint8_t> seal(const Secret& key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext) {
  CipherCtx c;
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  int len = 0;
  int total = 0;
  bool ok = EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key.bytes().data(),
                               nonce.data()) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
    total = len;
  }
  ok = ok && EVP_EncryptFinal_ex(c.ctx, out.data() + total, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                                 out.data() + plaintext.size()) == 1;
  if (!ok) panic("chacha20-poly1305 seal failed");
  return out;
}

// The plaintext, or nothing on any authentication failure.
std::optional<Secret> open(const Secret& key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagBytes) return std::nullopt;
  const std::size_t text_len = sealed.size() - kTagBytes;
  CipherCtx c;
  Secret out = Secret::zeros(text_len);
  int len = 0;
  int total = 0;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(text_len), sealed.end(), tag.begin());
  bool ok = EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key.bytes().data(),
                               nonce.data()) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                                 tag.data()) == 1;
  if (ok && text_len > 0) {
    ok = EVP_DecryptUpdate(c.ctx, out.bytes().data(), &len, sealed.data(),
                           static_cast<int>(text_len)) == 1;
    total = len;
  }
  ok = ok && EVP_DecryptFinal_ex(c.ctx, out.bytes().data() + total, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

Result<Secret> checked_utf8(Secret plain) {
  if (auto err = utf8_error(plain.view())) {
    return std::unexpected(fmt::format("private key utf8 decode failed: {}", *err));
  }
  return plain;
}

// Parses the count field of a current-form text; nullopt when it is not one.
std::optional<Result<std::uint32_t>> stated_count(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields[0] != kPasswordHashTag && fields[0] != kPayloadTag) return std::nullopt;
  if (fields.size() < 2) return std::nullopt;
  return parse_count(fields[1]);
}

}  // namespace

Salt new_salt() {
  Salt salt{};
  random_bytes(salt);
  return salt;
}

void pbkdf2_sha256(std::string_view secret, std::span<const std::uint8_t> salt,
                   std::uint64_t iterations, std::span<std::uint8_t> out) {
  // One fetch per process: the algorithm object is immutable and shareable.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  if (kdf == nullptr) panic("PBKDF2 is not available in OpenSSL");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) panic("EVP_KDF_CTX_new failed");
  std::uint64_t iter = iterations == 0 ? 1 : iterations;
  int no_compliance_checks = 1;  // old profiles carry short salts and low counts
  static const std::uint8_t kEmpty[1] = {0};
  void* pass = secret.empty() ? static_cast<void*>(const_cast<std::uint8_t*>(kEmpty))
                              : static_cast<void*>(const_cast<char*>(secret.data()));
  void* salt_ptr = salt.empty() ? const_cast<std::uint8_t*>(kEmpty)
                                : const_cast<std::uint8_t*>(salt.data());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass, secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_ptr, salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_compliance_checks),
      OSSL_PARAM_construct_end(),
  };
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) panic("PBKDF2 derivation failed");
}

std::string hash_password_pbkdf2(std::string_view secret, std::span<const std::uint8_t> salt,
                                 std::uint32_t iterations) {
  if (iterations == 0) iterations = 1;  // a stated count of 0 would never verify
  Secret digest = Secret::zeros(kDerivedKeyBytes);
  pbkdf2_sha256(secret, salt, iterations, digest.bytes());
  return fmt::format("{}${}${}", kPasswordHashTag, iterations, to_hex(digest.bytes()));
}

Result<bool> verify_password_hash(std::string_view secret, std::span<const std::uint8_t> salt,
                                  std::string_view stored_hash) {
  const auto fields = split_fields(stored_hash);
  if (fields[0] != kPasswordHashTag) {
    Sha256 h;
    h.update(salt);
    h.update(secret);
    Secret digest = Secret::zeros(32);
    h.finish(digest.bytes().first<32>());
    const std::string hex = to_hex(digest.bytes());
    return hex.size() == stored_hash.size() &&
           CRYPTO_memcmp(hex.data(), stored_hash.data(), hex.size()) == 0;
  }
  if (fields.size() < 2) return std::unexpected("password hash iteration metadata missing");
  if (fields.size() < 3) return std::unexpected("password hash digest missing");
  if (fields.size() > 3) return std::unexpected("password hash metadata malformed");
  auto count = parse_count(fields[1]);
  if (!count) {
    return std::unexpected(fmt::format("password hash iteration parse failed: {}", count.error()));
  }
  if (*count == 0) return std::unexpected("invalid password hash iteration count");
  Secret digest = Secret::zeros(kDerivedKeyBytes);
  pbkdf2_sha256(secret, salt, *count, digest.bytes());
  const std::string hex = to_hex(digest.bytes());
  return hex.size() == fields[2].size() &&
         CRYPTO_memcmp(hex.data(), fields[2].data(), hex.size()) == 0;
}

Secret derive_profile_encryption_key(std::string_view secret, std::span<const std::uint8_t> salt,
                                     std::uint32_t iterations) {
  std::vector<std::uint8_t> derivation_salt(salt.begin(), salt.end());
  const auto label = bytes_of(kKeyLabel);
  derivation_salt.insert(derivation_salt.end(), label.begin(), label.end());
  Secret key = Secret::zeros(kDerivedKeyBytes);
  pbkdf2_sha256(secret, derivation_salt, iterations, key.bytes());
  return key;
}

std::string encrypt_profile_secret(std::string_view plaintext, std::string_view secret,
                                   std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  const Secret key = derive_profile_encryption_key(secret, salt, iterations);
  std::array<std::uint8_t, kNonceBytes> nonce{};
  random_bytes(nonce);
  const auto sealed = seal(key, nonce, bytes_of(plaintext));
  return fmt::format("{}${}${}${}", kPayloadTag, iterations, to_hex(nonce), to_hex(sealed));
}

Result<Secret> decrypt_profile_secret(std::string_view payload, std::string_view secret,
                                      std::span<const std::uint8_t> salt) {
  const auto fields = split_fields(payload);
  if (fields[0] != kPayloadTag) return decrypt_legacy_secret(payload, secret, salt);
  if (fields.size() < 2) return std::unexpected("encrypted payload missing iterations");
  auto count = parse_count(fields[1]);
  if (!count) {
    return std::unexpected(
        fmt::format("encrypted payload iteration parse failed: {}", count.error()));
  }
  if (fields.size() < 3) return std::unexpected("encrypted payload missing nonce");
  if (fields.size() < 4) return std::unexpected("encrypted payload missing ciphertext");
  if (fields.size() > 4) return std::unexpected("encrypted payload malformed");
  auto nonce = hex_decode(fields[2]);
  if (!nonce) return std::unexpected(fmt::format("encrypted nonce decode failed: {}", nonce.error()));
  if (nonce->size() != kNonceBytes) return std::unexpected("encrypted nonce length invalid");
  auto sealed = hex_decode(fields[3]);
  if (!sealed) {
    return std::unexpected(fmt::format("encrypted ciphertext decode failed: {}", sealed.error()));
  }
  std::optional<Secret> plain = open(derive_profile_encryption_key(secret, salt, *count), *nonce, *sealed);
  if (!plain) return std::unexpected("private key decrypt failed");
  return checked_utf8(std::move(*plain));
}

Result<Secret> decrypt_legacy_secret(std::string_view payload, std::string_view secret,
                                     std::span<const std::uint8_t> salt) {
  auto decoded = hex_decode_secret(payload);
  if (!decoded) return std::unexpected(fmt::format("private key decode failed: {}", decoded.error()));
  const std::span<std::uint8_t> plain = decoded->bytes();
  Sha256 prefix;
  prefix.update(secret);
  prefix.update(salt);
  Secret stream = Secret::zeros(32);
  for (std::size_t offset = 0, block = 0; offset < plain.size(); offset += 32, ++block) {
    std::array<std::uint8_t, 8> counter{};
    for (std::size_t k = 0; k < 8; ++k) counter[k] = static_cast<std::uint8_t>(block >> (8 * k));
    Sha256 h = prefix;
    h.update(counter);
    h.finish(stream.bytes().first<32>());
    for (std::size_t k = 0; k < 32 && offset + k < plain.size(); ++k) {
      plain[offset + k] ^= stream.bytes()[k];
    }
  }
  return checked_utf8(std::move(*decoded));
}

Result<std::vector<std::uint8_t>> decode_salt_hex(std::string_view hex, std::string_view what) {
  auto bytes = hex_decode(hex);
  if (!bytes) return std::unexpected(fmt::format("{} decode failed: {}", what, bytes.error()));
  return std::move(*bytes);
}

Status check_password_length(std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    return std::unexpected(fmt::format("password must be at least {} characters", kMinPasswordBytes));
  }
  return {};
}

Status check_iteration_limit(std::string_view stored_text, std::uint32_t limit) {
  auto count = stated_count(stored_text);
  if (!count || !*count) return {};
  if (**count > limit) {
    return std::unexpected(
        fmt::format("iteration count {} exceeds the limit of {}", **count, limit));
  }
  return {};
}

bool is_current_password_hash(std::string_view text) { return text.starts_with(kPasswordHashTag); }

bool is_current_payload(std::string_view text) { return text.starts_with(kPayloadTag); }

}  // namespace qeln
