/*
 * Sends one framed message to a peer and reads one framed reply, over a connection opened for that
 * exchange. The request functions build a message and end in exchange_kept, started through
 * on_a_strand; it wraps exchange_until, where connecting, writing, retrying and reading take
 * place. Most callers get the payload alone and the connection closes behind it, while
 * request_block_kept hands the open socket on as well. One end time, `until`, is passed down the
 * whole path and combined with each step's own time limit. Nothing is kept between requests, and
 * failures come back as NetError values.
 */
#include "p2p/outbound.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/text.h"
#include "p2p/deadline.h"
#include "p2p/dial.h"
#include "p2p/frame.h"
#include "p2p/settings.h"
#include "p2p/socks5.h"
#include "runtime/async.h"

namespace qeln::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<NetResult<tcp::socket>> open_onion(const std::string& peer, std::uint64_t socks_timeout_ms,
                                                   SteadyTime until) {
  // Read again for each onion connection, so a retry sees the setting as it is then. The
  // not_connected error is not one refused_or_reset accepts, so a missing proxy ends the request
  // at once.
  auto proxy = tor_socks_addr_from_env();
  if (!proxy) {
    co_return net_error(NetErrorKind::not_connected,
                        fmt::format("{} is an onion address but no Tor SOCKS proxy is configured ({} not set)", peer,
                                    kTorSocksEnv));
  }
  // is_onion_address has checked the form already.
  auto target = split_host_port(peer);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The earlier deadline wins: with a 30,000 ms proxy limit and 10 seconds left before `until`,
  // the proxy exchange gets 10 seconds.
  auto connected = co_await socks5_connect(std::move(*proxy), std::move(target->host), target->port,
                                           std::min(deadline_after(socks_timeout_ms), until));
  if (connected) co_return std::move(*connected);
  if (connected.error().kind == NetErrorKind::timed_out) {
    co_return net_error(NetErrorKind::timed_out, "SOCKS5 connect via Tor timed out");
  }
  // The kind becomes `other` and the error code is dropped. exchange_until tries again only on
  // kind `system`, so a connect that failed through the proxy is not repeated, even where the
  // proxy itself refused.
  co_return net_error(NetErrorKind::other, "SOCKS5 connect via Tor failed: " + connected.error().message);
}

// The peer refusing or resetting the connection, as opening it or writing
// the request meets it.
bool refused_or_reset(const NetError& error) {
  // Only a system error is judged by its code; time-outs and the errors built in this namespace
  // stop here and are never retried.
  if (error.kind != NetErrorKind::system) return false;
  const boost::system::error_code& code = error.code;
  return code == asio::error::connection_refused || code == asio::error::connection_reset ||
         code == asio::error::connection_aborted || code == asio::error::broken_pipe;
}

void drop(tcp::socket& socket) {
  // The error_code overload keeps close from throwing; its result does not matter, since the
  // socket is given up either way.
  boost::system::error_code ignored;
  socket.close(ignored);
}

// A pause, up to `until` at most.
asio::awaitable<void> pause_for(std::chrono::milliseconds pause, SteadyTime until) {
  // The pause may be cut short: with 200 ms asked and 50 ms left, it wakes after 50 ms, and the
  // check at the top of the next attempt ends the request. as_tuple turns a timer error into a
  // value, ignored here, instead of an exception.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::min(deadline_after(pause.count()), until));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// With the default SteadyTime::max() this stays false, so a request without an end of its own is
// bounded by its steps' time limits alone.
bool out_of_time(SteadyTime until) { return std::chrono::steady_clock::now() >= until; }

// The exchange, its connection handed back open; `while_waiting` (if any)
// runs once the request is written (the first time only), `retry` as
// RequestRetry says, every wait ended at `until`.
asio::awaitable<NetResult<KeptReply>> exchange_until(std::string peer, P2PMessage message,
                                                     std::uint64_t socks_timeout_ms, FrameAdmission admit,
                                                     std::function<void()> while_waiting, RequestRetry retry,
                                                     SteadyTime until) {
  // Checked before anything is opened, so a message with a wrong magic costs no connection.
  if (auto magic = check_message_magic(message_magic(message)); !magic) {
    co_return net_error(NetErrorKind::invalid_data, std::move(magic.error()));
  }
  // Serialized once, outside the loop: each attempt sends the same bytes.
  const std::string payload = serialize_p2p_message(message);
  std::chrono::milliseconds pause = retry.pause;
  // `attempts` counts the repeats, not the first try. With attempts 2 and pause 100 ms, attempts 0
  // and 1 may be retried, after 100 and then 200 ms, and attempt 2 returns its failure.
  for (unsigned attempt = 0;; ++attempt) {
    if (out_of_time(until)) co_return net_error(NetErrorKind::timed_out, std::string(kRequestOutOfTimeText));
    const bool may_retry = attempt < retry.attempts;
    // A placeholder to give the variable a value; both branches below overwrite it, so this text
    // does not reach a caller.
    NetResult<tcp::socket> opened = net_error(NetErrorKind::not_connected, "not connected");
    if (is_onion_address(peer)) {
      opened = co_await open_onion(peer, socks_timeout_ms, until);
    } else {
      // A copy, because `peer` is needed again if another attempt follows.
      std::string address = peer;
      opened = co_await dial(std::move(address), std::min(deadline_after(write_timeout_ms()), until));
    }
    if (!opened) {
      if (!may_retry || !refused_or_reset(opened.error())) co_return std::unexpected(std::move(opened.error()));
      co_await pause_for(pause, until);
      pause *= 2;
      continue;
    }
    tcp::socket socket = std::move(*opened);
    if (auto written = co_await write_frame(socket, payload); !written) {
      if (!may_retry || !refused_or_reset(written.error())) co_return std::unexpected(std::move(written.error()));
      // Closed before the pause; left to the end of the scope, the dead connection would stay open
      // for the whole wait.
      drop(socket);
      co_await pause_for(pause, until);
      pause *= 2;
      continue;
    }
    if (while_waiting) {
      // Moved out and then set to null, because a moved-from std::function is not guaranteed to be
      // empty. The null is what keeps a later attempt from running it a second time.
      const std::function<void()> once = std::move(while_waiting);
      while_waiting = nullptr;
      once();
    }
    // Taken after the callback has returned, so its work does not use up the read time-out, though
    // it does count against `until`.
    const SteadyTime header_deadline = std::min(deadline_after(read_timeout_ms()), until);
    // Waiting for readability first tells a close before the reply from one in the middle of it.
    // The last attempt needs no such distinction and goes straight to read_frame.
    if (may_retry) {
      // The reply's first byte, or the peer's end without one.
      NetResult<bool> replying = co_await wait_readable_until(socket, header_deadline, "p2p frame read timeout");
      if (!replying) co_return std::unexpected(std::move(replying.error()));
      // The whole request was written by now, so the peer may have handled it and may receive it
      // again. Only turn retries on for requests that can be repeated.
      if (!*replying) {
        drop(socket);
        co_await pause_for(pause, until);
        pause *= 2;
        continue;
      }
    }
    // Reuses the deadline of the wait above, so the first byte and the header share one read
    // time-out. Whatever comes of this read is final.
    auto reply = co_await read_frame(socket, admit, header_deadline, until);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    KeptReply kept{std::move(*reply), std::nullopt};
    kept.socket.emplace(std::move(socket));
    co_return kept;
  }
}

// exchange_until with a wait that ended at `until` named so.
asio::awaitable<NetResult<KeptReply>> exchange_kept(std::string peer, P2PMessage message,
                                                    std::uint64_t socks_timeout_ms, FrameAdmission admit,
                                                    std::function<void()> while_waiting, RequestRetry retry,
                                                    SteadyTime until = SteadyTime::max()) {
  auto kept = co_await exchange_until(std::move(peer), std::move(message), socks_timeout_ms, std::move(admit),
                                      std::move(while_waiting), retry, until);
  // The steps only see the earlier of two deadlines and cannot tell which one ran out, so the
  // clock is asked here. A time-out with `until` still ahead keeps its own text, and errors of
  // other kinds pass unchanged.
  if (!kept && kept.error().kind == NetErrorKind::timed_out && out_of_time(until)) {
    co_return net_error(NetErrorKind::timed_out, std::string(kRequestOutOfTimeText));
  }
  co_return kept;
}

asio::awaitable<NetResult<std::string>> exchange_on_strand(std::string peer, P2PMessage message,
                                                           std::uint64_t socks_timeout_ms, FrameAdmission admit,
                                                           RequestRetry retry, SteadyTime until) {
  auto kept = co_await exchange_kept(std::move(peer), std::move(message), socks_timeout_ms, std::move(admit), {},
                                     retry, until);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  // Only the payload is moved out; the socket stays in `kept` and closes when that is destroyed.
  co_return std::move(kept->payload);
}

P2PMessage with_body(auto body) { return P2PMessage{std::move(body)}; }

// A strand, or a single-thread context of the runtime (every io_context but
// the shared one runs on one thread).
bool runs_one_at_a_time(const asio::any_io_executor& executor) {
  // target matches the exact stored type, so a strand over another kind of executor is not
  // recognized. That answer only costs the caller a further strand.
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return true;
  const auto* plain = executor.target<asio::io_context::executor_type>();
  return plain != nullptr && &plain->context() != &current_runtime().io();
}

// Runs `exchange` where its time-outs need it: a strand (one per request
// keeps their handlers apart) or a single-thread context. A caller already on
// either (a sync's block workers) lends it; a hop to a new strand and back
// would cost two thread hand-offs per request.
template <class T>
asio::awaitable<T> on_a_strand(asio::awaitable<T> exchange) {
  auto executor = co_await asio::this_coro::executor;
  // An awaitable does not start until it is awaited or spawned, so `exchange` runs entirely on the
  // executor chosen here.
  if (runs_one_at_a_time(executor)) co_return co_await std::move(exchange);
  auto strand = asio::make_strand(executor);
  // Awaiting with use_awaitable brings the caller back on its own executor once the exchange has
  // ended on the strand.
  co_return co_await asio::co_spawn(strand, std::move(exchange), asio::use_awaitable);
}

}  // namespace

asio::awaitable<NetResult<std::string>> send_request(std::string peer, P2PMessage message,
                                                     std::uint64_t socks_timeout_ms, FrameAdmission admit,
                                                     RequestRetry retry, SteadyTime until) {
  // Calling the coroutine only moves the arguments into its frame; no network step happens before
  // on_a_strand starts it.
  auto exchange =
      exchange_on_strand(std::move(peer), std::move(message), socks_timeout_ms, std::move(admit), retry, until);
  co_return co_await on_a_strand(std::move(exchange));
}

asio::awaitable<NetResult<std::string>> send_request(std::string peer, P2PMessage message,
                                                     std::uint64_t socks_timeout_ms, FrameAdmission admit) {
  // The empty RequestRetry means a single attempt, and `until` takes its default, no end.
  co_return co_await send_request(std::move(peer), std::move(message), socks_timeout_ms, std::move(admit),
                                  RequestRetry{});
}

asio::awaitable<NetResult<std::string>> send_request(std::string peer, P2PMessage message,
                                                     std::uint64_t socks_timeout_ms) {
  FrameAdmission any;
  co_return co_await send_request(std::move(peer), std::move(message), socks_timeout_ms, std::move(any));
}

asio::awaitable<NetResult<std::string>> send_request(std::string peer, P2PMessage message) {
  co_return co_await send_request(std::move(peer), std::move(message), kSocksConnectTimeoutMs);
}

// Decides the route in exchange_until: "abc.onion:9000" splits at the last colon into "abc.onion"
// and "9000" and goes through the proxy, while "abc.onion" without a port is false and goes to
// dial.
bool is_onion_address(std::string_view peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = peer.substr(0, colon);
  return host.ends_with(".onion") && parse_port(peer.substr(colon + 1)).has_value();
}

std::optional<std::string> tor_socks_addr_from_env() {
  // getenv needs a terminated string; data() gives one because kTorSocksEnv views a whole literal.
  const char* value = std::getenv(kTorSocksEnv.data());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text) || trim_whitespace(text).empty()) return std::nullopt;
  return text;
}

asio::awaitable<NetResult<std::string>> request_hello(std::string peer, std::uint64_t height,
                                                      std::optional<std::string> listen_addr) {
  auto message = with_body(HelloMessage{network_magic(), 1, height, std::move(listen_addr)});
  co_return co_await send_request(std::move(peer), std::move(message));
}

asio::awaitable<NetResult<std::string>> request_ping(std::string peer, std::uint64_t nonce) {
  auto message = with_body(PingMessage{network_magic(), nonce});
  co_return co_await send_request(std::move(peer), std::move(message));
}

asio::awaitable<NetResult<std::string>> request_headers(std::string peer, std::vector<std::string> locator_hashes,
                                                        std::uint64_t max_headers) {
  auto message = with_body(GetHeadersMessage{network_magic(), 0, std::move(locator_hashes), max_headers});
  co_return co_await send_request(std::move(peer), std::move(message));
}

asio::awaitable<NetResult<std::string>> request_block(std::string peer, std::uint64_t height,
                                                      std::optional<std::string> expected_hash) {
  FrameAdmission any;
  co_return co_await request_block(std::move(peer), height, std::move(expected_hash), std::move(any));
}

asio::awaitable<NetResult<std::string>> request_block(std::string peer, std::uint64_t height,
                                                      std::optional<std::string> expected_hash,
                                                      FrameAdmission admit) {
  // The expected hash only travels in the message. The payload comes back undecoded and is not
  // compared with it here, so matching the two is the caller's work.
  auto message = with_body(GetBlockMessage{network_magic(), height, std::move(expected_hash)});
  co_return co_await send_request(std::move(peer), std::move(message), kSocksConnectTimeoutMs, std::move(admit));
}

asio::awaitable<NetResult<KeptReply>> request_block_kept(std::string peer, std::uint64_t height,
                                                        std::optional<std::string> expected_hash,
                                                        FrameAdmission admit, std::function<void()> while_waiting,
                                                        RequestRetry retry, SteadyTime until) {
  auto message = with_body(GetBlockMessage{network_magic(), height, std::move(expected_hash)});
  // Goes to exchange_kept directly, since send_request would drop the socket, but still through
  // on_a_strand like the other requests.
  auto exchange = exchange_kept(std::move(peer), std::move(message), kSocksConnectTimeoutMs, std::move(admit),
                                std::move(while_waiting), retry, until);
  co_return co_await on_a_strand(std::move(exchange));
}

asio::awaitable<NetResult<KeptReply>> request_block_kept(std::string peer, std::uint64_t height,
                                                        std::optional<std::string> expected_hash,
                                                        FrameAdmission admit, std::function<void()> while_waiting) {
  co_return co_await request_block_kept(std::move(peer), height, std::move(expected_hash), std::move(admit),
                                        std::move(while_waiting), RequestRetry{});
}

asio::awaitable<NetResult<std::string>> request_block_at_height(std::string peer, std::uint64_t height) {
  std::optional<std::string> no_hash;
  co_return co_await request_block(std::move(peer), height, std::move(no_hash));
}

}  // namespace qeln::p2p
