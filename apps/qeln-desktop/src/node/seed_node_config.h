#pragma once
// Seed-node mode hands the node a desktop-owned copy of its configuration
// whose P2P listener is 0.0.0.0:<port>: the shipped configuration listens on
// loopback, and a router mapping to a loopback listener reaches nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ledger/error.h"

namespace qeln::desktop {

inline constexpr std::uint16_t kDefaultP2pPort = 28333;

// The port of host:port text (1-65535); none when there is none.
std::optional<std::uint16_t> port_of_address(std::string_view host_port);

// The P2P port of the configuration's p2p.listen_addr; 28333 when the file
// cannot be read or names no usable port.
std::uint16_t p2p_port_from_config(const std::filesystem::path& config_path);

// <data root>/node-seed.toml.
std::filesystem::path seed_node_config_path(const std::filesystem::path& data_root);

// Writes the copy (atomically, replacing an earlier one) with
// p2p.listen_addr "0.0.0.0:<port>" and everything else as the configuration
// has it. Fails when the configuration does not load as a node configuration
// or the copy cannot be written.
Result<std::filesystem::path> write_seed_node_config(const std::filesystem::path& config_path,
                                                     const std::filesystem::path& data_root);

}  // namespace qeln::desktop
