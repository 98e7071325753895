// Commands whose subsystems are not built yet. Each stub says so and fails;
// the engineer who builds a command moves its handler into their own
// commands_*.cpp file and deletes the stub here.

#include <fmt/core.h>

#include <cstdio>

#include "runtime/commands.h"

namespace qeln {
namespace {

// Gives the stubs below their shared failure: the notice goes to stderr, which keeps stdout free
// for real results, and the 1 is handed back for the stub to co_return as its result, where the
// built commands give 0 on success.
int not_available(const char* name) {
  fmt::print(stderr, "command not available yet: {}\n", name);
  return 1;
}

}  // namespace

// The co_return makes this stub, like the ones after it, a coroutine, so it has the same signature
// and result type as a built command and can be replaced without touching its callers. The
// parameters stay unnamed because neither the context nor the values are read.
CommandResult run_listen_only(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--listen");
}

CommandResult run_connect(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--connect");
}

CommandResult run_sync(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--sync");
}

CommandResult run_connect_and_sync(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--connect-and-sync");
}

CommandResult run_sync_next(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--sync-next");
}

CommandResult run_bootstrap(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--bootstrap");
}

CommandResult run_bootstrap_and_sync(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--bootstrap-and-sync");
}

CommandResult run_send_latest_block(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--send-latest-block");
}

CommandResult run_send_demo_tx(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--send-demo-tx");
}

CommandResult run_peers(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--peers");
}

CommandResult run_add_peer(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--add-peer");
}

CommandResult run_remove_peer(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--remove-peer");
}

CommandResult run_clean_peers(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--clean-peers");
}

// Fails before any peer is contacted, as the other stubs do, so running it changes no file.
CommandResult run_ping_known_peers(const CommandContext&, std::span<const std::string>) {
  co_return not_available("--ping-known-peers");
}

}  // namespace qeln
