/*
 * Turns an OrphanBlockStore into its JSON file and back. A load decides between the legacy and the
 * current form, takes the records alone from the file and derives both indexes from them, which
 * also applies the store's limits. A write goes through build_store_text, which makes the same
 * bytes as orphan_store_json but can copy an unchanged entry's text out of the file on disk. The
 * spans that allow this are kept in a StoreText: write_orphan_file fills a new one, stamps it
 * after a successful write and returns it, to serve as the old layout of the next write.
 */
#include "p2p/orphan_file.h"

#include <new>

#include "ledger/block.h"
#include "ledger/descriptor.h"
#include "ledger/file_copy.h"
#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "p2p/state_file.h"

namespace qeln::p2p {
namespace {

// The current file form as read; the index members are checked for form
// only and then rebuilt from by_hash.
struct OrphanFile {
  std::unordered_map<std::string, OrphanRecord> by_hash;
  std::unordered_map<std::string, std::vector<std::string>> by_prev_hash;
  // The heights stay text here, so a key that is not a number does not fail the load; the index is
  // dropped anyway.
  std::unordered_map<std::string, std::vector<std::string>> by_height;
};

constexpr auto describe(json::Tag<OrphanFile>) {
  using F = OrphanFile;
  // With a default for all three members, `{}` loads as an empty store and a file without its
  // indexes is accepted.
  return json::record<F>("OrphanBlockStore", json::field("by_hash", &F::by_hash, json::defaulted),
                         json::field("by_prev_hash", &F::by_prev_hash, json::defaulted),
                         json::field("by_height", &F::by_height, json::defaulted));
}

struct LegacyOrphanFile {
  // Each value is a block's JSON held as a string. The keys are not used: a block's hash is
  // computed again from its header.
  std::unordered_map<std::string, std::string> blocks;
};

constexpr auto describe(json::Tag<LegacyOrphanFile>) {
  return json::record<LegacyOrphanFile>("LegacyOrphanStore", json::field("blocks", &LegacyOrphanFile::blocks));
}

// Whether the text is an object holding a top-level member `name`.
bool has_top_level_member(std::string_view text, std::string_view name) {
  // Skips from member to member without building values and stops at the first match, so text
  // after it is not looked at. Broken text gives false just as a missing member does; the full
  // parse that follows reports the error.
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

// JSON keys must be strings, so key_text turns the index key into one: the parent hash as it is,
// the height in decimal.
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

// Depends on the order of iteration: the same hashes in another order give another fingerprint,
// and the entry is built again. That is needed, since the copied text would list them in the old
// order.
std::uint64_t fingerprint_of(const HashSet& hashes) {
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (const std::string& hash : hashes) {
    for (const char c : hash) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // Closes each hash with a byte that UTF-8 text cannot contain, so that {"ab", "c"} and {"a",
    // "bc"} do not feed the same bytes.
    h = (h ^ 0xff) * 1099511628211ULL;
  }
  return h ^ hashes.size();
}

// Writes one index as a JSON object and records in `next` where each entry lies in the new text.
// Without `old`, each entry is built; with it, one whose key and fingerprint both match is copied,
// its texts not being compared.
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

// Measured on the block text, for records that are not copied: 65535 bytes are built at once,
// 65536 are left to the write.
constexpr std::size_t kMadeLaterBytes = 64 * 1024;

// The store's file text (orphan_store_json's bytes) into `pieces`, the
// entries of a laid-out file (`old`, when given) copied from it; `next` gets
// the layout of the new text. The store must stay as it is until the pieces
// are written.
void build_store_text(const OrphanBlockStore& store, const StoreText* old, const HashSet& inserted,
                      FilePieces& pieces, StoreText& next) {
  // These literals repeat the pretty writer's layout by hand: indent, line breaks and the space
  // after the colon must match orphan_store_json.
  pieces.append("{\n  \"by_hash\": ");
  json::PrettyListPieces records(pieces, 2, '{');
  next.records.reserve(store.by_hash.size());
  for (const auto& [hash, record] : store.by_hash) {
    const RecordText* was = nullptr;
    // at() cannot throw here: is_stored_since returns false only for a hash that the old file's
    // records hold.
    if (old != nullptr && !is_stored_since(*old, inserted, hash, record)) was = &old->records.at(hash);
    // Holds references into store.by_hash, and build_later runs it during the write. Removing the
    // record before then would leave them dangling.
    const auto write = [&](json::Writer& w) {
      w.key(hash);
      json::write(w, record);
    };
    // A large record's text is made again by the write, not held beside the
    // store (a write takes every record stored since the last one).
    const json::TextSpan span = was != nullptr                            ? records.copy(was->span)
                                : record.block_json.size() >= kMadeLaterBytes ? records.build_later(write)
                                                                            : records.build(write);
    // Time and size are kept beside the span because is_stored_since compares them at the next
    // write.
    next.records.emplace(hash, RecordText{span, record.inserted_at, record.block_json.size()});
  }
  records.close();
  pieces.append(",\n  \"by_prev_hash\": ");
  write_index_pieces(pieces, store.by_prev_hash, [](const std::string& k) -> const std::string& { return k; },
                     old != nullptr ? &old->parents : nullptr, next.parents);
  pieces.append(",\n  \"by_height\": ");
  write_index_pieces(pieces, store.by_height, [](std::uint64_t k) { return std::to_string(k); },
                     old != nullptr ? &old->heights : nullptr, next.heights);
  pieces.append("\n}");
  next.laid_out = true;
}

}  // namespace

// Two absent stamps count as different here, whereas comparing the optionals directly would call
// them equal.
bool same_file(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) { return a && b && *a == *b; }

bool is_stored_since(const StoreText& file, const HashSet& inserted, const std::string& hash,
                     const OrphanRecord& record) {
  // Catches a record removed and stored again with the same insertion time and text length, which
  // the comparison below cannot tell apart.
  if (inserted.contains(hash)) return true;
  const auto it = file.records.find(hash);
  return it == file.records.end() || it->second.inserted_at != record.inserted_at ||
         it->second.size != record.block_json.size();
}

IoResult<OrphanBlockStore> load_orphan_store_to_change(const std::filesystem::path& path) {
  return load_for_update<OrphanBlockStore>(path, load_orphan_store,
                                           [] { return IoResult<OrphanBlockStore>(new_orphan_store()); });
}

IoResult<StoreText> write_orphan_file(const std::filesystem::path& path, const OrphanBlockStore& store,
                                      StoreText& file, const HashSet& inserted, OrphanStoreCounts& counts) {
  // Opened before the stamp is taken, so the file checked and the file copied from are the same
  // one even if the path is replaced meanwhile. It stays open until the write is done.
  const Descriptor source = open_for_copy(path);
  const bool copying = file.laid_out && source.valid() && same_file(file_stamp(source.get()), file.stamp);
  if (!copying) file.laid_out = false;
  FilePieces pieces;
  StoreText next;
  build_store_text(store, file.laid_out ? &file : nullptr, inserted, pieces, next);
  auto written =
      write_file_atomic_stamped(path, pieces, copying ? source.get() : -1, copying ? file.stamp : std::nullopt);
  // Counted before the result is checked, so a failed write adds its bytes too.
  counts.built += pieces.built_bytes();
  counts.copied += pieces.copied_bytes();
  if (!written) return std::unexpected(std::move(written.error()));
  next.stamp = *written;
  return next;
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
    // Only an error ends the conversion. Two names for the same block give false the second time,
    // and the first record stays.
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
    // Must come before the current form is tried: its members all have defaults, so a legacy file
    // could pass there as an empty store.
    if (has_top_level_member(*text, "blocks")) return convert_legacy_orphan_store(*text);
    auto file = json::parse<OrphanFile>(*text);
    // Text that fits neither form gets its invalid_data error from the legacy parse.
    if (!file) return convert_legacy_orphan_store(*text);
    OrphanBlockStore store;
    store.by_hash = std::move(file->by_hash);
    // No tip is known here, so if the file exceeds the limits, eviction measures distance from the
    // highest record.
    rebuild_orphan_indexes(store);
    return store;
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        IoError{IoErrorKind::invalid_data, "orphan block store parse failed: not enough memory to load the file"});
  }
}

// Builds the whole text in memory. A change of member order or layout here must be made in
// build_store_text as well.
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

// Returns no layout or stamp, so the file written here cannot serve as a copy source for
// write_orphan_file.
IoStatus save_orphan_store(const OrphanBlockStore& store, const std::filesystem::path& path) {
  return write_file_atomic(path, orphan_store_json(store));
}

}  // namespace qeln::p2p
