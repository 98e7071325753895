#pragma once
// Small text checks every subsystem shares: UTF-8 validity, trimming, the
// strict decimal reading used for process ids and release numbers, and the
// escaping of outside input for display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qeln {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Byte offset where well-formed UTF-8 ends; npos when the whole text is.
std::size_t utf8_valid_up_to(std::string_view text);

// Text without white space (blank, tab, line feed, vertical tab, form feed,
// carriage return) at both ends.
std::string_view trim_whitespace(std::string_view text);

// An unsigned decimal number: ASCII digits with one optional leading "+",
// nothing else; none when empty, malformed or above max_value.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max_value);

// ASCII case-insensitive equality.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Text with bytes that are not valid UTF-8 and control characters shown as
// \xNN escapes, for error messages about outside input.
std::string escape_for_display(std::string_view text);

}  // namespace qeln
