#pragma once
// secp256k1 keys written as hex text, ECDSA signatures over SHA-256 of a text
// message, and addresses derived from public-key text. All functions are
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/secret.h"

namespace qeln {

// private_key: 64 lowercase hex characters; public_key: compressed, 66
// lowercase hex characters.
struct KeyPair {
  Secret private_key;
  std::string public_key;
};

// A fresh key pair from the system's secure random source.
KeyPair generate_keypair();

// The compressed public key (66 lowercase hex) of a private key given in hex
// of either case. Errors: "Private key hex decode hatası: {}" (hex problem) or
// "Private key parse hatası: malformed or out-of-range secret key".
Result<std::string> public_key_from_private_key(std::string_view private_key_hex);

// DER signature (lowercase hex, lower-S, RFC 6979 nonce, so deterministic) of
// SHA-256 over the message bytes. Private-key errors as above.
Result<std::string> sign_message(std::string_view private_key_hex, std::string_view message);

// Whether the DER signature is a valid lower-S signature of SHA-256(message)
// by the key (33-byte compressed or 65-byte uncompressed, hex of either case).
// A wrong signature is false, not an error. Errors: "Public key parse hatası:
// malformed public key", "Signature parse hatası: malformed signature".
Result<bool> verify_signature(std::string_view public_key_hex, std::string_view message,
                              std::string_view signature_hex);

// The "tqeln" bech32 address (44 characters) of the first 20 bytes of SHA-256
// over the public-key TEXT exactly as given: no decoding, no case folding.
std::string address_from_public_key(std::string_view public_key_text);

// Whether the text is exactly an address of this network as
// address_from_public_key writes them: "tqeln1", 44 characters, lower-case
// bech32 data, a matching checksum. No trimming, no case folding: outputs are
// compared byte for byte, so any other form would own nothing. The error is
// why, in words for the user ("the address checksum does not match").
Status check_address(std::string_view text);

// Fills `out` from the CSPRNG (OpenSSL RAND_bytes); panics when it fails.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace qeln
