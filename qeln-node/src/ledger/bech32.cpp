/*
 * Encodes bytes as bech32 text and verifies checksums over 5-bit values. bech32_encode regroups
 * the payload with convert_bits and feeds the expanded hrp, then the values, through polymod_step
 * to derive the checksum. bech32_checksum_valid feeds the same sequence with the checksum
 * included. Both must start from 1 and keep that order, or their results would not agree.
 */
#include "ledger/bech32.h"

#include <array>

namespace qeln {

namespace {

constexpr char kAlphabet[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The checksum register is 30 bits wide. Each step shifts out its top five bits, and each of those
// that is set XORs in one generator word.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::array<std::uint32_t, 5> generator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                             0x3d4233dd, 0x2a1462b3};
  std::uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (std::size_t i = 0; i < generator.size(); ++i) {
    if ((top >> i) & 1) chk ^= generator[i];
  }
  return chk;
}

}  // namespace

// For example, "a" (0x61) expands to 3, 0, 1.
std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (unsigned char c : hrp) out.push_back(static_cast<std::uint8_t>(c >> 5));
  out.push_back(0);
  for (unsigned char c : hrp) out.push_back(static_cast<std::uint8_t>(c & 0x1f));
  return out;
}

Result<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> values,
                                               unsigned from_bits, unsigned to_bits, bool pad) {
  if (from_bits < 1 || from_bits > 8 || to_bits < 1 || to_bits > 8) {
    return std::unexpected(std::string("geçersiz bit genişliği"));
  }
  const std::uint32_t max_value = (1u << to_bits) - 1;
  // Keeping only the bits still needed bounds the accumulator.
  const std::uint32_t max_acc = (1u << (from_bits + to_bits - 1)) - 1;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::vector<std::uint8_t> out;
  out.reserve((values.size() * from_bits + to_bits - 1) / to_bits);
  for (std::uint8_t value : values) {
    if ((static_cast<std::uint32_t>(value) >> from_bits) != 0) {
      return std::unexpected(std::string("geçersiz byte değeri"));
    }
    acc = ((acc << from_bits) | value) & max_acc;
    bits += from_bits;
    // From 8 to 5 bits, the byte 0xFF emits 31 and leaves three one bits; padding shifts them left
    // by two and emits 28.
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & max_value));
    }
  }
  // Going back from 5 to 8 bits, {31, 28} yields 0xFF with two zero bits left and passes, while
  // {31, 29} leaves 01 and is refused.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & max_value));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & max_value) != 0) {
    return std::unexpected(std::string("dolgu bitleri geçersiz"));
  }
  return out;
}

bool bech32_checksum_valid(std::string_view hrp, std::span<const std::uint8_t> data) {
  if (data.size() < 6) return false;
  std::uint32_t chk = 1;
  for (std::uint8_t v : bech32_hrp_expand(hrp)) chk = polymod_step(chk, v);
  for (std::uint8_t v : data) chk = polymod_step(chk, v);
  return chk == 1;
}

int bech32_char_value(char c) {
  for (int i = 0; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

Result<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  if (hrp.empty()) return std::unexpected(std::string("hrp boş olamaz"));
  auto values = convert_bits(data, 8, 5, true);
  if (!values) return std::unexpected(values.error());

  std::uint32_t chk = 1;
  for (std::uint8_t v : bech32_hrp_expand(hrp)) chk = polymod_step(chk, v);
  for (std::uint8_t v : *values) chk = polymod_step(chk, v);
  // Six zero values hold the place of the checksum; the XOR with 1 afterwards makes a verifier's
  // register end at 1.
  for (int i = 0; i < 6; ++i) chk = polymod_step(chk, 0);
  chk ^= 1;

  std::string out;
  out.reserve(hrp.size() + 1 + values->size() + 6);
  out.append(hrp);
  out.push_back('1');
  for (std::uint8_t v : *values) out.push_back(kAlphabet[v]);
  // The checksum is written from its highest five bits (shift 25) down to its lowest (shift 0).
  for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[(chk >> (5 * (5 - i))) & 0x1f]);
  return out;
}

}  // namespace qeln
