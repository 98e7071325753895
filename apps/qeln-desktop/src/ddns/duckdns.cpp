#include "ddns/duckdns.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "ledger/text.h"
#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "net/network_settings.h"
#include "net/outside_text.h"
#include "net/public_address.h"
#include "runtime/https_get.h"
#include "settings/desktop_settings.h"

namespace qeln::desktop {
namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = fold(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of "%XX" at text[at] (hex digits in either case).
std::optional<char> percent_byte(std::string_view text, std::size_t at) {
  if (at + 3 > text.size() || text[at] != '%') return std::nullopt;
  const int high = hex_digit(text[at + 1]);
  const int low = hex_digit(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

// The lengths of the forms at text[at] that stand for the byte `want`: the
// byte itself, a letter in the other case, '+' for a blank, "%XX" or,
// encoded twice, "%25XX". Several can apply at once (a '%' is itself, or
// the start of "%25"), so every one is answered; unused slots are 0.
std::array<std::size_t, 3> encoded_units(std::string_view text, std::size_t at, char want) {
  std::array<std::size_t, 3> out{};
  std::size_t n = 0;
  const char c = text[at];
  if (fold(c) == fold(want) || (want == ' ' && c == '+')) out[n++] = 1;
  if (auto byte = percent_byte(text, at)) {
    if (fold(*byte) == fold(want)) out[n++] = 3;
    // "%25" is the '%' of an inner "%XX".
    if (*byte == '%' && at + 5 <= text.size()) {
      const int high = hex_digit(text[at + 3]);
      const int low = hex_digit(text[at + 4]);
      if (high >= 0 && low >= 0 && fold(static_cast<char>(high * 16 + low)) == fold(want)) out[n++] = 5;
    }
  }
  return out;
}

// The length of the longest form of `token` that begins at text[at]; 0 when
// none does. Every way of reading each byte is followed, so a token's own
// '%' (or '+') cannot hide the encoded form that follows it.
std::size_t encoded_match(std::string_view text, std::size_t at, std::string_view token) {
  if (token.empty() || encoded_units(text, at, token.front())[0] == 0) return 0;
  // reach[i]: the token's bytes so far can end at text[at + i]; each byte
  // takes at most 5 bytes of text.
  const std::size_t width = std::min(text.size() - at, 5 * token.size()) + 1;
  std::vector<char> reach(width, 0);
  std::vector<char> next(width, 0);
  reach[0] = 1;
  std::size_t lowest = 0;
  std::size_t highest = 0;
  for (char want : token) {
    std::size_t new_lowest = width;
    std::size_t new_highest = 0;
    for (std::size_t i = lowest; i <= highest; ++i) {
      if (!reach[i]) continue;
      reach[i] = 0;  // left all clear for its next use
      if (at + i >= text.size()) continue;
      for (const std::size_t used : encoded_units(text, at + i, want)) {
        if (used == 0) continue;
        next[i + used] = 1;
        new_lowest = std::min(new_lowest, i + used);
        new_highest = std::max(new_highest, i + used);
      }
    }
    if (new_lowest > new_highest) return 0;
    std::swap(reach, next);
    lowest = new_lowest;
    highest = new_highest;
  }
  return highest;
}

// The outside text of a result: token masked first, so escaping or the cap
// can never leave a piece of it.
std::string outside_result(std::string_view prefix, std::string_view text, std::string_view token) {
  return std::string(prefix) + outside_text(mask_token(text, token));
}

}  // namespace

bool is_valid_duckdns_subdomain(std::string_view subdomain) {
  if (subdomain.empty() || subdomain.size() > kMaxSubdomainLength) return false;
  for (char c : subdomain) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string duckdns_update_url(std::string_view endpoint, std::string_view subdomain, std::string_view token,
                               const std::optional<std::string>& address) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url = fmt::format("{}/update?domains={}&token={}", endpoint, percent_encode(trim_whitespace(subdomain)),
                                percent_encode(trim_whitespace(token)));
  if (address) url += "&ip=" + percent_encode(*address);
  return url;
}

std::string mask_token(std::string_view text, std::string_view token) {
  token = trim_whitespace(token);
  if (token.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t length = encoded_match(text, at, token); length > 0) {
      out += kTokenMask;
      at += length;
    } else {
      out += text[at++];
    }
  }
  return out;
}

std::string update_duckdns(std::string_view endpoint, std::string_view subdomain, std::string_view token,
                           const std::optional<std::string>& address) {
  const std::string url = duckdns_update_url(endpoint, subdomain, token, address);
  const HttpGetLimits limits{.max_body_bytes = 4096,
                             .connect_timeout = std::chrono::seconds(10),
                             .stall_timeout = std::chrono::seconds(10),
                             .deadline = std::chrono::seconds(10)};
  auto body = https_get(url, limits);
  if (!body) {
    return outside_result(body.error().after_status ? "response read failed: " : "request failed: ",
                          body.error().text, token);
  }
  if (!is_valid_utf8(*body)) return "response read failed: the reply is not UTF-8 text";
  const std::string_view trimmed = trim_whitespace(*body);
  if (trimmed == "OK") return "OK";
  return outside_result("unexpected response: ", trimmed, token);
}

void spawn_duckdns_thread(const AppHandle& app) {
  spawn_worker_thread([app] {
    std::string subdomain;
    std::string token;
    {
      RuntimeLock state = app.runtime->lock();
      subdomain = state->duckdns_subdomain;
      token = state->duckdns_token;
    }
    const LoadedNetworkSettings network = load_network_settings(*app.paths);
    const std::optional<std::string> address = detect_public_ip(network.settings);
    const std::string result = update_duckdns(network.settings.duckdns_endpoint, subdomain, token, address);
    RuntimeLock state = app.runtime->lock();
    if (network.problem) append_log_line(*state, "network settings not used: " + outside_text(*network.problem));
    append_log_line(*state, "DuckDNS update: " + result);
    state->duckdns_last_result = result;
  });
}

DuckDnsConfigView desktop_get_duckdns_config(DesktopRuntime& runtime) {
  RuntimeLock state = runtime.lock();
  return DuckDnsConfigView{state->duckdns_subdomain, !trim_whitespace(state->duckdns_token).empty(),
                           state->duckdns_last_result};
}

Status desktop_set_duckdns_config(const AppHandle& app, std::string_view subdomain, std::string_view token) {
  subdomain = trim_whitespace(subdomain);
  token = trim_whitespace(token);
  // Refused before anything changes; the texts never repeat the values.
  if (!subdomain.empty() && !is_valid_duckdns_subdomain(subdomain)) {
    return std::unexpected(fmt::format(
        "DuckDNS subdomain may contain only letters, digits and '-' (at most {} characters)", kMaxSubdomainLength));
  }
  if (token.size() > kMaxTokenLength) {
    return std::unexpected(fmt::format("DuckDNS token is longer than {} characters", kMaxTokenLength));
  }
  bool send = false;
  {
    RuntimeLock state = app.runtime->lock();
    state->duckdns_subdomain = std::string(subdomain);
    if (!token.empty()) state->duckdns_token = std::string(token);
    const unsigned changed = kDuckDnsSubdomainField | (token.empty() ? 0u : unsigned{kDuckDnsTokenField});
    if (auto saved = save_runtime_settings(*app.paths, *state, changed); !saved) return saved;
    append_log_line(*state, "DuckDNS configuration updated");
    send = !trim_whitespace(state->duckdns_subdomain).empty() && !trim_whitespace(state->duckdns_token).empty();
  }
  if (send) spawn_duckdns_thread(app);
  return {};
}

}  // namespace qeln::desktop
