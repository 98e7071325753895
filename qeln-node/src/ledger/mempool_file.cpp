#include "ledger/mempool_file.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ledger/clock.h"
#include "ledger/file_copy.h"
#include "ledger/hex.h"
#include "ledger/json_pieces.h"
#include "ledger/ledger_json.h"
#include "ledger/sha256.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

// An entry as the file holds it: where its two members' texts lie, and the
// two things that make them (the transaction's compact size, which with the
// key, its id, fixes the transaction; its first-seen time).
struct EntryText {
  json::TextSpan transaction;
  json::TextSpan first_seen;
  std::uint64_t size = 0;
  std::uint64_t seen = 0;
};

// An entry a save writes, in the file's order, with what the file held of it.
struct Written {
  const std::string* key;
  std::uint64_t seen;
  std::uint64_t size;
  const EntryText* old;
  EntryText text;
  bool keyed_by_id;
};

// What a save builds as it goes, kept from one save to the next (with the
// text it describes) for its room: buffers of megabytes made and given
// back on every save cost the process a mapping and its unmapping each,
// and an unmapping stops every thread's processor.
struct SaveScratch {
  std::vector<Written> written;
  json::KeptMembers<EntryText> next_text;
};

// A pool as the owner keeps it. Readers get handles that count themselves
// here (under the box's mutex, so that a change which finds none left may
// take the pool over): a pool a reader holds is copied, never changed.
struct PoolBox {
  Mempool pool;
  std::mutex mutex;
  std::size_t readers = 0;
};

std::shared_ptr<PoolBox> box_of(Mempool pool) {
  auto box = std::make_shared<PoolBox>();
  box->pool = std::move(pool);
  return box;
}

std::shared_ptr<const Mempool> hand_out(const std::shared_ptr<PoolBox>& box) {
  {
    const std::lock_guard lock(box->mutex);
    ++box->readers;
  }
  return std::shared_ptr<const Mempool>(&box->pool, [box](const Mempool*) {
    const std::lock_guard lock(box->mutex);
    --box->readers;
  });
}

bool held_by_readers(PoolBox& box) {
  const std::lock_guard lock(box.mutex);
  return box.readers > 0;
}

// The box's pool for a change: the box itself when no reader holds it,
// else a copy.
std::shared_ptr<PoolBox> take_for_change(std::shared_ptr<PoolBox> box) {
  return held_by_readers(*box) ? box_of(box->pool) : box;
}

}  // namespace

// The pool as the file holds it (expired entries aside): the file's stamp
// and when it was confirmed, the pool's version then, where each entry's
// text lies (none for a file read rather than written here).
struct MempoolFile::Kept {
  FileStamp stamp;
  std::int64_t confirmed_at_ns = 0;
  std::shared_ptr<PoolBox> box;
  std::uint64_t version = 0;
  json::KeptMembers<EntryText> text;
  SaveScratch scratch;
};

struct MempoolFile::Loaded {
  Mempool pool;
  std::optional<FileStamp> stamp;  // none: the file changed during the load
  std::int64_t read_at_ns = 0;
};

struct MempoolFile::Change::State {
  std::shared_ptr<PoolBox> box;
  // The file is the one kept, when it is: its stamp, the pool's version it
  // holds and where each entry's text lies.
  std::optional<FileStamp> stamp;
  std::int64_t confirmed_at_ns = 0;
  std::uint64_t version = 0;
  json::KeptMembers<EntryText> text;
  SaveScratch scratch;
  std::uint64_t generation = 0;  // the owner's, after begin
};

MempoolFile::MempoolFile(std::filesystem::path path, Load load, Clock clock)
    : path_(std::move(path)),
      load_(load ? std::move(load) : Load([](const std::filesystem::path& p) { return load_mempool_or_new(p); })),
      clock_(clock ? std::move(clock) : Clock(unix_now)) {}

MempoolFile::~MempoolFile() = default;

bool MempoolFile::is_current(const Kept& kept, const std::optional<FileStamp>& stamp) const {
  return stamp && *stamp == kept.stamp && file_stamp_settled(kept.stamp, kept.confirmed_at_ns);
}

IoResult<MempoolFile::Loaded> MempoolFile::load_stamped(const Load& load) {
  const std::optional<FileStamp> before = file_stamp(path_);
  const std::int64_t read_at = wall_clock_ns();
  auto pool = load(path_);
  {
    const std::lock_guard lock(mutex_);
    ++counts_.loads;
  }
  if (!pool) return std::unexpected(std::move(pool.error()));
  Loaded loaded{std::move(*pool), std::nullopt, read_at};
  // The same stamp before and after: what was read is that file.
  const std::optional<FileStamp> after = file_stamp(path_);
  if (before && after && *before == *after) loaded.stamp = *before;
  return loaded;
}

IoResult<MempoolFile::Change> MempoolFile::begin() {
  const std::uint64_t now = clock_();
  auto state = std::make_unique<Change::State>();
  std::unique_ptr<Kept> kept;
  {
    const std::lock_guard lock(mutex_);
    kept = std::move(kept_);
    ++generation_;
  }
  if (kept && is_current(*kept, file_stamp(path_))) {
    // No reader gets it from here on (it is no longer kept); one that
    // still holds it keeps it as it is.
    state->box = take_for_change(std::move(kept->box));
    state->stamp = kept->stamp;
    state->confirmed_at_ns = kept->confirmed_at_ns;
    state->version = kept->version;
    state->text = std::move(kept->text);
    state->scratch = std::move(kept->scratch);
  } else {
    auto loaded = load_stamped(load_);
    if (!loaded) {
      // Still the last pool known, for a change made without the file.
      const std::lock_guard lock(mutex_);
      if (kept && !kept_) kept_ = std::move(kept);
      ++generation_;
      return std::unexpected(std::move(loaded.error()));
    }
    state->box = box_of(std::move(loaded->pool));
    state->version = state->box->pool.index.version;
    if (loaded->stamp) {
      state->stamp = loaded->stamp;
      state->confirmed_at_ns = loaded->read_at_ns;
    }
  }
  // Expired since it was kept (or loaded): gone, as a load now would drop it.
  // Expiry keeps the version, so the pool still holds what the file holds.
  sync_and_expire_mempool(state->box->pool, now);
  {
    const std::lock_guard lock(mutex_);
    state->generation = generation_;
  }
  return Change(*this, std::move(state));
}

IoResult<std::shared_ptr<const Mempool>> MempoolFile::read() {
  const std::uint64_t now = clock_();
  const std::optional<FileStamp> stamp = file_stamp(path_);
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    if (kept_ && kept_->stamp.exists && is_current(*kept_, stamp)) {
      Kept& kept = *kept_;
      const std::optional<std::uint64_t> oldest = oldest_first_seen(kept.box->pool);
      if (oldest && mempool_entry_expired(*oldest, now)) {
        // Expired entries leave the pool (a copy of it, when a reader
        // holds it) as a load now would.
        kept.box = take_for_change(std::move(kept.box));
        sync_and_expire_mempool(kept.box->pool, now);
        kept.version = kept.box->pool.index.version;
      }
      return hand_out(kept.box);
    }
    generation = generation_;
  }
  auto loaded = load_stamped([now](const std::filesystem::path& p) { return load_mempool(p, now); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::shared_ptr<PoolBox> box = box_of(std::move(loaded->pool));
  if (loaded->stamp && loaded->stamp->exists) {
    // Kept for the next use, unless a change began or ended meanwhile
    // (what it keeps is newer).
    const std::lock_guard lock(mutex_);
    if (generation_ == generation) {
      auto kept = std::make_unique<Kept>();
      kept->stamp = *loaded->stamp;
      kept->confirmed_at_ns = loaded->read_at_ns;
      kept->box = box;
      kept->version = box->pool.index.version;
      kept_ = std::move(kept);
      ++generation_;
    }
  }
  return hand_out(box);
}

Mempool MempoolFile::last_kept() const {
  const std::lock_guard lock(mutex_);
  return kept_ ? kept_->box->pool : new_mempool();
}

MempoolFile::Counts MempoolFile::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

MempoolFile::Change::Change(MempoolFile& owner, std::unique_ptr<State> state)
    : owner_(&owner), state_(std::move(state)) {}
MempoolFile::Change::Change(Change&&) noexcept = default;
MempoolFile::Change::~Change() { end(); }

Mempool& MempoolFile::Change::pool() { return state_->box->pool; }

void MempoolFile::Change::end() {
  if (!state_) return;
  State& s = *state_;
  MempoolFile& owner = *owner_;
  const std::lock_guard lock(owner.mutex_);
  // Kept only while it holds what the file holds (expired entries aside).
  if (s.stamp && s.box->pool.index.version == s.version) {
    auto kept = std::make_unique<Kept>();
    kept->stamp = *s.stamp;
    kept->confirmed_at_ns = s.confirmed_at_ns;
    kept->box = std::move(s.box);
    kept->version = s.version;
    kept->text = std::move(s.text);
    kept->scratch = std::move(s.scratch);
    owner.kept_ = std::move(kept);
  } else if (owner.generation_ == s.generation) {
    owner.kept_.reset();
  }
  ++owner.generation_;
  state_.reset();
}

IoStatus MempoolFile::Change::save() { return save(owner_->clock_()); }

IoStatus MempoolFile::Change::save(std::uint64_t now) {
  State& s = *state_;
  Mempool& pool = s.box->pool;
  const std::filesystem::path& path = owner_->path_;
  const Descriptor source_file = open_for_copy(path);
  const int source = source_file.get();
  const bool from_source = s.stamp && source >= 0 && file_stamp(source) == s.stamp;

  // The file's order is kept with the pool: each entry's time and size are
  // there, and the pool is looked up only for an entry written anew. A pool
  // changed past its routines gets it first, as the file will hold it.
  if (!mempool_order_complete(pool)) sync_first_seen(pool, now);

  std::vector<Written>& written = s.scratch.written;
  written.clear();
  written.reserve(pool.transactions.size());
  FilePieces pieces;
  pieces.append("{\n  \"transactions\": ");
  json::PrettyListPieces transactions(pieces, 2, '{');
  std::string compact;
  for (const MempoolOrderEntry& entry : pool.index.by_first_seen) {
    const std::string& key = entry.key;
    if (mempool_entry_expired(entry.first_seen, now)) continue;
    Written w{&key, entry.first_seen, entry.size, nullptr, {}, false};
    // The text was written in this order too.
    const auto before = [&](std::string_view kept_key, const EntryText& kept) {
      return MempoolFileOrder::Key{kept.seen, kept_key} < MempoolFileOrder::Key{entry.first_seen, key};
    };
    w.old = from_source ? s.text.find_in_order(key, before) : nullptr;
    if (w.old != nullptr && w.old->size != w.size) w.old = nullptr;
    if (w.old != nullptr) {
      w.text.transaction = transactions.copy(w.old->transaction);
      w.keyed_by_id = true;
    } else {
      const Transaction& tx = pool.transactions.at(key);
      w.text.transaction = transactions.build([&](json::Writer& writer) {
        writer.key(key);
        serialize_transaction_pretty(tx, writer);
      });
      // Only an entry under its own id is known by its key and size alone.
      compact.clear();
      serialize_transaction_compact(tx, compact);
      w.keyed_by_id = compact.size() == w.size && to_hex(sha256d(compact)) == key;
    }
    written.push_back(w);
  }
  transactions.close();
  pieces.append(",\n  \"first_seen_unix\": ");
  json::PrettyListPieces first_seen(pieces, 2, '{');
  for (Written& w : written) {
    if (w.old != nullptr && w.old->seen == w.seen) {
      w.text.first_seen = first_seen.copy(w.old->first_seen);
    } else {
      w.text.first_seen = first_seen.build([&](json::Writer& writer) {
        writer.key(*w.key);
        writer.unsigned_integer(w.seen);
      });
    }
  }
  first_seen.close();
  pieces.append("\n}");

  const std::optional<FileStamp> source_stamp = from_source ? s.stamp : std::nullopt;
  auto saved = write_file_atomic_stamped(path, pieces, source, source_stamp);
  if (!saved && saved.error().kind == IoErrorKind::interrupted && from_source) {
    // The file changed while its text was copied: all of it built anew.
    s.stamp.reset();
    s.text.clear();
    return save(now);
  }
  {
    const std::lock_guard lock(owner_->mutex_);
    owner_->counts_.built = pieces.built_bytes();
    owner_->counts_.copied = pieces.copied_bytes();
  }
  s.stamp.reset();
  if (!saved) return std::unexpected(std::move(saved.error()));
  json::KeptMembers<EntryText>& text = s.scratch.next_text;
  text.clear();
  text.reserve(written.size(), written.size() * 64);
  for (const Written& w : written) {
    if (!w.keyed_by_id) continue;
    EntryText entry = w.text;
    entry.size = w.size;
    entry.seen = w.seen;
    text.add(*w.key, entry);
  }
  written.clear();
  // The text before is the next save's room.
  std::swap(s.text, text);
  // The pool as the file now holds it: first-seen times as written, the
  // entries expired at the save gone.
  sync_and_expire_mempool(pool, now);
  if (*saved) {
    s.stamp = **saved;
    s.confirmed_at_ns = wall_clock_ns();
  }
  s.version = pool.index.version;
  return {};
}

}  // namespace qeln
