/*
 * Scans, repairs, trims, splits and escapes byte strings that may or may not be UTF-8. Validity
 * rests on utf8_sequence_length: utf8_valid_up_to walks a text with it, and utf8_error and
 * utf8_lossy take the offset where that walk stops and measure the damage with broken_sequence_at.
 * The white-space functions decode one character at a time through decode_utf8_at, where a result
 * of 0 means invalid bytes and so counts as no white space. The functions keep no state between
 * calls, and the returned views point into the caller's text, which must outlive them.
 */
#include "ledger/text.h"

#include <fmt/core.h>

#include <cstring>

namespace qeln {
namespace {

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// A place where no well-formed sequence starts: how many bytes belong to the
// broken sequence (the lead and the continuation bytes that still fitted, at
// least 1), and whether the text ends inside it.
struct BrokenSequence {
  std::size_t length = 1;
  bool incomplete = false;
};

// Expects `start` to be an offset where utf8_sequence_length gives 0, such as one from
// utf8_valid_up_to. E2 82 at the end of the text gives {2, true}; E2 28 gives {1, false}, so 28 is
// read afresh as "(".
BrokenSequence broken_sequence_at(std::string_view text, std::size_t start) {
  const unsigned char lead = byte_at(text, start);
  const int width = utf8_lead_width(lead);
  for (int k = 1; k < width; ++k) {
    const std::size_t at = start + static_cast<std::size_t>(k);
    if (at >= text.size()) return {static_cast<std::size_t>(k), true};
    const unsigned char b = byte_at(text, at);
    if (!(k == 1 ? utf8_second_byte_ok(lead, b) : (b & 0xC0) == 0x80)) return {static_cast<std::size_t>(k), false};
  }
  // Reached for a byte that cannot lead a sequence, such as 80 or FF: the loop does not run and
  // the byte stands alone with length 1.
  return {};
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  char32_t c = 0;
  const std::size_t n = decode_utf8_at(text, pos, c);
  return n != 0 && is_white_space(c) ? n : 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // Three bytes are enough, as the highest white-space character, U+3000, takes three in UTF-8.
  // The match must be exactly n long: in " a" the blank found at n = 2 is one byte long and does
  // not reach `end`.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (white_space_at(text, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::size_t utf8_valid_up_to(std::string_view text) {
  const unsigned char* const begin = bytes_of(text);
  const unsigned char* const end = begin + text.size();
  const unsigned char* p = begin;
  while (p != end) {
    // State files are almost all ASCII: skip it eight bytes at a time.
    std::uint64_t word = 0;
    while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) p += 8;
    if (p == end) break;
    // Takes ASCII bytes the word loop could not: those in a word that also holds a non-ASCII byte,
    // and the last one to seven of the text.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = utf8_sequence_length(p, end);
    if (len == 0) return static_cast<std::size_t>(p - begin);
    p += len;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_up_to(text) == std::string_view::npos; }

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::size_t at = utf8_valid_up_to(bytes);
  if (at == std::string_view::npos) return std::nullopt;
  const BrokenSequence broken = broken_sequence_at(bytes, at);
  if (broken.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", broken.length, at);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single bad byte becomes the three bytes of U+FFFD, so the result can
  // outgrow it.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = utf8_valid_up_to(bytes);
    if (valid == std::string_view::npos) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, valid));
    out.append("\xEF\xBF\xBD");
    // The broken length is at least 1, so the loop moves forward even when `valid` is 0. "a", E2,
    // 82, "z" becomes "a", one U+FFFD, "z".
    bytes.remove_prefix(valid + broken_sequence_at(bytes, valid).length);
  }
  return out;
}

std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& out) {
  const unsigned char* p = bytes_of(text) + pos;
  const std::size_t len = utf8_sequence_length(p, bytes_of(text) + text.size());
  if (len == 0) return 0;
  if (len == 1) {
    out = p[0];
    return 1;
  }
  // The shift leaves the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // starts at 2, becomes 0x82, then 0x20AC.
  char32_t c = p[0] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  out = c;
  return len;
}

// The inverse of decode_utf8_at: U+20AC falls in the three-byte branch and gives E2 82 AC. The
// range and surrogates are not checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at `begin` keeps an all-white text from being trimmed twice; it leaves begin == end
  // and an empty view.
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
      // One byte at a time is enough inside a word: a continuation byte cannot start a sequence,
      // so white_space_at gives 0 until the next character begins.
      ++pos;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max_value) {
  // Only one sign is dropped, so "++5" fails at the second "+" and a lone "+" is empty by the next
  // line. Leading zeros pass: "007" reads as 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max_value - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string escape_for_display(std::string_view text) {
  const unsigned char* const end = bytes_of(text) + text.size();
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte_at(text, i);
    const std::size_t len = utf8_sequence_length(bytes_of(text) + i, end);
    // Invalid bytes are escaped singly, so a cut-off E2 82 shows as \xE2\x82. Line feeds are
    // escaped too, as \x0A, which keeps the result on one line.
    if (len == 0 || c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
      // After an invalid byte the scan resumes at the very next one, which may start a good
      // sequence.
      ++i;
    } else if (len == 2 && c == 0xC2 && byte_at(text, i + 1) < 0xA0) {
      // U+0080..U+009F: C1 controls, which some terminals obey (CSI, OSC).
      out += fmt::format("\\u{{{:02X}}}", byte_at(text, i + 1));
      i += 2;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qeln
