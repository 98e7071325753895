#pragma once
// Hexadecimal text of byte strings (keys, signatures, hashes).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/secret.h"

namespace qeln {

// Lowercase hex, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The same for secret bytes (a private key's hex text).
Secret to_hex_secret(std::span<const std::uint8_t> bytes);

// Accepts either case. Errors carry exactly "Odd number of digits" (checked
// before any character) or "Invalid character 'g' at position 5": the first bad
// byte, shown as the character whose code is that byte (0..255), and its
// zero-based position.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// The same into a secret (a private key's bytes), with the same errors.
Result<Secret> hex_decode_secret(std::string_view text);
// Decodes exactly out.size() bytes (either case) into `out` without
// allocating; false, with `out` undefined, for any other length or a
// non-digit.
bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace qeln
