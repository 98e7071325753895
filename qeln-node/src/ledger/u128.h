#pragma once
// Unsigned 128-bit integers: cumulative chain work and block work.

#include <string>

namespace qeln {

using u128 = unsigned __int128;

inline constexpr u128 U128_MAX = ~static_cast<u128>(0);

// Decimal text, no sign or leading zeros ("0" for zero); at most 39 digits.
std::string u128_to_string(u128 v);

// Appends the decimal text of `v` to `out`.
void append_u128(std::string& out, u128 v);

// Addition that stops at 2^128 - 1 instead of wrapping.
constexpr u128 saturating_add(u128 a, u128 b) {
  const u128 sum = a + b;
  return sum < a ? U128_MAX : sum;
}

}  // namespace qeln
