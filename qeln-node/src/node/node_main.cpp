#include "node/node_main.h"

#include <malloc.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ledger/text.h"
#include "node/node_start.h"
#include "p2p/settings.h"
#include "profile/store.h"
#include "rpc/sessions.h"
#include "runtime/console_output.h"
#include "runtime/entry.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/revision.h"
#include "ledger/mining.h"
#include "runtime/miner.h"
#include "runtime/update.h"
#include "runtime/worker_pool.h"

namespace qeln {
namespace {

std::string join_blank(std::span<const std::string> args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  return joined;
}

std::string os_reason(const std::error_code& ec) { return io_error_from_errno(ec.value()).message; }

// The configured state files, absolute, in lock order, so that an early exit
// waits for a save in progress.
void register_configured_state_files(const NodeConfig& config) {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return;
  for (const auto* path : {&config.node.chain_path, &config.node.mempool_path, &config.node.orphans_path,
                           &config.node.known_peers_path, &config.node.peer_reputation_path,
                           &config.node.profile_path}) {
    register_state_file(here / *path);
  }
}

void apply_process_settings(const NodeConfig& config) {
  p2p::set_network_magic(config.node.network_magic);
  p2p::set_p2p_limits(config.p2p);
  p2p::set_p2p_policy(config.p2p);
  apply_mempool_policy(config.mempool);
  use_parallel_chain_checks();
  set_miner_threads(config.mining.threads);
  set_nonce_search(mine_nonce_parallel);
  set_profile_key_runner(blocking_pool_runner());
  set_session_limits(config.rpc);
}

}  // namespace

int node_c_main(int argc, char** argv) {
  // Buffers of 128 KiB and more (block replies, a chain file's text, large
  // API replies) get mappings of their own, given back when freed. Left to
  // itself, glibc raises that threshold to the size of the first such
  // buffer freed; every later one then stays in the heap of the thread that
  // allocated it, and the memory of a sync stays with the process after it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Line by line even into a pipe or a log file, so output and crashes
  // interleave in order; a reader that went away never kills the node.
  keep_console_past_its_reader();
  // Before anything is opened or started: a stop signal from here on ends
  // the node the orderly way (code 0, nothing lost), however early it comes.
  stop_on_signals();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return node_main(std::move(args), node_async_main);
}

void print_version_info(const NodeConfig& config, std::string_view source) {
  fmt::print("QELN node version {}\n", kNodeVersion);
  fmt::print("commit: {}\n", source_revision());
  fmt::print("default_network: {}\n", config.node.network);
  fmt::print("build_profile: {}\n", kBuildProfile);
  fmt::print("config_source: {}\n", source);
}

void log_node_startup(const NodeConfig& config, std::string_view source, std::span<const std::string> args) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  log_to_file("node.log", "node",
              fmt::format("startup diagnostics | version={} commit={} profile={} config={} network={} cwd={} args={}",
                          kNodeVersion, source_revision(), kBuildProfile, source, config.node.network,
                          ec ? std::string("<unknown>") : cwd.string(), join_blank(args)));
  log_to_file("node.log", "node",
              fmt::format("runtime config | rpc={} p2p={} chain={} mempool={} profile={} magic={} max_peers={}",
                          config.rpc.listen_addr, config.p2p.listen_addr, config.node.chain_path,
                          config.node.mempool_path, config.node.profile_path, config.node.network_magic,
                          config.p2p.max_peers));
}

asio::awaitable<int> dispatch_command(const CommandContext& ctx) {
  const std::span<const std::string> args = ctx.args;
  if (args.size() <= 1) co_return co_await run_default_node(ctx);
  if (const auto* spec = select_command(command_table(), args)) {
    co_return co_await spec->handler(ctx, args.subspan(2));
  }
  std::fflush(stdout);
  fmt::print(stderr, "{}", help_text());
  co_return 2;
}

asio::awaitable<int> node_async_main(std::vector<std::string> raw_args) {
  for (const auto& arg : raw_args) {
    if (!is_valid_utf8(arg)) panic("argument is not valid Unicode: \"" + escape_for_display(arg) + "\"");
  }
  auto parsed = parse_cli_args(raw_args);
  if (!parsed) {
    fmt::print(stderr, "Config arguman hatasi: {}\n", parsed.error());
    co_return 2;
  }
  // Help needs nothing: no configuration, no folder, no log, no update check.
  if (is_help_request(parsed->args)) {
    fmt::print("{}", help_text());
    co_return 0;
  }
  auto resolved = resolve_node_config(parsed->config_path);
  if (!resolved) co_return 1;
  const NodeConfig& config = resolved->config;

  if (is_version_request(parsed->args)) {
    print_version_info(config, resolved->source);
    co_return 0;
  }

  std::error_code ec;
  std::filesystem::create_directories(config.node.data_dir, ec);
  if (ec) {
    fmt::print(stderr, "Data dizini olusturulamadi ({}): {}\n", config.node.data_dir, os_reason(ec));
    co_return 1;
  }
  if (::chdir(config.node.data_dir.c_str()) != 0) {
    fmt::print(stderr, "Data dizinine gecilemedi ({}): {}\n", config.node.data_dir,
               io_error_from_errno(errno).message);
    co_return 1;
  }
  register_configured_state_files(config);
  log_node_startup(config, resolved->source, parsed->args);

  if (!startup_update_gate(config)) co_return 75;
  spawn_update_watcher(config);
  apply_process_settings(config);

  if (is_mainnet_network(config.node.network)) {
    fmt::print(stderr, "UYARI: mainnet config aktif, QELN mainnet henuz yayinlanmadi.\n");
  }
  fmt::print(stderr, "Config: {} | network={} | data_dir={}\n", resolved->source, config.node.network,
             config.node.data_dir);

  const CommandContext ctx{config, resolved->source, std::move(parsed->args)};
  co_return co_await dispatch_command(ctx);
}

}  // namespace qeln
