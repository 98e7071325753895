#pragma once
// Reading request headers the way the guards and the session lookup do: the
// first value of a name, taken only when it is plain visible ASCII.

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string_view>

namespace qeln {

// True when every byte is visible ASCII (32..126) or a tab.
bool is_visible_ascii_text(std::string_view text);

// The first value of the header `name` (case-insensitive), when present and
// made only of visible ASCII and tabs.
std::optional<std::string_view> first_visible_header(const boost::beast::http::fields& headers,
                                                     std::string_view name);

}  // namespace qeln
