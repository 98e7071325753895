/*
 * Holds the rules between a page and the desktop: how a page calls a command, and which addresses
 * the window shows. The script built here posts a token, a name and the arguments as one JSON
 * text, parse_bridge_message takes that apart, and bridge_reply builds the answer the script
 * unpacks. Separately, classify_navigation parses an address and sorts it by scheme, host and
 * port. Nothing here keeps state, so the caller holds the current token and compares it.
 */
#include "window/bridge.h"

#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <cstdio>
#include <cstdint>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/json.h"

namespace qeln::desktop {

std::string new_bridge_token() {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  return to_hex(bytes);
}

// The script is a format string, so its own braces are doubled and only {handler} and {token} are
// filled in, both through to_json so that they arrive as quoted literals. Arguments that cannot be
// turned into JSON reject the promise before anything is posted, and missing ones are sent as {}.
// A false first item in the reply makes invoke throw the second.
std::string bridge_script(std::string_view token) {
  // The token and the handler are held in this closure only; the page's main
  // world never sees this world's globals.
  return fmt::format(R"JS((() => {{
  'use strict';
  if (window.top !== window || location.protocol !== 'qeln:' || location.host !== 'app') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[{handler}];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = {token};
  const errorText = (e) => (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  const invoke = (name, args) => {{
    let argsJson;
    try {{
      argsJson = JSON.stringify(args === undefined ? {{}} : args);
    }} catch (e) {{
      return Promise.reject(errorText(e));
    }}
    if (argsJson === undefined) argsJson = '{{}}';
    let sent;
    try {{
      sent = post(JSON.stringify([token, String(name), argsJson]));
    }} catch (e) {{
      return Promise.reject(errorText(e));
    }}
    return Promise.resolve(sent).then((text) => {{
      const [ok, value] = JSON.parse(text);
      if (ok) return value;
      throw (typeof value === 'string' ? value : JSON.stringify(value));
    }}, (e) => {{ throw errorText(e); }});
  }};
  const core = Object.freeze({{ invoke }});
  Object.defineProperty(window, '__QELN_DESKTOP__', {{
    value: Object.freeze({{ core }}), writable: false, enumerable: false, configurable: false,
  }});
}})();
)JS",
                     fmt::arg("handler", json::to_json(json::Value(bridge_handler_name))),
                     fmt::arg("token", json::to_json(json::Value(token))));
}

// The arguments stay as text and are not parsed here, so a message whose third item is malformed
// JSON still yields a call.
std::optional<BridgeCall> parse_bridge_message(std::string_view text) {
  auto value = json::parse<json::Value>(text);
  if (!value) return std::nullopt;
  const auto* items = value->get_if<json::Value::Array>();
  if (!items || items->size() != 3) return std::nullopt;
  const auto* token = (*items)[0].get_if<std::string>();
  const auto* name = (*items)[1].get_if<std::string>();
  const auto* args = (*items)[2].get_if<std::string>();
  if (!token || !name || !args) return std::nullopt;
  return BridgeCall{*token, *name, *args};
}

std::string bridge_reply(bool ok, std::string_view json) {
  return fmt::format("[{},{}]", ok ? "true" : "false", json);
}

// bridge_reply inserts its text unescaped, so the name has to go through to_json: a quote inside
// it would otherwise break the reply.
std::string command_not_found_json(std::string_view name) {
  return json::to_json(json::Value(fmt::format("Command {} not found", name)));
}

namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form only.
  unsigned parts[4];
  int used = 0;
  const std::string h(host);
  // %n stores how many characters were read, and comparing that with the length refuses trailing
  // text: "127.0.0.1.x" gives four numbers but stops after 9 of 11 characters.
  if (std::sscanf(h.c_str(), "%3u.%3u.%3u.%3u%n", &parts[0], &parts[1], &parts[2], &parts[3], &used) != 4 ||
      used != static_cast<int>(h.size()))
    return false;
  for (unsigned p : parts)
    if (p > 255) return false;
  return parts[0] == 127;
}

}  // namespace

namespace {

struct ParsedAddress {
  std::string scheme;
  std::string host;
  int port = -1;
  bool has_userinfo = false;
};

std::optional<ParsedAddress> parse_address(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  ParsedAddress out;
  // The text getters return pointers owned by parsed, null for a missing part, so the parts are
  // copied before the unref.
  out.scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
  out.host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  out.port = g_uri_get_port(parsed);
  out.has_userinfo = g_uri_get_userinfo(parsed) != nullptr;
  g_uri_unref(parsed);
  return out;
}

bool is_node_origin(const ParsedAddress& page, std::string_view node_address) {
  if (node_address.empty()) return false;
  // Wrapping the address as a URL sends it through the same parser as the page's, so both hosts,
  // bracketed IPv6 included, come out in the same form.
  const auto node = parse_address(fmt::format("http://{}/", node_address));
  if (!node || node->host.empty() || node->has_userinfo) return false;
  // A port of -1 means the address names none, and http then uses 80, so a page without a port
  // matches a node address ending in ":80".
  const int page_port = page.port == -1 ? 80 : page.port;
  const int node_port = node->port == -1 ? 80 : node->port;
  return page_port == node_port && g_ascii_strcasecmp(page.host.c_str(), node->host.c_str()) == 0;
}

}  // namespace

Navigation classify_navigation(std::string_view uri, std::string_view node_address) {
  if (uri == "about:blank") return Navigation::blank;
  const auto parsed = parse_address(uri);
  // Tested ahead of the schemes, so a user part refuses even an address whose host is "app" or the
  // node's.
  if (!parsed || parsed->has_userinfo) return Navigation::refused;
  const std::string& scheme = parsed->scheme;
  const std::string& host = parsed->host;
  if (scheme == "qeln") return host == "app" ? Navigation::packaged_page : Navigation::refused;
  if (scheme == "http") {
    if (!is_loopback_host(host)) return Navigation::refused;
    // Another program's page on this machine is not the desktop's to show.
    return is_node_origin(*parsed, node_address) ? Navigation::node_page : Navigation::system_browser;
  }
  if (scheme == "https") return host.empty() ? Navigation::refused : Navigation::system_browser;
  return Navigation::refused;
}

bool is_https_address(std::string_view uri) {
  const auto parsed = parse_address(uri);
  return parsed && !parsed->has_userinfo && parsed->scheme == "https" && !parsed->host.empty();
}

}  // namespace qeln::desktop
