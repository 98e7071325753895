#include "p2p/orphans.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "ledger/block.h"
#include "ledger/files.h"
#include "ledger/fork_choice.h"
#include "ledger/json.h"
#include "ledger/json_pieces.h"
#include "ledger/ledger_json.h"
#include "p2p/settings.h"
#include "p2p/state_file.h"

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

// ---- the store the adding and importing paths last wrote, kept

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

struct StoreText {
  FileStamp stamp;
  std::unordered_map<std::string, RecordText> records;
  std::unordered_map<std::string, SetText> parents;
  std::unordered_map<std::uint64_t, SetText> heights;
};

// The store as a path's operation has it: the one kept (with its file's
// text) while the file is the one last written, else as read.
struct TakenStore {
  OrphanBlockStore store;
  std::optional<StoreText> text;  // the file's layout, when it is ours
  std::uint64_t read = 0;         // bytes read from the file for it
  HashSet inserted;               // hashes stored (again) since it was taken
  bool changed = false;
};

struct KeptStore {
  OrphanBlockStore store;
  StoreText text;
};

// A node keeps one orphan file; tests a few more.
constexpr std::size_t kKeptPaths = 4;

std::mutex g_kept_mutex;
std::map<std::string, KeptStore> g_kept;
std::map<std::string, OrphanStoreCounts> g_counts;

void count(const std::string& key, OrphanStoreCounts counts) {
  const std::lock_guard lock(g_kept_mutex);
  if (g_counts.size() >= kKeptPaths && !g_counts.contains(key)) g_counts.erase(g_counts.begin());
  g_counts[key] = counts;
}

// The store of `path` for one operation under its StateFileLock. The file
// is read only when it is not the one kept; `load` reads it then.
template <class Load>
IoResult<TakenStore> take_store(const std::filesystem::path& path, Load load) {
  const std::string key = path.string();
  std::optional<KeptStore> kept;
  {
    const std::lock_guard lock(g_kept_mutex);
    if (auto it = g_kept.find(key); it != g_kept.end()) {
      kept = std::move(it->second);
      g_kept.erase(it);
    }
  }
  TakenStore taken;
  if (kept && file_stamp(path) == kept->text.stamp) {
    taken.store = std::move(kept->store);
    taken.text = std::move(kept->text);
    return taken;
  }
  kept.reset();
  const auto size = file_stamp(path);
  auto loaded = load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  taken.store = std::move(*loaded);
  taken.read = size && size->exists ? static_cast<std::uint64_t>(size->size) : 0;
  return taken;
}

// Back into memory as it is, the file untouched: only a store whose file is
// the one kept (nothing of it changed) is kept.
void give_back(const std::filesystem::path& path, TakenStore taken) {
  count(path.string(), OrphanStoreCounts{taken.read, 0, 0, false});
  if (!taken.text || taken.changed) return;
  const std::lock_guard lock(g_kept_mutex);
  if (g_kept.size() >= kKeptPaths) g_kept.erase(g_kept.begin());
  g_kept.insert_or_assign(path.string(), KeptStore{std::move(taken.store), std::move(*taken.text)});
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

// The store's file text (orphan_store_json's bytes) into `pieces`, the
// entries `taken.text` describes copied from `source`; `next` gets the
// layout of the new text.
void build_store_text(const TakenStore& taken, FilePieces& pieces, StoreText& next) {
  const StoreText* old = taken.text ? &*taken.text : nullptr;
  pieces.append("{\n  \"by_hash\": ");
  json::PrettyListPieces records(pieces, 2, '{');
  next.records.reserve(taken.store.by_hash.size());
  for (const auto& [hash, record] : taken.store.by_hash) {
    const RecordText* was = nullptr;
    if (old != nullptr && !taken.inserted.contains(hash)) {
      const auto it = old->records.find(hash);
      if (it != old->records.end() && it->second.inserted_at == record.inserted_at &&
          it->second.size == record.block_json.size()) {
        was = &it->second;
      }
    }
    const json::TextSpan span = was != nullptr ? records.copy(was->span) : records.build([&](json::Writer& w) {
      w.key(hash);
      json::write(w, record);
    });
    next.records.emplace(hash, RecordText{span, record.inserted_at, record.block_json.size()});
  }
  records.close();
  pieces.append(",\n  \"by_prev_hash\": ");
  write_index_pieces(pieces, taken.store.by_prev_hash, [](const std::string& k) -> const std::string& { return k; },
                     old != nullptr ? &old->parents : nullptr, next.parents);
  pieces.append(",\n  \"by_height\": ");
  write_index_pieces(pieces, taken.store.by_height, [](std::uint64_t k) { return std::to_string(k); },
                     old != nullptr ? &old->heights : nullptr, next.heights);
  pieces.append("\n}");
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

// save_orphan_store of the taken store, building only the text of entries
// the file does not hold; the store is kept with the file written.
IoStatus save_taken(const std::filesystem::path& path, TakenStore taken) {
  const ReadFd source(path);
  if (taken.text && (source.get() < 0 || file_stamp(source.get()) != taken.text->stamp)) taken.text.reset();
  FilePieces pieces;
  StoreText next;
  build_store_text(taken, pieces, next);
  const std::optional<FileStamp> source_stamp =
      taken.text ? std::optional<FileStamp>(taken.text->stamp) : std::nullopt;
  auto written = write_file_atomic_stamped(path, pieces, source.get(), source_stamp);
  if (!written && written.error().kind == IoErrorKind::interrupted && taken.text) {
    // The file changed while its text was copied: all of it built anew.
    taken.text.reset();
    return save_taken(path, std::move(taken));
  }
  count(path.string(), OrphanStoreCounts{taken.read, pieces.built_bytes(), pieces.copied_bytes(), written.has_value()});
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) {
    next.stamp = **written;
    const std::lock_guard lock(g_kept_mutex);
    if (g_kept.size() >= kKeptPaths) g_kept.erase(g_kept.begin());
    g_kept.insert_or_assign(path.string(), KeptStore{std::move(taken.store), std::move(next)});
  }
  return {};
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
  auto text = read_file_utf8(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (has_top_level_member(*text, "blocks")) return convert_legacy_orphan_store(*text);
  auto file = json::parse<OrphanFile>(*text);
  if (!file) return convert_legacy_orphan_store(*text);
  OrphanBlockStore store;
  store.by_hash = std::move(file->by_hash);
  rebuild_orphan_indexes(store);
  return store;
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

void remove_orphans_in_chain(OrphanBlockStore& store, const HashSet& chain_hashes) {
  std::vector<std::string> known;
  for (const auto& [hash, record] : store.by_hash) {
    if (chain_hashes.contains(hash)) known.push_back(hash);
  }
  for (const std::string& hash : known) remove_orphan(store, hash);
}

bool is_unconnectable_orphan(std::uint64_t tip_height, const HashSet& chain_hashes, const OrphanBlockStore& store,
                             const OrphanRecord& record) {
  return record.height <= tip_height && !chain_hashes.contains(record.prev_hash) &&
         !store.by_hash.contains(record.prev_hash);
}

std::size_t prune_unconnectable_orphans(OrphanBlockStore& store, const HashSet& chain_hashes,
                                        std::uint64_t tip_height) {
  std::size_t removed = 0;
  for (;;) {
    std::vector<std::string> doomed;
    for (const auto& [hash, record] : store.by_hash) {
      if (is_unconnectable_orphan(tip_height, chain_hashes, store, record)) doomed.push_back(hash);
    }
    if (doomed.empty()) return removed;
    for (const std::string& hash : doomed) remove_orphan(store, hash);
    removed += doomed.size();
  }
}

std::vector<std::string> orphans_with_parent(const OrphanBlockStore& store, const HashSet& chain_hashes) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& [hash, record] : store.by_hash) {
    if (chain_hashes.contains(record.prev_hash)) found.emplace_back(record.height, hash);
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
  auto taken = take_store(path, [](const std::filesystem::path& p) {
    return load_for_update<OrphanBlockStore>(p, load_orphan_store,
                                             [] { return IoResult<OrphanBlockStore>(new_orphan_store()); });
  });
  if (!taken) return std::unexpected(taken.error().message);
  std::string hash = block_hash_hex(block.header);
  auto inserted = insert_orphan_block(taken->store, block, unix_now(), tip_height);
  if (!inserted || !*inserted) {
    give_back(path, std::move(*taken));
    return inserted;
  }
  taken->inserted.insert(std::move(hash));
  taken->changed = true;
  if (auto saved = save_taken(path, std::move(*taken)); !saved) return std::unexpected(saved.error().message);
  return true;
}

Result<std::uint64_t> import_connectable_orphans(Chain& chain, const std::filesystem::path& path,
                                                 std::size_t* first_changed) {
  StateFileLock lock(path);
  auto taken = take_store(path, load_orphan_store);
  if (!taken) return 0;
  OrphanBlockStore& store = taken->store;
  // Nothing stored and the file as written: nothing to import, prune or
  // write again (the same bytes).
  if (store.by_hash.empty() && taken->text) {
    give_back(path, std::move(*taken));
    return 0;
  }
  HashSet in_chain = chain_hash_set(chain);
  const auto tip_height = [&chain] { return chain.blocks.empty() ? 0 : chain.blocks.size() - 1; };
  const std::size_t before = store.by_hash.size();
  const auto reinsert = [&](const Block& block) {
    if (insert_orphan_block(store, block, unix_now(), tip_height()).value_or(false)) {
      taken->inserted.insert(block_hash_hex(block.header));
    }
  };

  prune_orphans_below(store, tip_height());
  remove_orphans_in_chain(store, in_chain);
  prune_unconnectable_orphans(store, in_chain, tip_height());
  enforce_orphan_limit(store, tip_height());
  taken->changed = store.by_hash.size() != before;

  std::uint64_t accepted = 0;
  for (;;) {
    const std::vector<std::string> candidates = orphans_with_parent(store, in_chain);
    if (candidates.empty()) break;
    taken->changed = true;
    bool progress = false;
    for (const std::string& hash : candidates) {
      auto record = remove_orphan(store, hash);
      if (!record) continue;
      auto block = parse_block_json(record->block_json);
      if (!block) continue;
      const std::string block_hash = block_hash_hex(block->header);
      if (in_chain.contains(block_hash)) continue;
      const ForkChoiceOutcome outcome = accept_block(chain, *block);
      if (outcome.adopted()) {
        if (first_changed != nullptr) *first_changed = std::min<std::size_t>(*first_changed, outcome.fork_height + 1);
        in_chain = chain_hash_set(chain);
        ++accepted;
        progress = true;
      } else if (outcome.kind == ForkChoiceOutcome::Kind::not_adopted) {
        reinsert(*block);
      } else if (!in_chain.contains(block_hash) && !in_chain.contains(block->header.prev_hash)) {
        reinsert(*block);
      }
    }
    remove_orphans_in_chain(store, in_chain);
    prune_unconnectable_orphans(store, in_chain, tip_height());
    enforce_orphan_limit(store, tip_height());
    if (!progress) break;
  }
  // Unchanged and still the file written: the same bytes, not written again.
  if (!taken->changed && taken->text) {
    give_back(path, std::move(*taken));
    return accepted;
  }
  if (auto saved = save_taken(path, std::move(*taken)); !saved) {
    return std::unexpected("orphan store save failed: " + saved.error().message);
  }
  return accepted;
}

OrphanStoreCounts last_orphan_store_counts(const std::filesystem::path& path) {
  const std::lock_guard lock(g_kept_mutex);
  const auto it = g_counts.find(path.string());
  return it == g_counts.end() ? OrphanStoreCounts{} : it->second;
}

}  // namespace qeln::p2p
