#pragma once
// The host firewall rule for the node's P2P port, through the tool the
// machine has: ufw or firewalld. Changes go through pkexec (the user is
// asked for administrator rights) with a fixed argument list and no shell;
// the exit code is read and the rule checked again before it counts as done.
// A rule confirmed once is not asked for again on a later run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "state/records.h"

namespace qeln::desktop {

struct FirewallSettings {
  // Where ufw, firewall-cmd and pkexec are looked for, in order.
  std::vector<std::filesystem::path> program_dirs;
  std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
  // True when a check that needs root (ufw status) must go through pkexec;
  // false when this process already has the rights.
  bool checks_need_pkexec = true;
  // How long a tool, or pkexec waiting for the user's answer, may take.
  std::chrono::seconds program_deadline{180};
};

struct FirewallStep {
  SetupStepStatus status = SetupStepStatus::failed;
  std::string detail;
  // Set when the rule was seen in place: "<tool> <port>" (for later runs).
  std::string confirmed_key;
};

// "QELN Seed Node P2P <port>".
std::string p2p_rule_name(std::uint16_t port);

// Makes sure TCP `port` is let in. Unsupported when neither tool exists;
// done "no host firewall active" when the firewall is off; done "already
// configured" or "rule created"; failed with the reason otherwise.
// `confirmed` lists the keys of rules confirmed by earlier runs.
FirewallStep ensure_firewall_rule(const FirewallSettings& settings, const std::string& rule_name, std::uint16_t port,
                                  const std::vector<std::string>& confirmed);

// The RPC port is never opened: it serves on loopback only.
FirewallStep rpc_firewall_step(std::uint16_t rpc_port);

}  // namespace qeln::desktop
