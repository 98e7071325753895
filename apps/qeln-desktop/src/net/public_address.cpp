/*
 * Classifies dotted IPv4 addresses and asks echo services for the machine's own. The lookup
 * accepts a reply by its form only and does not test whether the address is public; that is a
 * separate check for the caller.
 */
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
  // In host order the first octet sits in the top 8 bits, which the shifts below rely on.
  const std::uint32_t host = ntohl(addr.s_addr);
  return (host >> 24) == 100 && ((host >> 16) & 0xFF) >= 64 && ((host >> 16) & 0xFF) <= 127;
}

bool is_public_ipv4(std::string_view dotted_ipv4) {
  const std::string copy(dotted_ipv4);
  in_addr addr{};
  if (copy.size() > 15 || ::inet_pton(AF_INET, copy.c_str(), &addr) != 1) return false;
  const std::uint32_t host = ntohl(addr.s_addr);
  struct Range {
    std::uint32_t base;
    int bits;
  };
  constexpr Range kReserved[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const Range& r : kReserved) {
    if ((host >> (32 - r.bits)) == (r.base >> (32 - r.bits))) return false;
  }
  return true;
}

std::optional<std::string> detect_public_ip(const NetworkSettings& settings, const RunLimit& limit) {
  using namespace std::chrono;
  for (const std::string& url : settings.echo_urls) {
    if (limit.over()) break;
    // Whole seconds, at least one: the run's end may cut it by less than a second more.
    const auto left = ceil<seconds>(limit.step_end(seconds(5)) - RunLimit::Clock::now());
    // With 2.3 s of the run left, the ceiling gives 3 s; with no run limit the 5 s cap applies.
    const seconds each = std::max(seconds(1), std::min(seconds(5), left));
    const HttpGetLimits limits{.max_body_bytes = 1024,
                               .connect_timeout = each,
                               .stall_timeout = each,
                               .deadline = each,
                               .cancelled = [&limit] { return limit.called_off(); }};
    auto body = https_get(url, limits);
    // A failed request or an unreadable reply only moves on to the next service.
    if (!body || !is_valid_utf8(*body)) continue;
    const std::string_view text = trim_whitespace(*body);
    if (is_dotted_ipv4(text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace qeln::desktop
