#include "p2p/held_orphan_store.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/files.h"
#include "p2p/console.h"
#include "runtime/async.h"
#include "runtime/write_behind.h"

namespace qeln::p2p {
namespace {

// When the orphan store is written (runtime/write_behind.h): a change waits
// a second, so that a burst (one block relayed by several peers, a peer's
// run of pushes) costs one write; after a write the next waits at least ten
// times as long as that write took (the disk spends at most a tenth of its
// time on this file) and as long as its bytes take at 4 MiB/s (a full
// 64 MiB store at most every 16 s).
// A crash (kill -9) loses at most the parks of the last interval: blocks of
// peers that do not connect yet, which come again by sync. Nothing a user
// was told is stored is among them: a push's reply is the same ack whether
// or not its block was parked.
constexpr WriteBehindPace kOrphanStorePace{std::chrono::seconds(1), 10, 4.0 * 1024 * 1024};

// A store read from a file: the file it stands on, not laid out.
HeldStore held_from_file(OrphanBlockStore store, std::optional<FileStamp> stamp) {
  HeldStore held;
  held.text.stamp = stamp;
  held.text.records.reserve(store.by_hash.size());
  for (const auto& [hash, record] : store.by_hash) {
    held.text.records.emplace(hash, RecordText{{}, record.inserted_at, record.block_json.size()});
  }
  held.store = std::move(store);
  return held;
}

// The held store cut down to its changes, to carry them over onto another
// writer's file: the records stored since, and the removed ones as records
// of a file that no stamp matches. It reads as the same changes.
HeldStore changes_of(HeldStore held) {
  HeldStore changes;
  changes.dirty = true;
  changes.tip = held.tip;
  for (auto& [hash, record] : held.store.by_hash) {
    if (is_stored_since(held.text, held.inserted, hash, record)) {
      changes.store.by_hash.emplace(hash, std::move(record));
    }
  }
  for (auto& [hash, mark] : held.text.records) {
    if (!held.store.by_hash.contains(hash)) changes.text.records.emplace(hash, mark);
  }
  for (const auto& [hash, record] : changes.store.by_hash) index_orphan_record(changes.store, hash, record);
  return changes;
}

// Applies the changes onto a store read from the file: removals, then the
// records it does not hold yet, then the limits. Whether anything changed.
bool apply_changes(OrphanBlockStore& store, HeldStore changes) {
  const std::size_t before = store.by_hash.size();
  bool changed = false;
  for (const auto& [hash, mark] : changes.text.records) changed |= remove_orphan(store, hash).has_value();
  for (auto& [hash, record] : changes.store.by_hash) {
    if (store.by_hash.contains(hash)) continue;
    index_orphan_record(store, hash, record);
    store.by_hash.emplace(hash, std::move(record));
    changed = true;
  }
  enforce_orphan_limit(store, changes.tip);
  return changed || store.by_hash.size() != before;
}

// Per path: the writer behind its changes, and the writes made.
struct FlushState {
  std::shared_ptr<WriteBehind> writer;
  OrphanStoreFlushes done;
  bool scheduled() const { return writer && writer->scheduled(); }
};

// A node keeps one orphan file; tests a few more.
constexpr std::size_t kKeptPaths = 4;

std::mutex g_kept_mutex;
std::map<std::string, HeldStore> g_kept;
std::map<std::string, OrphanStoreCounts> g_counts;
std::map<std::string, FlushState> g_flush;

void count(const std::string& key, OrphanStoreCounts counts) {
  const std::lock_guard lock(g_kept_mutex);
  if (g_counts.size() >= kKeptPaths && !g_counts.contains(key)) g_counts.erase(g_counts.begin());
  g_counts[key] = counts;
}

// Under g_kept_mutex.
FlushState& flush_state(const std::string& key) {
  if (g_flush.size() >= kKeptPaths && !g_flush.contains(key)) {
    for (auto it = g_flush.begin(); it != g_flush.end(); ++it) {
      if (!it->second.scheduled()) {
        g_flush.erase(it);
        break;
      }
    }
  }
  return g_flush[key];
}

// Under g_kept_mutex: whether the held store of `key` may be dropped to
// make room. One whose changes a scheduled write is yet to write may not.
bool may_drop(const std::string& key, const HeldStore& held) {
  if (!held.dirty) return true;
  const auto it = g_flush.find(key);
  return it == g_flush.end() || !it->second.scheduled();
}

void put_held(const std::string& key, HeldStore held) {
  const std::lock_guard lock(g_kept_mutex);
  if (g_kept.size() >= kKeptPaths && !g_kept.contains(key)) {
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
      if (may_drop(it->first, it->second)) {
        g_kept.erase(it);
        break;
      }
    }
  }
  g_kept.insert_or_assign(key, std::move(held));
}

std::optional<HeldStore> pop_held(const std::string& key) {
  const std::lock_guard lock(g_kept_mutex);
  const auto it = g_kept.find(key);
  if (it == g_kept.end()) return std::nullopt;
  HeldStore held = std::move(it->second);
  g_kept.erase(it);
  return held;
}

// Writes the held changes of `path` (the caller holds its StateFileLock):
// onto the file as it is now, building only the text of entries the file
// does not hold when it is the one last written. Nothing to write: nothing
// happens. A failed write keeps the changes held.
IoResult<OrphanStoreCounts> write_held(const std::filesystem::path& path) {
  const std::string key = path.string();
  OrphanStoreCounts counts;
  for (int attempt = 0;; ++attempt) {
    {
      const std::lock_guard lock(g_kept_mutex);
      const auto it = g_kept.find(key);
      if (it == g_kept.end() || !it->second.dirty) return counts;
    }
    auto taken = take_store(path, load_orphan_store_to_change);
    if (!taken) return std::unexpected(std::move(taken.error()));
    counts.read += taken->read;
    HeldStore& held = taken->held;
    if (!held.dirty) {
      put_held(key, std::move(held));
      return counts;
    }
    auto written = write_orphan_file(path, held.store, held.text, held.inserted, counts);
    if (!written && written.error().kind == IoErrorKind::interrupted && attempt < 2) {
      // The file changed while its text was copied: read as another's.
      held.text.stamp.reset();
      put_held(key, std::move(held));
      continue;
    }
    if (!written) {
      put_held(key, std::move(held));
      return std::unexpected(std::move(written.error()));
    }
    counts.written = true;
    held.text = std::move(*written);
    held.inserted.clear();
    held.dirty = false;
    put_held(key, std::move(held));
    const std::lock_guard lock(g_kept_mutex);
    FlushState& state = flush_state(key);
    state.done.last = counts;
    ++state.done.count;
    return counts;
  }
}

// The writer of `path`'s held changes: under the file's lock, onto the file
// as it is then. A failed write is printed; its changes stay held.
std::shared_ptr<WriteBehind> writer_of(const std::filesystem::path& path) {
  const std::string key = path.string();
  const std::lock_guard lock(g_kept_mutex);
  FlushState& state = flush_state(key);
  if (!state.writer) {
    state.writer = WriteBehind::create(path, kOrphanStorePace, [path]() -> std::optional<std::uint64_t> {
      const StateFileLock lock(path);
      auto written = write_held(path);
      if (!written) {
        print_err_line("orphan store save failed: " + written.error().message);
        return std::nullopt;
      }
      return written->written ? written->built + written->copied : 0;
    });
  }
  return state.writer;
}

}  // namespace

IoResult<TakenStore> take_store(const std::filesystem::path& path, OrphanStoreLoad load) {
  const std::string key = path.string();
  std::optional<HeldStore> held = pop_held(key);
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (held && same_file(held->text.stamp, stamp)) return TakenStore{std::move(*held), 0};
  std::optional<HeldStore> changes;
  if (held && held->dirty) changes = changes_of(std::move(*held));
  held.reset();
  auto loaded = load(path);
  if (!loaded) {
    if (changes) put_held(key, std::move(*changes));
    return std::unexpected(std::move(loaded.error()));
  }
  TakenStore taken{held_from_file(std::move(*loaded), stamp), 0};
  taken.read = stamp && stamp->exists ? static_cast<std::uint64_t>(stamp->size) : 0;
  if (changes) {
    taken.held.tip = changes->tip;
    taken.held.dirty = apply_changes(taken.held.store, std::move(*changes));
  }
  return taken;
}

IoStatus give_back(const std::filesystem::path& path, TakenStore taken, bool changed) {
  const std::string key = path.string();
  OrphanStoreCounts counts{taken.read, 0, 0, false};
  if (changed) taken.held.dirty = true;
  const bool dirty = taken.held.dirty;
  put_held(key, std::move(taken.held));
  IoStatus status;
  if (dirty) {
    if (find_current_runtime() != nullptr) {
      writer_of(path)->changed();
    } else if (auto written = write_held(path); written) {
      counts.read += written->read;
      counts.built = written->built;
      counts.copied = written->copied;
      counts.written = written->written;
    } else {
      status = std::unexpected(std::move(written.error()));
    }
  }
  count(key, counts);
  return status;
}

OrphanStoreCounts last_orphan_store_counts(const std::filesystem::path& path) {
  const std::lock_guard lock(g_kept_mutex);
  const auto it = g_counts.find(path.string());
  return it == g_counts.end() ? OrphanStoreCounts{} : it->second;
}

OrphanStoreFlushes orphan_store_flushes(const std::filesystem::path& path) {
  const std::lock_guard lock(g_kept_mutex);
  const auto it = g_flush.find(path.string());
  return it == g_flush.end() ? OrphanStoreFlushes{} : it->second.done;
}

void flush_orphan_stores() {
  std::vector<std::string> keys;
  {
    const std::lock_guard lock(g_kept_mutex);
    for (const auto& [key, held] : g_kept) {
      if (held.dirty) keys.push_back(key);
    }
  }
  for (const std::string& key : keys) writer_of(key)->flush();
}

}  // namespace qeln::p2p
