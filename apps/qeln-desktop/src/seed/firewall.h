#pragma once
// The host firewall rule for the node's P2P port, through the tool the
// machine has: ufw or firewalld. Changes go through pkexec (the user is
// asked for administrator rights) with a fixed argument list and no shell;
// the exit code is read and the rule checked again before it counts as done.
// A rule confirmed once is not asked for again on a later run. With neither
// tool on, what a user-level program can see decides: no firewall service
// active (systemctl) and no netfilter table loaded means nothing filters.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "net/run_limit.h"
#include "state/records.h"

namespace qeln::desktop {

struct FirewallSettings {
  // Where ufw, firewall-cmd, pkexec and systemctl are looked for, in order.
  std::vector<std::filesystem::path> program_dirs;
  std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
  // The kernel's lists of loaded netfilter tables (readable by root only on
  // most systems; an unreadable one says nothing).
  std::vector<std::filesystem::path> netfilter_tables = {"/proc/net/ip_tables_names", "/proc/net/ip6_tables_names"};
  // How long a tool, or pkexec waiting for the user's answer, may take, and
  // the run it is part of, whose end (or call-off) ends it sooner.
  std::chrono::seconds program_deadline{180};
  RunLimit limit;
};

struct FirewallStep {
  SetupStepStatus status = SetupStepStatus::failed;
  std::string detail;
  // Set when the rule was seen in place: "<tool> <port>" (for later runs).
  std::string confirmed_key;
};

// "QELN Seed Node P2P <port>".
std::string p2p_rule_name(std::uint16_t port);

// Makes sure TCP `port` is let in (failed "not checked: {}" once the run is
// over). Done "already configured" or "rule
// created" through the tool that is on; failed with the reason. With no tool
// on: done "no host firewall active" when no firewall service is active and
// no netfilter table is loaded; unsupported, with the manual step for the
// port, when one is or when that cannot be told. `confirmed` lists the keys
// of rules confirmed by earlier runs.
FirewallStep ensure_firewall_rule(const FirewallSettings& settings, const std::string& rule_name, std::uint16_t port,
                                  const std::vector<std::string>& confirmed);

// The RPC port is never opened: it serves on loopback only.
FirewallStep rpc_firewall_step(std::uint16_t rpc_port);

}  // namespace qeln::desktop
