/*
 * Looks up a request header's first value and passes it on only when its text is plain, so an
 * unreadable value looks the same as an absent one.
 */
#include "rpc/headers.h"

namespace qeln {

bool is_visible_ascii_text(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

std::optional<std::string_view> first_visible_header(const boost::beast::http::fields& headers,
                                                     std::string_view name) {
  const auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return std::nullopt;
  const auto value = it->value();
  const std::string_view text(value.data(), value.size());
  if (!is_visible_ascii_text(text)) return std::nullopt;
  // The view points into `headers` and must not outlive it.
  return text;
}

}  // namespace qeln
