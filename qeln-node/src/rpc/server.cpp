#include "rpc/server.h"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "ledger/secret.h"
#include "ledger/text.h"
#include "p2p/shared_mempool.h"
#include "p2p/socket_calls.h"
#include "rpc/connection_table.h"
#include "rpc/guards.h"
#include "rpc/pipeline.h"
#include "rpc/routes.h"
#include "rpc/server_gates.h"
#include "runtime/stop.h"

namespace qeln {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

ConnectionTable& open_connections() {
  static ConnectionTable table(ConnectionTable::Limits{.capacity = kMaxRpcConnections,
                                                       .requests_per_address = kMaxRequestsInFlightPerAddress,
                                                       .unread_reply_deadline = kUnreadReplyDeadline});
  return table;
}

// The cores this process may run on, as the runtime counts them.
unsigned usable_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Half the cores stretch keys at most, so the pool always has threads for
// the other requests; the rest of the log-ins wait in the gate's queue, not
// on the pool.
TurnGate& key_stretch_gate() {
  static TurnGate gate(std::max(1u, usable_cores() / 2), kTurnQueueLimit);
  return gate;
}

// Building a reply is work for a core: as many at once as there are cores
// (the pool has twice as many threads, for the jobs that wait on files),
// and none while the replies not yet taken by their clients hold the
// budget, so that what slow readers hold stays near the budget plus one
// reply per turn.
TurnGate& reply_build_gate() {
  static TurnGate gate(
      std::max(2u, usable_cores()), kTurnQueueLimit,
      [] { return open_connections().reply_bytes() < kReplyBytesBudget; },
      [] { open_connections().close_unread_reply(kReplyBytesBudget); });
  return gate;
}

IoError io_error_of(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return io_error_from_errno(ec.value());
  return IoError{IoErrorKind::other, ec.message()};
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" with an IPv6 host in brackets, split at the last colon.
IoResult<HostPort> split_listen_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(IoError{IoErrorKind::invalid_input, "invalid socket address"});
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!parse_unsigned_decimal(port, 65535) || port.starts_with('+')) {
    return std::unexpected(IoError{IoErrorKind::invalid_input, "invalid port value"});
  }
  return HostPort{std::string(host), std::string(port)};
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // IPv4 clients must not reach a "[::]" bind as mapped addresses: they keep
  // their own address in the limits and the loopback checks.
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<IoResult<tcp::acceptor>> bind_listener(const std::string& listen_addr) {
  const auto executor = co_await asio::this_coro::executor;
  const auto parts = split_listen_address(listen_addr);
  if (!parts) co_return std::unexpected(parts.error());
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(parts->host, parts->port, tcp::resolver::numeric_service, tuple_awaitable);
  if (resolve_ec) co_return std::unexpected(io_error_of(resolve_ec));
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(executor);
    last = open_listener(acceptor, entry.endpoint());
    if (!last) co_return std::move(acceptor);
  }
  co_return std::unexpected(io_error_of(last));
}

// Accept failures that concern one connection, or a shortage that passes.
enum class AcceptFailure { retry, pause, fatal };
AcceptFailure classify_accept_error(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
  switch (ec.value()) {
    case ECONNABORTED: case EINTR: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ENETDOWN: case EPERM: case ETIMEDOUT:
      return AcceptFailure::retry;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return AcceptFailure::pause;
    default:
      return AcceptFailure::fatal;
  }
}

void print_banner(const std::string& listen_addr, bool configured_read_only, bool loopback,
                  std::span<const std::string> route_lines) {
  fmt::print("✓ RPC server başlatıldı: http://{}\n", listen_addr);
  if (is_public_bind_text(listen_addr)) {
    fmt::print(
        "  Public read-only mode aktif: yalnizca explorer/status GET endpoint'leri CORS ile aciktir; "
        "wallet/admin/mining endpoint'leri 403 doner.\n");
  }
  if (!loopback && !configured_read_only) {
    std::fflush(stdout);
    fmt::print(stderr,
               "UYARI: RPC loopback disi bir adrese bagli ({}) ve public_read_only=false. Guvenlik icin public "
               "read-only mode zorunlu olarak aktif: yalnizca explorer/status GET endpoint'leri aciktir. Tum "
               "endpoint'ler icin RPC'yi 127.0.0.1'de tutun.\n",
               listen_addr);
  }
  for (const std::string& line : route_lines) fmt::print("{}\n", line);
  std::fflush(stdout);
}

// Enough for a header and pipelined requests behind it; never more.
constexpr std::size_t kReadBufferBytes = 256 * 1024;

struct Connection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> header_parser;
  bool body_started = false;  // the header parser was handed to the body reader
  bool body_read = false;
  bool evicted = false;  // chosen to make room for another client
  bool gone = false;     // the client reset the connection while its request waited
  // From a request's whole header to the end of its reply: an eviction
  // then answers the request (503 at worst) before the connection closes.
  bool answering = false;
  bool reading_body = false;
  bool writing_reply = false;
  bool displaced = false;  // evicted with a request here: its reply closes the connection
  // The status line and headers of a response, reused; the body is sent
  // from the response itself, so this never grows past a header's size.
  std::string head;
  ConnectionTable::Slot slot;
  // Wakes the request while it waits for a turn at a gate.
  asio::steady_timer turn_timer;
  // The gate whose turn the request holds, if any.
  TurnGate* turn_gate = nullptr;
  bool turn_refused = false;  // the reply to a refused turn closes
  // One address gets its share of the heavy work, not all of it; the
  // benchmarks' switch lifts this bound with the global limit.
  bool share_enforced = true;
  std::weak_ptr<Connection> self;

  Connection(tcp::socket socket, ConnectionTable::Slot s)
      : stream(std::move(socket)), buffer(kReadBufferBytes), slot(std::move(s)), turn_timer(stream.get_executor()) {}
  ~Connection() {
    end_turn();
    open_connections().release(slot);
  }
  void enter(ConnectionPhase phase) { open_connections().enter(slot, phase); }
  void end_turn() {
    if (TurnGate* gate = std::exchange(turn_gate, nullptr)) gate->release();
  }
  // Runs on the connection's executor once the table has chosen it (in
  // `chosen`) to make room, which may be a moment after: a request that has
  // come by now is answered, never dropped. Its header is read from what
  // has come (no wait for more); one waiting for a turn is woken and
  // refused 503, a body still coming is cut and refused 503, a reply being
  // built is sent, and the connection closes after it. Closed at once: a
  // connection with nothing more of a request come, and a reply chosen for
  // being left unread.
  void give_way(ConnectionPhase chosen) {
    evicted = true;
    turn_timer.cancel();
    error_code ignored;
    const bool request_here = answering || stream.socket().available(ignored) > 0;
    if (request_here && !(chosen == ConnectionPhase::writing && writing_reply)) {
      displaced = true;
      if (reading_body) stream.socket().cancel(ignored);
      return;
    }
    open_connections().set_socket(slot, -1);
    stream.socket().close(ignored);
  }
};

// The client has reset the connection (or it was closed here): a request
// still waiting for its turn is dropped, not built for no one. A client
// that ended its stream has not left: it may shut its sending side once its
// request is sent and still read the reply. Peeks without taking a byte, so
// pipelined requests behind it stay where they are.
bool client_gone(Connection* c) {
  auto& socket = c->stream.socket();
  if (!socket.is_open()) return true;
  return p2p::look_now(socket.native_handle()) == p2p::SocketLook::failed;
}

// A turn at the gate for the connection's request, waiting in its queue
// when the turns are taken; refused at once when its address has more than
// its share of requests in flight. Within its share it waits for its turn,
// up to kTurnWaitTimeout (the queue has a place for every connection); it
// is refused only past that, or when the connection was closed or reset
// meanwhile. Requests that need no turn (the status route) are never
// refused for their address's share.
asio::awaitable<TurnAnswer> wait_for_turn(Connection* c, RequestTurn kind) {
  if (c->share_enforced && !open_connections().within_share(c->slot)) {
    c->turn_refused = true;
    co_return TurnAnswer::over_share;
  }
  TurnGate& gate = kind == RequestTurn::key_stretch ? key_stretch_gate() : reply_build_gate();
  auto load = [slot = c->slot] { return open_connections().requests_in_flight(slot); };
  auto wake = [weak = c->self, executor = c->stream.get_executor()] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) alive->turn_timer.cancel();
    });
  };
  TurnGate::Ticket ticket = gate.enqueue(std::move(load), std::move(wake));
  // Out of the queue, or the turn given back, if this frame ends first.
  struct Leave {
    TurnGate& gate;
    const TurnGate::Ticket& ticket;
    bool armed = true;
    ~Leave() {
      if (armed) gate.leave(ticket);
    }
  } leave{gate, ticket};
  const auto state = [&] { return ticket->state.load(std::memory_order_acquire); };
  if (state() == TurnGate::State::waiting) {
    c->enter(ConnectionPhase::waiting);
    const auto give_up_at = std::chrono::steady_clock::now() + kTurnWaitTimeout;
    while (state() == TurnGate::State::waiting && !c->evicted) {
      // Woken when dealt a turn; the recheck lets a gate short of reply
      // bytes close a reply that has since passed its unread deadline.
      c->turn_timer.expires_after(kTurnRecheckInterval);
      co_await c->turn_timer.async_wait(tuple_awaitable);
      if (state() == TurnGate::State::waiting) {
        c->gone = client_gone(c);
        if (c->gone || std::chrono::steady_clock::now() >= give_up_at) break;
        gate.dispatch();
      }
    }
    c->enter(ConnectionPhase::busy);
  }
  if (!c->gone && state() == TurnGate::State::granted && !c->evicted) c->gone = client_gone(c);
  if (state() != TurnGate::State::granted || c->evicted || c->gone) {
    c->turn_refused = true;
    co_return TurnAnswer::busy;
  }
  leave.armed = false;
  c->turn_gate = &gate;
  co_return TurnAnswer::granted;
}

bool expects_continue(const http::request_header<>& header) {
  const auto it = header.find(http::field::expect);
  return it != header.end() && equals_ignore_ascii_case(std::string_view(it->value().data(), it->value().size()),
                                                        "100-continue");
}

// A minimum rate, so that a body sent a byte at a time ends soon; a client
// on any real link sends faster.
std::chrono::milliseconds body_read_timeout(std::uint64_t length) {
  return kBodyReadGrace + std::chrono::milliseconds(length * 1000 / kMinBodyBytesPerSecond);
}

asio::awaitable<BodyReadResult> read_connection_body(Connection* c, bool send_continue, std::size_t limit) {
  http::request_parser<http::empty_body>& head = *c->header_parser;
  if (head.is_done()) {
    c->body_read = true;
    co_return std::string();
  }
  // A declared length over the limit is refused before any of it is read.
  const auto declared = head.content_length();
  if (declared && *declared > limit) co_return std::unexpected(BodyReadError::limit_exceeded);
  // From here the client owes the body: the table may close it for room.
  // A body read in with its header owes nothing more.
  const bool body_here = declared && c->buffer.size() >= *declared;
  // Chosen to make room: no wait for a body still to come.
  if (c->displaced && !body_here) co_return std::unexpected(BodyReadError::displaced);
  if (!body_here) c->enter(ConnectionPhase::body);
  c->stream.expires_after(body_read_timeout(declared.value_or(limit)));
  c->reading_body = true;
  if (send_continue) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(kContinue.data(), kContinue.size()),
                                              tuple_awaitable);
    if (ec) {
      c->reading_body = false;
      c->enter(ConnectionPhase::busy);
      co_return std::unexpected(c->displaced ? BodyReadError::displaced : BodyReadError::read_failed);
    }
  }
  c->body_started = true;
  http::request_parser<http::string_body> body_parser(std::move(head));
  body_parser.body_limit(limit);
  auto [ec, n] = co_await http::async_read(c->stream, c->buffer, body_parser, tuple_awaitable);
  c->reading_body = false;
  c->stream.expires_never();
  c->enter(ConnectionPhase::busy);
  if (ec == http::error::body_limit) co_return std::unexpected(BodyReadError::limit_exceeded);
  if (ec) co_return std::unexpected(c->displaced ? BodyReadError::displaced : BodyReadError::read_failed);
  c->body_read = true;
  co_return std::move(body_parser.get().body());
}

// The empty lines (CRLF, or a bare LF) at the start of `bytes`, and whether
// it then holds only a CR that may begin one more.
struct EmptyLines {
  std::size_t bytes = 0;
  bool lone_cr = false;
};
EmptyLines leading_empty_lines(std::string_view bytes) {
  EmptyLines lines;
  for (;;) {
    const std::string_view rest = bytes.substr(lines.bytes);
    if (rest.starts_with("\r\n")) {
      lines.bytes += 2;
    } else if (rest.starts_with('\n')) {
      lines.bytes += 1;
    } else {
      lines.lone_cr = rest == "\r";
      return lines;
    }
  }
}

// Reads the next request's header. Its first byte must come within
// kFirstByteTimeout on a new connection, kKeptAliveIdleTimeout between the
// requests of a kept-alive one, the rest within kHeaderReadTimeout of it;
// the connection table learns when the first byte has come. Bytes are read
// here and handed to the parser. Its own header limit counts the bytes of
// one parsing step, and complete header lines are taken step by step: the
// whole header is counted here, with the empty lines before its request
// line, which are skipped (RFC 9112 2.2: a client may end a body with one).
asio::awaitable<error_code> read_request_header(Connection& c, bool kept_alive) {
  http::request_parser<http::empty_body>& parser = *c.header_parser;
  std::size_t header_bytes = 0;
  bool started = false;
  const auto start = [&] {
    started = true;
    c.enter(ConnectionPhase::header);
    c.stream.expires_after(kHeaderReadTimeout);
  };
  if (c.buffer.size() > 0) {
    start();
  } else {
    c.enter(ConnectionPhase::idle);
    c.stream.expires_after(kept_alive ? kKeptAliveIdleTimeout : kFirstByteTimeout);
  }
  bool lone_cr = false;
  for (;;) {
    if (c.buffer.size() > 0 && !parser.got_some()) {
      const auto bytes = c.buffer.data();
      const EmptyLines skipped =
          leading_empty_lines(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
      c.buffer.consume(skipped.bytes);
      header_bytes += skipped.bytes;
      if (header_bytes > kHeaderLimitBytes) co_return error_code(http::error::header_limit);
      lone_cr = skipped.lone_cr;
    }
    if (c.buffer.size() > 0 && !lone_cr) {
      error_code ec;
      const std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      header_bytes += used;
      if (ec && ec != http::error::need_more) co_return ec;
      if (header_bytes + (ec ? c.buffer.size() : 0) > kHeaderLimitBytes) {
        co_return error_code(http::error::header_limit);
      }
      if (!ec && parser.is_header_done()) co_return error_code{};
    }
    const std::size_t room = beast::read_size(c.buffer, 65536);
    if (room == 0) co_return error_code(http::error::header_limit);
    // Chosen to make room: what had come is read, nothing more waited for.
    if (error_code ignored; c.displaced && c.stream.socket().available(ignored) == 0) {
      co_return error_code(asio::error::operation_aborted);
    }
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(room), tuple_awaitable);
    c.buffer.commit(n);
    if (ec == asio::error::eof) {
      // Empty lines alone are no part of a request.
      const bool partial = parser.got_some() || (c.buffer.size() > 0 && !lone_cr);
      co_return error_code(partial ? http::error::partial_message : http::error::end_of_stream);
    }
    if (ec) co_return ec;
    if (!started && n > 0) start();
  }
}

// A Content-Length the parser refused: 413 when it reads as a number above
// the declared-length limit (the pipeline's own reading of the header), 400
// for anything else (a sign, overflow, letters, two different values). The
// body cannot be framed, so the connection closes after the reply.
RpcResponse malformed_length_reply(const Connection& c) {
  const auto bytes = c.buffer.data();
  std::string_view rest(static_cast<const char*>(bytes.data()), bytes.size());
  // The parser stopped at the field it refused.
  rest = rest.substr(0, rest.find("\r\n"));
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    http::fields fields;
    const std::string_view value = rest.substr(colon + 1);
    fields.insert(http::field::content_length, boost::beast::string_view(value.data(), value.size()));
    if (!content_length_within(fields, kDeclaredBodyLimit)) {
      return json_error_response(http::status::payload_too_large, "request body too large");
    }
  }
  return json_error_response(http::status::bad_request, "invalid content-length");
}

// RFC 9112 faults a request's header shows once complete, each answered 400
// and a close: a body framed other than the parser frames it could be read
// as another request. The parser frames a body as chunked only when chunked
// is the one last coding; a Transfer-Encoding otherwise, or in HTTP/1.0,
// leaves the length unknown. HTTP/1.1 needs exactly one Host, any version at
// most one.
std::optional<std::string_view> framing_fault(const http::request_parser<http::empty_body>& parser) {
  const auto& header = parser.get();
  if (header.count(http::field::transfer_encoding) > 0 && (!parser.chunked() || header.version() < 11)) {
    return "invalid transfer-encoding";
  }
  const std::size_t hosts = header.count(http::field::host);
  if (hosts > 1) return "duplicate host header";
  if (hosts == 0 && header.version() >= 11) return "missing host header";
  return std::nullopt;
}

// The status line, the response's headers (the framing ones are ours),
// Content-Length and the keep-alive decision, up to the blank line. The body
// follows unless the request was HEAD. Never chunked.
void serialize_response_head(const RpcResponse& response, bool keep_alive, unsigned request_version,
                             std::string& out) {
  out.clear();
  const auto reason = http::obsolete_reason(response.result());
  out += fmt::format("HTTP/1.1 {} ", response.result_int());
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : response) {
    const auto name = field.name();
    if (name == http::field::content_length || name == http::field::connection ||
        name == http::field::transfer_encoding) {
      continue;
    }
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += fmt::format("Content-Length: {}\r\n", response.body().size());
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (request_version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Writes the head and the body with gather writes: a large body is not
// copied behind its headers. The table holds the reply's bytes while it is
// written and learns each time the client takes some, so that a reply left
// unread can be told from one being read.
asio::awaitable<error_code> write_response(Connection& c, const RpcResponse& response, bool keep_alive,
                                           unsigned request_version, bool head) {
  serialize_response_head(response, keep_alive, request_version, c.head);
  const std::string& body = response.body();
  const std::size_t body_size = head ? 0 : body.size();
  const std::size_t total = c.head.size() + body_size;
  ConnectionTable& table = open_connections();
  table.hold_reply(c.slot, total);
  c.stream.expires_after(kWriteTimeout);
  c.writing_reply = true;
  error_code ec;
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t head_sent = std::min(sent, c.head.size());
    const std::size_t body_sent = sent - head_sent;
    const std::array<asio::const_buffer, 2> rest = {
        asio::buffer(c.head.data() + head_sent, c.head.size() - head_sent),
        asio::buffer(body.data() + body_sent, body_size - body_sent)};
    auto [write_ec, n] = co_await c.stream.async_write_some(rest, tuple_awaitable);
    if (write_ec) {
      ec = write_ec;
      break;
    }
    sent += n;
    c.enter(ConnectionPhase::writing);
  }
  c.writing_reply = false;
  table.drop_reply(c.slot);
  if (reply_build_gate().has_waiters()) reply_build_gate().dispatch();
  co_return ec;
}

asio::awaitable<void> serve_admitted_connection(tcp::socket socket, RpcRequestContext context,
                                                std::span<const Route> routes, ConnectionTable::Slot slot);

// A refusal of the request as read so far; the caller closes the connection.
asio::awaitable<void> answer_and_close(Connection& c, RpcResponse response, bool head) {
  (void)co_await write_response(c, response, false, c.header_parser->get().version(), head);
}

void report_connection_error(const error_code& ec) {
  fmt::print(stderr, "RPC connection error: {}\n", ec.message());
}

}  // namespace

bool is_public_bind_text(std::string_view listen_addr) {
  return listen_addr.starts_with("0.0.0.0:") || listen_addr.starts_with("[::]:");
}

std::string resolve_profile_path(std::string_view profile_path) {
  return trim_whitespace(profile_path).empty() ? std::string("profile.json") : std::string(profile_path);
}

std::string client_ip_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

asio::awaitable<void> serve_rpc_connection(tcp::socket socket, RpcRequestContext context) {
  co_await serve_rpc_connection(std::move(socket), std::move(context), route_table());
}

asio::awaitable<void> serve_rpc_connection(tcp::socket socket, RpcRequestContext context,
                                           std::span<const Route> routes) {
  ConnectionTable::Slot slot = open_connections().admit(context.client_ip);
  if (!slot) co_return;  // every connection busy
  // On the socket's executor, as the server runs it: its stream's timers
  // and an eviction's close must take turns with the connection's code.
  const auto executor = socket.get_executor();
  auto serving = serve_admitted_connection(std::move(socket), std::move(context), routes, std::move(slot));
  co_await asio::co_spawn(executor, std::move(serving), asio::use_awaitable);
}

namespace {

asio::awaitable<void> serve_admitted_connection(tcp::socket socket, RpcRequestContext context,
                                                std::span<const Route> routes, ConnectionTable::Slot slot) {
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(slot));
  Connection& c = *conn;
  c.self = conn;
  c.share_enforced = !context.global_limit_lifted;
  // Evicted from another thread: the close runs on this connection's
  // executor, where the coroutine below runs too, so it sees what the
  // connection has read by then.
  open_connections().set_closer(c.slot, [weak = c.self, executor = c.stream.get_executor()](ConnectionPhase chosen) {
    asio::post(executor, [weak, chosen] {
      if (auto alive = weak.lock()) alive->give_way(chosen);
    });
  });
  open_connections().set_socket(c.slot, c.stream.socket().native_handle());
  for (bool kept_alive = false;; kept_alive = true) {
    c.header_parser.emplace();
    c.header_parser->header_limit(kHeaderLimitBytes);
    // Declared lengths are judged by the pipeline (413 with its text), not
    // by the parser while it reads the header.
    c.header_parser->body_limit(boost::none);
    c.body_started = false;
    c.body_read = false;
    c.answering = false;
    const error_code read_ec = co_await read_request_header(c, kept_alive);
    if (read_ec) {
      if (c.evicted) break;
      if (read_ec == http::error::bad_content_length || read_ec == http::error::multiple_content_length) {
        RpcResponse refusal = malformed_length_reply(c);
        co_await answer_and_close(c, std::move(refusal), false);
        break;
      }
      // A second Transfer-Encoding, or one after a Content-Length.
      if (read_ec == http::error::bad_transfer_encoding) {
        RpcResponse refusal = json_error_response(http::status::bad_request, "invalid transfer-encoding");
        co_await answer_and_close(c, std::move(refusal), false);
        break;
      }
      const bool idle = !c.header_parser->got_some() && c.buffer.size() == 0;
      const bool quiet = read_ec == http::error::end_of_stream || (idle && read_ec == beast::error::timeout);
      if (!quiet) report_connection_error(read_ec);
      break;
    }
    c.answering = true;
    c.stream.expires_never();
    // Once the node stops, a request read is not taken: the connection
    // closes without a reply. One taken does its work before the node's
    // exit flush, and its reply is written on.
    TakenRequest taken;
    if (!taken) break;
    c.enter(ConnectionPhase::busy);
    const bool head = c.header_parser->get().method() == http::verb::head;
    if (const auto fault = framing_fault(*c.header_parser)) {
      RpcResponse refusal = json_error_response(http::status::bad_request, *fault);
      co_await answer_and_close(c, std::move(refusal), head);
      break;
    }

    open_connections().begin_request(c.slot);
    const bool client_keeps = c.header_parser->keep_alive();
    RpcRequest request;
    request.header = std::move(c.header_parser->get().base());
    const bool send_continue = expects_continue(request.header);
    Connection* conn = &c;
    request.read_body = [conn, send_continue](std::size_t limit) {
      return read_connection_body(conn, send_continue, limit);
    };
    request.await_turn = [conn](RequestTurn kind) { return wait_for_turn(conn, kind); };
    request.end_turn = [conn] { conn->end_turn(); };
    c.turn_refused = false;

    const unsigned version = c.header_parser->get().version();
    RpcResponse response = co_await handle_rpc_request(request, context, routes);
    c.end_turn();
    // Nobody to answer, or too late: the exit's last flush has begun.
    if (c.gone || (c.evicted && !c.displaced) || !taken.begin_reply()) {
      if (carries_secret(response)) wipe_memory(response.body());
      break;
    }

    const bool keep = client_keeps && !c.turn_refused && !c.evicted && !intake_stopped() &&
                      (c.body_read || (!c.body_started && c.header_parser->is_done()));
    const error_code write_ec = co_await write_response(c, response, keep, version, head);
    open_connections().end_request(c.slot);
    // The body was sent from where the handler wrote it, the one buffer
    // that held it.
    if (carries_secret(response)) wipe_memory(response.body());
    if (write_ec) {
      if (!c.evicted) report_connection_error(write_ec);
      break;
    }
    if (!keep) break;
  }
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  open_connections().set_socket(c.slot, -1);
  c.stream.close();
}

}  // namespace

asio::awaitable<IoStatus> start_rpc_server(std::string listen_addr, std::string chain_path,
                                           std::string known_peers_path, std::string mempool_path,
                                           std::string profile_path, bool public_read_only, VerifiedChains chains,
                                           std::shared_ptr<MempoolFile> mempool_file) {
  auto bound = co_await bind_listener(listen_addr);
  if (!bound) co_return std::unexpected(bound.error());
  tcp::acceptor acceptor = std::move(*bound);
  error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  const bool loopback = !ec && is_loopback(local.address());

  RpcRequestContext base;
  base.chain_path = std::move(chain_path);
  base.known_peers_path = std::move(known_peers_path);
  base.mempool_path = std::move(mempool_path);
  base.mempool_file = mempool_file ? std::move(mempool_file) : p2p::make_mempool_file(base.mempool_path);
  base.chains = std::move(chains);
  base.profile_path = resolve_profile_path(profile_path);
  base.public_read_only = public_read_only || !loopback;
  if (!base.public_read_only) base.allowed_hosts = loopback_host_names(listen_addr, local.port());

  const std::vector<std::string> route_lines = served_route_lines(route_table());
  print_banner(listen_addr, public_read_only, loopback, route_lines);
  const char* unlimited = std::getenv("QELN_RPC_BENCH_UNLIMITED");
  if (loopback && unlimited != nullptr && std::string_view(unlimited) == "1") {
    base.global_limit_lifted = true;
    fmt::print(stderr, "UYARI: QELN_RPC_BENCH_UNLIMITED=1: global rate limit kapali (yalnizca benchmark icin)\n");
  }

  AsyncRuntime& runtime = current_runtime();
  auto& io = runtime.io();
  // A stop shuts the listening socket; the loop then waits for the process
  // to end, so that the command does not end it first.
  const auto listening = std::make_shared<tcp::acceptor>(std::move(acceptor));
  shut_on_intake_stop(listening);
  for (;;) {
    // Each connection stays on one thread of its own context: the replies
    // are cheap, and a context shared by every thread made its locks the
    // bottleneck.
    auto [accept_ec, socket] = co_await listening->async_accept(runtime.connection_executor(), tuple_awaitable);
    if (intake_stopped()) {
      error_code ignored;
      socket.close(ignored);
      co_await wait_for_process_end();
    }
    if (accept_ec) {
      const AcceptFailure failure = classify_accept_error(accept_ec);
      if (failure == AcceptFailure::fatal) co_return std::unexpected(io_error_of(accept_ec));
      if (failure == AcceptFailure::pause) {
        fmt::print(stderr, "RPC accept error: {}\n", accept_ec.message());
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(tuple_awaitable);
      }
      continue;
    }
    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    RpcRequestContext context = base;
    context.client_ip = client_ip_text(peer.address());
    // Full: the connection slowest to send what it owes makes room, not
    // the new client.
    ConnectionTable::Slot slot = open_connections().admit(context.client_ip);
    if (!slot) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_admitted_connection(std::move(socket), std::move(context), route_table(), std::move(slot)),
                   [](std::exception_ptr error) {
                     if (error) report_exception(error);
                   });
  }
}

}  // namespace qeln
