// A random run of what a node lives through — blocks pushed by a peer,
// blocks it mines, transfers offered, pooled transfers expiring, a fork that
// wins, an orphan and then its parent, refused offers, and another process
// writing a state file — against a whole node process. After every step,
// what the node answers from memory (its status, pool, wallet, explorer and
// header replies, and what it admits) is held against a fresh load of its
// files at that moment, and no transfer the files had let go comes back.
//
// The same kind of run against a listener inside the test process holds
// the chain file's owner itself (its chain, address index and header table)
// against what a fresh load builds.
//
// Seeded: QELN_PROPERTY_SEED=<n> replays one run; a failure names its seed
// and step.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "../ledger/chain_fixture.h"
#include "../ledger/kept_chain_checks.h"
#include "../p2p/serving_node.h"
#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/clock.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "node_process.h"
#include "node_wire.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/settings.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;
using testing::block_push;
using testing::text_at;
using testing::tx_offer;
using testing::NodeProcess;
using testing::ScratchDir;
using testing::TestWallet;

// Short enough that transfers expire within a run.
constexpr std::uint64_t kExpiry = 2;
constexpr std::uint64_t kFee = 20'000;
// How long an orphan may take to reach orphans.json: a second's delay,
// then a wait ten times as long as the store's last write took. A
// sanitized node writes several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kOrphanWriteBound = std::chrono::seconds(60);
#else
constexpr auto kOrphanWriteBound = std::chrono::seconds(10);
#endif

// The unsigned number after `"key":` in a JSON text, if any.
std::optional<std::uint64_t> number_at(const std::string& body, std::string_view key) {
  const std::string at = fmt::format("\"{}\":", key);
  const auto pos = body.find(at);
  if (pos == std::string::npos) return std::nullopt;
  std::size_t i = pos + at.size();
  while (i < body.size() && (body[i] == ' ' || body[i] == '"')) ++i;
  if (i >= body.size() || body[i] < '0' || body[i] > '9') return std::nullopt;
  return std::strtoull(body.c_str() + i, nullptr, 10);
}

// The texts after `"key":"` in a JSON text, in order.
std::vector<std::string> texts_in_order(const std::string& body, std::string_view key) {
  std::vector<std::string> out;
  const std::string at = fmt::format("\"{}\":\"", key);
  for (auto pos = body.find(at); pos != std::string::npos; pos = body.find(at, pos + 1)) {
    const auto from = pos + at.size();
    out.push_back(body.substr(from, body.find('"', from) - from));
  }
  return out;
}

std::set<std::string> all_texts_at(const std::string& body, std::string_view key) {
  const std::vector<std::string> texts = texts_in_order(body, key);
  return std::set<std::string>(texts.begin(), texts.end());
}

// The keys of a mempool file's transactions that `pool` holds, in the order
// the file's text lists them.
std::vector<std::string> pool_keys_in_file(const std::string& text, const Mempool& pool) {
  std::vector<std::string> keys;
  const std::size_t end = text.find("\"first_seen_unix\"");
  for (std::size_t at = text.find("\n    \""); at < end; at = text.find("\n    \"", at + 1)) {
    const std::size_t from = at + 6;
    std::string key = text.substr(from, text.find('"', from) - from);
    if (pool.transactions.contains(key)) keys.push_back(std::move(key));
  }
  return keys;
}

std::set<std::string> keys_of(const Mempool& pool) {
  std::set<std::string> out;
  for (const auto& [key, tx] : pool.transactions) out.insert(key);
  return out;
}

std::string listed(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += id.substr(0, 12) + " ";
  return out.empty() ? "none" : out;
}

// What another program sees of the files right now.
struct Files {
  Chain chain;
  Mempool pool;      // expired entries dropped, as a load does
  Mempool raw_pool;  // every entry as stored
  p2p::OrphanBlockStore orphans;
};

class PropertyRun {
 public:
  PropertyRun(std::uint64_t seed, const fs::path& dir)
      : seed_(seed), rng_(seed), miner_(testing::test_wallet("property miner")),
        payee_(testing::test_wallet("property payee")), rival_(testing::test_wallet("property rival")) {
    data_ = dir / "data";
    fs::create_directories(data_);
    const Chain start = testing::make_chain(6, miner_);
    if (!save_chain(start, chain_path())) throw std::runtime_error("the first chain was not saved");
    node_.emplace(dir, fmt::format("tx_expiry_seconds = {}\n", kExpiry));
  }

  fs::path chain_path() const { return data_ / "chain.json"; }
  fs::path mempool_path() const { return data_ / "mempool.json"; }
  fs::path orphans_path() const { return data_ / "orphans.json"; }

  std::string where() const {
    return fmt::format("seed {} step {} ({}); replay with QELN_PROPERTY_SEED={}", seed_, step_, step_name_, seed_);
  }

  Files load() const {
    Files f;
    auto chain = load_chain(chain_path());
    if (!chain) throw std::runtime_error("chain load: " + chain.error().message);
    f.chain = std::move(*chain);
    auto raw = load_mempool_or_new(mempool_path());
    if (!raw) throw std::runtime_error("mempool load: " + raw.error().message);
    f.raw_pool = *raw;
    // A load at this moment: the same entries, less those expired by now.
    f.pool = std::move(*raw);
    expire_mempool_transactions(f.pool, unix_now());
    if (fs::exists(orphans_path())) {
      auto orphans = p2p::load_orphan_store(orphans_path());
      if (!orphans) throw std::runtime_error("orphans load: " + orphans.error().message);
      f.orphans = std::move(*orphans);
    }
    return f;
  }

  // Waits until no pooled entry is within a second of its expiry, so that
  // a reply and the load it is held against fall on the same side of it.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      auto raw = load_mempool_or_new(mempool_path());
      if (!raw) return;
      const std::uint64_t now = unix_now();
      bool near = false;
      for (const auto& [key, seen] : raw->first_seen_unix) {
        const std::uint64_t at = seen + kExpiry;
        if (at + 1 >= now && at <= now + 1) near = true;
      }
      if (!near) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  void run(int steps) {
    signup();
    // Coins of the profile's own, mature for its transfers.
    for (int i = 0; i < 3; ++i) {
      const auto mined = testing::http_call(node_->rpc_port(), "POST", "/api/mine-one", "{}", session_);
      ASSERT_EQ(mined.status, 200) << mined.body;
    }
    check_all();
    for (step_ = 1; step_ <= steps && !::testing::Test::HasFailure(); ++step_) {
      settle();
      const Files before = load();
      try {
        one_step(before);
      } catch (const std::exception& e) {
        ADD_FAILURE() << where() << ": " << e.what();
      }
      trail_ += fmt::format("{}: {}; ", step_, step_name_);
      if (::testing::Test::HasFailure()) break;
      settle();
      check_all();
      check_nothing_came_back(before);
    }
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "seed " << seed_ << ", the steps run: " << trail_;
  }

 private:
  // --- the steps --------------------------------------------------------

  void one_step(const Files& before) {
    // While an orphan waits for its parent, nothing moves the tip, so that
    // its parent still connects when pushed.
    if (pending_parent_) {
      const int pick = std::uniform_int_distribution<int>(0, 5)(rng_);
      switch (pick) {
        case 0: return pick_two(before, &PropertyRun::transfer, &PropertyRun::profile_send);
        case 1: return refused_offer(before);
        case 2: return foreign_pool_write(before);
        case 3: return foreign_orphans_write(before);
        default: return push_parent(before);
      }
    }
    const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
    // Right after transfers expired, mostly a step that works on the pool
    // the node keeps: what a load dropped must stay dropped.
    if (std::exchange(after_expiry_, false) && pick < 80) {
      switch (pick % 6) {
        case 0:
        case 1:
        case 2: return reorg(before);  // fork choice rebuilds the pool
        case 3: return mine_block(before);
        case 4: return profile_send(before);
        default: return transfer(before);
      }
    }
    if (pick < 18) return transfer(before);
    if (pick < 26) return refused_offer(before);
    if (pick < 36) return push_block(before);
    if (pick < 44) return mine_block(before);
    if (pick < 54) return expire(before);
    if (pick < 64) return reorg(before);
    if (pick < 72) return push_orphan(before);
    if (pick < 82) return profile_send(before);
    if (pick < 91) return foreign_pool_write(before);
    return foreign_chain_write(before);
  }

  void pick_two(const Files& before, void (PropertyRun::*a)(const Files&), void (PropertyRun::*b)(const Files&)) {
    (this->*(std::uniform_int_distribution<int>(0, 1)(rng_) == 0 ? a : b))(before);
  }

  // The profile sends nine tenths of what it can spend, as the files
  // stand: its outputs mature a block early, spent by no pooled transfer.
  // The node must take it whenever a fresh load leaves that much free.
  void profile_send(const Files& before) {
    step_name_ = "the profile sends most of its free coins";
    std::set<std::string> spent;
    for (const auto& [key, tx] : before.pool.transactions) {
      for (const TxInput& in : tx.inputs) spent.insert(outpoint_key(in.prev_txid, in.prev_vout));
    }
    std::uint64_t free = 0;
    for (const Utxo& u : testing::spendable_utxos(before.chain.utxos, profile_address_, before.chain.blocks.size() - 1)) {
      if (!spent.contains(outpoint_key(u.outpoint.txid, u.outpoint.vout))) free += u.output.value;
    }
    // Too little yet: coins are mined first, unless an orphan waits for
    // its parent on this tip.
    if (free < 10'000'000) return pending_parent_ ? transfer(before) : mine_block(before);
    const std::uint64_t amount = free / 10 * 9 / 1000 * 1000;
    const std::string body =
        fmt::format(R"({{"to_address":"{}","amount_qeln":{}.{:08}}})", payee_.address, amount / 100'000'000,
                    amount % 100'000'000);
    const auto reply = testing::http_call(node_->rpc_port(), "POST", "/api/profile/send-tx", body, session_);
    EXPECT_NE(reply.body.find("\"success\":true"), std::string::npos)
        << where() << ": sending " << amount << " of " << free
        << " free satoshi (a fresh load of the pool: " << listed(keys_of(before.pool)) << ") answered "
        << reply.status << " " << reply.body;
    const std::string id = text_at(reply.body, "txid");
    if (!id.empty()) offered_.insert(id);
  }

  // The miner's outputs spendable in the next block and spent by no pooled
  // transfer, as the files stand.
  std::vector<Utxo> free_coins(const Files& f) const {
    std::set<std::string> spent;
    for (const auto& [key, tx] : f.pool.transactions) {
      for (const TxInput& in : tx.inputs) spent.insert(outpoint_key(in.prev_txid, in.prev_vout));
    }
    std::vector<Utxo> coins;
    for (const Utxo& u : testing::spendable_utxos(f.chain.utxos, miner_.address, f.chain.blocks.size())) {
      if (!spent.contains(outpoint_key(u.outpoint.txid, u.outpoint.vout))) coins.push_back(u);
    }
    return coins;
  }

  Transaction pay_from(const Utxo& coin) {
    const std::uint64_t amount =
        std::uniform_int_distribution<std::uint64_t>(1'000, std::max<std::uint64_t>(1'000, coin.output.value / 2))(rng_);
    std::vector<TxOutput> outputs{TxOutput{amount, payee_.address}};
    outputs.push_back(TxOutput{coin.output.value - amount - kFee, miner_.address});
    return testing::make_spend({coin}, std::move(outputs), miner_);
  }

  // Whether a fresh load's pool would admit `tx` now.
  static bool admissible(const Files& f, const Transaction& tx) {
    Mempool pool = f.pool;
    const TxValidationContext rules{true, f.chain.blocks.size(), 2, false};
    if (!validate_tx_against_utxos(tx, f.chain.utxos, rules)) return false;
    return add_to_mempool(pool, tx, f.chain.utxos, f.chain.blocks.size()).has_value();
  }

  // Offers `tx` and checks that the node took it exactly when a fresh
  // load's pool would have.
  void offer(const Files& before, const Transaction& tx, const char* what) {
    const bool expected = admissible(before, tx);
    p2p_request(tx_offer(tx));
    const std::string id = compute_txid_hex(tx);
    const bool pooled = load().raw_pool.transactions.contains(id);
    const bool was_pooled = before.pool.transactions.contains(id);
    EXPECT_EQ(pooled, expected || was_pooled)
        << where() << ": " << what << " " << id.substr(0, 12) << (expected ? " refused" : " admitted")
        << " although a fresh load of the pool (" << listed(keys_of(before.pool)) << ") "
        << (expected ? "admits" : "refuses") << " it";
  }

  void transfer(const Files& before) {
    step_name_ = "transfer";
    const std::vector<Utxo> coins = free_coins(before);
    if (coins.empty()) return refused_offer(before);
    // Mostly the first free coin: the one a transfer that expired held.
    const std::size_t at = std::uniform_int_distribution<int>(0, 2)(rng_) == 0
                               ? std::uniform_int_distribution<std::size_t>(0, coins.size() - 1)(rng_)
                               : 0;
    offer(before, pay_from(coins[at]), "a transfer of free coins was");
  }

  void refused_offer(const Files& before) {
    step_name_ = "refused offer";
    const int kind = std::uniform_int_distribution<int>(0, 2)(rng_);
    if (kind == 0 && !before.pool.transactions.empty()) {
      step_name_ = "refused offer (a pooled transfer again)";
      return offer(before, before.pool.transactions.begin()->second, "a pooled transfer offered again was");
    }
    if (kind == 1 && !before.pool.transactions.empty()) {
      step_name_ = "refused offer (a double spend)";
      const Transaction& pooled = before.pool.transactions.begin()->second;
      const auto coin = before.chain.utxos.entries.find(
          outpoint_key(pooled.inputs[0].prev_txid, pooled.inputs[0].prev_vout));
      if (coin != before.chain.utxos.entries.end()) {
        return offer(before, pay_from(coin->second), "a double spend of a pooled transfer's coin was");
      }
    }
    step_name_ = "refused offer (a bad signature)";
    const std::vector<Utxo> coins = free_coins(before);
    if (coins.empty()) return;
    Transaction forged = pay_from(coins[0]);
    forged.outputs[0].value += 1;
    offer(before, forged, "a transfer whose signature does not match was");
  }

  // A timestamp after `parent`'s that stays near the wall clock.
  static std::uint64_t next_time(const Block& parent) {
    const std::uint64_t spaced = parent.header.timestamp + testing::kBlockSpacing;
    return spaced <= unix_now() ? spaced : parent.header.timestamp + 1;
  }

  Block next_block(const Chain& chain, std::vector<Transaction> txs, const TestWallet& to) const {
    return testing::make_block(chain, std::move(txs), to.address, {.timestamp = next_time(chain_tip(chain))});
  }

  // Some pooled transfers, in the order mining would take them.
  std::vector<Transaction> some_pooled(const Files& f) {
    std::vector<Transaction> txs = mempool_transactions_in_order(f.pool);
    std::vector<Transaction> out;
    for (Transaction& tx : txs) {
      if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) out.push_back(std::move(tx));
    }
    sort_transactions_for_mining(out);
    return out;
  }

  void expect_chain(const Chain& expected, const char* what) {
    const Chain now = load().chain;
    EXPECT_EQ(now.blocks.size(), expected.blocks.size()) << where() << ": " << what;
    EXPECT_EQ(block_hash_hex(chain_tip(now).header), block_hash_hex(chain_tip(expected).header))
        << where() << ": " << what;
  }

  void push_block(const Files& before) {
    step_name_ = "block pushed by a peer";
    Chain expected = before.chain;
    std::vector<Transaction> txs = some_pooled(before);
    Block block = next_block(expected, txs, rival_);
    if (!append_block(expected, block)) {
      // A pooled transfer the chain no longer takes: push the block empty.
      block = next_block(before.chain, {}, rival_);
      expected = before.chain;
      if (auto appended = append_block(expected, block); !appended) throw std::runtime_error(appended.error());
    }
    p2p_request(block_push(block));
    expect_chain(expected, "the pushed block on the tip was not adopted");
  }

  void mine_block(const Files& before) {
    step_name_ = "block mined by the node";
    const auto reply = testing::http_call(node_->rpc_port(), "POST", "/api/mine-one", "{}", session_);
    ASSERT_EQ(reply.status, 200) << where() << ": " << reply.body;
    const Chain now = load().chain;
    ASSERT_EQ(now.blocks.size(), before.chain.blocks.size() + 1) << where();
    const auto& mined = now.blocks.back().transactions;
    for (std::size_t i = 1; i < mined.size(); ++i) {
      const Transaction& tx = mined[i];
      EXPECT_TRUE(before.pool.transactions.contains(compute_txid_hex(tx)))
          << where() << ": the node mined " << compute_txid_hex(tx).substr(0, 12)
          << ", which a fresh load of its pool did not hold (" << listed(keys_of(before.pool)) << ")";
    }
  }

  void expire(const Files& before) {
    step_name_ = "pooled transfers expire";
    if (before.raw_pool.transactions.empty()) return transfer(before);
    std::uint64_t last = 0;
    for (const auto& [key, seen] : before.raw_pool.first_seen_unix) last = std::max(last, seen + kExpiry);
    while (unix_now() <= last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after_expiry_ = true;
  }

  void reorg(const Files& before) {
    step_name_ = "a fork that wins";
    if (before.chain.blocks.size() < 3) return push_block(before);
    const Chain parent = testing::chain_prefix(before.chain, before.chain.blocks.size() - 1);
    const Block& tip = chain_tip(before.chain);
    Block fork = next_block(parent, {}, rival_);
    while (block_work(fork.header) <= block_work(tip.header)) {
      ++fork.header.nonce;
      mine_nonce(fork.header);
    }
    Chain expected = parent;
    if (auto appended = append_block(expected, fork); !appended) throw std::runtime_error(appended.error());
    p2p_request(block_push(fork));
    expect_chain(expected, "the heavier fork was not adopted");
    // The old tip's transfers may come back to the pool; nothing else.
    for (const Transaction& tx : tip.transactions) disconnected_.insert(compute_txid_hex(tx));
  }

  void push_orphan(const Files& before) {
    step_name_ = "an orphan (its parent unknown)";
    std::vector<Transaction> txs = some_pooled(before);
    Chain with_parent = before.chain;
    Block parent = next_block(with_parent, txs, rival_);
    if (!append_block(with_parent, parent)) {
      with_parent = before.chain;
      parent = next_block(with_parent, {}, rival_);
      if (auto appended = append_block(with_parent, parent); !appended) throw std::runtime_error(appended.error());
    }
    const Block child = next_block(with_parent, {}, rival_);
    p2p_request(block_push(child));
    expect_chain(before.chain, "an orphan changed the chain");
    // The store is written behind the push: within a generous bound.
    const std::string hash = block_hash_hex(child.header);
    const auto deadline = std::chrono::steady_clock::now() + kOrphanWriteBound;
    while (!load().orphans.by_hash.contains(hash) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(load().orphans.by_hash.contains(hash)) << where() << ": the orphan never reached orphans.json";
    pending_parent_ = parent;
    pending_child_ = child;
  }

  void push_parent(const Files& before) {
    step_name_ = "the orphan's parent";
    const Block parent = *pending_parent_;
    const Block child = *pending_child_;
    pending_parent_.reset();
    pending_child_.reset();
    Chain expected = before.chain;
    if (auto appended = append_block(expected, parent); !appended) throw std::runtime_error(appended.error());
    // The child comes with it exactly when the store a load gives holds it.
    const bool stored = before.orphans.by_hash.contains(block_hash_hex(child.header));
    if (stored) {
      if (auto appended = append_block(expected, child); !appended) throw std::runtime_error(appended.error());
    }
    p2p_request(block_push(parent));
    expect_chain(expected, stored ? "the parent came without the stored orphan"
                                  : "an orphan the store no longer held was connected");
  }

  // Another program rewrites the pool under the state-file lock: empties
  // it, drops an entry, or adds a transfer of its own.
  void foreign_pool_write(const Files& before) {
    step_name_ = "another process writes mempool.json";
    Mempool pool = before.raw_pool;
    const int kind = std::uniform_int_distribution<int>(0, 2)(rng_);
    if (kind == 0) {
      step_name_ = "another process empties mempool.json";
      clear_mempool(pool);
    } else if (kind == 1 && !pool.transactions.empty()) {
      step_name_ = "another process drops a pooled transfer";
      remove_mempool_tx(pool, std::string(pool.transactions.begin()->first));
    } else {
      step_name_ = "another process pools a transfer";
      const std::vector<Utxo> coins = free_coins(before);
      if (coins.empty()) return;
      const Transaction tx = pay_from(coins.back());
      if (!add_to_mempool(pool, tx, before.chain.utxos, before.chain.blocks.size(), unix_now())) return;
      offered_.insert(compute_txid_hex(tx));
    }
    StateFileLock lock(mempool_path());
    ASSERT_TRUE(save_mempool(pool, mempool_path())) << where();
  }

  // Another program takes the parked orphan out of the store.
  void foreign_orphans_write(const Files& before) {
    step_name_ = "another process writes orphans.json";
    p2p::OrphanBlockStore store = before.orphans;
    if (pending_child_) p2p::remove_orphan(store, block_hash_hex(pending_child_->header));
    StateFileLock lock(orphans_path());
    ASSERT_TRUE(p2p::save_orphan_store(store, orphans_path())) << where();
  }

  // Another program appends a block to the chain file under its lock.
  void foreign_chain_write(const Files& before) {
    step_name_ = "another process writes chain.json";
    Chain chain = before.chain;
    if (auto appended = append_block(chain, next_block(chain, {}, payee_)); !appended) {
      throw std::runtime_error(appended.error());
    }
    StateFileLock lock(chain_path());
    ASSERT_TRUE(save_chain(chain, chain_path())) << where();
  }

  // --- what is compared after every step ---------------------------------

  void check_all() {
    // A reply and a load on either side of an expiry or a write-behind may
    // differ for that moment only: compared again after a short wait.
    for (int attempt = 0;; ++attempt) {
      std::vector<std::string> faults = compare();
      if (faults.empty()) return;
      if (attempt == 3) {
        for (const std::string& fault : faults) ADD_FAILURE() << where() << ": " << fault;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      settle();
    }
  }

  std::vector<std::string> compare() {
    std::vector<std::string> faults;
    const Files f = load();
    const Chain& c = f.chain;
    const std::uint64_t height = c.blocks.size() - 1;
    const std::string tip_hash = block_hash_hex(chain_tip(c).header);
    const auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
    const int port = node_->rpc_port();

    const auto status = testing::http_call(port, "GET", "/api/status");
    if (number_at(status.body, "height") != height || text_at(status.body, "tip_hash") != tip_hash ||
        number_at(status.body, "utxo_count") != c.utxos.entries.size() ||
        number_at(status.body, "circulating_supply") != c.circulating_supply ||
        number_at(status.body, "mempool_size") != f.pool.transactions.size()) {
      fault(fmt::format("/api/status {} against the files' height {} tip {} utxos {} supply {} pooled {}",
                        status.body, height, tip_hash, c.utxos.entries.size(), c.circulating_supply,
                        f.pool.transactions.size()));
    }

    const auto pool = testing::http_call(port, "GET", "/api/mempool");
    const std::set<std::string> listed_ids = all_texts_at(pool.body, "txid");
    if (listed_ids != keys_of(f.pool) || number_at(pool.body, "mempool_size") != f.pool.transactions.size()) {
      fault(fmt::format("/api/mempool lists {}, a load of mempool.json {}", listed(listed_ids), listed(keys_of(f.pool))));
    }
    // In the order the file lists them, as a node started on it lists them.
    const std::vector<std::string> in_file = pool_keys_in_file(testing::file_bytes(mempool_path()), f.pool);
    if (const auto in_reply = texts_in_order(pool.body, "txid"); in_reply != in_file) {
      fault(fmt::format("/api/mempool lists {} in another order than mempool.json: {}",
                        fmt::join(in_reply, " "), fmt::join(in_file, " ")));
    }

    for (const std::string& address : {miner_.address, payee_.address, rival_.address, profile_address_}) {
      if (address.empty()) continue;
      std::uint64_t balance = 0, count = 0;
      for (const auto& [key, u] : c.utxos.entries) {
        if (u.output.address != address) continue;
        balance += u.output.value;
        ++count;
      }
      const auto wallet = testing::http_call(port, "GET", "/api/wallet/" + address);
      if (number_at(wallet.body, "balance_satoshi") != balance || number_at(wallet.body, "utxo_count") != count) {
        fault(fmt::format("/api/wallet/{} {} against the chain file's balance {} in {} outputs", address,
                          wallet.body, balance, count));
      }
    }

    // The explorer: the tip, a block below, and a transfer of the chain.
    const std::uint64_t below = std::uniform_int_distribution<std::uint64_t>(0, height)(rng_);
    for (const std::uint64_t h : {height, below}) {
      const auto block = testing::http_call(port, "GET", fmt::format("/api/explorer/block/{}", h));
      const std::string hash = block_hash_hex(c.blocks[h].header);
      if (block.status != 200 || block.body.find(hash) == std::string::npos) {
        fault(fmt::format("/api/explorer/block/{} {} has not the chain file's {}", h, block.body.substr(0, 200), hash));
      }
    }
    for (std::uint64_t h = height; h > 0; --h) {
      const Block& b = c.blocks[h];
      if (b.transactions.size() < 2) continue;
      const std::string id = compute_txid_hex(b.transactions.back());
      const auto tx = testing::http_call(port, "GET", "/api/explorer/tx/" + id);
      if (tx.status != 200 || number_at(tx.body, "block_height") != h) {
        fault(fmt::format("/api/explorer/tx/{} {} against the chain file's block {}", id, tx.body.substr(0, 200), h));
      }
      break;
    }

    // The header table behind a GetHeaders reply.
    const std::uint64_t from = std::uniform_int_distribution<std::uint64_t>(0, height)(rng_);
    p2p::GetHeadersMessage ask{p2p::network_magic(), from, {block_hash_hex(c.blocks[from].header)}, 50};
    const std::string headers = p2p_request(p2p::P2PMessage{ask});
    const std::string expected = p2p::serialize_p2p_message(p2p::P2PMessage{p2p::headers_reply(c, ask)});
    if (headers != expected) {
      fault(fmt::format("GetHeaders from {}: {} against the chain file's {}", from, headers.substr(0, 300),
                        expected.substr(0, 300)));
    }
    return faults;
  }

  // A pooled transfer that a load of the files had let go (expired, taken
  // out by another process, or confirmed) never comes back, unless offered
  // again or displaced from a block the chain let go.
  void check_nothing_came_back(const Files& before) {
    const Files after = load();
    std::set<std::string> back;
    // Entries past their time may wait in the file for the node's next
    // write: a load drops them, and so compares what a load gives.
    for (const auto& [key, tx] : after.pool.transactions) {
      if (before.pool.transactions.contains(key) || disconnected_.contains(key) || offered_.contains(key)) continue;
      back.insert(key);
    }
    EXPECT_TRUE(back.empty()) << where() << ": the pool file holds " << listed(back)
                              << "which a load of it before the step did not (" << listed(keys_of(before.pool))
                              << ")";
    disconnected_.clear();
    offered_.clear();
  }

  // --- the node ------------------------------------------------------------

  std::string p2p_request(const p2p::P2PMessage& message) {
    if (const auto* tx = std::get_if<p2p::TxMessage>(&message.body)) offered_.insert(tx->txid);
    // Every request from an address of its own: refused offers are
    // penalised, and no address is to reach a ban within a run.
    const std::string source = fmt::format("127.0.{}.{}", 1 + source_ / 250, 1 + source_ % 250);
    ++source_;
    return testing::p2p_request(node_->p2p_port(), message, source.c_str());
  }

  void signup() {
    const auto reply = testing::http_call(node_->rpc_port(), "POST", "/api/profile/signup",
                                          R"({"username":"property","password":"pass1234"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    session_ = text_at(reply.body, "session_token");
    profile_address_ = text_at(reply.body, "wallet_address");
    ASSERT_FALSE(session_.empty()) << reply.body;
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  TestWallet miner_, payee_, rival_;
  fs::path data_;
  std::optional<NodeProcess> node_;
  std::string session_, profile_address_;
  int step_ = 0;
  std::string step_name_ = "start";
  std::string trail_;
  bool after_expiry_ = false;
  int source_ = 0;
  std::optional<Block> pending_parent_, pending_child_;
  std::set<std::string> disconnected_, offered_;
};

std::vector<std::uint64_t> seeds() {
  if (const char* fixed = std::getenv("QELN_PROPERTY_SEED"); fixed != nullptr && *fixed != '\0') {
    return {std::strtoull(fixed, nullptr, 10)};
  }
  const std::uint64_t first = std::random_device{}();
  return {first, first + 1, first + 2};
}

TEST(KeptStateProperty, EveryKeptStateAnswersAsAFreshLoadOfItsFilesAfterEveryStep) {
  MempoolPolicy policy = mempool_policy();
  policy.tx_expiry_seconds = kExpiry;
  set_mempool_policy(policy);
  for (const std::uint64_t seed : seeds()) {
    SCOPED_TRACE(fmt::format("seed {} (QELN_PROPERTY_SEED={} replays it)", seed, seed));
    ScratchDir dir;
    testing::ScopedEnv log_dir("QELN_LOG_DIR", dir.path().c_str());
    PropertyRun run(seed, dir.path());
    run.run(30);
    if (::testing::Test::HasFailure()) break;
  }
}

// Pushes in a random order to a listener in this process: after each, the
// chain the chain file's owner hands out, its address index and its header
// table are what a fresh load of the file builds.
TEST(KeptStateProperty, TheChainOwnersIndexAndHeaderTableAreAFreshLoadsAfterEveryPush) {
  for (const std::uint64_t seed : seeds()) {
    SCOPED_TRACE(fmt::format("seed {} (QELN_PROPERTY_SEED={} replays it)", seed, seed));
    std::mt19937_64 rng(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    ScratchDir dir;
    testing::ScopedEnv log_dir("QELN_LOG_DIR", dir.path().c_str());
    const TestWallet miner = testing::test_wallet("owner miner");
    const TestWallet rival = testing::test_wallet("owner rival");
    const fs::path path = dir / "chain.json";
    ASSERT_TRUE(save_chain(testing::make_chain(5, miner), path));
    p2p::testing::ServingNode node(dir.path());
    const auto push = [&](const Block& b) {
      p2p::testing::exchange(node.port(), p2p::serialize_p2p_message(block_push(b)));
    };
    std::optional<Block> parent, child;
    testing::expect_kept_as_loaded(node.chains(), path, "the start");
    for (int step = 1; step <= 30 && !::testing::Test::HasFailure(); ++step) {
      const Chain c = *load_chain(path);
      const Block& tip = chain_tip(c);
      // While an orphan is parked the tip stays, so that its parent connects.
      int kind = parent ? (pick(2) == 0 ? 1 : 5) : pick(7);
      if (!parent && kind == 5) kind = 0;
      std::string what;
      Chain expected = c;
      const auto next = [&](const Chain& on, std::vector<Transaction> txs) {
        return testing::make_block(on, std::move(txs), rival.address);
      };
      switch (kind) {
        case 0: {
          what = "a block on the tip";
          std::vector<Transaction> txs;
          if (pick(2) == 0) txs.push_back(testing::make_transfer(c, miner, rival.address, 10'000 + pick(1000), kFee));
          const Block b = next(c, txs);
          ASSERT_TRUE(append_block(expected, b));
          push(b);
          break;
        }
        case 1:
          what = "a block of the chain again";
          push(c.blocks[std::uniform_int_distribution<std::size_t>(1, c.blocks.size() - 1)(rng)]);
          break;
        case 2: {
          what = "a heavier fork: the tip replaced";
          expected = testing::chain_prefix(c, c.blocks.size() - 1);
          Block fork = next(expected, {});
          while (block_work(fork.header) <= block_work(tip.header)) {
            ++fork.header.nonce;
            mine_nonce(fork.header);
          }
          ASSERT_TRUE(append_block(expected, fork));
          push(fork);
          break;
        }
        case 3: {
          what = "a refused block: its coinbase pays too much";
          Block b = next(c, {});
          b.transactions[0].outputs[0].value += 1;
          b.header.merkle_root = compute_merkle_root(b.transactions);
          mine_nonce(b.header);
          push(b);
          break;
        }
        case 4: {
          what = "an orphan";
          Chain with_parent = c;
          parent = next(c, {});
          ASSERT_TRUE(append_block(with_parent, *parent));
          child = next(with_parent, {});
          push(*child);
          break;
        }
        case 5: {
          what = "the orphan's parent: both connect";
          ASSERT_TRUE(append_block(expected, *parent));
          ASSERT_TRUE(append_block(expected, *child));
          push(*parent);
          parent.reset();
          child.reset();
          break;
        }
        default: {
          what = "another process appends a block";
          ASSERT_TRUE(append_block(expected, next(c, {})));
          StateFileLock lock(path);
          ASSERT_TRUE(save_chain(expected, path));
          break;
        }
      }
      const std::string at = fmt::format("seed {} step {} ({})", seed, step, what);
      const Chain now = *load_chain(path);
      ASSERT_EQ(block_hash_hex(chain_tip(now).header), block_hash_hex(chain_tip(expected).header)) << at;
      testing::expect_kept_as_loaded(node.chains(), path, at);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace qeln
