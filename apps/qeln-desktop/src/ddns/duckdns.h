#pragma once
// The dynamic-DNS name of a DuckDNS-kind service, kept pointing at the
// public address: GET <endpoint>/update?domains=<subdomain>&token=<token>
// [&ip=<address>], both values percent-encoded. The token is a secret: no
// result text, log line, error or command answer carries it, raw or
// encoded, and the page learns only whether one is stored.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "ledger/error.h"
#include "ledger/json.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

inline constexpr std::string_view kTokenMask = "[token hidden]";
inline constexpr std::size_t kMaxSubdomainLength = 63;
inline constexpr std::size_t kMaxTokenLength = 256;

// What the page may know of the configuration.
struct DuckDnsConfigView {
  std::string subdomain;
  bool has_token = false;
  std::optional<std::string> last_update_result;
  bool operator==(const DuckDnsConfigView&) const = default;
};

constexpr auto describe(json::Tag<DuckDnsConfigView>) {
  return json::record<DuckDnsConfigView>(
      "DuckDnsConfigView", json::field("subdomain", &DuckDnsConfigView::subdomain),
      json::field("has_token", &DuckDnsConfigView::has_token),
      json::field("last_update_result", &DuckDnsConfigView::last_update_result));
}

// 1 to 63 ASCII letters, digits and '-'.
bool is_valid_duckdns_subdomain(std::string_view subdomain);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view text);

// The update URL (endpoint without a trailing '/'); values trimmed, then
// encoded.
std::string duckdns_update_url(std::string_view endpoint, std::string_view subdomain, std::string_view token,
                               const std::optional<std::string>& address);

// text with every form of the trimmed token replaced by kTokenMask: raw or
// percent-encoded (once or twice, hex digits in either case, '+' for a
// blank), letters in either case.
std::string mask_token(std::string_view text, std::string_view token);

// One update, blocking up to about 10 s. Never fails; the result is "OK",
// "unexpected response: {}", "response read failed: {}" or "request failed:
// {}", with outside text escaped, capped and the token masked.
std::string update_duckdns(std::string_view endpoint, std::string_view subdomain, std::string_view token,
                           const std::optional<std::string>& address);

// Starts the detached update thread: public address, update, then "DuckDNS
// update: {}" and duckdns_last_result. Panics "failed to spawn thread".
void spawn_duckdns_thread(const AppHandle& app);

// The commands.
DuckDnsConfigView desktop_get_duckdns_config(DesktopRuntime& runtime);
// Stores the trimmed subdomain (blank clears it) and, when not blank, the
// trimmed token; saves the settings; sends an update when both are set.
// Errors: the subdomain or token refused, or the settings save's text.
Status desktop_set_duckdns_config(const AppHandle& app, std::string_view subdomain, std::string_view token);

}  // namespace qeln::desktop
