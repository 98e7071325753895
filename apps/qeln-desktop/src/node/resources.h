#pragma once
// The node's working files and what the desktop needs to start it: the data
// root, the node executable, its configuration, the address it serves on and
// the first test-network chain file.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "ledger/error.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

inline constexpr std::string_view kNodeProgramName = "qeln-node";

// The data root (logged as "desktop data root: {}" or "desktop data root
// fallback: {}"); "Desktop data klasoru belirlenemedi." without one.
Result<std::filesystem::path> resolve_data_root(const AppHandle& app, DesktopRuntimeState& state);

// Candidates in order: <resources>/bin, the executable's folder, its
// resources/bin, the build tree it was built in, then, in the source
// checkout of the executable's build tree and in the one around the current
// folder, build/qeln-node and apps/qeln-desktop/resources/bin. Only a
// regular executable file counts. Logs "node binary resolved: {}".
Result<std::filesystem::path> resolve_node_binary(const AppHandle& app, DesktopRuntimeState& state);

// <resources>/config/testnet.toml, then config/testnet.toml and
// apps/qeln-desktop/resources/config/testnet.toml of the executable's source
// checkout (its build tree's, wherever the program is started from), then of
// the checkout around the current folder. Logs "testnet config resolved: {}".
Result<std::filesystem::path> resolve_testnet_config(const AppHandle& app, DesktopRuntimeState& state);
// The same lookup without the log line or the state; none when nothing is there.
std::optional<std::filesystem::path> find_testnet_config(const AppPaths& paths);

// rpc_addr, first reset to 127.0.0.1:28332 when blank.
std::string rpc_address_or_default(DesktopRuntimeState& state);

// True for 127.0.0.0/8, ::1 and "localhost" hosts of a host:port text.
bool is_loopback_address(std::string_view host_port);

// What the node configuration says about its start; every value falls back
// to the node's default when the file cannot be read.
struct NodeConfigFacts {
  bool loaded = false;
  std::string rpc_listen_addr;  // trimmed
  std::string data_dir = "data/testnet";
  bool update_check_enabled = false;  // only a readable configuration enables it
  std::string update_check_url;
};
NodeConfigFacts read_node_config_facts(const std::filesystem::path& config_path);

struct RpcBind {
  std::string address;
  // The configuration's listen address when it was refused for not being
  // loopback (the caller logs it).
  std::optional<std::string> refused_listen_addr;
};

// The configuration's rpc.listen_addr when it names the RPC address's port on
// a loopback host, else the RPC address itself. The node start makes the
// result the desktop's RPC address, so the node is probed where it serves.
RpcBind rpc_bind_from_config(const NodeConfigFacts& config, const std::string& rpc_addr);

struct InitialChain {
  std::filesystem::path path;
  enum class Outcome { created, existing, dangling_link } outcome = Outcome::existing;
};

// <data root>/<data_dir>/chain.json (data_dir as the node resolves it):
// created with the genesis chain when nothing is there. A link whose target
// is missing is kept (the node reports it). Errors: "testnet data dizini
// olusturulamadi ({}): {}", "initial chain yazilamadi: {}".
Result<InitialChain> ensure_initial_chain(const std::filesystem::path& data_root, const std::string& data_dir);

// The log line for an ensure_initial_chain outcome.
std::string initial_chain_log_line(const InitialChain& chain);

}  // namespace qeln::desktop
