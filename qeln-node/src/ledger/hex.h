#pragma once
// Hexadecimal text of byte strings (keys, signatures, hashes).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"

namespace qeln {

// Lowercase hex, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Accepts either case. Errors carry exactly "Odd number of digits" (checked
// before any character) or "Invalid character 'g' at position 5": the first bad
// byte, shown as the character whose code is that byte (0..255), and its
// zero-based position.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace qeln
