#include "seed/router.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <fmt/core.h>

#include "net/outside_text.h"

namespace qeln::desktop {
namespace {

// miniupnpc's text for an error code (a UPnP error number from the router,
// or one of its own), else the number.
std::string upnp_error_text(int code) {
  const char* text = strupnperror(code);
  if (text == nullptr) return fmt::format("error {}", code);
  return outside_text(fmt::format("{} (error {})", text, code));
}

struct Gateway {
  UPNPUrls urls{};
  IGDdatas data{};
  bool valid = false;
  ~Gateway() {
    if (valid) FreeUPNPUrls(&urls);
  }
};

}  // namespace

RouterStep map_p2p_port(const std::string& local_ip, std::uint16_t port, std::chrono::milliseconds search) {
  RouterStep step;
  int error = 0;
  UPNPDev* devices = upnpDiscover(static_cast<int>(search.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (devices == nullptr) {
    step.detail = "UPnP gateway not found: " +
                  (error != 0 && error != UPNPDISCOVER_SUCCESS ? upnp_error_text(error) : "no UPnP device answered");
    return step;
  }
  Gateway gateway;
  char lan_address[64] = {};
  const int found = UPNP_GetValidIGD(devices, &gateway.urls, &gateway.data, lan_address, sizeof lan_address);
  freeUPNPDevlist(devices);
  gateway.valid = found != 0;
  if (found != 1 && found != 2) {
    step.detail = found == 0 ? "UPnP gateway not found: no Internet Gateway Device answered"
                             : "UPnP gateway not found: a UPnP device answered, but it is not an Internet Gateway Device";
    return step;
  }
  const std::string port_text = std::to_string(port);
  const std::string lease = std::to_string(kMappingLeaseSeconds);
  const std::string description(kMappingDescription);
  const int added = UPNP_AddPortMapping(gateway.urls.controlURL, gateway.data.first.servicetype, port_text.c_str(),
                                        port_text.c_str(), local_ip.c_str(), description.c_str(), "TCP", nullptr,
                                        lease.c_str());
  if (added != UPNPCOMMAND_SUCCESS) {
    step.detail = "UPnP add_port failed: " + upnp_error_text(added);
    return step;
  }
  step.mapping = RouterMapping{gateway.urls.controlURL, gateway.data.first.servicetype, local_ip, port};
  char external[40] = {};
  const int asked = UPNP_GetExternalIPAddress(gateway.urls.controlURL, gateway.data.first.servicetype, external);
  if (asked != UPNPCOMMAND_SUCCESS) {
    step.detail = "UPnP get_external_ip failed: " + upnp_error_text(asked);
    return step;
  }
  const std::string address(external);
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
  const std::string port_text = std::to_string(mapping.external_port);
  const int rc =
      UPNP_DeletePortMapping(mapping.control_url.c_str(), mapping.service_type.c_str(), port_text.c_str(), "TCP", nullptr);
  if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected("UPnP delete_port failed: " + upnp_error_text(rc));
  return {};
}

}  // namespace qeln::desktop
