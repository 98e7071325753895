#include "node/node_start.h"

#include <fmt/core.h>

#include <cstdio>

#include "ledger/chain_file.h"
#include "ledger/mempool.h"
#include "ledger/mempool_file.h"
#include "ledger/verified_chain.h"
#include "node/commands.h"
#include "node/node_p2p.h"
#include "p2p/shared_mempool.h"
#include "rpc/server.h"
#include "runtime/log.h"

namespace qeln {
namespace {

// Through the verified-chain cache, so the first requests and peers are
// served from this load instead of verifying the file again.
Result<std::uint64_t> load_chain_tip_height(const VerifiedChains& chains, const std::string& chain_path) {
  auto chain = load_verified_chain(chains, chain_path);
  if (!chain) return std::unexpected(chain.error().message);
  // A chain without any block has no tip: it starts like a missing one.
  return (*chain)->blocks.empty() ? 0 : static_cast<std::uint64_t>((*chain)->blocks.size() - 1);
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

asio::awaitable<std::uint64_t> prepare_chain_file(const VerifiedChains& chains, const std::string& chain_path) {
  // A dangling link is kept: the load below reports it.
  if (chain_file_missing(chain_path)) {
    auto create = [chain_path] { return ensure_chain_file(chain_path); };
    const IoResult<ChainFileStart> created = co_await run_blocking(std::move(create));
    if (!created) panic("Genesis chain kaydedilemedi: " + created.error().message);
  }
  co_return co_await chain_start_height(chains, chain_path);
}

asio::awaitable<std::uint64_t> chain_start_height(const VerifiedChains& chains, const std::string& chain_path) {
  if (chain_file_missing(chain_path)) co_return 0;
  auto load = [chains, chain_path] { return load_chain_tip_height(chains, chain_path); };
  const auto height = co_await run_blocking(std::move(load));
  if (height) co_return *height;
  // Served anyway (peers and the API still work), but never silently.
  std::fflush(stdout);
  fmt::print(stderr, "Chain dosyasi yuklenemedi ({}): {}\n", chain_path, height.error());
  log_to_file("node.log", "node", fmt::format("chain load failed | path={} err={}", chain_path, height.error()));
  co_return 0;
}

asio::awaitable<IoStatus> start_node(const NodeConfig& config, const NodeStartPaths& paths) {
  // The chain file's one owner: the start's load, the peer side and the API
  // share its verdicts, so the node keeps one table of them.
  const VerifiedChains chains;
  const std::uint64_t start_height = co_await prepare_chain_file(chains, paths.chain_path);
  // The mempool file's one owner: the peer side and the API share its pool.
  std::shared_ptr<MempoolFile> mempool_file = p2p::make_mempool_file(paths.mempool_path);
  co_await spawn_p2p_tasks(config, paths, start_height, chains, mempool_file);
  std::string rpc_addr = paths.rpc_listen_addr;
  std::string chain_path = paths.chain_path;
  std::string known_peers_path = paths.known_peers_path;
  std::string mempool_path = paths.mempool_path;
  std::string profile_path = paths.profile_path;
  co_return co_await start_rpc_server(std::move(rpc_addr), std::move(chain_path), std::move(known_peers_path),
                                      std::move(mempool_path), std::move(profile_path), config.rpc.public_read_only,
                                      chains, std::move(mempool_file));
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
