#include "node/node_start.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>

#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/mempool.h"
#include "node/commands.h"
#include "node/node_p2p.h"
#include "rpc/server.h"
#include "runtime/log.h"

namespace qeln {
namespace {

// Only a chain file that does not exist is created; any other failure to
// look at it leaves it alone, and the load below reports the problem. A link
// whose target is not there (a drive not mounted) is no missing file: writing
// genesis would replace the link.
bool chain_file_missing(const std::string& chain_path) {
  struct stat st {};
  return ::lstat(chain_path.c_str(), &st) != 0 && errno == ENOENT;
}

Status write_genesis_chain(const std::string& chain_path) {
  const Chain chain = chain_from_genesis(build_genesis_block());
  StateFileLock lock(chain_path);
  // Another process (a command beside us) may have created it meanwhile.
  if (!chain_file_missing(chain_path)) return {};
  if (auto saved = save_chain(chain, chain_path); !saved) return std::unexpected(saved.error().message);
  return {};
}

Result<std::uint64_t> load_chain_tip_height(const std::string& chain_path) {
  auto chain = load_chain(chain_path);
  if (!chain) return std::unexpected(chain.error().message);
  // A chain without any block has no tip: it starts like a missing one.
  return chain->blocks.empty() ? 0 : static_cast<std::uint64_t>(chain->blocks.size() - 1);
}

NodeStartPaths configured_paths(const NodeConfig& config, std::string rpc_addr, std::string chain_path) {
  return NodeStartPaths{std::move(rpc_addr),         std::move(chain_path),   config.node.known_peers_path,
                        config.node.mempool_path,    config.node.profile_path, config.node.orphans_path,
                        config.node.peer_reputation_path};
}

asio::awaitable<int> run_node_start(const NodeConfig& config, NodeStartPaths paths) {
  const IoStatus served = co_await start_node(config, paths);
  if (!served) panic("Node baslatilamadi: " + served.error().message);
  co_return 0;
}

}  // namespace

void apply_mempool_policy(const MempoolSection& m) {
  set_mempool_policy(MempoolPolicy{m.max_transactions, m.max_size_bytes, m.max_tx_size_bytes, m.min_fee_satoshi,
                                   m.tx_expiry_seconds, m.relay_min_fee_satoshi, m.relay_max_tx_size_bytes,
                                   m.reject_orphan_txs});
}

asio::awaitable<std::uint64_t> prepare_chain_file(const std::string& chain_path) {
  if (chain_file_missing(chain_path)) {
    auto save = [chain_path] { return write_genesis_chain(chain_path); };
    const Status saved = co_await run_blocking(std::move(save));
    if (!saved) panic("Genesis chain kaydedilemedi: " + saved.error());
  }
  co_return co_await chain_start_height(chain_path);
}

asio::awaitable<std::uint64_t> chain_start_height(const std::string& chain_path) {
  if (chain_file_missing(chain_path)) co_return 0;
  auto load = [chain_path] { return load_chain_tip_height(chain_path); };
  const auto height = co_await run_blocking(std::move(load));
  if (height) co_return *height;
  // Served anyway (peers and the API still work), but never silently.
  std::fflush(stdout);
  fmt::print(stderr, "Chain dosyasi yuklenemedi ({}): {}\n", chain_path, height.error());
  log_to_file("node.log", "node", fmt::format("chain load failed | path={} err={}", chain_path, height.error()));
  co_return 0;
}

asio::awaitable<IoStatus> start_node(const NodeConfig& config, const NodeStartPaths& paths) {
  const std::uint64_t start_height = co_await prepare_chain_file(paths.chain_path);
  spawn_p2p_tasks(config, paths, start_height);
  std::string rpc_addr = paths.rpc_listen_addr;
  std::string chain_path = paths.chain_path;
  std::string known_peers_path = paths.known_peers_path;
  std::string mempool_path = paths.mempool_path;
  std::string profile_path = paths.profile_path;
  co_return co_await start_rpc_server(std::move(rpc_addr), std::move(chain_path), std::move(known_peers_path),
                                      std::move(mempool_path), std::move(profile_path), config.rpc.public_read_only);
}

CommandResult run_default_node(const CommandContext& ctx) {
  const NodeConfig& config = ctx.config;
  fmt::print("Komut verilmedi. Config RPC+P2P adresleri ile baslatiliyor: rpc={} p2p={}\n", config.rpc.listen_addr,
             config.p2p.listen_addr);
  std::fflush(stdout);
  NodeStartPaths paths = configured_paths(config, config.rpc.listen_addr, config.node.chain_path);
  co_return co_await run_node_start(config, std::move(paths));
}

CommandResult run_serve(const CommandContext& ctx, std::span<const std::string> values) {
  const NodeConfig& config = ctx.config;
  NodeStartPaths paths = configured_paths(config, values[0], optional_value(values, 1, config.node.chain_path));
  co_return co_await run_node_start(config, std::move(paths));
}

}  // namespace qeln
