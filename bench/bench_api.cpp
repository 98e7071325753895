// HTTP API routes in process, through the request pipeline, without sockets
// on the client side.
//
// ProfileSendTx/K: POST /api/profile/send-tx with K known peers that never
// answer the connect (a listener whose accept queue is full). The reply
// waits for the relay to try every peer in turn, so each one adds the
// P2P connect time-out; the bench sets it to 200 ms (the configured
// write_timeout_ms, 8000 ms by default, takes its place in a node).
// ProfileSendTxRefused/K: the same with K peers that refuse the connection.
// ProfileSendTxSilent/K: the same with K known peers that accept the
// connection and never answer (read time-out 300 ms). The peers are offered
// at once, so the figure `reply_ms` should stay near one read time-out:
// the baseline `one_timeout_ms` is one request to such a peer in the same
// run, `ratio` = reply_ms / one_timeout_ms (goal at 20 peers: at most 1.2).
// RelayToAnsweringPeers/K: the relay alone to K peers that answer at once,
// `relay_ms` against the baseline `one_by_one_ms` (the same relay offering
// one peer after another, as before) and their `ratio` (goal: at most 1).
// WalletActivity/N: GET /api/wallet-activity/<address> for an address with
// N transactions in the chain (it mined every block); AddressSummary/N the
// /api/address/ view (activity limit 50); ExplorerAddress/N every row.
//
// AddressView/N/R: route R (0 wallet activity, 1 explorer address, 2 address
// summary) for the watched address of the shared benchmark chains of N
// blocks (chain_fixtures.h: the same 35 transactions whatever N), through
// the request pipeline, answered from the chain index kept with the
// verified chain. Counters p50_ms and, measured in the same run, the same
// reply built by a walk of the whole chain through a fresh output index
// (what every request did before): baseline_p50_ms, and ratio (goal: p50
// at most 2 ms at 10,000 and 30,000 blocks, flat in N).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "../qeln-node/tests/p2p/fake_peer.h"
#include "benchmark_main.h"
#include "chain_fixtures.h"
#include "ledger/chain_file.h"
#include "ledger/mempool.h"
#include "ledger/verified_chain.h"
#include "p2p/known_peers.h"
#include "p2p/outbound.h"
#include "p2p/relay.h"
#include "p2p/settings.h"
#include "p2p/shared_mempool.h"
#include "profile/login.h"
#include "rpc/activity_routes.h"
#include "rpc/pipeline.h"
#include "rpc/wallet_routes.h"
#include "rpc/sessions.h"
#include "runtime/async.h"

namespace {

using namespace qeln;
namespace fs = std::filesystem;

// A chain of `blocks` blocks after genesis, each mined by `miner`.
Chain mined_by(const testing::TestWallet& miner, std::size_t blocks) {
  Chain chain = chain_from_genesis(build_genesis_block());
  for (std::size_t i = 0; i < blocks; ++i) testing::extend_chain(chain, testing::make_block(chain, {}, miner.address));
  return chain;
}

// A listener that accepts nothing, its queue filled: connects to it hang.
class SilentPeer {
 public:
  SilentPeer() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port());
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      queued_.push_back(fd);
    }
  }
  ~SilentPeer() {
    for (const int fd : queued_) ::close(fd);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<int> queued_;
};

// Relay lines go to standard output and error; keep them off the report.
class Quiet {
 public:
  explicit Quiet(int fd) : fd_(fd), saved_(::dup(fd)) {
    std::fflush(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, fd_);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

struct TransferSetup {
  testing::ScratchDir dir;
  RpcRequestContext ctx;
  std::string token;

  TransferSetup() {
    const testing::TestWallet wallet = testing::test_wallet("api bench sender");
    ctx.chain_path = (dir / "chain.json").string();
    ctx.mempool_path = (dir / "mempool.json").string();
    ctx.known_peers_path = (dir / "known_peers.json").string();
    ctx.profile_path = (dir / "profile.json").string();
    if (!save_chain(mined_by(wallet, 4), ctx.chain_path)) throw std::runtime_error("save_chain");
    ProfileOptions cheap;
    cheap.kdf_iterations = 1;
    auto made = import_profile_private_key(ctx.profile_path, wallet.private_key, "bench", "bench-pass", cheap);
    if (!made) throw std::runtime_error(made.error());
    auto session = create_session(std::move(made->profile));
    if (!session) throw std::runtime_error(session.error());
    token = session->session_token.view();
  }
};

asio::awaitable<RpcResponse> send_once(const RpcRequestContext* ctx, std::string token) {
  RpcRequest request;
  request.header.method(http::verb::post);
  request.header.target("/api/profile/send-tx");
  request.header.set(http::field::content_type, "application/json");
  request.header.set("x-qeln-session", token);
  // A well-formed recipient: a mistyped one is refused before any work.
  static const std::string body =
      R"({"to_address":")" + testing::test_wallet("api bench payee").address + R"(","amount_qeln":0.01})";
  request.read_body = [](std::size_t) -> asio::awaitable<BodyReadResult> { co_return body; };
  co_return co_await handle_rpc_request(request, *ctx);
}

// Returns the time spent waiting for the replies.
double run_transfers(benchmark::State& state, const std::vector<std::string>& peers, std::uint64_t timeout_ms = 200) {
  TransferSetup setup;
  if (!p2p::save_known_peers(peers, setup.ctx.known_peers_path)) throw std::runtime_error("save_known_peers");
  p2p::P2PLimits limits;
  limits.write_timeout_ms = timeout_ms;
  limits.read_timeout_ms = timeout_ms;
  p2p::set_p2p_limits(limits);
  Quiet quiet(2);
  AsyncRuntime runtime(2, 4);
  double waited = 0;
  runtime.block_on([](benchmark::State* s, TransferSetup* setup, double* waited) -> asio::awaitable<void> {
    std::uint32_t client = 0;
    for (auto _ : *s) {
      // Each send from its own address (the send limit counts per client),
      // each on an empty pool (so the same output is spendable again).
      s->PauseTiming();
      ++client;
      setup->ctx.client_ip = "127.1." + std::to_string(client / 250) + "." + std::to_string(client % 250 + 1);
      std::error_code ec;
      fs::remove(setup->ctx.mempool_path, ec);
      s->ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      RpcResponse reply = co_await send_once(&setup->ctx, setup->token);
      *waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (reply.body().find("\"success\":true") == std::string::npos) {
        s->SkipWithError(reply.body().c_str());
        break;
      }
    }
  }(&state, &setup, &waited));
  p2p::set_p2p_limits(p2p::P2PLimits{});
  return waited;
}

void ProfileSendTx(benchmark::State& state) {
  SilentPeer silent;
  run_transfers(state, std::vector<std::string>(static_cast<std::size_t>(state.range(0)),
                                                "127.0.0.1:" + std::to_string(silent.port())));
}
BENCHMARK(ProfileSendTx)->Arg(0)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void ProfileSendTxRefused(benchmark::State& state) {
  run_transfers(state, std::vector<std::string>(static_cast<std::size_t>(state.range(0)), "127.0.0.1:1"));
}
BENCHMARK(ProfileSendTxRefused)->Arg(0)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A peer that takes each request and never answers.
p2p::testing::FakePeer silent_peer() {
  return p2p::testing::FakePeer([](p2p::testing::FakePeer& peer, boost::asio::ip::tcp::socket& s) {
    peer.read_request(s);
    p2p::testing::stay_silent(s);
  });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One request to `peer` (a Ping), timed; it fails after the read time-out.
double one_request_seconds(const std::string& peer) {
  AsyncRuntime runtime(2, 2);
  const auto start = std::chrono::steady_clock::now();
  runtime.block_on([](std::string to) -> asio::awaitable<void> {
    p2p::P2PMessage ping{p2p::PingMessage{p2p::network_magic(), 1}};
    (void)co_await p2p::send_request(std::move(to), std::move(ping));
  }(peer));
  return seconds_since(start);
}

void ProfileSendTxSilent(benchmark::State& state) {
  p2p::testing::FakePeer silent = silent_peer();
  const std::vector<std::string> peers(static_cast<std::size_t>(state.range(0)), silent.address());
  {
    p2p::P2PLimits limits;
    limits.read_timeout_ms = 300;
    p2p::set_p2p_limits(limits);
  }
  const double baseline = one_request_seconds(silent.address());
  const double figure =
      run_transfers(state, peers, 300) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["reply_ms"] = figure * 1e3;
  state.counters["one_timeout_ms"] = baseline * 1e3;
  state.counters["ratio"] = figure / baseline;
}
BENCHMARK(ProfileSendTxSilent)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void RelayToAnsweringPeers(benchmark::State& state) {
  p2p::testing::FakePeer answering(p2p::testing::FakePeer::answering(
      p2p::testing::frame_of(R"({"Pong":{"network_magic":1363496014,"nonce":7})")));
  const std::vector<std::string> peers(static_cast<std::size_t>(state.range(0)), answering.address());
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxInput{std::string(64, 'a'), 0, "sig", "02ab"});
  tx.outputs.push_back(TxOutput{5000, "qeln1receiver"});
  Quiet quiet(1);
  AsyncRuntime runtime(2, 4);
  double at_once = 0;
  double one_by_one = 0;
  runtime.block_on([](benchmark::State* s, const std::vector<std::string>* peers, const Transaction* tx, double* at_once,
                      double* one_by_one) -> asio::awaitable<void> {
    for (auto _ : *s) {
      auto start = std::chrono::steady_clock::now();
      co_await p2p::relay_to_known_peers(*peers, *tx);
      *at_once += seconds_since(start);
      s->PauseTiming();
      start = std::chrono::steady_clock::now();
      co_await p2p::relay_to_known_peers(*peers, *tx, 1);
      *one_by_one += seconds_since(start);
      s->ResumeTiming();
    }
  }(&state, &peers, &tx, &at_once, &one_by_one));
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["relay_ms"] = at_once * 1e3 / runs;
  state.counters["one_by_one_ms"] = one_by_one * 1e3 / runs;
  state.counters["ratio"] = one_by_one > 0 ? at_once / one_by_one : 0;
}
BENCHMARK(RelayToAnsweringPeers)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

struct HistorySetup {
  testing::ScratchDir dir;
  RpcRequestContext ctx;
  std::string address;

  explicit HistorySetup(std::size_t transactions) {
    const testing::TestWallet miner = testing::test_wallet("api bench miner");
    address = miner.address;
    ctx.chain_path = (dir / "chain.json").string();
    ctx.mempool_path = (dir / "mempool.json").string();
    ctx.client_ip = "127.0.0.1";
    ctx.global_limit_lifted = true;
    if (!save_chain(mined_by(miner, transactions), ctx.chain_path)) throw std::runtime_error("save_chain");
  }
};

void serve_gets(benchmark::State& state, const std::string& prefix) {
  HistorySetup setup(static_cast<std::size_t>(state.range(0)));
  const std::string target = prefix + setup.address;
  AsyncRuntime runtime(2, 4);
  runtime.block_on([](benchmark::State* s, HistorySetup* setup, std::string target) -> asio::awaitable<void> {
    bool first = true;
    for (auto _ : *s) {
      if (first) {
        // The first request of a run replays the chain file; later ones reuse it.
        s->PauseTiming();
      }
      RpcRequest request;
      request.header.method(http::verb::get);
      request.header.target(target);
      RpcResponse reply = co_await handle_rpc_request(request, setup->ctx);
      benchmark::DoNotOptimize(reply.body().size());
      if (first) {
        s->ResumeTiming();
        first = false;
      }
    }
  }(&state, &setup, target));
}

void WalletActivity(benchmark::State& state) { serve_gets(state, "/api/wallet-activity/"); }
BENCHMARK(WalletActivity)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddressSummary(benchmark::State& state) { serve_gets(state, "/api/address/"); }
BENCHMARK(AddressSummary)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExplorerAddress(benchmark::State& state) { serve_gets(state, "/api/explorer/address/"); }
BENCHMARK(ExplorerAddress)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

double p50_of(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds.empty() ? 0 : seconds[seconds.size() / 2];
}

void AddressView(benchmark::State& state) {
  static const char* const kRoutes[] = {"/api/wallet-activity/", "/api/explorer/address/", "/api/address/"};
  const auto route = static_cast<std::size_t>(state.range(1));
  testing::ScratchDir dir;
  RpcRequestContext ctx;
  ctx.chain_path = (dir / "chain.json").string();
  ctx.mempool_path = (dir / "mempool.json").string();
  ctx.client_ip = "127.0.0.1";
  ctx.global_limit_lifted = true;
  fs::copy_file(bench::bench_chain_file(static_cast<std::size_t>(state.range(0))), ctx.chain_path);
  const std::string address = bench::watched_wallet().address;

  // Before: the whole walk through a fresh output index, per request.
  const auto chain = *load_verified_chain(ctx.chain_path);
  std::vector<double> walks;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const OutputIndex outputs = build_output_index(*chain);
    const AddressSource scan = scan_source(*chain, outputs, address);
    // The owner a request without a shared one makes (mempool_file_of).
    const auto mempool = p2p::make_mempool_file(ctx.mempool_path);
    std::string reply = route == 0   ? wallet_activity_json(scan, *mempool, address, 20)
                        : route == 1 ? explorer_address_json(scan, *mempool, address)
                                     : address_summary_json(scan, *mempool, address);
    benchmark::DoNotOptimize(reply);
    walks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  std::vector<double> served;
  AsyncRuntime runtime(2, 4);
  runtime.block_on([](benchmark::State* s, RpcRequestContext* ctx, std::string target,
                      std::vector<double>* served) -> asio::awaitable<void> {
    bool first = true;
    for (auto _ : *s) {
      const auto start = std::chrono::steady_clock::now();
      RpcRequest request;
      request.header.method(http::verb::get);
      request.header.target(target);
      RpcResponse reply = co_await handle_rpc_request(request, *ctx);
      benchmark::DoNotOptimize(reply.body().size());
      // The first request builds the index; the figure is what follows.
      if (!first) served->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      first = false;
    }
  }(&state, &ctx, std::string(kRoutes[route]) + address, &served));
  state.counters["p50_ms"] = p50_of(served) * 1e3;
  state.counters["baseline_p50_ms"] = p50_of(walks) * 1e3;
  state.counters["ratio"] = p50_of(served) / p50_of(walks);
}
BENCHMARK(AddressView)
    ->ArgsProduct({{10000, 30000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

// Also for bench/bench_http.sh: bench_api --watched-address prints the
// address of the benchmark chains whose history the views show.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--watched-address") {
    std::printf("%s\n", qeln::bench::watched_wallet().address.c_str());
    return 0;
  }
  return qeln::bench::run_benchmarks(argc, argv);
}
