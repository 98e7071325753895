#pragma once
// A listening node inside the test process: run_p2p_listener on a runtime of
// its own thread, over the files of a scratch folder. Tests talk to it with
// plain blocking sockets (exchange), from any 127.x source address, or run
// client coroutines (a sync, a relay) on the same runtime with run().

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "../ledger/chain_fixture.h"
#include "../runtime/loopback_listener.h"
#include "fake_peer.h"
#include "ledger/chain_file.h"
#include "ledger/ledger_json.h"
#include "p2p/messages.h"
#include "p2p/listener.h"
#include "runtime/async.h"
#include "runtime/config.h"

namespace qeln::p2p::testing {

// The chain fixture's names the P2P tests use: a test file's `using
// namespace testing;` takes them with the names of this file and
// fake_peer.h.
using qeln::testing::chain_prefix;
using qeln::testing::file_bytes;
using qeln::testing::make_block;
using qeln::testing::make_chain;
using qeln::testing::make_transfer;
using qeln::testing::put_file_bytes;
using qeln::testing::ScratchDir;
using qeln::testing::test_wallet;
using qeln::testing::TestWallet;

// The magic the tests' nodes and peers speak.
inline constexpr std::uint32_t kMagic = kDefaultNetworkMagic;

// The wire text of one message variant.
inline std::string wire_text(auto body) { return serialize_p2p_message(P2PMessage{std::move(body)}); }

// wire_text as a value: msg(PingMessage{kMagic, 1}).
inline constexpr auto msg = [](auto body) { return wire_text(std::move(body)); };

inline std::string compact_text(const Block& b) {
  std::string out;
  serialize_block_compact(b, out);
  return out;
}

inline std::string compact_text(const Transaction& tx) {
  std::string out;
  serialize_transaction_compact(tx, out);
  return out;
}

// A loopback port free a moment ago (see pick_free_port).
inline std::uint16_t free_port() { return static_cast<std::uint16_t>(pick_free_port()); }

// One request frame, then whatever came back until the node closed:
// nothing when it closed without a reply. `source` binds the client side.
struct Exchange {
  bool replied = false;
  std::string payload;  // the reply frame's payload
};

inline Exchange exchange_bytes(std::uint16_t port, std::string_view bytes, const char* source = "127.0.0.1",
                               int timeout_ms = 10'000, bool close_after_send = false) {
  Exchange out;
  const int fd = connect_loopback(port, source);
  if (fd < 0) return out;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (close_after_send) ::shutdown(fd, SHUT_WR);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (received.size() >= 8) {
    out.replied = true;
    out.payload = received.substr(8);
  }
  return out;
}

// Sends the bytes and ends the sending side at once (an early end).
inline Exchange send_and_close(std::uint16_t port, std::string_view bytes, const char* source = "127.0.0.1") {
  return exchange_bytes(port, bytes, source, 10'000, true);
}

inline Exchange exchange(std::uint16_t port, std::string_view request, const char* source = "127.0.0.1") {
  return exchange_bytes(port, frame_of(request), source);
}

// The remote addresses (as in_addr::s_addr) of the connections a node in
// this process has accepted at `port`: its sockets of that local port with
// a peer, read from this process's own descriptors. A connection still
// waiting in the listen queue has no descriptor yet.
inline std::vector<std::uint32_t> served_peers(std::uint16_t port) {
  std::vector<std::uint32_t> peers;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) == 0) {
      peers.push_back(remote.sin_addr.s_addr);
    }
  }
  return peers;
}

// How many connections from `source` the node at `port` has accepted (the
// listener admits each into its table as it accepts it).
inline std::size_t accepted_from(std::uint16_t port, const char* source) {
  in_addr ip{};
  ::inet_pton(AF_INET, source, &ip);
  const std::vector<std::uint32_t> peers = served_peers(port);
  return static_cast<std::size_t>(std::count(peers.begin(), peers.end(), ip.s_addr));
}

// Polls until `done` or a generous deadline has passed; what `done` gives
// last.
template <class F>
bool eventually(F done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ServingNode {
 public:
  // Files live in `dir`: chain.json, mempool.json, orphans.json,
  // known_peers.json, peer_reputation.json.
  // The runtime's threads: 2 I/O and 4 blocking by default (0: the
  // runtime's own defaults).
  explicit ServingNode(const std::filesystem::path& dir, std::uint64_t start_height = 0, std::uint64_t max_peers = 64,
                       unsigned io_threads = 2, unsigned blocking_threads = 4)
      : dir_(dir), port_(free_port()) {
    P2PListenerContext ctx;
    ctx.listen_addr = "127.0.0.1:" + std::to_string(port_);
    ctx.chain_path = path("chain.json").string();
    ctx.mempool_path = path("mempool.json").string();
    ctx.orphans_path = path("orphans.json").string();
    ctx.known_peers_path = path("known_peers.json").string();
    ctx.peer_reputation_path = path("peer_reputation.json").string();
    ctx.start_height = start_height;
    ctx.max_peers = max_peers;
    ctx.chains = chains_;
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ctx, &ready, io_threads, blocking_threads]() mutable {
      AsyncRuntime runtime(io_threads, blocking_threads);
      runtime_ = &runtime;
      boost::asio::co_spawn(runtime.io(), run_p2p_listener(std::move(ctx)),
                            [this](std::exception_ptr, NetStatus ended) {
                              std::lock_guard lock(mutex_);
                              listener_result_ = std::move(ended);
                            });
      stop_ = std::make_shared<boost::asio::steady_timer>(runtime.io(), std::chrono::hours(24 * 365));
      ready.set_value();
      runtime.block_on(wait_for_stop(stop_));
      stop_.reset();  // the timer must go before its io_context
      // The stop's post may still be waking this context's threads: the
      // context stays until it has returned.
      stop_posted_.get_future().wait();
    });
    started.wait();
    wait_until_listening();
  }

  ~ServingNode() {
    boost::asio::post(runtime_->io(), [timer = stop_] { timer->cancel(); });
    stop_posted_.set_value();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path path(std::string_view name) const { return dir_ / name; }
  // The listener's owner of the chain file (the node's verdicts and counts).
  const VerifiedChains& chains() const { return chains_; }

  // Runs a coroutine on the node's runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_->io(), std::move(task), boost::asio::use_future).get();
  }

  // Starts a coroutine on the node's runtime and does not wait; it is
  // dropped when the node stops.
  void spawn(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(runtime_->io(), std::move(task), boost::asio::detached);
  }

  // Set once the listener ended (a bind failure, for instance).
  std::optional<NetStatus> listener_result() const {
    std::lock_guard lock(mutex_);
    return listener_result_;
  }

 private:
  static boost::asio::awaitable<void> wait_for_stop(std::shared_ptr<boost::asio::steady_timer> timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  void wait_until_listening() {
    for (int i = 0; i < 500; ++i) {
      boost::asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) {
        // An empty connection closed at once costs no score (early end).
        s.close(ec);
        return;
      }
      if (listener_result()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::filesystem::path dir_;
  std::uint16_t port_;
  VerifiedChains chains_;
  std::thread thread_;
  AsyncRuntime* runtime_ = nullptr;
  std::shared_ptr<boost::asio::steady_timer> stop_;
  std::promise<void> stop_posted_;
  mutable std::mutex mutex_;
  std::optional<NetStatus> listener_result_;
};

}  // namespace qeln::p2p::testing
