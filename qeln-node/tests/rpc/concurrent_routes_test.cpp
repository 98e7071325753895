// Every GET route that answers from the verified chain or its index, read
// from several threads while blocks are mined and the chain file is
// replaced whole, as a sync adopting another branch does. The cache and
// index are dropped and rebuilt under the readers all the time; each reply
// must still be one that a single reader gets from one of the chain files
// written meanwhile.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain_owner.h"
#include "chain_files.h"
#include "ledger/block.h"
#include "ledger/files.h"
#include "ledger/transaction.h"
#include "rpc/context.h"
#include "rpc/mining_routes.h"
#include "rpc/routes.h"

namespace qeln {
namespace {

using testing::DataFiles;
using testing::TestWallet;
using testing::make_chain;
using testing::make_spend;
using testing::make_transfer;
using testing::mine_onto;
using testing::spendable_utxos;
using testing::test_wallet;

// What a reader of the route gets: the reply text, or for a whole response
// its status and body.
std::string answer(const RpcRequestContext& ctx, const std::string& target) {
  const RouteMatchResult matched = match_route(route_table(), http::verb::get, target);
  if (matched.route == nullptr) throw std::runtime_error("no route for " + target);
  http::request_header<> header;
  header.method(http::verb::get);
  header.target(target);
  RouteInput input{ctx, header, matched.param, std::nullopt, {}};
  // As the pipeline does: the inline reply first, else the handler.
  std::optional<RouteReply> reply;
  if (matched.route->inline_reply) reply = matched.route->inline_reply(input);
  if (!reply) reply = matched.route->handler(input);
  if (const auto* text = std::get_if<std::string>(&*reply)) return *text;
  const RpcResponse& response = std::get<RpcResponse>(*reply);
  return std::to_string(response.result_int()) + " " + response.body();
}

// Dated ten seconds back: the cache then serves the file from memory after
// its first load instead of reading it through on every request.
void settle(const std::string& path) {
  const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), past, 0);
}

RpcRequestContext context_of(const DataFiles& f) {
  RpcRequestContext ctx;
  ctx.chain_path = f.chain;
  ctx.known_peers_path = f.peers;
  ctx.mempool_path = f.mempool;
  ctx.chains = testing::test_chains();
  ctx.client_ip = "127.0.0.1";
  return ctx;
}

// One transaction paying `to` in `count` outputs: an address with that many
// unspent entries, so its index rows span pages of their own.
Transaction fan_out(const Chain& chain, const TestWallet& from, const std::string& to, std::size_t count) {
  const std::vector<Utxo> inputs = spendable_utxos(chain.utxos, from.address, chain.blocks.size());
  if (inputs.empty()) throw std::runtime_error("fan_out: nothing spendable");
  const Utxo& input = inputs.front();
  std::vector<TxOutput> outputs(count, TxOutput{1'000, to});
  outputs.push_back(TxOutput{input.output.value - count * 1'000 - 10'000, from.address});
  return make_spend({input}, std::move(outputs), from);
}

TEST(ConcurrentRoutes, EveryChainReplyMatchesASingleReaderWhileTheChainChanges) {
  DataFiles f;
  const TestWallet alice = test_wallet("concurrent alice");
  const TestWallet bob = test_wallet("concurrent bob");
  const TestWallet carol = test_wallet("concurrent carol");

  // Two histories from one prefix, as two peers' branches: alice's unspent
  // entries, bob's payments and the transaction ids differ between them.
  Chain prefix = make_chain(4, alice);
  Chain first = prefix;
  const Transaction first_fan = fan_out(first, alice, alice.address, 700);
  mine_onto(first, {first_fan}, bob);
  const Transaction first_pay = make_transfer(first, alice, bob.address, 700'000, 10'000);
  mine_onto(first, {first_pay}, bob);
  Chain second = prefix;
  const Transaction second_fan = fan_out(second, alice, alice.address, 600);
  mine_onto(second, {second_fan}, carol);
  const Transaction second_pay = make_transfer(second, alice, bob.address, 300'000, 10'000);
  mine_onto(second, {second_pay}, carol);
  mine_onto(second, {}, carol);

  f.save(first);
  f.save_pool({});
  f.save_peers({"127.0.0.1:1"});

  const std::string first_fan_id = compute_txid_hex(first_fan);
  const std::string second_pay_id = compute_txid_hex(second_pay);
  const std::string block2 = block_hash_hex(prefix.blocks[2].header);
  std::vector<std::string> targets = {
      "/status", "/api/status", "/height", "/supply", "/api/blocks", "/block/0", "/block/5", "/block/6/txs",
      "/tx/" + first_fan_id, "/tx/" + second_pay_id, "/api/explorer/blocks", "/api/explorer/block/6",
      "/api/explorer/block/" + block2, "/api/explorer/tx/" + first_fan_id, "/api/explorer/tx/" + second_pay_id,
      "/balance/" + alice.address, "/utxos/" + bob.address, "/address/" + bob.address,
      "/api/address/" + alice.address, "/api/wallet/" + bob.address, "/api/wallet-activity/" + alice.address,
      "/api/wallet-activity/" + bob.address, "/api/explorer/address/" + alice.address,
      "/api/explorer/address/" + bob.address, "/api/admin/local-chain-diagnostic"};
  // The wallet summary is the cheapest reply from the index, so it is read
  // most often: it once read the index after letting it go.
  for (int i = 0; i < 8; ++i) targets.push_back("/api/wallet/" + alice.address);
  const std::vector<std::string> distinct = [&] {
    std::vector<std::string> d = targets;
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end()), d.end());
    return d;
  }();

  const RpcRequestContext ctx = context_of(f);
  constexpr int kReaders = 6;
  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::map<std::string, std::set<std::string>>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 order(static_cast<unsigned>(r));
      std::vector<std::string> mine = targets;
      while (writing.load()) {
        std::shuffle(mine.begin(), mine.end(), order);
        for (const std::string& target : mine) seen[r][target].insert(answer(ctx, target));
        reads += mine.size();
      }
    });
  }

  // Blocks mined through the route, and now and then the other branch
  // written over the file under its lock; every file written is kept.
  std::set<std::string> written{testing::file_bytes(f.chain)};
  std::string refused;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds && refused.empty(); ++round) {
    if (round % 4 == 3) {
      const StateFileLock lock(f.chain);
      f.save((round / 4) % 2 == 0 ? second : first);
    } else {
      const std::string& miner = round % 2 == 0 ? carol.address : alice.address;
      const std::string mined = handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, miner);
      if (mined.find("\"mined\"") == std::string::npos) refused = mined;
    }
    written.insert(testing::file_bytes(f.chain));
  }
  writing = false;
  for (std::thread& t : readers) t.join();
  ASSERT_EQ(refused, "");

  // The answers of one reader, file by file, in a folder of its own.
  DataFiles reference;
  reference.save_pool({});
  reference.save_peers({"127.0.0.1:1"});
  const RpcRequestContext alone = context_of(reference);
  std::map<std::string, std::set<std::string>> expected;
  for (const std::string& text : written) {
    ASSERT_TRUE(write_file_atomic(reference.chain, text));
    settle(reference.chain);
    for (const std::string& target : distinct) expected[target].insert(answer(alone, target));
  }

  std::size_t replies = 0;
  for (const auto& reader : seen) {
    for (const auto& [target, texts] : reader) {
      for (const std::string& text : texts) {
        ++replies;
        EXPECT_TRUE(expected[target].contains(text)) << target << " answered, under change:\n" << text.substr(0, 600);
      }
    }
  }
  // The readers did overlap the changes: some replies told different files apart.
  std::set<std::string> heights;
  for (const auto& reader : seen) {
    if (const auto it = reader.find("/height"); it != reader.end()) heights.insert(it->second.begin(), it->second.end());
  }
  // Each branch got three blocks of its own; on a fast machine a branch's
  // later blocks repeat its earlier ones byte for byte (same parent, miner
  // and second), so fewer files may be told apart than were written.
  EXPECT_GE(written.size(), 8u);
  EXPECT_GE(heights.size(), 3u) << reads.load() << " reads";
  EXPECT_GT(replies, distinct.size());
}

}  // namespace
}  // namespace qeln
