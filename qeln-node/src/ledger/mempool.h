#pragma once
// The mempool: transactions accepted but not yet in a block, the admission
// policy every entry passes, expiry by age, the two orders block builders
// use, revalidation after a block, and the mempool file.
//
// The pool owns no thread or lock; callers own each Mempool value. The file
// is the single store: each cycle loads, changes and saves it under the
// file's StateFileLock (a process that keeps the pool in memory, the node,
// does so through its one MempoolFile, ledger/mempool_file.h):
//
//   StateFileLock lock(path);
//   auto pool = load_mempool_or_new(path);   // missing file: empty pool
//   if (!pool && pool.error().kind == IoErrorKind::invalid_data) {
//     move_aside_corrupt(path);  /* log the move */  pool = new_mempool();
//   }
//   ... add_to_mempool(*pool, ...) ...; save_mempool(*pool, path);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger/error.h"
#include "ledger/json.h"
#include "ledger/records.h"
#include "ledger/transaction.h"

namespace qeln {

// The eight process-wide policy settings, named like the configuration keys
// of the [mempool] section, with the same defaults.
struct MempoolPolicy {
  std::uint64_t max_transactions = 20000;
  std::uint64_t max_size_bytes = 33554432;
  std::uint64_t max_tx_size_bytes = 131072;
  std::uint64_t min_fee_satoshi = 10000;
  std::uint64_t tx_expiry_seconds = 1209600;  // 0: never
  std::uint64_t relay_min_fee_satoshi = 10000;
  std::uint64_t relay_max_tx_size_bytes = 131072;
  bool reject_orphan_txs = true;
  friend bool operator==(const MempoolPolicy&, const MempoolPolicy&) = default;
};

// Stores the settings; max_transactions, max_size_bytes, max_tx_size_bytes
// and relay_max_tx_size_bytes as at least 1. Called once at start-up, before
// any other mempool routine runs (tests may call it again).
void set_mempool_policy(const MempoolPolicy& policy);
// The settings as stored.
MempoolPolicy mempool_policy();
// The stored reject_orphan_txs setting (the P2P side reads it too).
bool reject_orphan_txs_enabled();

// One pooled entry with a first-seen time, as the mempool file lists it:
// what a save writes of it without looking the entry up.
struct MempoolOrderEntry {
  std::uint64_t first_seen = 0;
  std::string key;
  std::uint64_t size = 0;  // of the transaction's compact text
  friend bool operator==(const MempoolOrderEntry&, const MempoolOrderEntry&) = default;
};
// The file's order: ascending first-seen time, ties by key text. Also finds
// an entry by (first seen, key) without a copy of the key.
struct MempoolFileOrder {
  using is_transparent = void;
  using Key = std::pair<std::uint64_t, std::string_view>;
  static Key key(const MempoolOrderEntry& e) { return {e.first_seen, e.key}; }
  static const Key& key(const Key& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return key(a) < key(b);
  }
};

// Derived from the two maps of a Mempool for admission in time independent
// of the pool size; never written to the file. Rebuilt on load, by
// sync_first_seen and whenever its count disagrees with the pool; every
// routine below keeps it exact.
struct MempoolIndex {
  std::unordered_map<std::string, std::uint64_t> sizes;  // pool key -> compact size
  std::unordered_map<std::string, std::uint32_t> spent;  // outpoint key -> pool entries spending it
  // The entries that have a first-seen time, in the file's order: kept
  // with the pool, so that a save walks it instead of ordering the pool.
  std::set<MempoolOrderEntry, MempoolFileOrder> by_first_seen;
  std::uint64_t total_bytes = 0;
  // Taken anew (from a process-wide count) by every change of the entries
  // but expiry, and by every rebuild: a pool whose version is the same
  // still holds the same entries, less the expired ones.
  std::uint64_t version = 0;
};

struct Mempool {
  // Keyed by transaction id text; a loaded file's keys are kept as they are.
  std::unordered_map<std::string, Transaction> transactions;
  // Entry time (Unix seconds) per key of `transactions`.
  std::unordered_map<std::string, std::uint64_t> first_seen_unix;
  // Change the two maps only through the routines here; code that edits
  // them directly calls sync_first_seen afterwards (or rebuild_mempool_index
  // when it kept the first-seen map on the same keys).
  MempoolIndex index;

  friend bool operator==(const Mempool& a, const Mempool& b) {
    return a.transactions == b.transactions && a.first_seen_unix == b.first_seen_unix;
  }
};

// The mempool file's record: both maps optional on read, nothing else kept.
constexpr auto describe(json::Tag<Mempool>) {
  return json::record<Mempool>("Mempool", json::field("transactions", &Mempool::transactions, json::defaulted),
                               json::field("first_seen_unix", &Mempool::first_seen_unix, json::defaulted));
}

Mempool new_mempool();
// Recomputes `pool.index` from the two maps (time proportional to the pool).
void rebuild_mempool_index(Mempool& pool);

// Bytes of the transaction's compact JSON text (the text its id hashes).
std::uint64_t tx_serialized_size(const Transaction& tx);

// Admits `tx` under the policy (steps in a fixed order, first failure's
// text); returns its id text. Expired entries are dropped first, even when
// the admission then fails. Inputs are looked up in `utxos` (the confirmed
// set) only; `spend_height` is the height the next block would have. `now`
// defaults to the wall clock.
Result<std::string> add_to_mempool(Mempool& pool, Transaction tx, const UtxoSet& utxos, std::uint64_t spend_height);
Result<std::string> add_to_mempool(Mempool& pool, Transaction tx, const UtxoSet& utxos, std::uint64_t spend_height,
                                   std::uint64_t now);
// The same with the transaction's signatures verified already (`checked`:
// check_signatures_once or check_transaction_alone of `tx`).
Result<std::string> add_to_mempool(Mempool& pool, Transaction tx, const UtxoSet& utxos, std::uint64_t spend_height,
                                   std::uint64_t now, const TxChecks& checked);

// Count limit, then byte limit with the incoming size.
Status check_mempool_capacity(const Mempool& pool, std::uint64_t incoming_size);
// Refuses the first input whose outpoint a pool entry already spends.
Status check_mempool_conflicts(const Mempool& pool, std::span<const TxInput> inputs);

// Removes entries at least tx_expiry_seconds old; returns how many.
std::size_t expire_mempool_transactions(Mempool& pool, std::uint64_t now);
// Whether an entry first seen at `first_seen` has expired by `now`.
bool mempool_entry_expired(std::uint64_t first_seen, std::uint64_t now);
// The earliest first-seen time of the pooled entries (none when nothing is
// pooled; an entry without one counts 0).
std::optional<std::uint64_t> oldest_first_seen(const Mempool& pool);
// What a load does to the pool it parsed, at `now`: first-seen times
// completed (sync_first_seen), then expired entries dropped. In time
// independent of the pool size when the maps agree and nothing expires.
void sync_and_expire_mempool(Mempool& pool, std::uint64_t now);
// Drops first-seen entries without a transaction and gives each transaction
// without one the value `now`; existing values never change. Rebuilds the
// index (time proportional to the pool).
void sync_first_seen(Mempool& pool, std::uint64_t now);

// Removes the key from both maps and returns its transaction; nothing (and
// no change) when the key is not pooled.
std::optional<Transaction> remove_mempool_tx(Mempool& pool, std::string_view txid);
void clear_mempool(Mempool& pool);

// Ascending first-seen time (missing counts 0), ties by key text.
bool cmp_by_first_seen(const Mempool& pool, std::string_view a, std::string_view b);
// The pool's entries in the order the mempool file lists them, which every
// listing of the pool follows: ascending first-seen time (an entry without
// one counts `now`, the time a save gives it), ties by key text. From the
// index when it holds every entry's time.
using MempoolEntry = std::pair<const std::string, Transaction>;
std::vector<const MempoolEntry*> mempool_entries_in_file_order(const Mempool& pool, std::uint64_t now);
// Whether `pool.index.by_first_seen` lists every pooled entry (each has a
// first-seen time and the index is current): the file's order as it is.
bool mempool_order_complete(const Mempool& pool);
std::vector<Transaction> mempool_transactions_in_order(const Mempool& pool);
// Descending output total, ties by id text ascending; stable.
void sort_transactions_for_mining(std::vector<Transaction>& transactions);

// Drops entries that no longer validate against the chain's UTXO set at
// `spend_height` (no fee floor); their first-seen entries go at the next
// synchronisation.
void revalidate_mempool(Mempool& pool, const Chain& chain, std::uint64_t spend_height);

// Writes the pool as the mempool file (after first-seen completion and
// expiry, applied to what is written, not to `pool`) through
// write_file_atomic, both maps in mempool_entries_in_file_order.
IoStatus save_mempool(const Mempool& pool, const std::filesystem::path& path);
IoStatus save_mempool(const Mempool& pool, const std::filesystem::path& path, std::uint64_t now);

// The largest mempool file a load reads: what the policy's byte and count
// limits allow a pool to fill in the file's pretty form, with room to spare
// (never more than kMaxStateFileBytes). A larger file is a damaged one.
std::uint64_t mempool_file_cap();

// Reads the mempool file (at most mempool_file_cap() bytes): read errors as
// they are (kind not_found for a missing file); a text that is not a
// Mempool is kind invalid_data, "Failed to deserialize mempool: {}", and so
// is one whose load cannot get the memory it needs, as a damaged file is.
// Completes first-seen times and drops expired entries in memory; never
// writes.
IoResult<Mempool> load_mempool(const std::filesystem::path& path);
IoResult<Mempool> load_mempool(const std::filesystem::path& path, std::uint64_t now);
// load_mempool, with a missing file read as an empty pool.
IoResult<Mempool> load_mempool_or_new(const std::filesystem::path& path);

}  // namespace qeln
