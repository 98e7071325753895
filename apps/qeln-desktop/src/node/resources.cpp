/*
 * Works out what a node start needs: the data root, the node executable, the configuration, the
 * RPC address and the first chain file. The executable and configuration lookups each build an
 * ordered candidate list, both taking source checkouts from the same helper, and the first match
 * wins. Facts read from the configuration then decide the RPC address and can name the folder for
 * the chain file. Functions given the runtime state log into it or change it without taking its
 * lock, so locking is left to the caller.
 */
#include "node/resources.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "ledger/chain_file.h"
#include "ledger/files.h"
#include "logs/desktop_log.h"
#include "runtime/config.h"
#include "ledger/text.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

// Cuts at the last colon, so "[::1]:28332" gives "28332". Text without a colon comes back whole,
// which lets a bare "28332" compare equal to the port of a full address.
std::string port_text(std::string_view address) {
  const auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(colon + 1));
}

// "[::1]:28332" is cut at its last colon to "[::1]" and then stripped to "::1", the form inet_pton
// reads. The last colon is taken as the port separator, so an IPv6 host has to come bracketed and
// with a port. The result points into the argument's text and must not outlive it.
std::string_view host_text(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The source checkout of the build tree this program lies in: the checkout
// the build tree sits in (<checkout>/build/apps/qeln-desktop/), or the one
// its CMakeCache.txt names (a build tree elsewhere). Found from the
// program's own place, so a start from any folder (a login's: the home
// folder) finds it.
std::optional<std::filesystem::path> checkout_of_executable(const AppPaths& paths) {
  if (!paths.executable) return std::nullopt;
  const std::filesystem::path dir = paths.executable->parent_path();
  // A fresh AppPaths carries only the start folder, so the search begins at the program's place
  // and not at the folder held in paths.
  AppPaths from_program;
  from_program.workspace_start = dir;
  if (auto above = find_workspace_root(from_program)) return above;
  // Two levels up from <build>/apps/qeln-desktop is <build>, where CMake keeps its cache file.
  // With no readable cache there, the program counts as having no checkout of its own.
  const std::filesystem::path build = dir.parent_path().parent_path();
  auto cache = read_file_utf8(build / "CMakeCache.txt", 4 << 20);
  if (!cache) return std::nullopt;
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string_view rest = *cache; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = trim_whitespace(rest.substr(0, end));
    if (line.starts_with(kKey)) {
      AppPaths source;
      source.workspace_start = std::filesystem::path(std::string(line.substr(kKey.size())));
      auto root = find_workspace_root(source);
      // Only the checkout itself, not one further up.
      if (root && *root == *source.workspace_start) return root;
      return std::nullopt;
    }
    // A last line without a newline has been handled by now. Going on would loop forever: npos + 1
    // wraps to 0, and removing 0 characters leaves rest as it was.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The checkouts to look in, the program's own first, then the one around
// the current folder (each once).
std::vector<std::filesystem::path> checkouts(const AppPaths& paths) {
  std::vector<std::filesystem::path> out;
  if (auto own = checkout_of_executable(paths)) out.push_back(*own);
  // Comparing with the front element is enough, since out holds at most the program's own checkout
  // here. A program started inside its own checkout therefore yields one entry, not two.
  if (auto around = find_workspace_root(paths); around && (out.empty() || out.front() != *around)) {
    out.push_back(*around);
  }
  return out;
}

}  // namespace

// Only picks and logs the location; the folder is not created here. The log wording tells a
// fallback location from the regular one.
Result<std::filesystem::path> resolve_data_root(const AppHandle& app, DesktopRuntimeState& state) {
  auto location = data_root_location(*app.paths);
  if (!location) return std::unexpected(std::string("Desktop data klasoru belirlenemedi."));
  append_log_line(state, fmt::format("{}: {}", location->fallback ? "desktop data root fallback" : "desktop data root",
                                     location->path.string()));
  return location->path;
}

// Bundled places come before build trees and checkouts, so a packaged program prefers the node
// shipped with it. The order of the push_back calls is the order of preference; only the chosen
// path is logged.
Result<std::filesystem::path> resolve_node_binary(const AppHandle& app, DesktopRuntimeState& state) {
  const AppPaths& paths = *app.paths;
  std::vector<std::filesystem::path> candidates;
  if (paths.resource_dir) candidates.push_back(*paths.resource_dir / "bin" / kNodeProgramName);
  if (paths.executable) {
    const auto dir = paths.executable->parent_path();
    candidates.push_back(dir / kNodeProgramName);
    candidates.push_back(dir / "resources" / "bin" / kNodeProgramName);
    // The build tree this program was built in: <build>/apps/qeln-desktop/.
    candidates.push_back(dir.parent_path().parent_path() / "qeln-node" / kNodeProgramName);
  }
  for (const auto& workspace : checkouts(paths)) {
    candidates.push_back(workspace / "build" / "qeln-node" / kNodeProgramName);
    candidates.push_back(workspace / "apps" / "qeln-desktop" / "resources" / "bin" / kNodeProgramName);
  }
  for (const auto& candidate : candidates) {
    if (is_executable_file(candidate)) {
      append_log_line(state, fmt::format("node binary resolved: {}", candidate.string()));
      return candidate;
    }
  }
  return std::unexpected(std::string("QELN node binary bulunamadi. scripts/build_desktop ile release binary hazirlayin."));
}

// Existence alone decides: the file is not parsed here, so a broken configuration early in the
// list still wins over a good one later. read_node_config_facts reports such a file through its
// loaded flag.
std::optional<std::filesystem::path> find_testnet_config(const AppPaths& paths) {
  std::vector<std::filesystem::path> candidates;
  if (paths.resource_dir) candidates.push_back(*paths.resource_dir / "config" / "testnet.toml");
  for (const auto& workspace : checkouts(paths)) {
    candidates.push_back(workspace / "config" / "testnet.toml");
    candidates.push_back(workspace / "apps" / "qeln-desktop" / "resources" / "config" / "testnet.toml");
  }
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::filesystem::path> resolve_testnet_config(const AppHandle& app, DesktopRuntimeState& state) {
  auto found = find_testnet_config(*app.paths);
  if (!found) return std::unexpected(std::string("Desktop testnet config bulunamadi (config/testnet.toml)."));
  append_log_line(state, fmt::format("testnet config resolved: {}", found->string()));
  return *found;
}

// The default is stored in the state as well as returned, so later readers of rpc_addr see the
// same address.
std::string rpc_address_or_default(DesktopRuntimeState& state) {
  if (trim_whitespace(state.rpc_addr).empty()) state.rpc_addr = std::string(kDefaultRpcAddr);
  return state.rpc_addr;
}

bool is_loopback_address(std::string_view host_port) {
  // Copied into a string because inet_pton needs a terminated text and host_text returns a view.
  // No name is looked up: apart from the exact text "localhost", only numeric addresses can count
  // as loopback.
  const std::string host(host_text(host_port));
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Each early return hands back the struct's defaults with loaded false: an empty listen address,
// which makes rpc_bind_from_config keep the desktop's own address, and update checks switched off.
NodeConfigFacts read_node_config_facts(const std::filesystem::path& config_path) {
  NodeConfigFacts facts;
  const std::string path = config_path.string();
  if (!is_valid_utf8(path)) return facts;
  auto config = load_node_config(path);
  if (!config) return facts;
  facts.loaded = true;
  facts.rpc_listen_addr = std::string(trim_whitespace(config->rpc.listen_addr));
  facts.data_dir = config->node.data_dir;
  facts.update_check_enabled = config->node.update_check_enabled;
  facts.update_check_url = config->node.update_check_url;
  return facts;
}

RpcBind rpc_bind_from_config(const NodeConfigFacts& config, const std::string& rpc_addr) {
  if (config.rpc_listen_addr.empty() || port_text(config.rpc_listen_addr) != port_text(rpc_addr)) {
    return {rpc_addr, std::nullopt};
  }
  // Beyond loopback the node would serve its API to the network.
  if (!is_loopback_address(config.rpc_listen_addr)) return {rpc_addr, config.rpc_listen_addr};
  return {config.rpc_listen_addr, std::nullopt};
}

Result<InitialChain> ensure_initial_chain(const std::filesystem::path& data_root, const std::string& data_dir) {
  // An absolute data_dir replaces data_root altogether; that is how the path operator joins. A
  // folder that already exists is no error for create_directories.
  const std::filesystem::path folder = data_root / data_dir;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("testnet data dizini olusturulamadi ({}): {}", folder.string(), ec.message()));
  InitialChain out{folder / "chain.json"};
  auto started = ensure_chain_file(out.path);
  if (!started) return std::unexpected("initial chain yazilamadi: " + started.error().message);
  // Translates the chain file's own result into the outcome that initial_chain_log_line words. A
  // dangling link is a success here, not an error.
  switch (*started) {
    case ChainFileStart::created: out.outcome = InitialChain::Outcome::created; break;
    case ChainFileStart::dangling_link: out.outcome = InitialChain::Outcome::dangling_link; break;
    case ChainFileStart::present: out.outcome = InitialChain::Outcome::existing; break;
  }
  return out;
}

std::string initial_chain_log_line(const InitialChain& chain) {
  switch (chain.outcome) {
    case InitialChain::Outcome::created: return "initial chain created: " + chain.path.string();
    case InitialChain::Outcome::dangling_link:
      return "existing chain detected: " + chain.path.string() + " (a link whose target is missing; left as it is)";
    case InitialChain::Outcome::existing: break;
  }
  return "existing chain detected: " + chain.path.string();
}

}  // namespace qeln::desktop
