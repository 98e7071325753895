#pragma once
// The text rules every subsystem shares: UTF-8 validity and decoding (with
// the texts the readers report), white space, ASCII case folding, the strict
// decimal reading used for process ids and release numbers, and the escaping
// of outside input for display.
//
// Well-formed UTF-8 here is the strict form: no overlong sequences, no
// UTF-16 surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeln {

// ---- UTF-8

// Width of the sequence that byte `lead` starts (1 to 4), 0 for a byte that
// cannot start one (a continuation byte, 0xC0, 0xC1, 0xF5 and above).
constexpr int utf8_lead_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return lead < 0xF5 ? 4 : 0;
}

// Whether `b` may follow `lead` as the second byte of its sequence: the
// narrower ranges after 0xE0, 0xED, 0xF0 and 0xF4 leave out overlong forms,
// surrogates and code points past U+10FFFF.
constexpr bool utf8_second_byte_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return (b & 0xC0) == 0x80;
  }
}

// Length of the well-formed sequence starting at p (p < end), or 0. Inline:
// the JSON reader calls it for every byte above 0x7F it scans.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const int width = utf8_lead_width(p[0]);
  if (width <= 1) return static_cast<std::size_t>(width);
  if (end - p < width || !utf8_second_byte_ok(p[0], p[1])) return 0;
  for (int k = 2; k < width; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return static_cast<std::size_t>(width);
}

// True when text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// Byte offset where well-formed UTF-8 ends; npos when the whole text is.
std::size_t utf8_valid_up_to(std::string_view text);

// Null when `bytes` is well-formed; otherwise "invalid utf-8 sequence of {n}
// bytes from index {i}" (n: the bytes of the broken sequence before the
// first one that does not fit) or "incomplete utf-8 byte sequence from index
// {i}" (the text ends inside a sequence).
std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes as text, each maximal invalid sequence (the part that started
// well, at least one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the well-formed sequence at `pos` (below text.size()) into `out`;
// returns its length, or 0 (out unchanged) when the bytes there are not one.
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& out);

// Appends code point cp (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// ---- white space

// Text without ASCII white space (blank, tab, line feed, vertical tab, form
// feed, carriage return) at both ends.
std::string_view trim_whitespace(std::string_view text);

// Text without Unicode white space (the White_Space property) at both ends.
// Invalid UTF-8 bytes are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// True for an empty text or one made only of Unicode white space.
bool is_blank(std::string_view text);

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// ---- ASCII case

// A-Z mapped onto a-z; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal length and equal bytes once A-Z are mapped onto a-z; other bytes,
// non-ASCII letters included, must match as they are.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The text with A-Z mapped onto a-z.
std::string to_ascii_lower(std::string_view text);

// ---- numbers and display

// An unsigned decimal number: ASCII digits with one optional leading "+",
// nothing else; none when empty, malformed or above max_value.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max_value);

// Text with bytes that are not valid UTF-8 and C0 controls and DEL shown as
// \xNN escapes, C1 controls (U+0080..U+009F) as \u{NN}, for error messages
// and log lines about outside input.
std::string escape_for_display(std::string_view text);

}  // namespace qeln
