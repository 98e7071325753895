#pragma once
// A whole qeln-node process for tests: started on a folder of its own with
// a configuration written here, spoken to over real sockets (HTTP on its RPC
// port, one framed P2P request per connection on its P2P port), killed when
// dropped.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "../runtime/loopback_listener.h"
#include "node_launch.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"

namespace qeln::testing {

// Sends `bytes`, then reads until the other side closes (or `timeout`
// passes), and closes `fd`.
inline std::string exchange_on(int fd, std::string_view bytes,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

inline HttpReply http_call(int port, std::string_view method, const std::string& path, const std::string& body = {},
                           const std::string& session = {}) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port);
  if (!session.empty()) request += "x-qeln-session: " + session + "\r\n";
  if (method == "POST") {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  request += "\r\n" + body;
  const std::string reply = exchange_on(fd, request);
  HttpReply out;
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return out;
  out.status = std::stoi(reply.substr(9, 3));
  const auto at = reply.find("\r\n\r\n");
  if (at != std::string::npos) out.body = reply.substr(at + 4);
  return out;
}

// One P2P request and the payload of the node's reply frame ("" when it
// closed without one).
inline std::string p2p_request(int port, const p2p::P2PMessage& message, const char* source = "127.0.0.1") {
  const auto frame = p2p::encode_frame(p2p::serialize_p2p_message(message), p2p::network_magic());
  if (!frame) throw std::runtime_error(frame.error());
  const int fd = connect_loopback(port, source);
  if (fd < 0) throw std::runtime_error("the node's P2P port does not answer");
  const std::string reply = exchange_on(fd, *frame);
  return reply.size() > p2p::kFrameHeaderBytes ? reply.substr(p2p::kFrameHeaderBytes) : std::string();
}

class NodeProcess {
 public:
  // The node serves `dir`/data (chain.json and the other state files there,
  // put by the caller); `mempool_lines`: keys of its [mempool] table;
  // `max_peers`: its inbound places.
  NodeProcess(const std::filesystem::path& dir, std::string_view mempool_lines, std::uint64_t max_peers = 64)
      : dir_(dir) {
    std::filesystem::create_directories(data());
    std::ofstream(dir / "node.toml") << node_config_text(data(), p2p_port_, rpc_port_, "tests", "", mempool_lines,
                                                         max_peers);
    // QELN_NODE_BIN names another build of the program to run instead.
    const char* other = std::getenv("QELN_NODE_BIN");
    const std::string program = other != nullptr && *other != '\0' ? other : QELN_NODE_BINARY;
    pid_ = spawn_node(program, dir, rpc_port_);
    if (pid_ == 0) throw std::runtime_error("cannot start " + program);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (http_call(rpc_port_, "GET", "/api/status").status != 200) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        throw std::runtime_error("the node ended before it answered: " + output());
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the node did not answer in 60 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NodeProcess() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  std::filesystem::path data() const { return dir_ / "data"; }
  int rpc_port() const { return rpc_port_; }
  int p2p_port() const { return p2p_port_; }
  // The CPU time the node's threads have used so far, in seconds
  // (/proc/PID/task/*/schedstat).
  double cpu_seconds() const { return process_cpu_seconds(pid_); }
  // The last lines the node printed (standard output and error).
  std::string output() const {
    std::ifstream in(dir_ / "node.out");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
  }

 private:
  std::filesystem::path dir_;
  int p2p_port_ = pick_free_port();
  int rpc_port_ = pick_free_port();
  pid_t pid_ = 0;
};

}  // namespace qeln::testing
