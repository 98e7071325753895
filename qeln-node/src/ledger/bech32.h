#pragma once
// Bech32 encoding (BIP-173 checksum, constant 1). Addresses are produced
// here and otherwise compared as text; the checksum test serves the wallets,
// which refuse to pay a mistyped address.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"

namespace qeln {

// hrp, "1", the data regrouped into 5-bit values (zero-padded on the right),
// then six checksum characters. The hrp is written unchanged (no case folding,
// no character test); no witness version, no length limit. Fails only on an
// empty hrp: "hrp boş olamaz".
Result<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);

// Whether the six checksum characters at the end of `data` (5-bit values:
// the data part, then the checksum) belong to `hrp` and the data before them.
bool bech32_checksum_valid(std::string_view hrp, std::span<const std::uint8_t> data);
// The 5-bit value of a lower-case bech32 data character; -1 for any other byte.
int bech32_char_value(char c);

// High three bits of every hrp byte, a 0, then the low five bits of every byte.
std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp);

// Regroups values of `from_bits` bits into values of `to_bits` bits, most
// significant first (both widths 1..8). A value wider than `from_bits`:
// "geçersiz byte değeri". With `pad`, leftover bits are emitted left-aligned
// in one last value; without it, leftover bits of `from_bits` or more, or
// non-zero ones: "dolgu bitleri geçersiz".
Result<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> values,
                                               unsigned from_bits, unsigned to_bits, bool pad);

}  // namespace qeln
