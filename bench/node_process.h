#pragma once
// A whole node process for the benchmarks that pay for the node's work from
// outside: started on a data folder of its own, spoken to over real sockets
// (HTTP on its RPC port, framed P2P messages on its P2P port), with its
// memory and I/O read from /proc.

#include <signal.h>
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
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "../qeln-node/tests/node/node_launch.h"
#include "../qeln-node/tests/node/node_wire.h"
#include "../qeln-node/tests/runtime/loopback_listener.h"
#include "ledger/block.h"
#include "ledger/ledger_json.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"
#include "socket_io.h"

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

using testing::block_push;

// A node serving `dir`/data (its chain file put there by the caller), ready
// once /api/status answers; killed when dropped.
class NodeProcess {
 public:
  // `p2p_lines`: more keys of the [p2p] table, one a line; `max_peers`: its
  // inbound places. `binary`: the program to run, when not this build's.
  explicit NodeProcess(const std::filesystem::path& dir, std::string_view p2p_lines = "", std::uint64_t max_peers = 64,
                       std::string binary = "")
      : dir_(dir) {
    std::ofstream(dir / "node.toml") << testing::node_config_text(dir / "data", p2p_port_, rpc_port_, "bench",
                                                                  p2p_lines, "", max_peers);
    // QELN_NODE_BIN names another build of the program to run instead (a
    // baseline's).
    const char* other = std::getenv("QELN_NODE_BIN");
    if (binary.empty()) binary = other != nullptr && *other != '\0' ? other : QELN_NODE_BINARY;
    pid_ = testing::spawn_node(binary, dir, rpc_port_);
    if (pid_ == 0) throw std::runtime_error("cannot start the node");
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
  // rchar and wchar of /proc/PID/io: bytes the process read and wrote
  // through system calls (files and sockets).
  std::pair<double, double> io_bytes() const {
    std::ifstream in(fmt::format("/proc/{}/io", pid_));
    std::string key;
    double value = 0, read = 0, written = 0;
    while (in >> key >> value) {
      if (key == "rchar:") read = value;
      if (key == "wchar:") written = value;
    }
    return {read, written};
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
  double cpu_seconds() const { return testing::process_cpu_seconds(pid_); }

 private:
  std::filesystem::path dir_;
  int p2p_port_ = pick_free_port();
  int rpc_port_ = pick_free_port();
  pid_t pid_ = 0;
};

// Pushes `block` and waits until /api/status shows `height`: seconds. Throws
// (with the node's output) when it has not shown in 2 minutes.
inline double visible_after_push(const NodeProcess& node, const Block& block, std::uint64_t height) {
  const auto start = Clock::now();
  const std::string reply = p2p_exchange(node.p2p_port(), block_push(block));
  while (status_height(node.rpc_port()) != height) {
    if (seconds_since(start) > 120) {
      throw std::runtime_error(
          fmt::format("the pushed block never showed (reply {}); the node's output: {}", reply, node.output()));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return seconds_since(start);
}

}  // namespace qeln::bench
