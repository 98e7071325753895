#pragma once
// A scripted peer on loopback for tests: accepts connections on a port of its
// own and runs the given script on each, on its own thread (blocking Asio
// sockets). Scripts read the request frame and answer with whatever bytes the
// test wants, or stay silent, or close early.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../ledger/chain_fixture.h"
#include "p2p/frame.h"
#include "p2p/settings.h"
#include "runtime/async.h"

namespace qeln::p2p::testing {

using boost::asio::ip::tcp;

// Frame bytes with any magic and any announced length (no checks).
inline std::string raw_frame(std::uint32_t magic, std::uint32_t length, std::string_view payload) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(magic >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.append(payload);
  return out;
}

inline std::string frame_of(std::string_view payload, std::uint32_t magic = network_magic()) {
  return raw_frame(magic, static_cast<std::uint32_t>(payload.size()), payload);
}

// Reads one frame (no checks beyond the header's length); "" when the
// client closed first.
inline std::string read_request(tcp::socket& s) {
  unsigned char header[8];
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::buffer(header), ec);
  if (ec) return {};
  const std::uint32_t length = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                               (std::uint32_t{header[6]} << 8) | header[7];
  std::string payload(length, '\0');
  boost::asio::read(s, boost::asio::buffer(payload), ec);
  return ec ? std::string() : payload;
}

inline void send_bytes(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

// Sends `bytes` at about `per_second`, a piece every 50 ms, until they are
// sent or the client has gone.
inline void send_paced(tcp::socket& s, std::string_view bytes, std::size_t per_second) {
  const std::size_t piece = std::max<std::size_t>(per_second / 20, 1);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    boost::system::error_code ec;
    const std::string_view part = bytes.substr(at, piece);
    boost::asio::write(s, boost::asio::buffer(part.data(), part.size()), ec);
    if (ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Holds the connection open, sending nothing and taking whatever comes,
// until the client goes away.
inline void stay_silent(tcp::socket& s) {
  char buf[512];
  boost::system::error_code ec;
  while (!ec) s.read_some(boost::asio::buffer(buf), ec);
}

class FakePeer {
 public:
  // Runs on each accepted connection, on a thread of its own.
  using Script = std::function<void(FakePeer&, tcp::socket&)>;

  // `port` 0: any free one.
  explicit FakePeer(Script script, const char* bind_ip = "127.0.0.1", std::uint16_t port = 0)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(bind_ip), port)), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePeer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);  // wakes the blocking accept
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    {
      // Wakes scripts still blocked in a read.
      std::lock_guard lock(mutex_);
      for (const auto& s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string address() const {
    const auto ep = acceptor_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }

  // Reads one request frame and keeps its payload for requests().
  std::string read_request(tcp::socket& s) {
    std::string payload = testing::read_request(s);
    std::lock_guard lock(mutex_);
    requests_.push_back(payload);
    return payload;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A peer that answers every request with `reply` (raw bytes).
  static Script answering(std::string reply) {
    return [reply](FakePeer& peer, tcp::socket& s) {
      peer.read_request(s);
      send_bytes(s, reply);
    };
  }

 private:
  void serve() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (stop_ || ec) return;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        open_.push_back(s);
      }
      workers_.emplace_back([this, s] {
        script_(*this, *s);
        std::lock_guard lock(mutex_);
        std::erase(open_, s);
        boost::system::error_code ignored;
        s->close(ignored);
      });
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
};

// Runs one coroutine to its end on a fresh runtime.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  AsyncRuntime runtime(2, 2);
  return runtime.block_on(std::move(task));
}

// Limits for a test, put back when it ends.
class ScopedP2PLimits {
 public:
  explicit ScopedP2PLimits(P2PLimits limits) { set_p2p_limits(limits); }
  ~ScopedP2PLimits() { set_p2p_limits(P2PLimits{}); }
};

// The policy for a test, put back when it ends.
class ScopedP2PPolicy {
 public:
  explicit ScopedP2PPolicy(P2PPolicy policy) { set_p2p_policy(policy); }
  // The default policy with one value changed.
  template <class T>
  ScopedP2PPolicy(T P2PPolicy::*field, std::type_identity_t<T> value) {
    P2PPolicy policy;
    policy.*field = value;
    set_p2p_policy(policy);
  }
  ~ScopedP2PPolicy() { set_p2p_policy(P2PPolicy{}); }
};

using qeln::testing::ScopedEnv;
using qeln::testing::set_aside_contents;

}  // namespace qeln::p2p::testing
