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

std::string serialize_p2p_message(const P2PMessage& message) { return json::to_json(message); }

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
