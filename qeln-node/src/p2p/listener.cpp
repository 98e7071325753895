#include "p2p/listener.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ledger/descriptor.h"
#include "p2p/connections.h"
#include "p2p/console.h"
#include "p2p/dial.h"
#include "p2p/inbound.h"
#include "p2p/known_peers.h"
#include "p2p/reputation.h"
#include "runtime/async.h"
#include "runtime/stop.h"
#include "runtime/worker_pool.h"

namespace qeln::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<NetResult<std::vector<tcp::endpoint>>> listen_endpoints(const std::string& listen_addr) {
  auto address = split_host_port(listen_addr);
  if (!address) co_return std::unexpected(std::move(address.error()));
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_endpoint(*address)) {
    endpoints.push_back(*literal);
  } else {
    auto lookup = [host_port = *address] { return resolve_endpoints_blocking(host_port); };
    auto resolved = co_await run_blocking(std::move(lookup));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return net_error(NetErrorKind::invalid_input, "could not resolve to any address");
  co_return endpoints;
}

error_code open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

enum class AcceptFailure { next, pause, fatal };

// Failures of one connection are skipped; a shortage of descriptors or
// memory passes once connections close.
AcceptFailure classify(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
  switch (ec.value()) {
    case ECONNABORTED: case EINTR: case EPROTO: case EPERM: case ETIMEDOUT: case ENETDOWN: case ENETUNREACH:
    case EHOSTUNREACH: case EHOSTDOWN: case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
      return AcceptFailure::next;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return AcceptFailure::pause;
    default:
      return AcceptFailure::fatal;
  }
}

// Loopback in any form: 127/8, ::1, or an IPv4-mapped loopback address.
bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

void close_now(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// Accept loops of one listener, each a thread serving the connections it
// accepts: as many as a sync keeps requests in flight.
constexpr unsigned kAcceptLoops = 4;

// Connections waiting for their first byte cost a descriptor each, and the
// shared address's waiting room is sized by the descriptors this process
// may open: the soft limit is raised towards the hard one (nothing here
// uses select()).
void raise_descriptor_limit() {
  constexpr rlim_t kEnough = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kEnough : std::min(limit.rlim_max, kEnough);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What every accept loop of one listener shares.
struct ListenerShared {
  P2PListenerContext ctx;
  SharedPeerReputation reputation;
  std::uint64_t max_peers = 1;
  std::shared_ptr<InboundConnections> connections = std::make_shared<InboundConnections>();
  AnnouncementQuota announcements;
  SignatureBudget signatures;
};

// One accept loop, on the single-thread peer context of its acceptor (none
// of the HTTP API's): a connection is accepted, read, answered and closed
// on the thread that accepted it, with no hand-off between threads and no
// shared queue lock.
// A block request is a copy out of the verified chain; what needs the files
// goes to the blocking pool.
asio::awaitable<NetStatus> accept_loop(tcp::acceptor accepting, std::shared_ptr<ListenerShared> shared) {
  // A stop shuts the listening socket; the loop then waits for the process
  // to end (its command must not end the process before the exit flush).
  const auto acceptor = std::make_shared<tcp::acceptor>(std::move(accepting));
  shut_on_intake_stop(acceptor);
  const auto lane = acceptor->get_executor();
  const P2PListenerContext& ctx = shared->ctx;
  SharedPeerReputation& reputation = shared->reputation;
  const std::uint64_t max_peers = shared->max_peers;
  for (;;) {
    // The peer's address comes with the accept itself (no getpeername).
    tcp::endpoint remote;
    auto [accept_ec, accepted] = co_await acceptor->async_accept(remote, tuple_awaitable);
    if (intake_stopped()) {
      close_now(accepted);
      co_await wait_for_process_end();
    }
    if (accept_ec) {
      const AcceptFailure failure = classify(accept_ec);
      if (failure == AcceptFailure::fatal) co_return net_error(accept_ec);
      if (failure == AcceptFailure::pause) {
        print_err_line("p2p accept error: " + accept_ec.message());
        asio::steady_timer pause(lane, std::chrono::milliseconds(100));
        co_await pause.async_wait(tuple_awaitable);
      }
      continue;
    }
    tcp::socket socket(std::move(accepted));
    const std::string address = reputation_peer_key(remote.address());
    // The shared address is never banned (p2p/reputation.h); each of its
    // connections is scored alone.
    const bool many_peers = is_shared_peer_address(remote.address());
    if (!many_peers && reputation.check_banned(address)) {
      print_peer_line(ConsoleStream::err, address, "banned peer rejected", "banned peer rejected: " + address);
      close_now(socket);
      continue;
    }
    const bool loopback = is_loopback_peer(remote.address());
    InboundConnections::Admission admission =
        shared->connections->admit(address, loopback, max_peers, socket.native_handle());
    report_admission(admission, address);
    if (!admission.connection) {
      close_now(socket);
      continue;
    }
    InboundPeer inbound{address,
                        reputation,
                        ctx.peer_reputation_path,
                        ctx.shared_mempool,
                        ctx.chain_path,
                        ctx.mempool_path,
                        ctx.orphans_path,
                        ctx.known_peers_path,
                        ctx.start_height,
                        loopback,
                        shared->announcements,
                        admission.connection,
                        shared->connections,
                        many_peers,
                        many_peers ? connection_peer_text(remote) : std::string(),
                        shared->signatures,
                        ctx.chains};
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, handle_inbound_peer(std::move(socket), std::move(inbound)),
                   [connections = shared->connections, connection = admission.connection](std::exception_ptr error) {
                     connections->release(connection);
                     if (error) report_exception(error);
                   });
  }
}

}  // namespace

asio::awaitable<NetStatus> run_p2p_listener(P2PListenerContext ctx) {
  auto endpoints = co_await listen_endpoints(ctx.listen_addr);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  AsyncRuntime& runtime = current_runtime();
  tcp::acceptor acceptor(runtime.peer_executor());
  error_code last;
  bool bound = false;
  tcp::endpoint bound_to;
  for (const tcp::endpoint& endpoint : *endpoints) {
    last = open_acceptor(acceptor, endpoint);
    if (!last) {
      bound = true;
      bound_to = endpoint;
      break;
    }
  }
  if (!bound) co_return net_error(last);
  print_out_line("p2p listener started: " + ctx.listen_addr);

  raise_descriptor_limit();
  auto shared = std::make_shared<ListenerShared>();
  if (!ctx.reputation) {
    auto open = [path = ctx.peer_reputation_path] { return open_peer_reputation(path); };
    ctx.reputation.emplace(co_await run_blocking(std::move(open)));
  }
  shared->reputation = *ctx.reputation;
  shared->max_peers = std::max<std::uint64_t>(ctx.max_peers, 1);
  shared->ctx = std::move(ctx);
  // More accept loops on threads of their own, each with a descriptor of the
  // one listening socket: every loop is woken for a new connection and one
  // takes it. A failure that ends one of them ends them all (the socket's),
  // and only this first one reports it.
  const unsigned loops = std::min(usable_cores(), kAcceptLoops);
  for (unsigned k = 1; k < loops; ++k) {
    Descriptor fd(::dup(acceptor.native_handle()));
    if (!fd) break;
    error_code ec;
    tcp::acceptor more(runtime.peer_executor());
    more.assign(bound_to.protocol(), fd.get(), ec);
    if (ec) break;
    (void)fd.release();  // the acceptor owns it now
    const auto its_lane = more.get_executor();
    asio::co_spawn(its_lane, accept_loop(std::move(more), shared), [](std::exception_ptr error, NetStatus) {
      if (error) report_exception(error);
    });
  }
  const auto lane = acceptor.get_executor();
  auto first = accept_loop(std::move(acceptor), std::move(shared));
  co_return co_await asio::co_spawn(lane, std::move(first), asio::use_awaitable);
}

}  // namespace qeln::p2p
