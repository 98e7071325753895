/*
 * Checks and splits text that may not be valid UTF-8. The decoder and the validator share the same
 * lead-byte and second-byte rules, so they agree on which sequences are valid. Trimming and
 * splitting ask the decoder for a white-space character at a position and treat undecodable bytes
 * as ordinary text. They return views into the caller's text, which must outlive them; case
 * folding works on single bytes and touches just A-Z.
 */
#include "profile/text.h"

#include <cstdint>

#include <fmt/core.h>

namespace qeln {
inline namespace profile_text {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Width of the sequence a lead byte starts; 0 for a byte that cannot lead.
int lead_width(std::uint8_t b) {
  // The ranges leave out 0x80..0xBF, which only continue a sequence, 0xC0 and 0xC1, which could
  // only start overlong forms, and 0xF5 upwards, which would pass U+10FFFF.
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Allowed range of the byte after a lead byte (excludes overlong forms,
// surrogates and code points past U+10FFFF).
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
  // For example F4 90 would begin U+110000, and ED A0 would begin the surrogate U+D800; both are
  // refused at the second byte.
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the valid sequence starting at `pos`; returns its length, or 0 when
// the bytes there are not valid UTF-8.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
  // Needs pos < text.size(). The width is checked against the end before any further byte is read.
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  const int width = lead_width(b0);
  if (width == 0 || pos + width > text.size()) return 0;
  if (width == 1) {
    out = b0;
    return 1;
  }
  const auto b1 = static_cast<std::uint8_t>(text[pos + 1]);
  if (!second_byte_ok(b0, b1)) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for widths 2, 3 and 4.
  // For E3 80 80 that is 3, then 0xC0, then 0x3000, the ideographic space.
  char32_t c = b0 & (0x7F >> width);
  c = (c << 6) | (b1 & 0x3F);
  for (int i = 2; i < width; ++i) {
    const auto b = static_cast<std::uint8_t>(text[pos + i]);
    if (!is_continuation(b)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return static_cast<std::size_t>(width);
}

// Length of the white-space character at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  char32_t c = 0;
  const std::size_t n = decode_at(text, pos, c);
  return n != 0 && is_white_space(c) ? n : 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // Three bytes are enough, as the highest white-space character is U+3000. Demanding length n
  // makes the character end exactly at `end`: for E3 80 80 the tries at 1 and 2 start on
  // continuation bytes and fail, and 3 matches.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (white_space_at(text, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  while (i < len) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    const int width = lead_width(lead);
    if (width == 1) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto invalid = [&](int n) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, start);
    };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    if (width == 0) return invalid(1);
    for (int k = 1; k < width; ++k) {
      if (start + k >= len) return incomplete();
      const auto b = static_cast<std::uint8_t>(bytes[start + k]);
      const bool ok = k == 1 ? second_byte_ok(lead, b) : is_continuation(b);
      // k counts the bytes that were good before the bad one: E2 28 reports 1 and E2 82 28 reports
      // 2, while E2 82 at the end of the text is incomplete.
      if (!ok) return invalid(k);
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // For an all-blank text `begin` has already reached the end, so this loop is skipped and the
  // result is empty.
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t ws = white_space_at(text, pos);
    if (ws != 0) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
      pos += ws;
    } else {
      if (word_start == std::string_view::npos) word_start = pos;
      // Stepping by one byte may land inside a character, which is harmless: a continuation byte
      // cannot lead a sequence, so no white space is found there.
      ++pos;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace profile_text
}  // namespace qeln
