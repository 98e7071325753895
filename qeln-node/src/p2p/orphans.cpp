/*
 * Keeps the store of blocks waiting for a parent and moves them into the chain once it holds that
 * parent. The records live in by_hash, with by_prev_hash and by_height as indexes; inserting and
 * removing go through insert_orphan_block and remove_orphan, which keep the three in step.
 * park_orphan_block checks a block and stores it, while import_connectable_orphans prunes the
 * store and offers connectable blocks to fork choice, pass after pass. Both take the store with
 * take_store and hand it back with give_back under one StateFileLock, saying whether it changed.
 */
#include "p2p/orphans.h"

#include <fmt/core.h>

#include <algorithm>
#include <tuple>

#include "ledger/block.h"
#include "ledger/files.h"
#include "ledger/fork_choice.h"
#include "ledger/ledger_json.h"
#include "p2p/held_orphan_store.h"
#include "p2p/settings.h"

namespace qeln::p2p {
namespace {

// Counts block text alone, not keys, parent hashes or index entries, so the byte limit is not a
// bound on the memory used.
std::size_t total_block_bytes(const OrphanBlockStore& store) {
  std::size_t total = 0;
  for (const auto& [hash, record] : store.by_hash) total += record.block_json.size();
  return total;
}

}  // namespace

OrphanBlockStore new_orphan_store() { return {}; }

// Touches the indexes only; the caller puts the record into by_hash. Indexing a record twice does
// no harm, since the entries are sets.
void index_orphan_record(OrphanBlockStore& store, const std::string& hash, const OrphanRecord& record) {
  store.by_prev_hash[record.prev_hash].insert(hash);
  store.by_height[record.height].insert(hash);
}

void rebuild_orphan_indexes(OrphanBlockStore& store) {
  store.by_prev_hash.clear();
  store.by_height.clear();
  for (const auto& [hash, record] : store.by_hash) index_orphan_record(store, hash, record);
  enforce_orphan_limit(store);
}

// Gives false for a block already stored and leaves its record, insertion time included, as it
// was. True means the block was added, not that it is still there: the limit applied at the end
// may evict the new block itself.
Result<bool> insert_orphan_block(OrphanBlockStore& store, const Block& block, std::uint64_t now,
                                 std::optional<std::uint64_t> tip_height) {
  std::string hash = block_hash_hex(block.header);
  if (store.by_hash.contains(hash)) return false;
  OrphanRecord record;
  serialize_block_compact(block, record.block_json);
  record.height = block.header.height;
  record.prev_hash = block.header.prev_hash;
  record.inserted_at = now;
  // Must precede the emplace, which moves both hash and record away.
  index_orphan_record(store, hash, record);
  store.by_hash.emplace(std::move(hash), std::move(record));
  enforce_orphan_limit(store, tip_height);
  return true;
}

void enforce_orphan_limit(OrphanBlockStore& store, std::optional<std::uint64_t> tip_height) {
  std::size_t bytes = total_block_bytes(store);
  if (store.by_hash.size() <= kMaxOrphans && bytes <= kMaxOrphanBlockBytes) return;
  // Without a tip, the greatest stored height stands in for it, so the lowest blocks are evicted
  // first.
  std::uint64_t reference = 0;
  if (tip_height) {
    reference = *tip_height;
  } else {
    for (const auto& [hash, record] : store.by_hash) reference = std::max(reference, record.height);
  }
  // Subtracts the smaller height from the larger, since an unsigned difference would wrap. With
  // reference 100, heights 90 and 130 are 10 and 30 away, so 130 goes first.
  const auto distance = [reference](const OrphanRecord& r) {
    return r.height > reference ? r.height - reference : reference - r.height;
  };
  // Each eviction scans the whole store for its victim. `bytes` is kept equal to the sum of the
  // stored texts, so the loop ends at the latest when the store is empty.
  while (store.by_hash.size() > kMaxOrphans || bytes > kMaxOrphanBlockBytes) {
    // Farthest first, then the longest stored, then the least hash text.
    auto victim = store.by_hash.begin();
    for (auto it = store.by_hash.begin(); it != store.by_hash.end(); ++it) {
      const std::uint64_t d = distance(it->second);
      const std::uint64_t victim_d = distance(victim->second);
      if (d != victim_d ? d > victim_d
                        : std::tie(it->second.inserted_at, it->first) <
                              std::tie(victim->second.inserted_at, victim->first)) {
        victim = it;
      }
    }
    bytes -= victim->second.block_json.size();
    // A copy, because remove_orphan erases the map node that owns the key.
    const std::string hash = victim->first;
    remove_orphan(store, hash);
  }
}

std::optional<OrphanRecord> remove_orphan(OrphanBlockStore& store, std::string_view hash) {
  auto it = store.by_hash.find(std::string(hash));
  if (it == store.by_hash.end()) return std::nullopt;
  OrphanRecord record = std::move(it->second);
  // Copied before the erase: the caller's `hash` may be a view of this very key, and the indexes
  // still need it afterwards.
  const std::string key = it->first;
  store.by_hash.erase(it);
  if (auto parent = store.by_prev_hash.find(record.prev_hash); parent != store.by_prev_hash.end()) {
    parent->second.erase(key);
    // Drops a set that became empty, so an index key stands only while some record is filed under
    // it.
    if (parent->second.empty()) store.by_prev_hash.erase(parent);
  }
  if (auto level = store.by_height.find(record.height); level != store.by_height.end()) {
    level->second.erase(key);
    if (level->second.empty()) store.by_height.erase(level);
  }
  return record;
}

void prune_orphans_below(OrphanBlockStore& store, std::uint64_t tip_height) {
  // Stops at 0 instead of wrapping when the tip is lower than the depth; nothing is then below the
  // cutoff. A record exactly at the cutoff stays.
  const std::uint64_t cutoff = tip_height < kOrphanPruneDepth ? 0 : tip_height - kOrphanPruneDepth;
  // Hashes are collected first because remove_orphan erases from the map this loop walks. The
  // other pruning functions do the same.
  std::vector<std::string> low;
  for (const auto& [hash, record] : store.by_hash) {
    if (record.height < cutoff) low.push_back(hash);
  }
  for (const std::string& hash : low) remove_orphan(store, hash);
}

void remove_orphans_in_chain(OrphanBlockStore& store, const ChainHashes& chain) {
  std::vector<std::string> known;
  for (const auto& [hash, record] : store.by_hash) {
    if (chain.holds(hash, record.height)) known.push_back(hash);
  }
  for (const std::string& hash : known) remove_orphan(store, hash);
}

// True when the parent is neither in the chain nor among the orphans. A record above the tip stays
// whatever its parent, as that may still arrive.
bool is_unconnectable_orphan(std::uint64_t tip_height, const ChainHashes& chain, const OrphanBlockStore& store,
                             const OrphanRecord& record) {
  return record.height <= tip_height && !chain.holds_parent(record.prev_hash, record.height) &&
         !store.by_hash.contains(record.prev_hash);
}

// Repeats because removing a block strands its stored children. With tip 10, A at 5 with an
// unknown parent and its child B at 6: the first pass removes A, the second B, the third finds
// none and 2 is returned.
std::size_t prune_unconnectable_orphans(OrphanBlockStore& store, const ChainHashes& chain, std::uint64_t tip_height) {
  std::size_t removed = 0;
  for (;;) {
    std::vector<std::string> doomed;
    for (const auto& [hash, record] : store.by_hash) {
      if (is_unconnectable_orphan(tip_height, chain, store, record)) doomed.push_back(hash);
    }
    if (doomed.empty()) return removed;
    for (const std::string& hash : doomed) remove_orphan(store, hash);
    removed += doomed.size();
  }
}

std::vector<std::string> orphans_with_parent(const OrphanBlockStore& store, const ChainHashes& chain) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& [hash, record] : store.by_hash) {
    if (chain.holds_parent(record.prev_hash, record.height)) found.emplace_back(record.height, hash);
  }
  // By height, then by hash, so lower blocks are tried first and the order does not depend on the
  // map's iteration.
  std::sort(found.begin(), found.end());
  std::vector<std::string> hashes;
  hashes.reserve(found.size());
  for (auto& [height, hash] : found) hashes.push_back(std::move(hash));
  return hashes;
}

// Hashes the header of every block, so the cost grows with the chain; the import below asks a
// HeaderTable instead.
HashSet chain_hash_set(const Chain& chain) {
  HashSet hashes;
  hashes.reserve(chain.blocks.size());
  for (const Block& b : chain.blocks) hashes.insert(block_hash_hex(b.header));
  return hashes;
}

Status check_orphan_pow(const Block& block) {
  if (auto pow = check_own_pow(block.header); !pow) return std::unexpected("orphan block " + pow.error());
  return {};
}

Status check_orphan_height(const Block& block, std::uint64_t tip_height) {
  const std::uint64_t above = p2p_policy().max_orphan_height_above_tip;
  // Tests before adding, so a tip near the maximum gives UINT64_MAX rather than a wrapped, tiny
  // limit. A block exactly at the limit passes.
  const std::uint64_t limit = tip_height > UINT64_MAX - above ? UINT64_MAX : tip_height + above;
  if (block.header.height <= limit) return {};
  return std::unexpected(fmt::format("orphan block too far above the tip: height={} tip={} max_above={}",
                                     block.header.height, tip_height, above));
}

Result<bool> park_orphan_block(const std::filesystem::path& path, const Block& block, std::uint64_t tip_height) {
  // Both checks run before the lock and the load, so a refused block costs no access to the store.
  if (auto pow = check_orphan_pow(block); !pow) return std::unexpected(pow.error());
  if (auto near = check_orphan_height(block, tip_height); !near) return std::unexpected(near.error());
  StateFileLock lock(path);
  auto taken = take_store(path, load_orphan_store_to_change);
  if (!taken) return std::unexpected(taken.error().message);
  HeldStore& held = taken->held;
  std::string hash = block_hash_hex(block.header);
  auto inserted = insert_orphan_block(held.store, block, unix_now(), tip_height);
  const bool changed = inserted && *inserted;
  if (changed) {
    // Marks the record as newer than the file, so the next write builds its text instead of
    // copying it.
    held.inserted.insert(std::move(hash));
    held.tip = tip_height;
  }
  // The store goes back even when the insertion failed or found a duplicate. A save error is
  // returned ahead of the insertion's own result.
  if (auto saved = give_back(path, std::move(*taken), changed); !saved) return std::unexpected(saved.error().message);
  return inserted;
}

Result<std::uint64_t> import_connectable_orphans(Chain& chain, const std::filesystem::path& path,
                                                 std::size_t* first_changed, HeaderTable* table) {
  StateFileLock lock(path);
  auto taken = take_store(path, load_orphan_store);
  // A store that cannot be loaded counts as nothing to import, not as an error.
  if (!taken) return 0;
  HeldStore& held = taken->held;
  OrphanBlockStore& store = held.store;
  // A file this process wrote, or changes on their way to it: nothing needs
  // writing for the import's sake unless the import changes something.
  const bool file_as_held = held.text.laid_out || held.dirty;
  // Nothing stored: nothing to import or prune.
  if (store.by_hash.empty() && file_as_held) {
    give_back(path, std::move(*taken), false);
    return 0;
  }
  // Whether the chain holds a block is asked of its header table, kept in
  // step with each block accepted: no block of the chain is hashed again.
  std::optional<HeaderTable> own_table;
  if (table == nullptr) table = &own_table.emplace(chain);
  // The caller's table may lag behind the chain, so it is brought up to date before the first
  // question is asked of it.
  table->follow(chain);
  const ChainHashes in_chain(*table);
  // A lambda, not a value, because the tip moves with each adoption. An empty chain gives 0.
  const auto tip_height = [&chain] { return chain.blocks.empty() ? 0 : chain.blocks.size() - 1; };
  const std::size_t before = store.by_hash.size();
  // Stores a removed block again with a new insertion time and the current tip, and marks it so
  // that its old text is not copied.
  const auto reinsert = [&](const Block& block) {
    if (insert_orphan_block(store, block, unix_now(), tip_height()).value_or(false)) {
      held.inserted.insert(block_hash_hex(block.header));
    }
  };

  // The limit comes last, so that records due to go anyway do not push out others.
  prune_orphans_below(store, tip_height());
  remove_orphans_in_chain(store, in_chain);
  prune_unconnectable_orphans(store, in_chain, tip_height());
  enforce_orphan_limit(store, tip_height());
  // Comparing sizes is enough, since the four steps above only remove.
  bool changed = store.by_hash.size() != before;

  std::uint64_t accepted = 0;
  // Climbs one link of a stored branch per pass. With tip 7 and linked orphans 8, 9 and 10, the
  // first pass sees only 8; once it is adopted, the second sees 9 and the third 10, and the fourth
  // finds no candidates.
  for (;;) {
    const std::vector<std::string> candidates = orphans_with_parent(store, in_chain);
    if (candidates.empty()) break;
    changed = true;
    bool progress = false;
    for (const std::string& hash : candidates) {
      auto record = remove_orphan(store, hash);
      // A candidate may be gone by its turn: storing an earlier one again applies the limit, which
      // can evict it.
      if (!record) continue;
      auto block = parse_block_json(record->block_json);
      // The record is already removed, so a block that does not parse is dropped for good.
      if (!block) continue;
      const std::string block_hash = block_hash_hex(block->header);
      const std::uint64_t height = block->header.height;
      // Asked with the hash computed from the block, as the store's key was read from the file and
      // may differ.
      if (in_chain.holds(block_hash, height)) continue;
      // A fork block that cannot outweigh the chain: fork choice would replay
      // the chain only to leave it as it is. It is stored again, as a block
      // fork choice did not adopt is, without the replay.
      if (!could_adopt_alone(chain, *table, block->header)) {
        reinsert(*block);
        continue;
      }
      const ForkChoiceOutcome outcome = accept_block(chain, *block);
      if (outcome.adopted()) {
        // Keeps the lowest changed index over all adoptions: from a starting value of 20, fork
        // heights 12 and then 9 give 13 and then 10. The caller must set the starting value.
        if (first_changed != nullptr) *first_changed = std::min<std::size_t>(*first_changed, outcome.fork_height + 1);
        table->follow(chain);  // an adopted branch may have replaced blocks
        ++accepted;
        progress = true;
      } else if (outcome.kind == ForkChoiceOutcome::Kind::not_adopted) {
        reinsert(*block);
      } else if (!in_chain.holds(block_hash, height) && !in_chain.holds_parent(block->header.prev_hash, height)) {
        // Reached when fork choice gave another outcome. The block is kept only if the chain holds
        // neither it nor its parent; with the parent present it is dropped.
        reinsert(*block);
      }
    }
    remove_orphans_in_chain(store, in_chain);
    prune_unconnectable_orphans(store, in_chain, tip_height());
    enforce_orphan_limit(store, tip_height());
    // Blocks stored again would be candidates again in the next pass, so without this the loop
    // would not end.
    if (!progress) break;
  }
  if (changed) held.tip = tip_height();
  // Another writer's file is written again in the current form, changed
  // or not.
  if (auto saved = give_back(path, std::move(*taken), changed || !file_as_held); !saved) {
    return std::unexpected("orphan store save failed: " + saved.error().message);
  }
  return accepted;
}

}  // namespace qeln::p2p
