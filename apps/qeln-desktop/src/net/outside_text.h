#pragma once
// Text that comes from outside (a router's answer, a dynamic-DNS reply, a
// firewall tool's output) before it reaches a log line or the page: control
// characters and invalid bytes escaped, at most 512 bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qeln::desktop {

inline constexpr std::size_t kOutsideTextCap = 512;

// Escaped; cut at a character boundary and ended with "..." when the escaped
// text is longer than the cap (the result never is).
std::string outside_text(std::string_view text);

// A program's output of several lines as one line of outside text: each
// line trimmed, blank ones dropped, the rest joined with "; " (so a line
// break reads as one, and no line break reaches a log line or the page),
// then escaped and capped as above.
std::string outside_lines(std::string_view text);

// An optional outside text as log lines write it: Some("<outside_text>"),
// or None.
std::string debug_text(const std::optional<std::string>& text);

}  // namespace qeln::desktop
