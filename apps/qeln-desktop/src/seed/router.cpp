#include "seed/router.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/core.h>

#include "ledger/text.h"
#include "net/outside_text.h"
#include "net/public_address.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;
using SoapReply = std::expected<std::map<std::string, std::string>, SoapError>;
using Clock = RunLimit::Clock;

// A cut-off run's add may still land: its clean-up gets this long.
constexpr std::chrono::seconds kCutOffCleanup{2 * kRouterRequestTimeout};
// How long the clean-up waits for an add the router has not carried out yet
// (one that serves requests side by side may answer the look first).
constexpr auto kLandingWait = 3s;
constexpr auto kLandingPoll = 250ms;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SoapReply add_mapping(const GatewayService& gateway, std::uint16_t port, const std::string& client,
                      const RunLimit& limit, std::chrono::milliseconds own) {
  const std::string port_text = std::to_string(port);
  return soap_action(gateway, "AddPortMapping",
                     {{"NewRemoteHost", ""},
                      {"NewExternalPort", port_text},
                      {"NewProtocol", "TCP"},
                      {"NewInternalPort", port_text},
                      {"NewInternalClient", client},
                      {"NewEnabled", "1"},
                      {"NewPortMappingDescription", std::string(kMappingDescription)},
                      {"NewLeaseDuration", std::to_string(kMappingLeaseSeconds)}},
                     limit, own);
}

SoapReply delete_mapping(const GatewayService& gateway, std::uint16_t port, const RunLimit& limit) {
  return soap_action(gateway, "DeletePortMapping",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}},
                     limit);
}

// The router names the mapping as ours: its internal client and our
// description.
bool names_ours(const PortEntry& entry, const std::string& client) {
  return entry.internal_client == client && entry.description == kMappingDescription;
}

RouterMapping mapping_of(const GatewayService& gateway, const std::string& client, std::uint16_t port,
                         std::optional<std::uint32_t> lease) {
  const std::uint32_t seconds = lease && *lease != 0 ? *lease : kMappingLeaseSeconds;
  return router_mapping_for(gateway.control_url, gateway.service_type, client, port, std::chrono::seconds(seconds));
}

// Deletes the earlier mappings of ours this gateway still holds for another
// address of this machine; what remains of them (a refused delete, no
// answer) goes to step.earlier.
void clear_earlier_mappings(const GatewayService& gateway, const std::string& local_ip, std::uint16_t port,
                            const std::vector<RouterMapping>& ours, const RunLimit& limit, RouterStep& step) {
  for (const RouterMapping& m : ours) {
    // Another router's (another network): kept for when it is back.
    if (m.control_url != gateway.control_url) {
      step.earlier.push_back(m);
      continue;
    }
    // The add renews our mapping for this address.
    if (m.internal_client == local_ip && m.external_port == port) continue;
    if (limit.over()) {
      step.earlier.push_back(m);
      continue;
    }
    auto entry = port_mapping_entry(gateway, m.external_port, limit);
    if (!entry) {
      step.earlier.push_back(m);
      continue;
    }
    if (!*entry || !names_ours(**entry, m.internal_client)) continue;  // lapsed, or another device's now
    auto deleted = delete_mapping(gateway, m.external_port, limit);
    if (deleted) {
      step.notes.push_back(fmt::format("the router still mapped TCP port {} to {}, an earlier address of this machine; "
                                       "that mapping was deleted",
                                       m.external_port, outside_text(m.internal_client)));
      continue;
    }
    RouterMapping kept = mapping_of(gateway, m.internal_client, m.external_port, (*entry)->lease_seconds);
    step.refused_delete = deleted.error().text;
    step.notes.push_back(fmt::format("the router still maps TCP port {} to {}, an earlier address of this machine, and "
                                     "refused to delete that mapping ({}); it may hold until {}",
                                     m.external_port, outside_text(m.internal_client), deleted.error().text,
                                     utc_minute_text(kept.lease_ends_unix)));
    step.earlier.push_back(std::move(kept));
  }
}

const RouterMapping* earlier_for(const RouterStep& step, const std::string& client, std::uint16_t port) {
  for (const RouterMapping& m : step.earlier) {
    if (m.internal_client == client && m.external_port == port) return &m;
  }
  return nullptr;
}

// The router refused the add with a conflict: whose the port is.
void explain_conflict(const GatewayService& gateway, std::uint16_t port, const RunLimit& limit, RouterStep& step) {
  step.cause = std::string(kCauseOtherClient);
  if (limit.over()) return;
  auto entry = port_mapping_entry(gateway, port, limit);
  if (!entry || !*entry || !(*entry)->internal_client) {
    step.detail += "; the router did not say which device holds the port";
    return;
  }
  const std::string holder = outside_text(*(*entry)->internal_client);
  step.holder = holder;
  if (const RouterMapping* ours = names_ours(**entry, *(*entry)->internal_client) ? earlier_for(step, holder, port)
                                                                                  : nullptr) {
    step.cause = std::string(kCauseEarlierAddress);
    step.holder_until = ours->lease_ends_unix;
    step.detail += fmt::format(": the router still forwards TCP port {} to {}, an earlier address of this machine, and {}; "
                               "it may hold until {}",
                               port, holder,
                               step.refused_delete ? "refused to delete that mapping (" + *step.refused_delete + ")"
                                                   : std::string("that mapping could not be deleted now"),
                               utc_minute_text(ours->lease_ends_unix));
    return;
  }
  step.detail += fmt::format(": the router forwards TCP port {} to {}, another device", port, holder);
}

// An add that got no answer may have been carried out, now or a moment
// later: it is deleted unless the router names another client for the
// port, all by `budget`. What could not be settled stays an earlier mapping
// of ours, for the next run.
void remove_cut_short_add(const GatewayService& gateway, std::uint16_t port, const std::string& client,
                          const std::string& why, const RunLimit& budget, RouterStep& step) {
  const std::string head = fmt::format("AddPortMapping of TCP port {} got no answer ({})", port, why);
  auto keep_for_later = [&](const std::string& note) {
    step.earlier.push_back(mapping_of(gateway, client, port, std::nullopt));
    step.notes.push_back(head + "; " + note + "; a later run deletes it if the router holds it");
  };
  const auto landing_until = std::min(Clock::now() + kLandingWait, budget.end());
  for (;;) {
    if (budget.over()) return keep_for_later("no time was left to delete the mapping it may have made");
    auto entry = port_mapping_entry(gateway, port, budget);
    if (entry && *entry && (*entry)->internal_client && *(*entry)->internal_client != client) {
      step.notes.push_back(fmt::format("{}; the router maps the port to {}, left as it is", head,
                                       outside_text(*(*entry)->internal_client)));
      return;
    }
    if (budget.over()) return keep_for_later("no time was left to delete the mapping it may have made");
    auto deleted = delete_mapping(gateway, port, budget);
    if (deleted) {
      step.notes.push_back(head + (entry && *entry && !(*entry)->internal_client
                                       ? "; could not tell who the router maps the port to; the mapping it may have "
                                         "made was deleted"
                                       : "; the mapping it may have made was deleted"));
      return;
    }
    // Nothing to delete yet: the add may still be under way at the router.
    if (deleted.error().upnp_error == kUpnpNoSuchEntry && Clock::now() + kLandingPoll < landing_until) {
      std::this_thread::sleep_for(kLandingPoll);
      continue;
    }
    if (deleted.error().upnp_error == kUpnpNoSuchEntry) return keep_for_later("the router mapped nothing for it");
    return keep_for_later("deleting the mapping it may have made failed: " + deleted.error().text);
  }
}

// The add's own time: a request's, but at most half of what is left of the
// run, so that the clean-up of an add cut short still fits within it.
std::chrono::milliseconds add_time(const RunLimit& limit) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit.end() - Clock::now());
  return std::clamp(left / 2, std::chrono::milliseconds(100),
                    std::chrono::duration_cast<std::chrono::milliseconds>(kRouterRequestTimeout));
}

}  // namespace

std::string utc_minute_text(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (::gmtime_r(&t, &parts) == nullptr) return "an unknown time";
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

RouterStep map_p2p_port(const std::string& local_ip, std::uint16_t port, std::chrono::milliseconds search,
                        const RunLimit& limit, const std::vector<RouterMapping>& ours) {
  RouterStep step;
  auto answers = ssdp_search(search, limit);
  auto gateway = answers ? find_gateway(*answers, limit) : Result<GatewayService>(std::unexpected(answers.error()));
  if (!gateway) {
    step.detail = "UPnP gateway not found: " + gateway.error();
    step.cause = std::string(kCauseNoGateway);
    step.earlier = ours;
    return step;
  }
  clear_earlier_mappings(*gateway, local_ip, port, ours, limit, step);

  auto added = add_mapping(*gateway, port, local_ip, limit, add_time(limit));
  bool impossible = false;
  if (added) {
    step.mapping = mapping_of(*gateway, local_ip, port, std::nullopt);
    // Made for this address now, so no longer an earlier one.
    std::erase_if(step.earlier, [&](const RouterMapping& m) {
      return m.control_url == gateway->control_url && m.internal_client == local_ip && m.external_port == port;
    });
  } else {
    const SoapError& error = added.error();
    step.detail = "UPnP add_port failed: " + error.text;
    if (error.unanswered) {
      step.cause = std::string(kCauseNoAnswer);
      // Cut off: the clean-up's own short time; else what is left of the run.
      if (limit.called_off()) {
        remove_cut_short_add(*gateway, port, local_ip, error.text, RunLimit(kCutOffCleanup, nullptr), step);
      } else {
        remove_cut_short_add(*gateway, port, local_ip, error.text, limit, step);
      }
    } else if (error.upnp_error == kUpnpConflictInMappingEntry) {
      explain_conflict(*gateway, port, limit, step);
    } else if (error.upnp_error == kUpnpActionFailed) {
      impossible = true;
      step.cause = std::string(kCauseRefused);
    } else {
      step.cause = std::string(error.upnp_error != 0 ? kCauseRefused : kCauseNoAnswer);
    }
  }

  // Asked whatever the add gave: a router without a public address of its
  // own refuses every mapping, and says so here.
  auto asked = limit.over() ? SoapReply(std::unexpected(SoapError{limit.why()}))
                            : soap_action(*gateway, "GetExternalIPAddress", {}, limit);
  std::optional<std::string> reported_problem;
  if (asked) {
    const auto found = asked->find("NewExternalIPAddress");
    const std::string address(trim_whitespace(found == asked->end() ? std::string_view() : found->second));
    in_addr v4{};
    if (address.find(':') != std::string::npos) {
      if (step.mapping) step.detail = "router reported an IPv6 external address";
    } else if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      char dotted[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &v4, dotted, sizeof dotted);
      step.external_ipv4 = dotted;
      if (!is_public_ipv4(dotted)) step.no_public_address = fmt::format("it reports the reserved address {}", dotted);
      if (step.mapping) {
        step.status = SetupStepStatus::done;
        step.cause = std::string(kCauseMapped);
        step.detail = fmt::format("mapped via router, router-reported external IP {}", dotted);
      }
    } else {
      if (address.empty()) step.no_public_address = "it reports no external address";
      if (step.mapping) {
        step.detail = "UPnP get_external_ip failed: the router answered " +
                      (address.empty() ? std::string("no address") : "\"" + outside_text(address) + "\"");
      }
    }
  } else if (step.mapping) {
    step.detail = "UPnP get_external_ip failed: " + asked.error().text;
    step.cause = std::string(kCauseNoAnswer);
  }
  // A mapping refused as impossible by a router that reports no public
  // address of its own.
  if (impossible && !(step.external_ipv4 && is_public_ipv4(*step.external_ipv4))) {
    step.no_public_address = step.no_public_address ? *step.no_public_address + " and refused the mapping as impossible"
                                                    : std::string("it refused the mapping as impossible");
  }
  if (step.no_public_address && step.status != SetupStepStatus::done && (impossible || step.mapping)) {
    step.cause = std::string(kCauseNoPublicAddress);
    if (!step.mapping) {
      step.detail += fmt::format(": the router has no public address of its own ({})", *step.no_public_address);
    }
  }
  return step;
}

DeleteOutcome delete_router_mapping(const RouterMapping& mapping) {
  const GatewayService gateway{mapping.control_url, mapping.service_type};
  const RunLimit own;  // each request within kRouterRequestTimeout
  DeleteOutcome out;
  auto entry = port_mapping_entry(gateway, mapping.external_port, own);
  // Lapsed, or another device's now: nothing of ours to delete.
  if (entry && (!*entry || !names_ours(**entry, mapping.internal_client))) return out;
  auto deleted = delete_mapping(gateway, mapping.external_port, own);
  if (deleted || deleted.error().upnp_error == kUpnpNoSuchEntry) return out;
  out.status = std::unexpected("UPnP delete_port failed: " + deleted.error().text);
  out.refused = deleted.error().upnp_error != 0;
  if (entry && *entry) out.lease_left = (*entry)->lease_seconds;
  return out;
}

}  // namespace qeln::desktop
