// --rpc <addr> [chain_path]: the HTTP API alone, without the peer-to-peer
// tasks and without creating a genesis chain.

#include "node/commands.h"
#include "rpc/server.h"

namespace qeln {

CommandResult run_rpc_only(const CommandContext& ctx, std::span<const std::string> values) {
  const NodeConfig& config = ctx.config;
  std::string listen_addr = values[0];
  std::string chain_path = optional_value(values, 1, config.node.chain_path);
  std::string known_peers_path = config.node.known_peers_path;
  std::string mempool_path = config.node.mempool_path;
  std::string profile_path = config.node.profile_path;
  const IoStatus served = co_await start_rpc_server(std::move(listen_addr), std::move(chain_path),
                                                    std::move(known_peers_path), std::move(mempool_path),
                                                    std::move(profile_path), config.rpc.public_read_only, ctx.chains);
  if (!served) panic("RPC server başlatılamadı: " + served.error().message);
  co_return 0;
}

}  // namespace qeln
