#pragma once
// The node's command-line commands: one handler per command.
//
// Contract for every handler:
// - Runs on the asynchronous runtime as a coroutine; blocking work longer
//   than a moment (chain loads, nonce search, PBKDF2) goes through
//   run_blocking (runtime/async.h). `ctx` and `values` stay alive until the
//   handler completes.
// - `values` are the entries after the command name; the dispatcher has
//   already checked that the required ones are present. Extra values are
//   ignored; optional ones are taken by position (optional_value).
// - Returns the exit code: 0 done, 1 failed (after an error line on standard
//   error). A panic ends the program with 101.
// - The data directory is the current directory: relative paths resolve in it.
// - Outcomes go to standard output, failures to standard error.

#include <span>
#include <string>
#include <vector>

#include "ledger/verified_chain.h"
#include "runtime/async.h"
#include "runtime/config.h"

namespace qeln {

struct CommandContext {
  NodeConfig config;               // the resolved configuration
  std::string config_source;       // where it came from
  std::vector<std::string> args;   // the whole list after --config was taken out
  // The run's owner of the chain files: a command is a process of its own,
  // so its loads and changes share this one (node start makes the node's).
  VerifiedChains chains;
};

// values[index] when present, else fallback (an optional value's default).
inline std::string optional_value(std::span<const std::string> values, std::size_t index,
                                  const std::string& fallback) {
  return index < values.size() ? values[index] : fallback;
}

using CommandResult = asio::awaitable<int>;

// Node start and its halves.
// --serve <rpc_addr> [chain_path]
CommandResult run_serve(const CommandContext& ctx, std::span<const std::string> values);
// --rpc <addr> [chain_path]
CommandResult run_rpc_only(const CommandContext& ctx, std::span<const std::string> values);
// --listen <addr> [chain_path]
CommandResult run_listen_only(const CommandContext& ctx, std::span<const std::string> values);

// Wallets and transfers.
// --new-wallet
CommandResult run_new_wallet(const CommandContext& ctx, std::span<const std::string> values);
// --save-wallet <wallet_path>
CommandResult run_save_wallet(const CommandContext& ctx, std::span<const std::string> values);
// --wallet-address <wallet_path>
CommandResult run_wallet_address(const CommandContext& ctx, std::span<const std::string> values);
// --wallet-balance <wallet_path> [chain_path]
CommandResult run_wallet_balance(const CommandContext& ctx, std::span<const std::string> values);
// --create-signed-tx <wallet> <to> <amount> [chain_path]
CommandResult run_create_signed_tx(const CommandContext& ctx, std::span<const std::string> values);
// --print-demo-tx-json
CommandResult run_print_demo_tx_json(const CommandContext& ctx, std::span<const std::string> values);

// Mining.
// --mine-once <chain_path>
CommandResult run_mine_once(const CommandContext& ctx, std::span<const std::string> values);
// --mine-mempool [chain_path] [mempool_path]
CommandResult run_mine_mempool(const CommandContext& ctx, std::span<const std::string> values);
// --mine-to-address <wallet_path> [chain_path]
CommandResult run_mine_to_address(const CommandContext& ctx, std::span<const std::string> values);

// Peers, sync and block exchange.
// --hello <peer> [my_listen_addr]
CommandResult run_hello(const CommandContext& ctx, std::span<const std::string> values);
// --connect <peer> <my_listen_addr>
CommandResult run_connect(const CommandContext& ctx, std::span<const std::string> values);
// --ping <peer>
CommandResult run_ping(const CommandContext& ctx, std::span<const std::string> values);
// --getheaders <peer>
CommandResult run_getheaders(const CommandContext& ctx, std::span<const std::string> values);
// --getblock <peer> <height>
CommandResult run_getblock(const CommandContext& ctx, std::span<const std::string> values);
// --sync <peer> [chain]
CommandResult run_sync(const CommandContext& ctx, std::span<const std::string> values);
// --connect-and-sync <peer> [chain]
CommandResult run_connect_and_sync(const CommandContext& ctx, std::span<const std::string> values);
// --sync-next <peer> [chain]
CommandResult run_sync_next(const CommandContext& ctx, std::span<const std::string> values);
// --bootstrap [chain]
CommandResult run_bootstrap(const CommandContext& ctx, std::span<const std::string> values);
// --bootstrap-and-sync [chain]
CommandResult run_bootstrap_and_sync(const CommandContext& ctx, std::span<const std::string> values);
// --send-latest-block <peer> [chain]
CommandResult run_send_latest_block(const CommandContext& ctx, std::span<const std::string> values);
// --send-demo-tx <peer> [chain]
CommandResult run_send_demo_tx(const CommandContext& ctx, std::span<const std::string> values);

// Known-peer upkeep.
// --peers
CommandResult run_peers(const CommandContext& ctx, std::span<const std::string> values);
// --add-peer <peer>
CommandResult run_add_peer(const CommandContext& ctx, std::span<const std::string> values);
// --remove-peer <peer>
CommandResult run_remove_peer(const CommandContext& ctx, std::span<const std::string> values);
// --clean-peers
CommandResult run_clean_peers(const CommandContext& ctx, std::span<const std::string> values);
// --ping-known-peers
CommandResult run_ping_known_peers(const CommandContext& ctx, std::span<const std::string> values);

// Chain-file migration and the demo run.
// --migrate-chain <chain_path>
CommandResult run_migrate_chain(const CommandContext& ctx, std::span<const std::string> values);
// --demo
CommandResult run_demo(const CommandContext& ctx, std::span<const std::string> values);

// The no-command path: start the node on the configured addresses.
CommandResult run_default_node(const CommandContext& ctx);

}  // namespace qeln
