#include "seed/router.h"

#include <arpa/inet.h>

#include <fmt/core.h>

#include "net/outside_text.h"
#include "seed/upnp_client.h"

namespace qeln::desktop {
namespace {

using SoapReply = std::expected<std::map<std::string, std::string>, SoapError>;

SoapReply add_mapping(const GatewayService& gateway, std::uint16_t port, const std::string& client,
                      const RunLimit& limit) {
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
                     limit);
}

SoapReply delete_mapping(const GatewayService& gateway, std::uint16_t port, const RunLimit& limit) {
  return soap_action(gateway, "DeletePortMapping",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}},
                     limit);
}

// The internal client the router maps TCP `port` to; none when it maps the
// port to nobody (NoSuchEntryInArray).
std::expected<std::optional<std::string>, SoapError> mapped_client(const GatewayService& gateway, std::uint16_t port,
                                                                   const RunLimit& limit) {
  auto entry = soap_action(gateway, "GetSpecificPortMappingEntry",
                           {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}},
                           limit);
  if (!entry) {
    if (entry.error().upnp_error == kUpnpNoSuchEntry) return std::optional<std::string>{};
    return std::unexpected(entry.error());
  }
  const auto found = entry->find("NewInternalClient");
  return std::optional<std::string>(found == entry->end() ? std::string() : found->second);
}

// An add that got no answer may have been carried out: it is deleted again,
// on requests of their own deadline (the run may be over), unless the router
// says the port is mapped to another client or to none.
std::string remove_cut_short_add(const GatewayService& gateway, std::uint16_t port, const std::string& client,
                                 const std::string& why) {
  const RunLimit own;  // each request within kRouterRequestTimeout
  const std::string head = fmt::format("AddPortMapping of TCP port {} got no answer ({})", port, why);
  auto holder = mapped_client(gateway, port, own);
  if (holder && !*holder) return head + "; the router maps the port to nobody";
  if (holder && **holder != client) {
    return fmt::format("{}; the router maps the port to {}, left as it is", head, outside_text(**holder));
  }
  auto deleted = delete_mapping(gateway, port, own);
  if (!deleted) return fmt::format("{}; deleting the mapping it may have made failed: {}", head, deleted.error().text);
  return head + "; the mapping it may have made was deleted";
}

// The router refused the add because it still maps the port to `earlier`'s
// client, an address this machine had before: that mapping is ours, so it
// goes. True once it is deleted.
bool delete_earlier_mapping(const GatewayService& gateway, std::uint16_t port, const std::string& client,
                            const std::optional<RouterMapping>& earlier, const RunLimit& limit) {
  if (!earlier || earlier->control_url != gateway.control_url || earlier->external_port != port ||
      earlier->internal_client == client) {
    return false;
  }
  auto holder = mapped_client(gateway, port, limit);
  if (!holder || !*holder || **holder != earlier->internal_client) return false;
  return delete_mapping(gateway, port, limit).has_value();
}

}  // namespace

RouterStep map_p2p_port(const std::string& local_ip, std::uint16_t port, std::chrono::milliseconds search,
                        const RunLimit& limit, const std::optional<RouterMapping>& earlier) {
  RouterStep step;
  auto answers = ssdp_search(search, limit);
  if (!answers) {
    step.detail = "UPnP gateway not found: " + answers.error();
    return step;
  }
  auto gateway = find_gateway(*answers, limit);
  if (!gateway) {
    step.detail = "UPnP gateway not found: " + gateway.error();
    return step;
  }
  auto added = add_mapping(*gateway, port, local_ip, limit);
  if (!added && added.error().upnp_error == kUpnpConflictInMappingEntry &&
      delete_earlier_mapping(*gateway, port, local_ip, earlier, limit)) {
    step.replaced = earlier;
    added = add_mapping(*gateway, port, local_ip, limit);
  }
  if (!added) {
    if (added.error().unanswered) step.cut_short_note = remove_cut_short_add(*gateway, port, local_ip, added.error().text);
    step.detail = "UPnP add_port failed: " + added.error().text;
    return step;
  }
  step.mapping = RouterMapping{gateway->control_url, gateway->service_type, local_ip, port,
                               std::chrono::steady_clock::now() + std::chrono::seconds(kMappingLeaseSeconds)};
  auto asked = soap_action(*gateway, "GetExternalIPAddress", {}, limit);
  if (!asked) {
    step.detail = "UPnP get_external_ip failed: " + asked.error().text;
    return step;
  }
  const auto found = asked->find("NewExternalIPAddress");
  const std::string address = found == asked->end() ? std::string() : found->second;
  in_addr v4{};
  if (address.find(':') != std::string::npos) {
    step.detail = "router reported an IPv6 external address";
    return step;
  }
  if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) {
    step.detail = "UPnP get_external_ip failed: the router answered " +
                  (address.empty() ? std::string("no address") : "\"" + outside_text(address) + "\"");
    return step;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4, dotted, sizeof dotted);
  step.status = SetupStepStatus::done;
  step.external_ipv4 = dotted;
  step.detail = fmt::format("mapped via router, router-reported external IP {}", dotted);
  return step;
}

Status delete_router_mapping(const RouterMapping& mapping) {
  const GatewayService gateway{mapping.control_url, mapping.service_type};
  auto deleted = delete_mapping(gateway, mapping.external_port, RunLimit{});
  if (!deleted) return std::unexpected("UPnP delete_port failed: " + deleted.error().text);
  return {};
}

}  // namespace qeln::desktop
