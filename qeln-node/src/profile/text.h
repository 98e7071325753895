#pragma once
// Text rules shared by the profile operations: UTF-8 checks with the
// messages callers show, Unicode white space, ASCII case folding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeln {
// Its own inline namespace: the runtime has a text module with a function of
// the same name, and both end up in one program.
inline namespace profile_text {

// Null when `bytes` is valid UTF-8; otherwise "invalid utf-8 sequence of {n}
// bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from both ends.
// Invalid UTF-8 bytes are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// True for an empty text or one made only of Unicode white space.
bool is_blank(std::string_view text);

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Equal length and equal bytes once A-Z are mapped onto a-z; other bytes,
// non-ASCII letters included, must match as they are.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Maps A-Z onto a-z and leaves every other byte alone.
std::string to_ascii_lower(std::string_view text);

}  // namespace profile_text
}  // namespace qeln
