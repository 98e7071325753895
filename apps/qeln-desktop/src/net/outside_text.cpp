/*
 * Makes text from outside fit for one log line: line breaks are folded first, then the result is
 * escaped and cut. The cap applies after escaping, since escaping can lengthen the text.
 */
#include "net/outside_text.h"

#include <fmt/core.h>

#include "ledger/text.h"

namespace qeln::desktop {

std::string outside_text(std::string_view text) {
  std::string escaped = escape_for_display(text);
  if (escaped.size() <= kOutsideTextCap) return escaped;
  constexpr std::string_view kMarker = "...";
  // 512 less the 3 marker bytes leaves 509, so the cut text with its marker stays within the cap.
  std::size_t end = kOutsideTextCap - kMarker.size();
  // Escaped text is valid UTF-8: back up to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(escaped[end]) & 0xC0) == 0x80) --end;
  escaped.resize(end);
  escaped += kMarker;
  return escaped;
}

std::string outside_lines(std::string_view text) {
  std::string joined;
  while (!text.empty()) {
    // Splitting at either character makes "\r\n" leave an empty line between, which is dropped:
    // "a\r\n b" becomes "a; b".
    const auto end = text.find_first_of("\r\n");
    const std::string_view line = trim_whitespace(text.substr(0, end));
    if (!line.empty()) {
      if (!joined.empty()) joined += "; ";
      joined += line;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return outside_text(joined);
}

std::string debug_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", outside_text(*text)) : std::string("None");
}

}  // namespace qeln::desktop
