/*
 * Converts between hex text and secp256k1 keys and signatures, and derives and checks bech32
 * addresses built on public-key text. A private key given as text passes decode_private_key before
 * it is used, so a later library refusal of it panics, while malformed caller input comes back as
 * an error value. Deriving a public key and signing run on a blinded per-thread context; parsing,
 * serialising and verifying share one static context. Messages are hashed with SHA-256 first, and
 * the library sees only the digest.
 */
#include "ledger/crypto.h"

#include <openssl/rand.h>
#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <vector>

#include "ledger/bech32.h"
#include "ledger/hex.h"
#include "ledger/panic.h"
#include "ledger/sha256.h"

namespace qeln {

namespace {

// An uncompressed key is 65 bytes, hence 130 hex digits.
constexpr std::size_t kMaxPublicKeyHex = 130;
// 72 bytes of DER in hex, the size of the buffer sign_message serialises into.
constexpr std::size_t kMaxSignatureHex = 144;
constexpr std::string_view kAddressHrp = "tqeln";

constexpr std::size_t kSecretKeyBytes = 32;

// Parsing, serialising and verifying touch no secret and need no
// precomputation beyond the library's static tables, so the read-only static
// context serves every thread at once. The self test guards against a
// miscompiled library before its first use.
const secp256k1_context* public_context() {
  // The initialiser runs once even when several threads arrive together, so the self test has
  // finished before a caller gets the pointer.
  static const secp256k1_context* ctx = [] {
    secp256k1_selftest();
    return secp256k1_context_static;
  }();
  return ctx;
}

// Key creation and signing use a per-thread context, randomised once
// (blinding against side channels; results do not depend on it).
class SigningContext {
 public:
  SigningContext() : ctx_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
    if (ctx_ == nullptr) panic("secp256k1 context oluşturulamadı");
    Secret seed = Secret::zeros(32);
    random_bytes(seed.bytes());
    const int ok = secp256k1_context_randomize(ctx_, seed.bytes().data());
    if (!ok) panic("secp256k1 context randomize başarısız");
  }
  ~SigningContext() { secp256k1_context_destroy(ctx_); }
  // The destructor frees ctx_, so a copy would free the same context twice.
  SigningContext(const SigningContext&) = delete;
  SigningContext& operator=(const SigningContext&) = delete;
  const secp256k1_context* get() const { return ctx_; }

 private:
  secp256k1_context* ctx_;
};

const secp256k1_context* signing_context() {
  // Built on a thread's first use and destroyed when that thread ends, so the pointer must not
  // outlive the thread or be passed to another.
  thread_local SigningContext ctx;
  return ctx.get();
}

// Hex decode and range check of a private key, with the caller-visible texts.
Result<Secret> decode_private_key(std::string_view hex) {
  auto key = hex_decode_secret(hex);
  if (!key) return std::unexpected("Private key hex decode hatası: " + key.error());
  // The size test must come first: the library takes a bare pointer and reads 32 bytes from it. It
  // then refuses zero and any value not below the group order.
  if (key->size() != kSecretKeyBytes || secp256k1_ec_seckey_verify(public_context(), key->bytes().data()) != 1) {
    return std::unexpected(std::string("Private key parse hatası: malformed or out-of-range secret key"));
  }
  return key;
}

std::string compressed_public_key_hex(const Secret& key) {
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_create(signing_context(), &pubkey, key.bytes().data())) {
    panic("secp256k1 accepted a secret key but refused to derive its public key");
  }
  std::array<std::uint8_t, 33> out;
  // Goes in as the buffer's capacity and comes back as the bytes written: 33 for a compressed key,
  // which gives 66 hex digits.
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(public_context(), out.data(), &len, &pubkey, SECP256K1_EC_COMPRESSED);
  return to_hex(std::span(out.data(), len));
}

// Shape test shared by the public-key and signature texts: non-empty, bounded,
// even length, hex digits only.
std::optional<std::vector<std::uint8_t>> decode_bounded_hex(std::string_view text, std::size_t max_len) {
  // The length is bounded before decoding, so an oversized text is refused without the work of
  // converting it. With a limit of 130, a text of 130 digits goes on and one of 132 stops here.
  if (text.empty() || text.size() > max_len || text.size() % 2 != 0) return std::nullopt;
  auto decoded = hex_decode(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its count as an int, so a span longer than INT_MAX is filled in several
    // calls. An empty span makes no call.
    int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) panic("secure random source failed (RAND_bytes)");
    done += static_cast<std::size_t>(chunk);
  }
}

KeyPair generate_keypair() {
  Secret key = Secret::zeros(kSecretKeyBytes);
  // A draw that is zero or not below the group order is thrown away whole. Reducing it into range
  // instead would make some keys likelier than others. A repeat is extremely rare.
  do {
    random_bytes(key.bytes());
  } while (secp256k1_ec_seckey_verify(public_context(), key.bytes().data()) != 1);
  std::string public_key = compressed_public_key_hex(key);
  return KeyPair{to_hex_secret(key.bytes()), std::move(public_key)};
}

Result<std::string> public_key_from_private_key(std::string_view private_key_hex) {
  auto key = decode_private_key(private_key_hex);
  if (!key) return std::unexpected(std::move(key.error()));
  return compressed_public_key_hex(*key);
}

Result<std::string> sign_message(std::string_view private_key_hex, std::string_view message) {
  auto key = decode_private_key(private_key_hex);
  if (!key) return std::unexpected(std::move(key.error()));
  Hash32 digest = sha256(message);
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(signing_context(), &sig, digest.data(), key->bytes().data(),
                            secp256k1_nonce_function_rfc6979, nullptr)) {
    panic("secp256k1 accepted a secret key but refused to sign with it");
  }
  // The integers r and s take up to 33 bytes each plus 2 of tag and length, and the sequence
  // header 2 more: 2 * 35 + 2 = 72. A failure to fit is therefore a panic, not an error for the
  // caller.
  std::array<std::uint8_t, 72> der;
  std::size_t len = der.size();
  if (!secp256k1_ecdsa_signature_serialize_der(public_context(), der.data(), &len, &sig)) {
    panic("secp256k1 DER serialisation overflowed 72 bytes");
  }
  return to_hex(std::span(der.data(), len));
}

Result<bool> verify_signature(std::string_view public_key_hex, std::string_view message,
                              std::string_view signature_hex) {
  const secp256k1_context* ctx = public_context();

  secp256k1_pubkey pubkey;
  auto key_bytes = decode_bounded_hex(public_key_hex, kMaxPublicKeyHex);
  // The bound alone would let through other lengths, such as 40 bytes, so the two encoded sizes
  // are tested here; the parser then checks the prefix byte and that the point is on the curve.
  // The key is judged before the signature, so when both are malformed the key's error is the one
  // returned.
  if (!key_bytes || (key_bytes->size() != 33 && key_bytes->size() != 65) ||
      !secp256k1_ec_pubkey_parse(ctx, &pubkey, key_bytes->data(), key_bytes->size())) {
    return std::unexpected(std::string("Public key parse hatası: malformed public key"));
  }

  secp256k1_ecdsa_signature sig;
  auto sig_bytes = decode_bounded_hex(signature_hex, kMaxSignatureHex);
  if (!sig_bytes || !secp256k1_ecdsa_signature_parse_der(ctx, &sig, sig_bytes->data(), sig_bytes->size())) {
    return std::unexpected(std::string("Signature parse hatası: malformed signature"));
  }

  Hash32 digest = sha256(message);
  // The library accepts only lower-S signatures; a high-S one is false here.
  return secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &pubkey) == 1;
}

std::string address_from_public_key(std::string_view public_key_text) {
  Hash32 digest = sha256(public_key_text);
  // 20 of the digest's 32 bytes are 160 bits, which split into exactly 32 five-bit characters with
  // no padding.
  auto address = bech32_encode(kAddressHrp, std::span(digest.data(), 20));
  if (!address) panic("bech32 encoding with a fixed prefix failed: " + address.error());
  return std::move(*address);
}

Status check_address(std::string_view text) {
  // "tqeln" "1", 32 data characters (the 20 bytes), 6 checksum characters.
  constexpr std::size_t kAddressLength = 44;
  if (text.empty()) return std::unexpected("the address is empty");
  const std::string prefix = std::string(kAddressHrp) + "1";
  // Tested before the length, so a text for another network is told about its prefix even when its
  // length is wrong too.
  if (!text.starts_with(prefix)) return std::unexpected("the address does not start with " + prefix);
  if (text.size() != kAddressLength) {
    return std::unexpected("the address is not " + std::to_string(kAddressLength) + " characters long");
  }
  std::vector<std::uint8_t> values;
  values.reserve(text.size() - prefix.size());
  // Past the 6-character prefix, 38 characters remain: 32 of data and 6 of checksum.
  for (const char c : text.substr(prefix.size())) {
    const int v = bech32_char_value(c);
    if (v < 0) return std::unexpected("the address holds a character that no address has");
    values.push_back(static_cast<std::uint8_t>(v));
  }
  // The checksum also covers the prefix, so that is passed along, and the values keep their last 6
  // entries.
  if (!bech32_checksum_valid(kAddressHrp, values)) return std::unexpected("the address checksum does not match");
  return {};
}

}  // namespace qeln
