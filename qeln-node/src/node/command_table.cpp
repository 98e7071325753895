/*
 * Ties each command name to its handler and the argument count it needs, as one constant table
 * that callers view through a span.
 */
#include "node/node_main.h"

namespace qeln {

std::span<const CommandSpec<CommandHandler>> command_table() {
  // The number counts the program name, the command and its required values, not the optional
  // ones: --create-signed-tx takes three, so 2 + 3 = 5; --mine-mempool has only optional ones, so
  // 2. Raise it when a handler gains a required value, since handlers don't check for it
  // themselves.
  static constexpr CommandSpec<CommandHandler> kTable[] = {
      {"--serve", 3, run_serve},
      {"--rpc", 3, run_rpc_only},
      {"--listen", 3, run_listen_only},
      {"--new-wallet", 2, run_new_wallet},
      {"--save-wallet", 3, run_save_wallet},
      {"--wallet-address", 3, run_wallet_address},
      {"--wallet-balance", 3, run_wallet_balance},
      {"--create-signed-tx", 5, run_create_signed_tx},
      {"--print-demo-tx-json", 2, run_print_demo_tx_json},
      {"--mine-once", 3, run_mine_once},
      {"--mine-mempool", 2, run_mine_mempool},
      {"--mine-to-address", 3, run_mine_to_address},
      {"--hello", 3, run_hello},
      {"--connect", 4, run_connect},
      {"--ping", 3, run_ping},
      {"--getheaders", 3, run_getheaders},
      {"--getblock", 4, run_getblock},
      {"--sync", 3, run_sync},
      {"--connect-and-sync", 3, run_connect_and_sync},
      {"--sync-next", 3, run_sync_next},
      {"--bootstrap", 2, run_bootstrap},
      {"--bootstrap-and-sync", 2, run_bootstrap_and_sync},
      {"--send-latest-block", 3, run_send_latest_block},
      {"--send-demo-tx", 3, run_send_demo_tx},
      {"--peers", 2, run_peers},
      {"--add-peer", 3, run_add_peer},
      {"--remove-peer", 3, run_remove_peer},
      {"--clean-peers", 2, run_clean_peers},
      {"--ping-known-peers", 2, run_ping_known_peers},
      {"--migrate-chain", 3, run_migrate_chain},
      {"--demo", 2, run_demo},
  };
  // The span doesn't own the entries: without static storage they would be gone on return.
  return kTable;
}

}  // namespace qeln
