/*
 * Holds transactions waiting for a block, keyed at admission by the hex double SHA-256 of their
 * compact text. Beside them sit a map of first-seen times and an index of sizes, spent outpoints
 * and time order, so admission can check limits and conflicts without walking the pool. Admission
 * aligns the times, drops expired entries, runs its checks and inserts the newcomer only after the
 * last one passes. Where the index does not match the pool, functions rebuild it or fall back to a
 * full scan. No function here locks the pool; only the policy settings are atomic.
 */
#include "ledger/mempool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "ledger/clock.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/hex.h"
#include "ledger/ledger_json.h"
#include "ledger/sha256.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

// Written once at start-up, read afterwards without a lock; atomics so that a
// late write (tests) is still well defined.
struct PolicySettings {
  std::atomic<std::uint64_t> max_transactions{20000};
  std::atomic<std::uint64_t> max_size_bytes{33554432};
  std::atomic<std::uint64_t> max_tx_size_bytes{131072};
  std::atomic<std::uint64_t> min_fee_satoshi{10000};
  std::atomic<std::uint64_t> tx_expiry_seconds{1209600};
  std::atomic<std::uint64_t> relay_min_fee_satoshi{10000};
  std::atomic<std::uint64_t> relay_max_tx_size_bytes{131072};
  std::atomic<bool> reject_orphan_txs{true};
};

PolicySettings& settings() {
  static PolicySettings s;
  return s;
}

// Relaxed order is enough because each setting is a number on its own; no other data is published
// through it.
std::uint64_t load(const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); }

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand:
  // UINT64_MAX + 1 gives 0, which is returned as UINT64_MAX.
  return sum < a ? UINT64_MAX : sum;
}

// Compares counts only, not keys. That holds as long as transactions and index change together, so
// code that edits pool.transactions directly must call rebuild_mempool_index: swapping one entry
// for another would keep the counts equal and go unnoticed.
bool index_current(const Mempool& pool) { return pool.index.sizes.size() == pool.transactions.size(); }

// One counter serves the whole process, so two pools, or one pool before and after a rebuild, do
// not receive the same number. The first value handed out is 1.
std::uint64_t next_version() {
  static std::atomic<std::uint64_t> versions{0};
  return versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Expects a key that is not indexed yet. For a known key the size would be replaced but added to
// the total again, and its outpoints would be counted twice. A null first_seen leaves the entry
// out of the time order, which mempool_order_complete then notices.
void index_entry(MempoolIndex& index, const std::string& key, const Transaction& tx, std::uint64_t size,
                 const std::uint64_t* first_seen) {
  index.sizes.insert_or_assign(key, size);
  index.total_bytes = saturating_add_u64(index.total_bytes, size);
  // Counts spenders instead of keeping a plain set, so that removing one of two entries that spend
  // the same outpoint leaves it marked as spent.
  for (const TxInput& in : tx.inputs) ++index.spent[outpoint_key(in.prev_txid, in.prev_vout)];
  if (first_seen != nullptr) index.by_first_seen.insert(MempoolOrderEntry{*first_seen, key, size});
}

// Undoes index_entry for a key that is still in `pool.transactions`.
void unindex_entry(Mempool& pool, const std::string& key, const Transaction& tx) {
  MempoolIndex& index = pool.index;
  if (auto size = index.sizes.find(key); size != index.sizes.end()) {
    // total_bytes holds the sum of the indexed sizes, so this cannot wrap
    // unless the sum saturated; then the total stays an upper bound.
    index.total_bytes = index.total_bytes >= size->second ? index.total_bytes - size->second : 0;
    index.sizes.erase(size);
  }
  for (const TxInput& in : tx.inputs) {
    auto spent = index.spent.find(outpoint_key(in.prev_txid, in.prev_vout));
    if (spent != index.spent.end() && --spent->second == 0) index.spent.erase(spent);
  }
  if (auto fs = pool.first_seen_unix.find(key); fs != pool.first_seen_unix.end()) {
    // The order entry is looked up by time and key together, so the first-seen time must still be
    // in the map when this runs.
    if (auto at = index.by_first_seen.find(MempoolFileOrder::Key{fs->second, key}); at != index.by_first_seen.end()) {
      index.by_first_seen.erase(at);
    }
  }
}

// Removes a pooled key from both maps and the index.
Transaction remove_entry(Mempool& pool, std::unordered_map<std::string, Transaction>::iterator it) {
  // A copy, because erasing the transaction destroys the string that it->first refers to, and the
  // key is needed once more afterwards.
  const std::string key = it->first;
  // Must come before the move and the erasures: it reads the transaction's inputs and its
  // first-seen time.
  unindex_entry(pool, key, it->second);
  Transaction tx = std::move(it->second);
  pool.transactions.erase(it);
  pool.first_seen_unix.erase(key);
  return tx;
}

void full_sync_first_seen(Mempool& pool, std::uint64_t now) {
  std::erase_if(pool.first_seen_unix, [&](const auto& entry) { return !pool.transactions.contains(entry.first); });
  // try_emplace keeps a time that is already known, so repeated synchronising does not make an
  // entry look younger; only entries without a time get now.
  for (const auto& [key, tx] : pool.transactions) pool.first_seen_unix.try_emplace(key, now);
  rebuild_mempool_index(pool);
}

// The synchronisation step of admission, in time independent of the pool
// size: the routines here keep both maps on the same keys except after
// revalidation (extra first-seen entries), so equal counts with a current
// index leave nothing to do.
void sync_first_seen_for_admission(Mempool& pool, std::uint64_t now) {
  if (pool.first_seen_unix.size() == pool.transactions.size() && index_current(pool)) return;
  full_sync_first_seen(pool, now);
}

// Of the two size limits the smaller binds, and of the two fee limits the larger, so a transaction
// has to satisfy both settings of each pair.
std::uint64_t size_cap() { return std::min(load(settings().max_tx_size_bytes), load(settings().relay_max_tx_size_bytes)); }
std::uint64_t fee_floor() { return std::max(load(settings().min_fee_satoshi), load(settings().relay_min_fee_satoshi)); }

// An expiry of 0 turns expiry off. The test first_seen <= now keeps a time in the future from
// wrapping the subtraction into a huge age. With an expiry of 1209600, an entry seen at 1000
// expires at exactly 1210600.
bool expired(std::uint64_t first_seen, std::uint64_t now, std::uint64_t expiry) {
  return expiry != 0 && first_seen <= now && now - first_seen >= expiry;
}

// Pooled transactions wait for the next block: signed inputs only.
TxValidationContext pending_context(std::uint64_t spend_height) {
  return TxValidationContext{true, spend_height, COINBASE_MATURITY, false};
}

}  // namespace

void set_mempool_policy(const MempoolPolicy& p) {
  PolicySettings& s = settings();
  // A capacity or size limit of 0 is stored as 1 and so does not mean unlimited. The fee and
  // expiry settings keep their 0, which means no minimum from that setting and no expiry.
  auto at_least_one = [](std::uint64_t v) { return v == 0 ? std::uint64_t{1} : v; };
  s.max_transactions.store(at_least_one(p.max_transactions), std::memory_order_relaxed);
  s.max_size_bytes.store(at_least_one(p.max_size_bytes), std::memory_order_relaxed);
  s.max_tx_size_bytes.store(at_least_one(p.max_tx_size_bytes), std::memory_order_relaxed);
  s.min_fee_satoshi.store(p.min_fee_satoshi, std::memory_order_relaxed);
  s.tx_expiry_seconds.store(p.tx_expiry_seconds, std::memory_order_relaxed);
  s.relay_min_fee_satoshi.store(p.relay_min_fee_satoshi, std::memory_order_relaxed);
  s.relay_max_tx_size_bytes.store(at_least_one(p.relay_max_tx_size_bytes), std::memory_order_relaxed);
  s.reject_orphan_txs.store(p.reject_orphan_txs, std::memory_order_relaxed);
}

MempoolPolicy mempool_policy() {
  const PolicySettings& s = settings();
  return MempoolPolicy{load(s.max_transactions),      load(s.max_size_bytes),
                       load(s.max_tx_size_bytes),     load(s.min_fee_satoshi),
                       load(s.tx_expiry_seconds),     load(s.relay_min_fee_satoshi),
                       load(s.relay_max_tx_size_bytes), s.reject_orphan_txs.load(std::memory_order_relaxed)};
}

bool reject_orphan_txs_enabled() { return settings().reject_orphan_txs.load(std::memory_order_relaxed); }

Mempool new_mempool() {
  Mempool pool;
  pool.index.version = next_version();
  return pool;
}

void rebuild_mempool_index(Mempool& pool) {
  pool.index = MempoolIndex{};
  // The assignment above also reset the version, so a new one is drawn here.
  pool.index.version = next_version();
  pool.index.sizes.reserve(pool.transactions.size());
  for (const auto& [key, tx] : pool.transactions) {
    const auto fs = pool.first_seen_unix.find(key);
    index_entry(pool.index, key, tx, tx_serialized_size(tx), fs == pool.first_seen_unix.end() ? nullptr : &fs->second);
  }
}

// Measures the same compact text that admission measures, so sizes from a rebuild and from
// admission add up in one total. The text is built in full each time, which makes rebuilding the
// index cost one serialisation per transaction.
std::uint64_t tx_serialized_size(const Transaction& tx) {
  std::string text;
  serialize_transaction_compact(tx, text);
  return text.size();
}

Result<std::string> add_to_mempool(Mempool& pool, Transaction tx, const UtxoSet& utxos, std::uint64_t spend_height) {
  return add_to_mempool(pool, std::move(tx), utxos, spend_height, unix_now());
}

namespace {

// Shared body of the add_to_mempool overloads that take a time. Returns the new id, or a message
// when a check refuses the transaction. A refusal adds nothing, though the synchronising and
// expiring at the top have already taken effect.
Result<std::string> admit(Mempool& pool, Transaction tx, const UtxoSet& utxos, std::uint64_t spend_height,
                          std::uint64_t now, const TxChecks* checked) {
  sync_first_seen_for_admission(pool, now);
  // Runs before the capacity and conflict checks, so expired entries neither take up room nor
  // block the outpoints they spend. The synchronising above comes first because expiry works from
  // the first-seen times.
  expire_mempool_transactions(pool, now);

  if (tx.inputs.empty()) return std::unexpected("Gecersiz islem yapisi");
  if (is_coinbase_inputs(tx.inputs)) return std::unexpected("Coinbase islemi mempool'a eklenemez");
  if (tx.outputs.empty()) return std::unexpected("Gecersiz islem yapisi");
  // Addresses with ':' or '|' make the signed message ambiguous: policy, not
  // consensus, so it is refused here and not in blocks.
  if (auto s = check_output_address_policy(tx); !s) return std::unexpected(s.error());

  // One serialisation gives both the id and the size.
  std::string text;
  serialize_transaction_compact(tx, text);
  std::string txid = to_hex(sha256d(text));
  const std::uint64_t size = text.size();
  if (pool.transactions.contains(txid)) return std::unexpected("Islem zaten mempool'da var");

  const std::uint64_t cap = size_cap();
  // The limit itself is allowed: with a cap of 131072, a text of 131072 bytes passes and one of
  // 131073 is refused.
  if (size > cap) return std::unexpected(fmt::format("Islem boyutu limit asimi: {} > {} byte", size, cap));
  if (auto s = check_mempool_capacity(pool, size); !s) return std::unexpected(s.error());
  if (auto s = check_mempool_conflicts(pool, tx.inputs); !s) return std::unexpected(s.error());

  // Looks only in the given UTXO set, so an input that spends the output of another pooled
  // transaction counts as missing. With the setting off, such inputs are left to the validation
  // below.
  if (reject_orphan_txs_enabled()) {
    for (const TxInput& in : tx.inputs) {
      std::string key = outpoint_key(in.prev_txid, in.prev_vout);
      if (!utxos.entries.contains(key)) {
        return std::unexpected(fmt::format("Orphan transaction rejected by policy: missing {}", key));
      }
    }
  }
  // Left until after the cheaper checks, and its result is the fee compared below. checked may be
  // null; the overload without TxChecks passes it so.
  auto fee = validate_tx_against_utxos(tx, utxos, pending_context(spend_height), checked);
  if (!fee) return std::unexpected(fee.error());
  const std::uint64_t floor = fee_floor();
  if (*fee < floor) return std::unexpected(fmt::format("Yetersiz ucret: min {} sat, gelen {} sat", floor, *fee));

  // tx is moved from here on, so the index is filled from the stored copy through the iterator.
  auto [it, inserted] = pool.transactions.emplace(txid, std::move(tx));
  // Overwrites any time left under this id, so a transaction that returns to the pool starts a new
  // waiting period.
  const auto fs = pool.first_seen_unix.insert_or_assign(txid, now).first;
  index_entry(pool.index, txid, it->second, size, &fs->second);
  pool.index.version = next_version();
  return txid;
}

}  // namespace

Result<std::string> add_to_mempool(Mempool& pool, Transaction tx, const UtxoSet& utxos, std::uint64_t spend_height,
                                   std::uint64_t now) {
  return admit(pool, std::move(tx), utxos, spend_height, now, nullptr);
}

Result<std::string> add_to_mempool(Mempool& pool, Transaction tx, const UtxoSet& utxos, std::uint64_t spend_height,
                                   std::uint64_t now, const TxChecks& checked) {
  return admit(pool, std::move(tx), utxos, spend_height, now, &checked);
}

// Asks whether one more transaction of incoming_size bytes fits. The count must be below its
// limit, while the byte total may reach its limit exactly: with 33554432 as the limit and 33554000
// bytes held, 432 more fit and 433 do not.
Status check_mempool_capacity(const Mempool& pool, std::uint64_t incoming_size) {
  const std::uint64_t max_tx = load(settings().max_transactions);
  if (pool.transactions.size() >= max_tx) return std::unexpected(fmt::format("Mempool kapasitesi dolu (max_tx={})", max_tx));
  std::uint64_t current = 0;
  if (index_current(pool)) {
    current = pool.index.total_bytes;
  } else {
    // Without a matching index each pooled transaction is serialised again to get the total.
    for (const auto& [key, tx] : pool.transactions) current = saturating_add_u64(current, tx_serialized_size(tx));
  }
  const std::uint64_t max_bytes = load(settings().max_size_bytes);
  if (saturating_add_u64(current, incoming_size) > max_bytes) {
    return std::unexpected(fmt::format("Mempool byte limiti asildi: current={} incoming={} max={}", current,
                                       incoming_size, max_bytes));
  }
  return {};
}

// The first spender of an outpoint keeps it: a later transaction using the same one is refused
// whatever fee it offers. The index answers this with one lookup per input; otherwise a temporary
// table of spent outpoints is built from the whole pool.
Status check_mempool_conflicts(const Mempool& pool, std::span<const TxInput> inputs) {
  auto conflict = [](const std::string& key) {
    return std::unexpected(fmt::format("Mempool cakismasi: girdi zaten beklemede {}", key));
  };
  if (index_current(pool)) {
    for (const TxInput& in : inputs) {
      std::string key = outpoint_key(in.prev_txid, in.prev_vout);
      if (pool.index.spent.contains(key)) return conflict(key);
    }
    return {};
  }
  std::unordered_map<std::string, std::uint32_t> spent;
  for (const auto& [k, tx] : pool.transactions) {
    for (const TxInput& in : tx.inputs) ++spent[outpoint_key(in.prev_txid, in.prev_vout)];
  }
  for (const TxInput& in : inputs) {
    std::string key = outpoint_key(in.prev_txid, in.prev_vout);
    if (spent.contains(key)) return conflict(key);
  }
  return {};
}

std::size_t expire_mempool_transactions(Mempool& pool, std::uint64_t now) {
  const std::uint64_t expiry = load(settings().tx_expiry_seconds);
  if (expiry == 0) return 0;
  // The loop below sees only entries in the time order, so a stale index has to be rebuilt before
  // it starts.
  if (!index_current(pool)) rebuild_mempool_index(pool);
  std::size_t removed = 0;
  // Oldest first: stop at the first entry that is still young enough.
  while (!pool.index.by_first_seen.empty()) {
    const MempoolOrderEntry& oldest = *pool.index.by_first_seen.begin();
    // Stopping is correct because entries come in ascending time: if this one is too young, or
    // lies in the future, so are those after it.
    if (!expired(oldest.first_seen, now, expiry)) break;
    const std::string victim = oldest.key;
    auto it = pool.transactions.find(victim);
    if (it == pool.transactions.end()) {
      // Drops an order entry whose transaction is gone. Without this the loop would meet the same
      // first entry again and never end.
      pool.index.by_first_seen.erase(pool.index.by_first_seen.begin());
      continue;
    }
    remove_entry(pool, it);
    ++removed;
  }
  return removed;
}

void sync_first_seen(Mempool& pool, std::uint64_t now) { full_sync_first_seen(pool, now); }

bool mempool_entry_expired(std::uint64_t first_seen, std::uint64_t now) {
  return expired(first_seen, now, load(settings().tx_expiry_seconds));
}

std::optional<std::uint64_t> oldest_first_seen(const Mempool& pool) {
  if (pool.transactions.empty()) return std::nullopt;
  if (index_current(pool) && pool.first_seen_unix.size() == pool.transactions.size()) {
    // Every entry then has its time in the index.
    if (!pool.index.by_first_seen.empty()) return pool.index.by_first_seen.begin()->first_seen;
  }
  std::optional<std::uint64_t> oldest;
  for (const auto& [key, tx] : pool.transactions) {
    const auto seen = pool.first_seen_unix.find(key);
    // An entry without a time counts as seen at 0 and so becomes the oldest. An empty pool was
    // answered earlier with nullopt, which keeps it distinct from this 0.
    const std::uint64_t at = seen == pool.first_seen_unix.end() ? 0 : seen->second;
    if (!oldest || at < *oldest) oldest = at;
  }
  return oldest;
}

void sync_and_expire_mempool(Mempool& pool, std::uint64_t now) {
  sync_first_seen_for_admission(pool, now);
  expire_mempool_transactions(pool, now);
}

std::optional<Transaction> remove_mempool_tx(Mempool& pool, std::string_view txid) {
  auto it = pool.transactions.find(std::string(txid));
  if (it == pool.transactions.end()) return std::nullopt;
  // A rebuild changes the index and leaves pool.transactions alone, so the iterator found above
  // stays valid. It has to precede the removal, which subtracts this entry's size and outpoints
  // from the index.
  if (!index_current(pool)) rebuild_mempool_index(pool);
  pool.index.version = next_version();
  return remove_entry(pool, it);
}

void clear_mempool(Mempool& pool) {
  pool.transactions.clear();
  pool.first_seen_unix.clear();
  pool.index = MempoolIndex{};
  pool.index.version = next_version();
}

bool cmp_by_first_seen(const Mempool& pool, std::string_view a, std::string_view b) {
  auto seen = [&pool](std::string_view key) {
    const auto it = pool.first_seen_unix.find(std::string(key));
    return it == pool.first_seen_unix.end() ? std::uint64_t{0} : it->second;
  };
  const std::uint64_t sa = seen(a);
  const std::uint64_t sb = seen(b);
  // Equal times fall back to the key, so the order does not depend on how the hash map iterates. A
  // key compared with itself gives false, as sorting requires.
  return sa != sb ? sa < sb : a < b;
}

// True when the time order can stand in for a sort: each transaction is indexed, has its place in
// the order, and no surplus first-seen times remain. Revalidation that removes an entry leaves
// such a surplus, so it turns this false until the next synchronisation.
bool mempool_order_complete(const Mempool& pool) {
  return index_current(pool) && pool.index.by_first_seen.size() == pool.transactions.size() &&
         pool.first_seen_unix.size() == pool.transactions.size();
}

// The returned pointers refer to entries inside the pool and are valid only while those entries
// stay there. Here a missing time counts as now and sorts late, unlike
// mempool_transactions_in_order, where it counts as 0 and sorts first.
std::vector<const MempoolEntry*> mempool_entries_in_file_order(const Mempool& pool, std::uint64_t now) {
  std::vector<const MempoolEntry*> entries;
  entries.reserve(pool.transactions.size());
  if (mempool_order_complete(pool)) {
    for (const MempoolOrderEntry& e : pool.index.by_first_seen) entries.push_back(&*pool.transactions.find(e.key));
    return entries;
  }
  std::vector<std::pair<std::uint64_t, const MempoolEntry*>> order;
  order.reserve(pool.transactions.size());
  for (const MempoolEntry& entry : pool.transactions) {
    const auto fs = pool.first_seen_unix.find(entry.first);
    order.emplace_back(fs == pool.first_seen_unix.end() ? now : fs->second, &entry);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  for (const auto& [seen, entry] : order) entries.push_back(entry);
  return entries;
}

std::vector<Transaction> mempool_transactions_in_order(const Mempool& pool) {
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  order.reserve(pool.transactions.size());
  for (const auto& [key, tx] : pool.transactions) {
    const auto fs = pool.first_seen_unix.find(key);
    order.emplace_back(fs == pool.first_seen_unix.end() ? 0 : fs->second, &key);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::vector<Transaction> out;
  out.reserve(order.size());
  // Copies each transaction, so the result stays usable after the pool changes.
  for (const auto& [fs, key] : order) out.push_back(pool.transactions.at(*key));
  return out;
}

// Orders by total output value, highest first, and by id where totals are equal. Totals 50, 70, 70
// with ids c, b, a come out as a, b, c. The value compared is the sum of the outputs, not the fee.
void sort_transactions_for_mining(std::vector<Transaction>& transactions) {
  struct Keyed {
    std::uint64_t total;
    std::string txid;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  keys.reserve(transactions.size());
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    // Total and id are computed once per transaction rather than in the comparison, since the id
    // needs a serialisation and a hash.
    keys.push_back(Keyed{total_output_value(transactions[i]), compute_txid_hex(transactions[i]), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    return a.total != b.total ? a.total > b.total : a.txid < b.txid;
  });
  std::vector<Transaction> sorted;
  sorted.reserve(transactions.size());
  // Each position occurs once in keys, so no transaction is moved from twice.
  for (const Keyed& k : keys) sorted.push_back(std::move(transactions[k.position]));
  transactions = std::move(sorted);
}

// Drops pooled transactions that no longer validate against the chain's UTXO set at spend_height,
// for example because an input has been spent. Times are not examined here; expiry is a separate
// step.
void revalidate_mempool(Mempool& pool, const Chain& chain, std::uint64_t spend_height) {
  if (!index_current(pool)) rebuild_mempool_index(pool);
  const TxValidationContext ctx = pending_context(spend_height);
  for (auto it = pool.transactions.begin(); it != pool.transactions.end();) {
    if (validate_tx_against_utxos(it->second, chain.utxos, ctx)) {
      ++it;
      continue;
    }
    // The first-seen entry stays until the next synchronisation.
    unindex_entry(pool, it->first, it->second);
    // erase returns the next element, which keeps the loop valid. The entry must be taken out of
    // the index first, because that step reads the key and inputs destroyed here.
    it = pool.transactions.erase(it);
    pool.index.version = next_version();
  }
}

IoStatus save_mempool(const Mempool& pool, const std::filesystem::path& path) {
  return save_mempool(pool, path, unix_now());
}

IoStatus save_mempool(const Mempool& pool, const std::filesystem::path& path, std::uint64_t now) {
  // Writes what synchronising and expiring a copy would leave, without the
  // copy: missing first-seen times read as `now` (never expired then).
  const std::uint64_t expiry = load(settings().tx_expiry_seconds);
  auto first_seen = [&](const std::string& key) {
    const auto fs = pool.first_seen_unix.find(key);
    return fs == pool.first_seen_unix.end() ? now : fs->second;
  };
  std::string text;
  json::Writer w(text, json::Style::pretty);
  w.begin_object();
  w.key("transactions");
  w.begin_object();
  // One list and one now serve both passes below, so the two objects in the file carry the same
  // keys in the same order.
  const std::vector<const MempoolEntry*> entries = mempool_entries_in_file_order(pool, now);
  for (const MempoolEntry* entry : entries) {
    const auto& [key, tx] = *entry;
    // Expired entries are left out of the text only; the pool is const and keeps them.
    if (expired(first_seen(key), now, expiry)) continue;
    w.key(key);
    serialize_transaction_pretty(tx, w);
  }
  w.end_object();
  w.key("first_seen_unix");
  w.begin_object();
  for (const MempoolEntry* entry : entries) {
    const std::string& key = entry->first;
    const std::uint64_t fs = first_seen(key);
    if (expired(fs, now, expiry)) continue;
    w.key(key);
    w.unsigned_integer(fs);
  }
  w.end_object();
  w.end_object();
  return write_file_atomic(path, text);
}

IoResult<Mempool> load_mempool(const std::filesystem::path& path) { return load_mempool(path, unix_now()); }

std::uint64_t mempool_file_cap() {
  // Pretty text is at most about three times the compact text of a
  // transaction (many small outputs, each a few indented lines); each entry
  // adds its key twice and its first-seen time. Four times the byte limit
  // and 1 KiB an entry leave room to spare: 149 MiB with the defaults.
  const auto saturating_mul = [](std::uint64_t a, std::uint64_t b) {
    // Tests by division before multiplying, because the product itself could wrap. The check for b
    // = 0 guards that division.
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
  };
  const std::uint64_t text = saturating_mul(load(settings().max_size_bytes), 4);
  const std::uint64_t entries = saturating_mul(load(settings().max_transactions), 1024);
  // With the defaults this is 134217728 + 20480000 + 1048576 = 155746304 bytes. The result is
  // still held to kMaxStateFileBytes, however large the policy is.
  const std::uint64_t cap = saturating_add_u64(saturating_add_u64(text, entries), std::uint64_t{1} << 20);
  return std::min(cap, kMaxStateFileBytes);
}

IoResult<Mempool> load_mempool(const std::filesystem::path& path, std::uint64_t now) {
  // A file the pool's limits cannot fill is damaged; one whose load cannot
  // get its memory is taken for damaged too, so that a writer sets it aside
  // rather than meeting it again on every request.
  try {
    auto text = read_file_utf8(path, mempool_file_cap());
    if (!text) return std::unexpected(text.error());
    auto pool = json::parse<Mempool>(*text);
    // Swapping with an empty string releases the buffer, which clear() need not do, so the file's
    // text does not occupy memory while the index is built.
    std::string().swap(*text);
    if (!pool) {
      return std::unexpected(
          IoError{IoErrorKind::invalid_data, fmt::format("Failed to deserialize mempool: {}", pool.error())});
    }
    // Transactions without a stored time start at now, stored times without a transaction are
    // dropped, and the index is built. Expiry then removes what grew too old while the file lay on
    // disk.
    full_sync_first_seen(*pool, now);
    expire_mempool_transactions(*pool, now);
    return std::move(*pool);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError{IoErrorKind::invalid_data,
                                   "Failed to deserialize mempool: not enough memory to load the file"});
  }
}

IoResult<Mempool> load_mempool_or_new(const std::filesystem::path& path) {
  auto pool = load_mempool(path);
  // Only a missing file yields an empty pool. Other errors, damaged data among them, go to the
  // caller, so a file that exists but cannot be loaded is not mistaken for a first start.
  if (!pool && pool.error().kind == IoErrorKind::not_found) return new_mempool();
  return pool;
}

}  // namespace qeln
