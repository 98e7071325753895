#include "p2p/messages.h"

#include <fmt/core.h>

#include <tuple>

namespace qeln::p2p {
namespace {

template <class T>
void debug_value(std::string& out, const T& v);

template <class R>
void debug_record(std::string& out, const R& record) {
  constexpr auto& d = json::descriptor<R>;
  out += d.name;
  out += " { ";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? "" : ", ", first = false, out += f.key, out += ": ", debug_value(out, record.*(f.member))),
         ...);
      },
      d.fields);
  out += " }";
}

template <class T>
void debug_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += json::debug_quoted(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v) {
      out += "Some(" + json::debug_quoted(*v) + ")";
    } else {
      out += "None";
    }
  } else if constexpr (std::is_same_v<T, u128>) {
    append_u128(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (requires { v.begin(); v.size(); }) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      debug_value(out, item);
    }
    out.push_back(']');
  } else {
    debug_record(out, v);
  }
}

}  // namespace

std::string_view variant_name(const P2PMessage& message) {
  return json::descriptor<P2PMessage>.variants[message.body.index()];
}

std::uint32_t message_magic(const P2PMessage& message) {
  return std::visit([](const auto& m) { return m.network_magic; }, message.body);
}

namespace {

// Room the text of `message` may need, where it can be large: a headers page
// or a block runs to hundreds of kilobytes, and a buffer grown to that size
// step by step is copied (and its memory touched) several times over. Only
// the pages written are ever touched, so a generous bound costs nothing.
std::size_t text_bound(const P2PMessage& message) {
  constexpr std::size_t kFixed = 512;
  if (const auto* page = std::get_if<HeadersMessage>(&message.body)) {
    // An entry's fixed text and two hashes, a u128 and three u64 at most.
    constexpr std::size_t kEntry = 96 + 2 * 64 + 39 + 3 * 20;
    return kFixed + page->headers.size() * kEntry + page->heights.size() * 21;
  }
  if (const auto* block = std::get_if<BlockMessage>(&message.body); block != nullptr && block->data) {
    // Every escaped character doubles at most (the block text holds no
    // control characters, which would take six).
    return kFixed + block->hash.size() + 2 * block->data->size();
  }
  return 0;
}

}  // namespace

std::string serialize_p2p_message(const P2PMessage& message) {
  std::string out;
  out.reserve(text_bound(message));
  json::append(out, message);
  return out;
}

Result<P2PMessage> deserialize_p2p_message(std::string_view text) { return json::parse<P2PMessage>(text); }

Result<P2PMessage> parse_p2p_message(std::string_view text) {
  auto message = deserialize_p2p_message(text);
  if (!message) return std::unexpected("message parse failed: " + message.error());
  return message;
}

std::string debug_text(const P2PMessage& message) {
  std::string out;
  std::visit([&](const auto& m) { debug_record(out, m); }, message.body);
  return out;
}

}  // namespace qeln::p2p
