// libFuzzer target for the HTTP server: arbitrary bytes as what a client
// sends on one connection (request lines, headers, bodies, pipelined
// requests), served over loopback by the node's connection handler through
// the whole request pipeline and its guards (read-only mode, Host, Origin,
// content type, declared length, sessions, the body limits). The read-only
// routes answer from a small chain; the routes that change state or stretch
// keys have a stand-in handler (their bodies have a target of their own).
// The first input byte picks the serving mode.
//
// What comes back must be a sequence of whole HTTP/1.1 responses framed by
// Content-Length, each JSON body valid JSON.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "fuzz_support.h"
#include "ledger/chain_file.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
#include "p2p/known_peers.h"
#include "rpc/guards.h"
#include "rpc/routes.h"
#include "rpc/server.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using qeln::fuzz::require;

qeln::RouteReply stand_in(qeln::RouteInput& in) {
  return fmt::format("{{\"fuzz_stand_in\":true,\"body_bytes\":{}}}", in.body.size());
}

// The served table: every row as it is, but a stand-in for each POST
// handler and no after-steps (no relay to peers).
std::vector<qeln::Route> fuzz_routes() {
  std::vector<qeln::Route> rows;
  for (qeln::Route row : qeln::route_table()) {
    if (row.method != http::verb::get) {
      row.handler = stand_in;
      row.inline_reply = nullptr;  // an inline answer would skip the stand-in
    }
    row.after = nullptr;
    rows.push_back(row);
  }
  return rows;
}

struct Served {
  qeln::fuzz::LoopbackRunner runner;
  std::vector<qeln::Route> routes = fuzz_routes();
  qeln::RpcRequestContext private_context;
  qeln::RpcRequestContext public_context;

  Served() {
    namespace t = qeln::testing;
    const auto& dir = qeln::fuzz::scratch_dir();
    const t::TestWallet miner = t::test_wallet("fuzz-http-miner");
    qeln::Chain chain = t::make_chain(3, miner);
    const qeln::Transaction pending = t::make_transfer(chain, miner, t::test_wallet("fuzz-http-payee").address,
                                                       1'000'000, 10'000);
    qeln::Mempool pool = qeln::new_mempool();
    if (!qeln::add_to_mempool(pool, pending, chain.utxos, chain.blocks.size(), 1'700'000'000)) qeln::fuzz::fail();
    if (!qeln::save_chain(chain, dir / "chain.json")) qeln::fuzz::fail();
    if (!qeln::save_mempool(pool, dir / "mempool.json")) qeln::fuzz::fail();
    if (!qeln::p2p::save_known_peers({"127.0.0.1:9", "peer.invalid:28333"}, dir / "known_peers.json")) qeln::fuzz::fail();

    qeln::RpcRequestContext base;
    base.chain_path = (dir / "chain.json").string();
    base.mempool_path = (dir / "mempool.json").string();
    base.known_peers_path = (dir / "known_peers.json").string();
    base.profile_path = (dir / "profile.json").string();
    base.client_ip = "127.0.0.1";
    // One client sends everything: the global limit would refuse all but
    // the first few hundred inputs.
    base.global_limit_lifted = true;
    private_context = base;
    private_context.allowed_hosts = qeln::loopback_host_names("127.0.0.1:28332", 28332);
    public_context = base;
    public_context.public_read_only = true;
  }
};

bool is_json_reply(const http::response<http::string_body>& response) {
  const auto it = response.find(http::field::content_type);
  return it != response.end() && it->value() == "application/json";
}

// Reads back the responses; `whole` when the server closed cleanly, so no
// partial response may be left over.
void check_responses(std::string_view bytes, bool whole, bool head_requested) {
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    // A reply to HEAD states its length without a body; which reply that
    // was is not known here, so the rest is not read.
    if (head_requested) parser.skip(true);
    beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        require(!whole);
        return;
      }
      require(!ec);
      if (n == 0) {
        require(!whole);
        return;
      }
    }
    const auto& response = parser.get();
    require(response.version() == 11);
    require(!response.chunked());
    if (response.result_int() >= 200) require(parser.content_length().has_value());
    if (!head_requested && is_json_reply(response)) {
      require(qeln::json::parse<qeln::json::Value>(response.body()).has_value());
    }
    if (head_requested) return;
    bytes.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Served served;
  if (size == 0) return 0;
  const qeln::RpcRequestContext& context = (data[0] & 1) ? served.public_context : served.private_context;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const qeln::fuzz::Exchange exchange =
      qeln::fuzz::exchange_with(served.runner, stream, [&](boost::asio::ip::tcp::socket socket) {
        return qeln::serve_rpc_connection(std::move(socket), context, served.routes);
      });
  check_responses(exchange.received, exchange.clean_end, stream.find("HEAD") != std::string_view::npos);
  return 0;
}
