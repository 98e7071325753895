// HTTP API routes in process, through the request pipeline, without sockets
// on the client side.
//
// ProfileSendTx/K: POST /api/profile/send-tx with K known peers that never
// answer the connect (a listener whose accept queue is full). The reply
// waits for the relay to try every peer in turn, so each one adds the
// P2P connect time-out; the bench sets it to 200 ms (the configured
// write_timeout_ms, 8000 ms by default, takes its place in a node).
// ProfileSendTxRefused/K: the same with K peers that refuse the connection.
// WalletActivity/N: GET /api/wallet-activity/<address> for an address with
// N transactions in the chain (it mined every block); AddressSummary/N the
// /api/address/ view (activity limit 50); ExplorerAddress/N every row.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "ledger/chain_file.h"
#include "ledger/mempool.h"
#include "p2p/known_peers.h"
#include "p2p/settings.h"
#include "profile/login.h"
#include "rpc/pipeline.h"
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

// Relay failure lines go to standard error; keep them off the report.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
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

void run_transfers(benchmark::State& state, const std::vector<std::string>& peers) {
  TransferSetup setup;
  if (!p2p::save_known_peers(peers, setup.ctx.known_peers_path)) throw std::runtime_error("save_known_peers");
  p2p::P2PLimits limits;
  limits.write_timeout_ms = 200;
  limits.read_timeout_ms = 200;
  p2p::set_p2p_limits(limits);
  QuietStderr quiet;
  AsyncRuntime runtime(2, 4);
  runtime.block_on([](benchmark::State* s, TransferSetup* setup) -> asio::awaitable<void> {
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
      RpcResponse reply = co_await send_once(&setup->ctx, setup->token);
      if (reply.body().find("\"success\":true") == std::string::npos) {
        s->SkipWithError(reply.body().c_str());
        break;
      }
    }
  }(&state, &setup));
  p2p::set_p2p_limits(p2p::P2PLimits{});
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

}  // namespace

BENCHMARK_MAIN();
