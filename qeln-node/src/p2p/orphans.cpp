#include "p2p/orphans.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "ledger/block.h"
#include "ledger/files.h"
#include "ledger/fork_choice.h"
#include "ledger/json.h"
#include "ledger/json_pieces.h"
#include "ledger/ledger_json.h"
#include "p2p/console.h"
#include "p2p/settings.h"
#include "p2p/state_file.h"
#include "runtime/async.h"
#include "runtime/write_behind.h"

namespace qeln::p2p {
namespace {

// The current file form as read; the index members are checked for form
// only and then rebuilt from by_hash.
struct OrphanFile {
  std::unordered_map<std::string, OrphanRecord> by_hash;
  std::unordered_map<std::string, std::vector<std::string>> by_prev_hash;
  std::unordered_map<std::string, std::vector<std::string>> by_height;
};

constexpr auto describe(json::Tag<OrphanFile>) {
  using F = OrphanFile;
  return json::record<F>("OrphanBlockStore", json::field("by_hash", &F::by_hash, json::defaulted),
                         json::field("by_prev_hash", &F::by_prev_hash, json::defaulted),
                         json::field("by_height", &F::by_height, json::defaulted));
}

struct LegacyOrphanFile {
  std::unordered_map<std::string, std::string> blocks;
};

constexpr auto describe(json::Tag<LegacyOrphanFile>) {
  return json::record<LegacyOrphanFile>("LegacyOrphanStore", json::field("blocks", &LegacyOrphanFile::blocks));
}

// Whether the text is an object holding a top-level member `name`.
bool has_top_level_member(std::string_view text, std::string_view name) {
  json::Reader r(text);
  if (r.peek() != '{' || !r.enter_container()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    if (r.next_member(first, key) != json::Reader::Step::item) return false;
    if (key == name) return true;
    if (!r.skip_value()) return false;
  }
}

void index_record(OrphanBlockStore& store, const std::string& hash, const OrphanRecord& record) {
  store.by_prev_hash[record.prev_hash].insert(hash);
  store.by_height[record.height].insert(hash);
}

std::size_t total_block_bytes(const OrphanBlockStore& store) {
  std::size_t total = 0;
  for (const auto& [hash, record] : store.by_hash) total += record.block_json.size();
  return total;
}

void write_hash_sets(json::Writer& w, const auto& index, auto key_text) {
  w.begin_object();
  for (const auto& [key, hashes] : index) {
    w.key(key_text(key));
    w.begin_array();
    for (const std::string& hash : hashes) w.string(hash);
    w.end_array();
  }
  w.end_object();
}

// ---- the store kept in memory, written behind its changes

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

// Where a record's text lies in the file, and what tells it from another
// record under the same hash (one stored again has a new insertion time or
// other block text).
struct RecordText {
  json::TextSpan span;
  std::uint64_t inserted_at = 0;
  std::size_t size = 0;
};

// Where an index entry's text lies, and a fingerprint of its hash texts in
// the order they are written.
struct SetText {
  json::TextSpan span;
  std::uint64_t fingerprint = 0;
};

std::uint64_t fingerprint_of(const HashSet& hashes) {
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (const std::string& hash : hashes) {
    for (const char c : hash) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    h = (h ^ 0xff) * 1099511628211ULL;
  }
  return h ^ hashes.size();
}

// The file a held store stands on: its stamp (none: never taken for the
// file as it is) and each of its records; with where every entry's text
// lies when it is a file this process wrote (laid_out).
struct StoreText {
  std::optional<FileStamp> stamp;
  bool laid_out = false;
  std::unordered_map<std::string, RecordText> records;
  std::unordered_map<std::string, SetText> parents;
  std::unordered_map<std::uint64_t, SetText> heights;
};

// A path's store as this process has it: the file it stands on, and the
// changes made since (records not in that file or not as it has them were
// stored; records of the file missing from the store were removed).
struct HeldStore {
  OrphanBlockStore store;
  StoreText text;
  HashSet inserted;                  // stored (again) since that file
  bool dirty = false;                // holds changes the file does not
  std::optional<std::uint64_t> tip;  // the last change's, for the limits
};

bool same_file(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) { return a && b && *a == *b; }

// Whether the held store's record under `hash` is one its file lacks or
// has otherwise.
bool is_stored_since(const HeldStore& held, const std::string& hash, const OrphanRecord& record) {
  if (held.inserted.contains(hash)) return true;
  const auto it = held.text.records.find(hash);
  return it == held.text.records.end() || it->second.inserted_at != record.inserted_at ||
         it->second.size != record.block_json.size();
}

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
    if (is_stored_since(held, hash, record)) changes.store.by_hash.emplace(hash, std::move(record));
  }
  for (auto& [hash, mark] : held.text.records) {
    if (!held.store.by_hash.contains(hash)) changes.text.records.emplace(hash, mark);
  }
  for (const auto& [hash, record] : changes.store.by_hash) index_record(changes.store, hash, record);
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
    index_record(store, hash, record);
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

struct TakenStore {
  HeldStore held;
  std::uint64_t read = 0;  // bytes read from the file for it
};

// The store of `path` for one operation under its StateFileLock: the one
// held, with its changes, while the file is the one it stands on. Else the
// file is read (`load`) and the held changes not written yet are carried
// over onto it; when the read fails they stay held and its error returns.
template <class Load>
IoResult<TakenStore> take_store(const std::filesystem::path& path, Load load) {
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

IoResult<OrphanBlockStore> load_to_change(const std::filesystem::path& path) {
  return load_for_update<OrphanBlockStore>(path, load_orphan_store,
                                           [] { return IoResult<OrphanBlockStore>(new_orphan_store()); });
}

template <class Index, class KeyText>
void write_index_pieces(FilePieces& pieces, const Index& index, KeyText key_text,
                        const std::unordered_map<typename Index::key_type, SetText>* old,
                        std::unordered_map<typename Index::key_type, SetText>& next) {
  json::PrettyListPieces entries(pieces, 2, '{');
  next.reserve(index.size());
  for (const auto& [key, hashes] : index) {
    const std::uint64_t fingerprint = fingerprint_of(hashes);
    const SetText* was = nullptr;
    if (old != nullptr) {
      const auto it = old->find(key);
      if (it != old->end() && it->second.fingerprint == fingerprint) was = &it->second;
    }
    const json::TextSpan span = was != nullptr ? entries.copy(was->span) : entries.build([&](json::Writer& w) {
      w.key(key_text(key));
      w.begin_array();
      for (const std::string& hash : hashes) w.string(hash);
      w.end_array();
    });
    next.emplace(key, SetText{span, fingerprint});
  }
  entries.close();
}

constexpr std::size_t kMadeLaterBytes = 64 * 1024;

// The store's file text (orphan_store_json's bytes) into `pieces`, the
// entries of a laid-out file copied from it; `next` gets the layout of the
// new text. The store must stay as it is until the pieces are written.
void build_store_text(const HeldStore& held, FilePieces& pieces, StoreText& next) {
  const StoreText* old = held.text.laid_out ? &held.text : nullptr;
  pieces.append("{\n  \"by_hash\": ");
  json::PrettyListPieces records(pieces, 2, '{');
  next.records.reserve(held.store.by_hash.size());
  for (const auto& [hash, record] : held.store.by_hash) {
    const RecordText* was = nullptr;
    if (old != nullptr && !is_stored_since(held, hash, record)) was = &old->records.at(hash);
    const auto write = [&](json::Writer& w) {
      w.key(hash);
      json::write(w, record);
    };
    // A large record's text is made again by the write, not held beside the
    // store (a write takes every record stored since the last one).
    const json::TextSpan span = was != nullptr                            ? records.copy(was->span)
                                : record.block_json.size() >= kMadeLaterBytes ? records.build_later(write)
                                                                            : records.build(write);
    next.records.emplace(hash, RecordText{span, record.inserted_at, record.block_json.size()});
  }
  records.close();
  pieces.append(",\n  \"by_prev_hash\": ");
  write_index_pieces(pieces, held.store.by_prev_hash, [](const std::string& k) -> const std::string& { return k; },
                     old != nullptr ? &old->parents : nullptr, next.parents);
  pieces.append(",\n  \"by_height\": ");
  write_index_pieces(pieces, held.store.by_height, [](std::uint64_t k) { return std::to_string(k); },
                     old != nullptr ? &old->heights : nullptr, next.heights);
  pieces.append("\n}");
  next.laid_out = true;
}

class ReadFd {
 public:
  explicit ReadFd(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
    auto taken = take_store(path, load_to_change);
    if (!taken) return std::unexpected(std::move(taken.error()));
    counts.read += taken->read;
    HeldStore& held = taken->held;
    if (!held.dirty) {
      put_held(key, std::move(held));
      return counts;
    }
    const ReadFd source(path);
    const bool copying = held.text.laid_out && source.get() >= 0 && same_file(file_stamp(source.get()), held.text.stamp);
    if (!copying) held.text.laid_out = false;
    FilePieces pieces;
    StoreText next;
    build_store_text(held, pieces, next);
    auto written = write_file_atomic_stamped(path, pieces, copying ? source.get() : -1,
                                             copying ? held.text.stamp : std::nullopt);
    counts.built += pieces.built_bytes();
    counts.copied += pieces.copied_bytes();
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
    next.stamp = *written;
    held.text = std::move(next);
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
    state.writer = WriteBehind::create(kOrphanStorePace, [path]() -> std::uint64_t {
      const StateFileLock lock(path);
      auto written = write_held(path);
      if (!written) {
        print_err_line("orphan store save failed: " + written.error().message);
        return 0;
      }
      return written->written ? written->built + written->copied : 0;
    });
  }
  return state.writer;
}

// The end of an operation under the file's lock: the store goes back into
// memory; a changed one is written behind it, or at once in a process
// without a runtime (whose write's error is then returned).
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

}  // namespace

OrphanBlockStore new_orphan_store() { return {}; }

void rebuild_orphan_indexes(OrphanBlockStore& store) {
  store.by_prev_hash.clear();
  store.by_height.clear();
  for (const auto& [hash, record] : store.by_hash) index_record(store, hash, record);
  enforce_orphan_limit(store);
}

Result<bool> insert_orphan_block(OrphanBlockStore& store, const Block& block, std::uint64_t now,
                                 std::optional<std::uint64_t> tip_height) {
  std::string hash = block_hash_hex(block.header);
  if (store.by_hash.contains(hash)) return false;
  OrphanRecord record;
  serialize_block_compact(block, record.block_json);
  record.height = block.header.height;
  record.prev_hash = block.header.prev_hash;
  record.inserted_at = now;
  index_record(store, hash, record);
  store.by_hash.emplace(std::move(hash), std::move(record));
  enforce_orphan_limit(store, tip_height);
  return true;
}

void enforce_orphan_limit(OrphanBlockStore& store, std::optional<std::uint64_t> tip_height) {
  std::size_t bytes = total_block_bytes(store);
  if (store.by_hash.size() <= kMaxOrphans && bytes <= kMaxOrphanBlockBytes) return;
  std::uint64_t reference = 0;
  if (tip_height) {
    reference = *tip_height;
  } else {
    for (const auto& [hash, record] : store.by_hash) reference = std::max(reference, record.height);
  }
  const auto distance = [reference](const OrphanRecord& r) {
    return r.height > reference ? r.height - reference : reference - r.height;
  };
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
    const std::string hash = victim->first;
    remove_orphan(store, hash);
  }
}

std::optional<OrphanRecord> remove_orphan(OrphanBlockStore& store, std::string_view hash) {
  auto it = store.by_hash.find(std::string(hash));
  if (it == store.by_hash.end()) return std::nullopt;
  OrphanRecord record = std::move(it->second);
  const std::string key = it->first;
  store.by_hash.erase(it);
  if (auto parent = store.by_prev_hash.find(record.prev_hash); parent != store.by_prev_hash.end()) {
    parent->second.erase(key);
    if (parent->second.empty()) store.by_prev_hash.erase(parent);
  }
  if (auto level = store.by_height.find(record.height); level != store.by_height.end()) {
    level->second.erase(key);
    if (level->second.empty()) store.by_height.erase(level);
  }
  return record;
}

IoResult<OrphanBlockStore> convert_legacy_orphan_store(std::string_view text, std::uint64_t now) {
  auto legacy = json::parse<LegacyOrphanFile>(text);
  if (!legacy) {
    return std::unexpected(IoError{IoErrorKind::invalid_data, "orphan block store parse failed: " + legacy.error()});
  }
  OrphanBlockStore store;
  for (const auto& [name, block_text] : legacy->blocks) {
    auto block = parse_block_json(block_text);
    if (!block) {
      return std::unexpected(IoError{IoErrorKind::invalid_data, "legacy orphan block parse failed: " + block.error()});
    }
    if (auto inserted = insert_orphan_block(store, *block, now); !inserted) {
      return std::unexpected(IoError{IoErrorKind::other, inserted.error()});
    }
  }
  rebuild_orphan_indexes(store);
  return store;
}

IoResult<OrphanBlockStore> load_orphan_store(const std::filesystem::path& path) {
  // A load that cannot get its memory reads as a damaged file, which the
  // store's writers set aside.
  try {
    auto text = read_file_utf8(path, kMaxOrphanFileBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    if (has_top_level_member(*text, "blocks")) return convert_legacy_orphan_store(*text);
    auto file = json::parse<OrphanFile>(*text);
    if (!file) return convert_legacy_orphan_store(*text);
    OrphanBlockStore store;
    store.by_hash = std::move(file->by_hash);
    rebuild_orphan_indexes(store);
    return store;
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        IoError{IoErrorKind::invalid_data, "orphan block store parse failed: not enough memory to load the file"});
  }
}

std::string orphan_store_json(const OrphanBlockStore& store) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("by_hash");
  w.begin_object();
  for (const auto& [hash, record] : store.by_hash) {
    w.key(hash);
    json::write(w, record);
  }
  w.end_object();
  w.key("by_prev_hash");
  write_hash_sets(w, store.by_prev_hash, [](const std::string& k) -> const std::string& { return k; });
  w.key("by_height");
  write_hash_sets(w, store.by_height, [](std::uint64_t k) { return std::to_string(k); });
  w.end_object();
  return out;
}

IoStatus save_orphan_store(const OrphanBlockStore& store, const std::filesystem::path& path) {
  return write_file_atomic(path, orphan_store_json(store));
}

void prune_orphans_below(OrphanBlockStore& store, std::uint64_t tip_height) {
  const std::uint64_t cutoff = tip_height < kOrphanPruneDepth ? 0 : tip_height - kOrphanPruneDepth;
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

bool is_unconnectable_orphan(std::uint64_t tip_height, const ChainHashes& chain, const OrphanBlockStore& store,
                             const OrphanRecord& record) {
  return record.height <= tip_height && !chain.holds_parent(record.prev_hash, record.height) &&
         !store.by_hash.contains(record.prev_hash);
}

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
  std::sort(found.begin(), found.end());
  std::vector<std::string> hashes;
  hashes.reserve(found.size());
  for (auto& [height, hash] : found) hashes.push_back(std::move(hash));
  return hashes;
}

HashSet chain_hash_set(const Chain& chain) {
  HashSet hashes;
  hashes.reserve(chain.blocks.size());
  for (const Block& b : chain.blocks) hashes.insert(block_hash_hex(b.header));
  return hashes;
}

Status check_orphan_pow(const Block& block) {
  const BlockHeader& h = block.header;
  if (h.difficulty >= 1 && h.difficulty <= 250 && meets_pow(h)) return {};
  return std::unexpected(
      fmt::format("orphan block proof of work invalid: difficulty={} hash={}", h.difficulty, block_hash_hex(h)));
}

Status check_orphan_height(const Block& block, std::uint64_t tip_height) {
  const std::uint64_t above = p2p_policy().max_orphan_height_above_tip;
  const std::uint64_t limit = tip_height > UINT64_MAX - above ? UINT64_MAX : tip_height + above;
  if (block.header.height <= limit) return {};
  return std::unexpected(fmt::format("orphan block too far above the tip: height={} tip={} max_above={}",
                                     block.header.height, tip_height, above));
}

Result<bool> park_orphan_block(const std::filesystem::path& path, const Block& block, std::uint64_t tip_height) {
  if (auto pow = check_orphan_pow(block); !pow) return std::unexpected(pow.error());
  if (auto near = check_orphan_height(block, tip_height); !near) return std::unexpected(near.error());
  StateFileLock lock(path);
  auto taken = take_store(path, load_to_change);
  if (!taken) return std::unexpected(taken.error().message);
  HeldStore& held = taken->held;
  std::string hash = block_hash_hex(block.header);
  auto inserted = insert_orphan_block(held.store, block, unix_now(), tip_height);
  const bool changed = inserted && *inserted;
  if (changed) {
    held.inserted.insert(std::move(hash));
    held.tip = tip_height;
  }
  if (auto saved = give_back(path, std::move(*taken), changed); !saved) return std::unexpected(saved.error().message);
  return inserted;
}

Result<std::uint64_t> import_connectable_orphans(Chain& chain, const std::filesystem::path& path,
                                                 std::size_t* first_changed, HeaderTable* table) {
  StateFileLock lock(path);
  auto taken = take_store(path, load_orphan_store);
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
  table->follow(chain);
  const ChainHashes in_chain(*table);
  const auto tip_height = [&chain] { return chain.blocks.empty() ? 0 : chain.blocks.size() - 1; };
  const std::size_t before = store.by_hash.size();
  const auto reinsert = [&](const Block& block) {
    if (insert_orphan_block(store, block, unix_now(), tip_height()).value_or(false)) {
      held.inserted.insert(block_hash_hex(block.header));
    }
  };

  prune_orphans_below(store, tip_height());
  remove_orphans_in_chain(store, in_chain);
  prune_unconnectable_orphans(store, in_chain, tip_height());
  enforce_orphan_limit(store, tip_height());
  bool changed = store.by_hash.size() != before;

  std::uint64_t accepted = 0;
  for (;;) {
    const std::vector<std::string> candidates = orphans_with_parent(store, in_chain);
    if (candidates.empty()) break;
    changed = true;
    bool progress = false;
    for (const std::string& hash : candidates) {
      auto record = remove_orphan(store, hash);
      if (!record) continue;
      auto block = parse_block_json(record->block_json);
      if (!block) continue;
      const std::string block_hash = block_hash_hex(block->header);
      const std::uint64_t height = block->header.height;
      if (in_chain.holds(block_hash, height)) continue;
      const ForkChoiceOutcome outcome = accept_block(chain, *block);
      if (outcome.adopted()) {
        if (first_changed != nullptr) *first_changed = std::min<std::size_t>(*first_changed, outcome.fork_height + 1);
        table->follow(chain);  // an adopted branch may have replaced blocks
        ++accepted;
        progress = true;
      } else if (outcome.kind == ForkChoiceOutcome::Kind::not_adopted) {
        reinsert(*block);
      } else if (!in_chain.holds(block_hash, height) && !in_chain.holds_parent(block->header.prev_hash, height)) {
        reinsert(*block);
      }
    }
    remove_orphans_in_chain(store, in_chain);
    prune_unconnectable_orphans(store, in_chain, tip_height());
    enforce_orphan_limit(store, tip_height());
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
