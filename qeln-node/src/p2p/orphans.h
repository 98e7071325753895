#pragma once
// The orphan block store: blocks that reached the node but do not connect to
// its chain yet, kept in orphans.json and offered to the chain again when it
// grows. The adding and importing paths work on the store kept in memory
// (under the file's lock) while the file is still the one it stands on, and
// never read the file then. In a process with a runtime their changes are
// written behind them by the rule of runtime/write_behind.h: a write on the
// blocking pool, a while later, takes every change made meanwhile
// (held_orphan_store.cpp says how long it waits; the runtime's end, an early
// exit or a stop by SIGTERM or SIGINT, and flush_orphan_stores write what is
// left). Without a runtime, each change is written before the call returns.
// A write builds the text of new entries only, copying the rest from the
// file it last wrote, and always replaces the file whole through the atomic
// writer. A file written meanwhile by another process (under the same lock)
// is read, and the changes not written yet are carried over onto it (the
// records stored, the records removed; then the limits).
//
// Limits: at most kMaxOrphans records and kMaxOrphanBlockBytes of block text;
// past either, the record farthest from the tip goes first (then the one
// stored longest, then the least hash text), so cheap blocks far above the
// tip cannot push out the real ones near it. Where no tip is at hand (a
// load), the highest stored height stands in for it: the lowest go first.
// The two index maps are derived from by_hash and rebuilt on load.
//
// Where it is: the store's rules and the park and import in orphans.cpp;
// the file's form and load/save in orphan_file.{h,cpp}; the store held in
// memory and the writes behind its changes in held_orphan_store.{h,cpp}.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger/clock.h"
#include "ledger/error.h"
#include "ledger/header_table.h"
#include "ledger/json.h"
#include "ledger/records.h"

namespace qeln::p2p {

inline constexpr std::size_t kMaxOrphans = 2048;
// 64 MiB: 2048 blocks of 32 KiB on average; one block is at most one frame.
inline constexpr std::size_t kMaxOrphanBlockBytes = 64u * 1024 * 1024;
// Orphans more than this far below the tip are dropped at import.
inline constexpr std::uint64_t kOrphanPruneDepth = 1024;
// The largest orphan file a load reads: the block texts within their cap,
// each escaped as a JSON string (at most twice as long), once more for
// room, and 4 KiB a record for its other members and the two indexes; a
// larger file is a damaged one.
inline constexpr std::uint64_t kMaxOrphanFileBytes =
    3 * std::uint64_t{kMaxOrphanBlockBytes} + std::uint64_t{kMaxOrphans} * 4096 + (std::uint64_t{1} << 20);

struct OrphanRecord {
  std::string block_json;  // compact JSON of the whole block
  std::uint64_t height = 0;
  std::string prev_hash;
  std::uint64_t inserted_at = 0;  // Unix seconds
  friend bool operator==(const OrphanRecord&, const OrphanRecord&) = default;
};

constexpr auto describe(json::Tag<OrphanRecord>) {
  using R = OrphanRecord;
  return json::record<R>("OrphanRecord", json::field("block_json", &R::block_json), json::field("height", &R::height),
                         json::field("prev_hash", &R::prev_hash), json::field("inserted_at", &R::inserted_at));
}

using HashSet = std::unordered_set<std::string>;

// Which blocks a chain holds, as the store asks it: looked up by height in
// the chain's header table (a verified chain holds each block at the
// position of its height, so a block's parent can only be the block at its
// height minus one), or in the set of every hash text of the chain. A view:
// it holds neither, so pass it the one a call needs.
class ChainHashes {
 public:
  ChainHashes(const HashSet& every_hash) : set_(&every_hash) {}  // NOLINT: either form stands for the chain
  ChainHashes(const HeaderTable& table) : table_(&table) {}     // NOLINT
  // Whether the chain holds the block `hash` of header height `height`.
  bool holds(const std::string& hash, std::uint64_t height) const {
    return set_ != nullptr ? set_->contains(hash) : table_->holds(hash, height);
  }
  // Whether the chain holds `prev_hash`, the parent of a block at `height`.
  bool holds_parent(const std::string& prev_hash, std::uint64_t height) const {
    if (set_ != nullptr) return set_->contains(prev_hash);
    return height > 0 && table_->holds(prev_hash, height - 1);
  }

 private:
  const HashSet* set_ = nullptr;
  const HeaderTable* table_ = nullptr;
};

struct OrphanBlockStore {
  std::unordered_map<std::string, OrphanRecord> by_hash;
  std::unordered_map<std::string, HashSet> by_prev_hash;
  std::unordered_map<std::uint64_t, HashSet> by_height;
  friend bool operator==(const OrphanBlockStore&, const OrphanBlockStore&) = default;
};

OrphanBlockStore new_orphan_store();

// The file as a store, indexes rebuilt and limits applied. A text that is
// an object with a "blocks" member, or that does not read as the current
// form, is read as the legacy form {"blocks":{"<any>":"<block json>",...}}.
// Errors: the read error unchanged (a file past kMaxOrphanFileBytes is too
// large); invalid data "orphan block store parse failed: {}" (neither form,
// or a load that cannot get its memory) or "legacy orphan block parse
// failed: {}".
IoResult<OrphanBlockStore> load_orphan_store(const std::filesystem::path& path);

// The legacy text as a store (every block inserted now).
IoResult<OrphanBlockStore> convert_legacy_orphan_store(std::string_view text, std::uint64_t now = unix_now());

// The file's text: by_hash, by_prev_hash, by_height, pretty.
std::string orphan_store_json(const OrphanBlockStore& store);
IoStatus save_orphan_store(const OrphanBlockStore& store, const std::filesystem::path& path);

// Adds `hash` to both indexes, under `record`'s parent and height; by_hash
// and the limits are the caller's.
void index_orphan_record(OrphanBlockStore& store, const std::string& hash, const OrphanRecord& record);

// Rebuilds both indexes from by_hash, then enforce_orphan_limit.
void rebuild_orphan_indexes(OrphanBlockStore& store);

// Stores `block` under its hash text, stamped `now`, then applies the limits
// around `tip_height` (which may evict the block itself; still true). False
// when the hash is stored already (nothing changes).
Result<bool> insert_orphan_block(OrphanBlockStore& store, const Block& block, std::uint64_t now = unix_now(),
                                 std::optional<std::uint64_t> tip_height = std::nullopt);

void enforce_orphan_limit(OrphanBlockStore& store, std::optional<std::uint64_t> tip_height = std::nullopt);

std::optional<OrphanRecord> remove_orphan(OrphanBlockStore& store, std::string_view hash);

// Drops orphans below tip_height - 1024 (nothing while the tip is below 1024).
void prune_orphans_below(OrphanBlockStore& store, std::uint64_t tip_height);

void remove_orphans_in_chain(OrphanBlockStore& store, const ChainHashes& chain);

// A record at or below the tip whose parent is neither in the chain nor
// stored can never connect.
bool is_unconnectable_orphan(std::uint64_t tip_height, const ChainHashes& chain, const OrphanBlockStore& store,
                             const OrphanRecord& record);

// Removes unconnectable orphans until none is left (a removal can orphan a
// stored child); returns how many went.
std::size_t prune_unconnectable_orphans(OrphanBlockStore& store, const ChainHashes& chain, std::uint64_t tip_height);

// Stored orphans whose parent is a block of the chain, by (height, hash text).
std::vector<std::string> orphans_with_parent(const OrphanBlockStore& store, const ChainHashes& chain);

// The hash texts of every block of the chain.
HashSet chain_hash_set(const Chain& chain);

// Whether a block may be parked: difficulty in 1..250 and a header hash that
// meets it. Error: "orphan block proof of work invalid: difficulty={} hash={}".
Status check_orphan_pow(const Block& block);

// Whether a block is close enough above the tip to be parked: its height at
// most tip_height + max_orphan_height_above_tip. Error: "orphan block too far
// above the tip: height={} tip={} max_above={}".
Status check_orphan_height(const Block& block, std::uint64_t tip_height);

// The adding path, locked (blocking: run it on the blocking pool; lock order:
// after the chain and mempool files). check_orphan_pow and
// check_orphan_height, then the store (read only when it is not held: a
// missing file starts empty, an unparsable one is set aside first), insert
// around the tip, and the write (behind the call with a runtime). Returns
// whether the block was new. Error: the write's, when it was made at once.
Result<bool> park_orphan_block(const std::filesystem::path& path, const Block& block, std::uint64_t tip_height);

// What the store's text cost: bytes read from the file, built anew and
// copied from its last version, and whether the file was written (tests and
// benchmarks). For the last park or import of `path`, its own path: with a
// runtime it writes nothing.
struct OrphanStoreCounts {
  std::uint64_t read = 0;
  std::uint64_t built = 0;
  std::uint64_t copied = 0;
  bool written = false;
};
OrphanStoreCounts last_orphan_store_counts(const std::filesystem::path& path);

// The writes of `path`'s changes in this process (behind the calls, at
// once, or flushed), and the last one's cost.
struct OrphanStoreFlushes {
  std::uint64_t count = 0;
  OrphanStoreCounts last;
};
OrphanStoreFlushes orphan_store_flushes(const std::filesystem::path& path);

// Writes every change not written yet, now, in this thread, each file under
// its lock (blocking). A failed write is printed as "orphan store save
// failed: {}" and its changes stay held; so is a failed write behind.
void flush_orphan_stores();

// Offers every stored orphan that connects to `chain` (changed in memory
// only: the caller saves it), pass after pass while a pass accepts a block,
// after pruning; then the store is written as for a park when it changed
// (or the file is another writer's). It works on the held store, with the
// changes not written yet. A file that does not load gives 0 and is left as
// it is. Error: "orphan store save failed: {}" (a write made at once). Holds
// the orphan file's lock throughout (blocking: run it on the blocking pool).
// With `first_changed`, the lowest position at which an accepted block
// changed the chain is put there (left as it is when none was accepted).
// Whether the chain holds a block is asked of `table`, the chain's header
// table, which follows each block accepted (none given: one is made when
// something is stored).
Result<std::uint64_t> import_connectable_orphans(Chain& chain, const std::filesystem::path& path,
                                                 std::size_t* first_changed = nullptr,
                                                 HeaderTable* table = nullptr);

}  // namespace qeln::p2p
