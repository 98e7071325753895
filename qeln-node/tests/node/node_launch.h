#pragma once
// The start of a whole qeln-node process, shared by the tests' runner
// (node_process.h) and the benchmarks' (bench/node_process.h): the
// configuration they write and the spawn of the program on it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace qeln::testing {

// A testnet node's configuration: its files in `data`, P2P and RPC on
// 127.0.0.1 at the ports given, `max_peers` inbound places, mining at
// difficulty 1 to `miner`; `p2p_lines` and `mempool_lines` are more keys of
// those tables, one a line.
inline std::string node_config_text(const std::filesystem::path& data, int p2p_port, int rpc_port,
                                    std::string_view miner, std::string_view p2p_lines = "",
                                    std::string_view mempool_lines = "", std::uint64_t max_peers = 64) {
  return fmt::format(
      "[node]\nnetwork = \"testnet\"\ndata_dir = \"{}\"\nupdate_check_enabled = false\n[p2p]\n"
      "listen_addr = \"127.0.0.1:{}\"\nmax_peers = {}\n{}[rpc]\nlisten_addr = \"127.0.0.1:{}\"\n[mining]\n"
      "miner_address = \"{}\"\ndifficulty = 1\n[mempool]\n{}",
      data.string(), p2p_port, max_peers, p2p_lines, rpc_port, miner, mempool_lines);
}

// Starts `program --config <dir>/node.toml --serve 127.0.0.1:<rpc_port>
// chain.json` with the RPC's per-address limits off
// (QELN_RPC_BENCH_UNLIMITED, honoured on loopback) and its log files in
// `dir` (this process's QELN_LOG_DIR and QELN_DESKTOP_PARENT_PID are not
// passed on); input from /dev/null, output and errors appended to
// <dir>/node.out. Returns its pid, or 0 when it could not be started.
inline pid_t spawn_node(const std::string& program, const std::filesystem::path& dir, int rpc_port) {
  const std::string config = (dir / "node.toml").string();
  const std::string rpc = fmt::format("127.0.0.1:{}", rpc_port);
  std::vector<std::string> args = {program, "--config", config, "--serve", rpc, "chain.json"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"QELN_RPC_BENCH_UNLIMITED=1", "QELN_LOG_DIR=" + dir.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("QELN_LOG_DIR=") || entry.starts_with("QELN_DESKTOP_PARENT_PID=")) continue;
    env_text.emplace_back(entry);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir / "node.out").string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// The CPU time all threads of process `pid` have used so far
// (/proc/PID/task/*/schedstat, in nanoseconds), in seconds.
inline double process_cpu_seconds(pid_t pid) {
  double total_ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu_ns = 0;
    if (in >> on_cpu_ns) total_ns += on_cpu_ns;
  }
  return total_ns / 1e9;
}

}  // namespace qeln::testing
