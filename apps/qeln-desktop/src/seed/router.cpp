#include "seed/router.h"

#include <arpa/inet.h>

#include <fmt/core.h>

#include "net/outside_text.h"
#include "seed/upnp_client.h"

namespace qeln::desktop {

RouterStep map_p2p_port(const std::string& local_ip, std::uint16_t port, std::chrono::milliseconds search,
                        const RunLimit& limit) {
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
  const std::string port_text = std::to_string(port);
  auto added = soap_action(*gateway, "AddPortMapping",
                           {{"NewRemoteHost", ""},
                            {"NewExternalPort", port_text},
                            {"NewProtocol", "TCP"},
                            {"NewInternalPort", port_text},
                            {"NewInternalClient", local_ip},
                            {"NewEnabled", "1"},
                            {"NewPortMappingDescription", std::string(kMappingDescription)},
                            {"NewLeaseDuration", std::to_string(kMappingLeaseSeconds)}},
                           limit);
  if (!added) {
    step.detail = "UPnP add_port failed: " + added.error();
    return step;
  }
  step.mapping = RouterMapping{gateway->control_url, gateway->service_type, local_ip, port,
                               std::chrono::steady_clock::now() + std::chrono::seconds(kMappingLeaseSeconds)};
  auto asked = soap_action(*gateway, "GetExternalIPAddress", {}, limit);
  if (!asked) {
    step.detail = "UPnP get_external_ip failed: " + asked.error();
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
  auto deleted = soap_action(
      gateway, "DeletePortMapping",
      {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(mapping.external_port)}, {"NewProtocol", "TCP"}},
      RunLimit{});
  if (!deleted) return std::unexpected("UPnP delete_port failed: " + deleted.error());
  return {};
}

}  // namespace qeln::desktop
