/*
 * Derives the seed-node configuration from the regular one by changing a single value, the P2P
 * listen address, and keeping its port. The source is read twice: once through the node's own
 * loader, which validates it and supplies the port, and once as plain TOML, which is edited and
 * written out. Parsing is finished before the disk is touched, so a bad source leaves an earlier
 * copy in place.
 */
#include "node/seed_node_config.h"

#include <sstream>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "ledger/files.h"
#include "ledger/text.h"
#include "runtime/config.h"
#include "state/data_paths.h"

namespace qeln::desktop {

std::optional<std::uint16_t> port_of_address(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_unsigned_decimal(trim_whitespace(host_port.substr(colon + 1)), 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::uint16_t p2p_port_from_config(const std::filesystem::path& config_path) {
  auto config = load_node_config(config_path.string());
  if (!config) return kDefaultP2pPort;
  return port_of_address(config->p2p.listen_addr).value_or(kDefaultP2pPort);
}

std::filesystem::path seed_node_config_path(const std::filesystem::path& data_root) {
  return data_root / "node-seed.toml";
}

Result<std::filesystem::path> write_seed_node_config(const std::filesystem::path& config_path,
                                                     const std::filesystem::path& data_root) {
  const std::string path = config_path.string();
  // The node must accept the copy as it accepts the original.
  auto config = load_node_config(path);
  if (!config) return std::unexpected(config.error());
  auto text = read_file_utf8(config_path);
  if (!text) return std::unexpected(fmt::format("config read failed ({}): {}", path, text.error().message));
  const std::uint16_t port = port_of_address(config->p2p.listen_addr).value_or(kDefaultP2pPort);
  std::ostringstream out;
  try {
    // Editing the parsed table carries over settings this code knows nothing about. Comments in
    // the source are lost, as the parser does not keep them.
    toml::table root = toml::parse(*text);
    toml::table* p2p = root["p2p"].as_table();
    // Null when p2p is absent or is not a table. The lookup itself does not add the key.
    if (p2p == nullptr) return std::unexpected(fmt::format("config parse failed ({}): no [p2p] table", path));
    p2p->insert_or_assign("listen_addr", fmt::format("0.0.0.0:{}", port));
    out << "# Written by QELN Desktop for seed-node mode from " << path << "\n" << root << "\n";
  } catch (const toml::parse_error& err) {
    return std::unexpected(fmt::format("config parse failed ({}): {}", path, err.description()));
  }
  if (auto made = ensure_private_folder(data_root); !made) {
    return std::unexpected(fmt::format("desktop data dir olusturulamadi ({}): {}", data_root.string(), made.error()));
  }
  const std::filesystem::path copy = seed_node_config_path(data_root);
  if (auto written = write_file_atomic(copy, out.str()); !written) {
    return std::unexpected(fmt::format("seed node config yazilamadi ({}): {}", copy.string(), written.error().message));
  }
  return copy;
}

}  // namespace qeln::desktop
