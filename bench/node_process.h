#pragma once
// A whole node process for the benchmarks that pay for the node's work from
// outside: started on a data folder of its own, spoken to over real sockets
// (HTTP on its RPC port, framed P2P messages on its P2P port), with its
// memory and I/O read from /proc.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "../qeln-node/tests/runtime/loopback_listener.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"

extern char** environ;

namespace qeln::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string receive_all(int fd) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The body of a GET, or empty when the node does not answer 200.
inline std::string http_get(int port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port));
  const std::string reply = receive_all(fd);
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 200")) return {};
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// One P2P request and its reply frame's payload.
inline std::string p2p_exchange(int port, const p2p::P2PMessage& message) {
  const auto frame = p2p::encode_frame(p2p::serialize_p2p_message(message), p2p::network_magic());
  if (!frame) throw std::runtime_error(frame.error());
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("the node's P2P port does not answer");
  send_all(fd, *frame);
  const std::string reply = receive_all(fd);
  ::close(fd);
  return reply.size() > p2p::kFrameHeaderBytes ? reply.substr(p2p::kFrameHeaderBytes) : std::string();
}

inline std::uint64_t status_height(int port) {
  const std::string body = http_get(port, "/api/status");
  const auto at = body.find("\"height\":");
  return at == std::string::npos ? UINT64_MAX : std::strtoull(body.c_str() + at + 9, nullptr, 10);
}

// A node serving `dir`/data (its chain file put there by the caller), ready
// once /api/status answers; killed when dropped.
class NodeProcess {
 public:
  explicit NodeProcess(const std::filesystem::path& dir) : dir_(dir) {
    const std::filesystem::path config = dir / "node.toml";
    std::ofstream(config) << fmt::format(
        "[node]\nnetwork = \"testnet\"\ndata_dir = \"{}\"\nupdate_check_enabled = false\n[p2p]\n"
        "listen_addr = \"127.0.0.1:{}\"\nmax_peers = 64\n[rpc]\nlisten_addr = \"127.0.0.1:{}\"\n[mining]\n"
        "miner_address = \"bench\"\ndifficulty = 1\n[mempool]\n",
        (dir / "data").string(), p2p_port_, rpc_port_);
    const std::string rpc = fmt::format("127.0.0.1:{}", rpc_port_);
    std::vector<std::string> args = {QELN_NODE_BINARY, "--config", config.string(), "--serve", rpc, "chain.json"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"QELN_RPC_BENCH_UNLIMITED=1", "QELN_LOG_DIR=" + dir.string()};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "node.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) {
      throw std::runtime_error("cannot start the node");
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto start = Clock::now();
    while (http_get(rpc_port_, "/api/status").empty()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("the node ended before it was ready");
      if (seconds_since(start) > 600) throw std::runtime_error("the node was not ready in 10 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~NodeProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  int rpc_port() const { return rpc_port_; }
  int p2p_port() const { return p2p_port_; }
  // The end of the node's output, for a failure's message.
  std::string output() const {
    std::ifstream in(dir_ / "node.out");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 40000 ? text.substr(text.size() - 40000) : text;
  }
  // A field of /proc/PID/status given in kB (VmRSS:, VmHWM:), in bytes.
  double status_bytes(std::string_view field) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) * 1024.0;
    }
    return 0;
  }
  // Starts VmHWM again from the present resident size (clear_refs 5):
  // false where the kernel does not offer it.
  bool reset_peak_rss() const {
    std::ofstream out(fmt::format("/proc/{}/clear_refs", pid_));
    out << "5";
    out.flush();
    return static_cast<bool>(out);
  }
  // The CPU time of all the node's threads (/proc/PID/task/*/schedstat,
  // in nanoseconds), in seconds.
  double cpu_seconds() const {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      std::ifstream in(task.path() / "schedstat");
      double on_cpu_ns = 0;
      if (in >> on_cpu_ns) total += on_cpu_ns;
    }
    return total / 1e9;
  }

 private:
  std::filesystem::path dir_;
  int p2p_port_ = pick_free_port();
  int rpc_port_ = pick_free_port();
  pid_t pid_ = 0;
};

}  // namespace qeln::bench
