/*
 * Runs the peer-to-peer listener in two ways: detached beside a serving node, or awaited as the
 * whole work of one command. Both ways start from the same base context and then attach the owners
 * of the chain and mempool files before the listener takes the context over. In the detached way
 * the reputation store is opened first, because the listener and the bootstrap sync each receive a
 * handle to it.
 */
#include "node/node_p2p.h"

#include <fmt/core.h>

#include "ledger/panic.h"
#include "node/commands.h"
#include "p2p/bootstrap.h"
#include "p2p/console.h"
#include "p2p/listener.h"
#include "p2p/reputation.h"
#include "p2p/shared_mempool.h"
#include "runtime/async.h"

namespace qeln {
namespace {

// Fills only addresses, paths and limits. The shared mempool, reputation and chains keep their
// defaults, so a caller sets what it shares before moving the context into the listener.
p2p::P2PListenerContext listener_context(const NodeConfig& config, std::string listen_addr, const NodeStartPaths& paths,
                                         std::uint64_t start_height) {
  p2p::P2PListenerContext ctx;
  ctx.listen_addr = std::move(listen_addr);
  ctx.chain_path = paths.chain_path;
  ctx.mempool_path = paths.mempool_path;
  ctx.orphans_path = paths.orphans_path;
  ctx.known_peers_path = paths.known_peers_path;
  ctx.peer_reputation_path = paths.peer_reputation_path;
  ctx.start_height = start_height;
  ctx.max_peers = config.p2p.max_peers;
  return ctx;
}

// Takes the context by value because the detached coroutine outlives the function that spawned it.
asio::awaitable<void> listener_task(p2p::P2PListenerContext ctx) {
  // Copied first: the context is moved away on the next line, and the failure message still needs
  // the address.
  const std::string listen_addr = ctx.listen_addr;
  const p2p::NetStatus ended = co_await p2p::run_p2p_listener(std::move(ctx));
  if (!ended) {
    p2p::print_err_line(fmt::format("P2P listener baslatilamadi ({}): {}", listen_addr, ended.error().message));
  }
}

}  // namespace

asio::awaitable<void> spawn_p2p_tasks(const NodeConfig& config, const NodeStartPaths& paths, std::uint64_t start_height,
                                      const VerifiedChains& chains, std::shared_ptr<MempoolFile> mempool_file) {
  auto open = [path = paths.peer_reputation_path] { return p2p::open_peer_reputation(path); };
  p2p::SharedPeerReputation reputation(co_await run_blocking(std::move(open)));
  p2p::P2PListenerContext listener = listener_context(config, config.p2p.listen_addr, paths, start_height);
  listener.shared_mempool = p2p::SharedMempool(std::move(mempool_file));
  listener.reputation = reputation;
  listener.chains = chains;
  spawn_detached(listener_task(std::move(listener)));
  if (config.node.bootstrap_peers.empty()) co_return;
  // Filled by position, and the four paths in the middle are all strings: swapping two would still
  // compile and send the sync to the wrong file.
  p2p::BootstrapSyncContext bootstrap{config.node.bootstrap_peers, paths.chain_path,       paths.mempool_path,
                                      paths.orphans_path,          paths.known_peers_path, reputation,
                                      paths.peer_reputation_path,  chains};
  spawn_detached(p2p::run_bootstrap_sync(std::move(bootstrap)));
}

// --listen <addr> [chain_path]
CommandResult run_listen_only(const CommandContext& ctx, std::span<const std::string> values) {
  std::string chain_path = optional_value(values, 1, ctx.config.node.chain_path);
  const std::uint64_t start_height = co_await chain_start_height(ctx.chains, chain_path);
  const NodeConfig& config = ctx.config;
  const NodeStartPaths paths{config.rpc.listen_addr,  chain_path,
                             config.node.known_peers_path, config.node.mempool_path,
                             config.node.profile_path,     config.node.orphans_path,
                             config.node.peer_reputation_path};
  p2p::P2PListenerContext listener = listener_context(config, values[0], paths, start_height);
  listener.shared_mempool = p2p::SharedMempool(p2p::make_mempool_file(paths.mempool_path));
  listener.chains = ctx.chains;
  const p2p::NetStatus ended = co_await p2p::run_p2p_listener(std::move(listener));
  // Here the listener is all the command does, so its failure ends the process instead of only
  // being printed as in listener_task.
  if (!ended) panic("P2P listener başlatılamadı: " + ended.error().message);
  co_return 0;
}

}  // namespace qeln
