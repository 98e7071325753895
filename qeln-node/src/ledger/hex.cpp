#include "ledger/hex.h"

#include <fmt/format.h>

#include "ledger/text.h"

namespace qeln {

namespace {

// The byte taken as a code point 0..255, written as UTF-8, so a byte above
// 0x7f still gives valid text.
std::string byte_as_character(unsigned char byte) {
  std::string out;
  append_utf8(out, byte);
  return out;
}

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `out` holds text.size() / 2 bytes; the length was checked.
Status decode_into(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = hex_digit_value(text[i]);
    if (v < 0) {
      return std::unexpected(fmt::format("Invalid character '{}' at position {}",
                                         byte_as_character(static_cast<unsigned char>(text[i])), i));
    }
    if (i % 2 == 0) {
      out[i / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[i / 2] |= static_cast<std::uint8_t>(v);
    }
  }
  return {};
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto ok = decode_into(text, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<Secret> hex_decode_secret(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Secret out = Secret::zeros(text.size() / 2);
  if (auto ok = decode_into(text, out.bytes()); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  return text.size() == 2 * out.size() && decode_into(text, out).has_value();
}

Secret to_hex_secret(std::span<const std::uint8_t> bytes) { return Secret(to_hex(bytes)); }

}  // namespace qeln
