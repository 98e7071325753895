/*
 * Builds a block from pooled transactions, searches its nonce and appends it to the chain file,
 * answering with JSON. Each attempt works from a snapshot: the template is filled up to a size
 * cap, the search runs with no lock held, then chain and pool are opened again under both locks.
 * If the tip has changed by then, the work is dropped and the next attempt starts from a fresh
 * template. Otherwise the block is appended, the pool is cleaned, and the chain is saved before
 * the pool.
 */
#include "rpc/mining_routes.h"

#include <fmt/core.h>

#include <array>
#include <unordered_set>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/ledger_json.h"
#include "ledger/mining.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/verified_chain.h"
#include "p2p/settings.h"
#include "p2p/shared_mempool.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"
#include "rpc/state_update.h"
#include "rpc/status_routes.h"

namespace qeln {
namespace {

// Room for what grows after the block's size is first taken: the nonce and
// time stamp found by the search, the fee share in the miner output and the
// treasury output.
constexpr std::uint64_t kCoinbaseGrowthBytes = 256;

// Counts the transaction as it appears in the reply, where the block is JSON text inside a string
// and its quotes need escape bytes too.
std::uint64_t escaped_tx_size(const Transaction& tx) {
  std::string text;
  serialize_transaction_compact(tx, text);
  return json_string_size(text) - 2;  // inside the block's text, without quotes
}

struct MinedReply {
  std::string_view status = "mined";
  std::uint64_t height = 0;
  std::string hash;
  std::uint64_t reward_satoshi = 0;
  json::Fixed8 reward_qeln;
  std::uint64_t tx_count = 0;
  std::uint64_t mempool_tx_count_before = 0;
  std::uint64_t mempool_tx_count_after = 0;
  std::uint64_t included_tx_count = 0;
};
constexpr auto describe(json::Tag<MinedReply>) {
  using R = MinedReply;
  return json::record<R>("MinedReply", json::field("status", &R::status), json::field("height", &R::height),
                         json::field("hash", &R::hash), json::field("reward_satoshi", &R::reward_satoshi),
                         json::field("reward_qeln", &R::reward_qeln), json::field("tx_count", &R::tx_count),
                         json::field("mempool_tx_count_before", &R::mempool_tx_count_before),
                         json::field("mempool_tx_count_after", &R::mempool_tx_count_after),
                         json::field("included_tx_count", &R::included_tx_count));
}

// `block` must contain its coinbase, since the included count is the total less one. A reward of
// 250000000 is shown as 2.5.
std::string mined_reply(const Block& block, std::uint64_t reward, std::size_t before, std::size_t after) {
  const std::size_t txs = block.transactions.size();
  return json::to_json(MinedReply{.height = block.header.height,
                                  .hash = block_hash_hex(block.header),
                                  .reward_satoshi = reward,
                                  .reward_qeln = {static_cast<double>(reward) / 100000000.0},
                                  .tx_count = txs,
                                  .mempool_tx_count_before = before,
                                  .mempool_tx_count_after = after,
                                  .included_tx_count = txs - 1});
}

}  // namespace

DashboardBlock build_dashboard_block(const Chain& chain, const Mempool& pool, std::string_view miner_address,
                                     std::uint64_t max_reply_bytes) {
  const std::uint64_t height = chain.blocks.size();
  // Stands in for the real coinbase while sizing, because the fees are known only once the
  // selection is finished.
  const Transaction bare_coinbase =
      build_coinbase_tx(block_subsidy(chain), miner_address, TREASURY_ADDRESS, height, 0);
  std::uint64_t size = block_reply_size(next_block_template(chain, {bare_coinbase})) + kCoinbaseGrowthBytes;

  DashboardBlock built;
  // The chain's set as the block so far leaves it: the outpoints spent and
  // the outputs made by the transactions taken (the set itself is never
  // copied; it may hold hundreds of thousands of entries).
  std::unordered_set<std::string> spent;
  UtxoSet made;
  std::vector<Transaction> included;
  std::vector<Transaction> candidates = mempool_transactions_in_order(pool);
  sort_transactions_for_mining(candidates);
  const TxValidationContext rules{true, height, COINBASE_MATURITY, false};
  for (Transaction& tx : candidates) {
    std::string txid = compute_txid_hex(tx);
    const std::vector<std::string> keys = input_outpoint_keys(tx.inputs);
    bool conflict = false;
    // Needed because the chain's set still lists outputs already taken by this block: if two
    // candidates name the same outpoint, the first accepted one puts it in `spent` and the second
    // is rejected here.
    for (const std::string& key : keys) conflict = conflict || spent.contains(key);
    // The entries its inputs name, as that set holds them.
    UtxoSet inputs;
    for (const std::string& key : keys) {
      // Outputs made earlier in this block come first, so a transaction can spend one from the
      // same block. A key found in neither set is simply absent from `inputs`, and validation
      // decides on that.
      if (const auto it = made.entries.find(key); it != made.entries.end()) {
        inputs.entries.insert(*it);
      } else if (const auto at = chain.utxos.entries.find(key); at != chain.utxos.entries.end()) {
        inputs.entries.insert(*at);
      }
    }
    if (conflict || !validate_tx_against_utxos(tx, inputs, rules)) {
      built.rejected.push_back(std::move(txid));
      continue;
    }
    const std::uint64_t grows = escaped_tx_size(tx) + 1;
    // The first test keeps the unsigned subtraction from wrapping. With a cap of 1000 and a size
    // of 900, a growth of 100 still fits and 101 does not. A transaction left out is not listed as
    // rejected, and the loop goes on because a smaller one may fit.
    if (size > max_reply_bytes || grows > max_reply_bytes - size) {
      ++built.left_out;
      continue;
    }
    size += grows;
    for (const std::string& key : keys) made.entries.erase(key);
    add_tx_outputs_to_utxos(made, tx, 0, false);
    spent.insert(keys.begin(), keys.end());
    built.included.push_back(std::move(txid));
    included.push_back(std::move(tx));
  }

  // Must run before the loop below moves the transactions out of `included`.
  const std::uint64_t fees = block_fees(chain.utxos, included);
  std::vector<Transaction> txs;
  txs.reserve(included.size() + 1);
  txs.push_back(build_coinbase_tx(block_subsidy(chain), miner_address, TREASURY_ADDRESS, height, fees));
  for (Transaction& tx : included) txs.push_back(std::move(tx));
  built.block = next_block_template(chain, std::move(txs));
  return built;
}

std::string handle_mine_one(const VerifiedChains& chains, const std::string& chain_path,
                            const std::string& mempool_path, std::string_view miner_address) {
  return handle_mine_one(chains, chain_path, *p2p::make_mempool_file(mempool_path), miner_address);
}

std::string handle_mine_one(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                            std::string_view miner_address) {
  const std::string mempool_path = mempool.path().string();
  for (int attempt = 0; attempt < kMineOneAttempts; ++attempt) {
    DashboardBlock built;
    std::size_t pooled = 0;
    {
      const auto loaded = load_verified_chain(chains, chain_path);
      if (!loaded) return error_details_body("chain load failed", loaded.error().message);
      // Read without the locks: a damaged file counts as empty here and is
      // set aside under them below.
      auto pool = mempool.read();
      if (!pool && (pool.error().kind == IoErrorKind::invalid_data || pool.error().kind == IoErrorKind::not_found)) {
        pool = std::make_shared<const Mempool>(new_mempool());
      }
      // Other read errors, unlike a missing or damaged file, end the request before any search.
      if (!pool) return error_details_body(kMempoolLoadFailed, pool.error().message);
      built = build_dashboard_block(**loaded, **pool, miner_address, p2p::max_message_size_bytes());
      // This count comes from the snapshot. With 5 pooled, 2 included and 1 arriving during the
      // search, the reply can say 5 before and 4 after.
      pooled = (*pool)->transactions.size();
    }
    // No chain held during the search: the block is appended to the cache's
    // own chain below, not to a copy.
    search_nonce(built.block.header);
    std::uint64_t reward = 0;
    // Sums all coinbase outputs, so the reported reward is not just the miner's share.
    for (const TxOutput& out : built.block.transactions.front().outputs) reward += out.value;
    const std::string base_tip = built.block.header.prev_hash;

    // Declared before the update and the pool handle, so the locks are released after both are
    // destroyed.
    const ChainPoolLocks locks(chain_path, mempool_path);
    auto update = ChainFileUpdate::begin(chains, chain_path);
    if (!update) return error_details_body("chain load failed", update.error().message);
    Chain& chain = update->chain();
    if (block_hash_hex(chain_tip(chain).header) != base_tip) continue;  // mined on a tip that moved
    if (auto appended = append_block(chain, built.block); !appended) {
      return error_details_body("block rejected", appended.error());
    }
    auto fresh = mempool.begin();
    if (!fresh) return error_details_body(kMempoolLoadFailed, fresh.error().message);
    Mempool& pool_now = fresh->pool();
    // Removal goes by id because the pool was read again and may have changed since the template
    // was built.
    for (const std::string& txid : built.included) remove_mempool_tx(pool_now, txid);
    for (const std::string& txid : built.rejected) remove_mempool_tx(pool_now, txid);
    // The block is already appended, so the size is the height of the next one: after mining
    // height 10 on blocks 0 to 9, it is 11.
    revalidate_mempool(pool_now, chain, chain.blocks.size());

    // The chain goes first: if the pool's save then fails, the caller gets an error although the
    // block is stored.
    if (auto saved = update->save(); !saved) {
      return error_details_body("chain save failed", saved.error().message);
    }
    // Copied before the update ends, so the reply does not rely on its chain reference afterwards.
    const Block mined = chain.blocks.back();
    update->done();
    if (auto saved = fresh->save(); !saved) {
      return error_details_body("mempool save failed", saved.error().message);
    }
    return mined_reply(mined, reward, pooled, pool_now.transactions.size());
  }
  return error_details_body("block rejected",
                            fmt::format("chain tip changed during each of {} mining attempts", kMineOneAttempts));
}

namespace {

const std::array<Route, 1> kMiningRoutes = {{
    {.method = http::verb::post, .path = "/api/mine-one", .match = RouteMatch::exact,
     .handler = [](RouteInput& in) -> RouteReply {
       // The session is dereferenced without a test, so the route depends on its `.session`
       // setting to supply one.
       return handle_mine_one(in.context.chains, in.context.chain_path, *mempool_file_of(in.context),
                              in.session->wallet_address);
     },
     .session = RouteSession::required_to_mine},
}};

}  // namespace

std::span<const Route> mining_routes() { return kMiningRoutes; }

}  // namespace qeln
