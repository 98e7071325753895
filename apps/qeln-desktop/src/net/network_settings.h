#pragma once
// Where the seed-node setup and the dynamic-DNS update reach out to: every
// endpoint is a setting. The defaults serve an installed program; the
// optional file <resources>/config/desktop-network.toml replaces any of them
// (tests point them at servers of their own):
//
//   [seed]
//   route_probe = "192.0.2.1"            # an IPv4 address; no datagram is sent
//   echo_urls = ["https://...", ...]     # answer a GET with the caller's address
//   upnp_search_seconds = 5
//   run_seconds = 300                    # a whole seed-setup run
//   program_dirs = ["/usr/sbin", ...]    # where pkexec, ufw, firewall-cmd and systemctl are looked for
//   ufw_conf = "/etc/ufw/ufw.conf"
//   [dynamic_dns]
//   endpoint = "https://www.duckdns.org"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace qeln::desktop {

struct NetworkSettings {
  std::string route_probe = "192.0.2.1";
  std::vector<std::string> echo_urls = {"https://api.ipify.org", "https://ipv4.icanhazip.com",
                                        "https://checkip.amazonaws.com"};
  std::chrono::seconds upnp_search_timeout{5};
  // A whole seed-setup run, firewall prompts included.
  std::chrono::seconds run_timeout{300};
  // None: the system folders (system_program_dirs).
  std::optional<std::vector<std::filesystem::path>> program_dirs;
  std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
  std::string duckdns_endpoint = "https://www.duckdns.org";
};

struct LoadedNetworkSettings {
  NetworkSettings settings;
  // Why the file was not used (it exists but does not read); the defaults
  // stand then.
  std::optional<std::string> problem;
};

std::filesystem::path network_settings_path(const std::filesystem::path& resource_dir);

// The defaults, with what the file sets. A file that does not read, or
// holds a value of the wrong type, leaves every default in place.
LoadedNetworkSettings load_network_settings(const AppPaths& paths);

// Where pkexec, the firewall tools it runs as root and systemctl are looked
// for: the setting, else /usr/sbin, /usr/bin, /sbin and /bin. Never PATH,
// whose folders the user (or anything running as the user) may write.
std::vector<std::filesystem::path> system_program_dirs(const NetworkSettings& settings);

// Where a program run as the user (Tor) is looked for: the setting, else
// the absolute folders of PATH, then /usr/local/sbin, /usr/sbin, /sbin and
// /usr/bin.
std::vector<std::filesystem::path> user_program_dirs(const std::optional<std::vector<std::filesystem::path>>& setting);

// The first regular, executable file of that name in the folders.
std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& dirs,
                                                  std::string_view name);

}  // namespace qeln::desktop
