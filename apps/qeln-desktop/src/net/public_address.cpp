#include "net/public_address.h"

#include <arpa/inet.h>

#include "ledger/text.h"
#include "runtime/https_get.h"

namespace qeln::desktop {

bool is_dotted_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  in_addr addr{};
  return ::inet_pton(AF_INET, copy.c_str(), &addr) == 1;
}

bool is_cgnat_address(std::string_view dotted_ipv4) {
  const std::string copy(dotted_ipv4);
  in_addr addr{};
  if (::inet_pton(AF_INET, copy.c_str(), &addr) != 1) return false;
  const std::uint32_t host = ntohl(addr.s_addr);
  return (host >> 24) == 100 && ((host >> 16) & 0xFF) >= 64 && ((host >> 16) & 0xFF) <= 127;
}

std::optional<std::string> detect_public_ip(const NetworkSettings& settings, const RunLimit& limit) {
  using namespace std::chrono;
  for (const std::string& url : settings.echo_urls) {
    if (limit.over()) break;
    // Whole seconds, at least one: the run's end may cut it by less than a second more.
    const auto left = ceil<seconds>(limit.step_end(seconds(5)) - RunLimit::Clock::now());
    const seconds each = std::max(seconds(1), std::min(seconds(5), left));
    const HttpGetLimits limits{.max_body_bytes = 1024,
                               .connect_timeout = each,
                               .stall_timeout = each,
                               .deadline = each,
                               .cancelled = [&limit] { return limit.called_off(); }};
    auto body = https_get(url, limits);
    if (!body || !is_valid_utf8(*body)) continue;
    const std::string_view text = trim_whitespace(*body);
    if (is_dotted_ipv4(text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace qeln::desktop
