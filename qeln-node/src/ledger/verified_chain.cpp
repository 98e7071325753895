#include "ledger/verified_chain.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/clock.h"
#include "ledger/files.h"
#include "ledger/heap.h"
#include "ledger/panic.h"
#include "ledger/sha256.h"
#include "ledger/text.h"

namespace qeln {
namespace {

// A node loads one chain path; commands and tests a few more.
constexpr std::size_t kCachedPaths = 4;
// How long after its modification time a file must be before a confirmed
// content can be trusted without a read: a later write in the same stamp
// tick would leave the time unchanged. Whole-second stamps (file systems
// that keep no fraction) get a full second; finer stamps come from the
// kernel's coarse clock, one tick (at most 10 ms) behind, or from a device
// clock no coarser than 10 ms, so a tenth of a second covers them.
constexpr std::int64_t kSettledWholeSecondNs = 1'000'000'000;
constexpr std::int64_t kSettledFineNs = 100'000'000;

std::int64_t settled_after_ns(std::int64_t modified_ns) {
  return modified_ns % 1'000'000'000 == 0 ? kSettledWholeSecondNs : kSettledFineNs;
}


// A verified chain as the cache owns it. Callers get handles that share one
// count per handing out (`groups`): once every handle of every group is gone,
// nobody but the cache holds the chain, and a writer may change it in place.
struct ChainBox {
  Chain chain;
  std::mutex mutex;
  std::size_t groups = 0;  // groups of handles still held
};

ChainHandle hand_out(const std::shared_ptr<ChainBox>& box) {
  {
    const std::lock_guard lock(box->mutex);
    ++box->groups;
  }
  return ChainHandle(&box->chain, [box](const Chain*) {
    const std::lock_guard lock(box->mutex);
    --box->groups;
  });
}

// An index handed out counts as a group of handles of its chain: its
// caller reads the chain through it.
IndexedChain hand_out(const std::shared_ptr<ChainBox>& box, std::shared_ptr<const ChainIndex> index) {
  {
    const std::lock_guard lock(box->mutex);
    ++box->groups;
  }
  const ChainIndex* raw = index.get();
  return IndexedChain(std::shared_ptr<const ChainIndex>(raw, [box, index = std::move(index)](const ChainIndex*) {
    const std::lock_guard lock(box->mutex);
    --box->groups;
  }));
}

bool held_by_callers(ChainBox& box) {
  const std::lock_guard lock(box.mutex);
  return box.groups > 0;
}

// What is derived from one verified chain, each part built by the first
// caller that needs it.
struct Derived {
  std::mutex index_mutex;
  // On the cache's own reference to the chain, which is no group: kept
  // here, it does not stop an update from changing the chain in place
  // (which drops it unless the chain ends as it was).
  std::shared_ptr<const ChainIndex> index;
  std::mutex headers_mutex;
  std::shared_ptr<const HeaderTable> headers;
};

struct Verified {
  FileStamp identity;  // of the file verified: device, inode, size, times
  std::int64_t confirmed_at_ns = 0;  // the content was read no earlier than this
  Hash32 digest{};                   // SHA-256 of the verified content
  ChainHandle chain;                 // the cache's handle, handed out
  std::shared_ptr<ChainBox> box;     // what it points into
  std::shared_ptr<Derived> derived = std::make_shared<Derived>();
  // The layout of the file as this process wrote it, for its next write:
  // taken by one update at a time (none for a file read).
  std::shared_ptr<ChainFileText> text;
};

// A file that was read and did not load: its identity, and the error a
// load of it gives, answered again without a read while the identity stays.
struct Failed {
  FileStamp identity;
  std::int64_t confirmed_at_ns = 0;
  IoError error;
};

// One path: its verdict, and whether a caller is reading or verifying it
// now (the others wait for that caller instead of building a copy of their
// own).
struct Slot {
  std::optional<Verified> verified;
  std::optional<Failed> failed;
  bool busy = false;
  std::thread::id busy_with;  // the thread that marked it busy
  std::uint64_t used = 0;     // the owner's uses at the last look-up
};

}  // namespace

// One owner's verdicts and counts.
struct VerifiedChains::State {
  std::mutex mutex;
  std::condition_variable settled;
  std::atomic<std::uint64_t> index_builds = 0;
  std::atomic<std::uint64_t> table_builds = 0;
  std::atomic<std::uint64_t> index_carries = 0;
  std::atomic<std::uint64_t> file_reads = 0;
  std::map<std::string, Slot> slots;
  std::uint64_t uses = 0;
  ReplayCounts replays;
};

namespace {

using Owner = VerifiedChains::State;


// Whether a content confirmed at `confirmed_at_ns` is still the file's, as
// long as its identity is unchanged.
bool settled(const FileStamp& identity, std::int64_t confirmed_at_ns) {
  return identity.modified_ns + settled_after_ns(identity.modified_ns) < confirmed_at_ns;
}

// The slot of `key`, making room when needed by dropping the idle one
// looked up longest ago: a process that loads a few short-lived paths
// beside its own chain (a sync into a scratch folder) keeps its own
// verified. Under the owner's mutex.
Slot& slot_of(Owner& owner, const std::string& key) {
  ++owner.uses;
  if (auto it = owner.slots.find(key); it != owner.slots.end()) {
    it->second.used = owner.uses;
    return it->second;
  }
  if (owner.slots.size() >= kCachedPaths) {
    auto oldest = owner.slots.end();
    for (auto it = owner.slots.begin(); it != owner.slots.end(); ++it) {
      if (!it->second.busy && (oldest == owner.slots.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    if (oldest != owner.slots.end()) owner.slots.erase(oldest);
  }
  Slot& slot = owner.slots[key];
  slot.used = owner.uses;
  return slot;
}

// Marks the slot busy for the caller's read and verification; clears the
// mark and wakes the waiting callers on every way out.
class BusyMark {
 public:
  BusyMark(Owner& owner, Slot& slot) : owner_(owner), slot_(slot) {
    slot_.busy = true;
    slot_.busy_with = std::this_thread::get_id();
  }
  ~BusyMark() {
    {
      const std::lock_guard lock(owner_.mutex);
      slot_.busy = false;
    }
    owner_.settled.notify_all();
  }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  Owner& owner_;
  Slot& slot_;  // slots are erased only while idle
};

// The whole content of an open regular file, through the state-file cap; a
// content whose memory is not to be had fails too (load_chain then answers).
IoResult<std::string> read_all(int fd, off_t size_hint, std::uint64_t max_bytes) try {
  std::string text;
  text.reserve(static_cast<std::size_t>(std::clamp<off_t>(size_hint, 0, static_cast<off_t>(max_bytes))));
  if (auto read = read_fd_capped(fd, max_bytes, [&text](std::string_view piece) { text.append(piece); }); !read) {
    return std::unexpected(read.error());
  }
  return text;
} catch (const std::bad_alloc&) {
  return std::unexpected(IoError{IoErrorKind::invalid_data, "not enough memory to read the file"});
}

// The SHA-256 of the whole content of an open file, through the cap.
IoResult<Hash32> digest_of(int fd, std::uint64_t max_bytes) {
  Sha256 h;
  const auto take = [&h](std::string_view piece) {
    h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  };
  if (auto read = read_fd_capped(fd, max_bytes, take); !read) return std::unexpected(read.error());
  return h.finish();
}

}  // namespace

VerifiedChains::VerifiedChains() : state_(std::make_shared<State>()) {}

ReplayCounts& VerifiedChains::replays() const { return state_->replays; }

IoResult<ChainHandle> load_verified_chain(const VerifiedChains& chains, const std::filesystem::path& path,
                                          std::uint64_t max_bytes) {
  Owner& owner = *chains.state();
  const std::string key = path.string();
  // Any trouble with the file itself: load_chain gives the exact error.
  const auto uncached = [&path, &owner]() -> IoResult<ChainHandle> {
    ++owner.file_reads;
    auto chain = load_chain(path, &owner.replays);
    if (!chain) return std::unexpected(std::move(chain.error()));
    return std::make_shared<const Chain>(std::move(*chain));
  };

  for (;;) {
    const Descriptor fd = open_state_file(path, max_bytes).value_or(Descriptor());
    // A regular file within the cap, or load_chain says what it is.
    const std::optional<FileStamp> stamp = !fd ? std::nullopt : file_stamp(fd.get());
    if (!stamp) return uncached();
    const FileStamp& identity = *stamp;
    const std::int64_t read_at = wall_clock_ns();

    std::unique_lock lock(owner.mutex);
    Slot& slot = slot_of(owner, key);
    if (slot.verified && slot.verified->identity == identity && settled(identity, slot.verified->confirmed_at_ns)) {
      return slot.verified->chain;
    }
    // A damaged file is read once, not on every request, until it changes.
    if (slot.failed && slot.failed->identity == identity && settled(identity, slot.failed->confirmed_at_ns)) {
      return std::unexpected(slot.failed->error);
    }
    if (slot.busy && slot.busy_with == std::this_thread::get_id()) {
      // This thread changes the file itself (ChainFileUpdate): what the
      // file holds until it is written.
      lock.unlock();
      return uncached();
    }
    if (slot.busy) {
      // Another caller reads the file now: take its verdict, then look
      // again (the slot may be gone by then).
      owner.settled.wait(lock, [&owner, &key] {
        const auto it = owner.slots.find(key);
        return it == owner.slots.end() || !it->second.busy;
      });
      continue;
    }
    const BusyMark busy(owner, slot);
    std::optional<Verified> known = slot.verified;
    slot.failed.reset();
    lock.unlock();
    // What the content read gives, kept for this identity.
    const auto failed = [&owner, &slot, &identity, read_at](IoError error) -> IoResult<ChainHandle> {
      const std::lock_guard relock(owner.mutex);
      slot.failed = Failed{identity, read_at, error};
      return std::unexpected(std::move(error));
    };

    if (known) {
      // The digest first, read through without keeping the text: an
      // unchanged content costs no copy of it.
      // A read that fails, or finds the file past the cap, is what
      // load_chain's read would report.
      ++owner.file_reads;
      const IoResult<Hash32> now = digest_of(fd.get(), max_bytes);
      if (!now) return std::unexpected(now.error());
      if (*now == known->digest) {
        Verified again = *known;
        again.identity = identity;
        again.confirmed_at_ns = read_at;
        const std::lock_guard relock(owner.mutex);
        slot.verified = std::move(again);
        return known->chain;
      }
      // Changed: the kept chain goes before the text is read and the new
      // chain built (callers still holding it keep it alive).
      known.reset();
      {
        const std::lock_guard relock(owner.mutex);
        slot.verified.reset();
      }
      // Its heap may sit in another thread's arena, which the new chain's
      // thread would not reuse: hand it back first.
      return_freed_heap();
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return uncached();
    }
    ++owner.file_reads;
    IoResult<std::string> text = read_all(fd.get(), identity.size, max_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    // Of the text that is parsed: the file may have changed since the read above.
    const Hash32 digest = sha256(*text);
    // What load_chain's read says of this content.
    if (!is_valid_utf8(*text)) return failed(IoError{IoErrorKind::invalid_data, std::string(kNotUtf8Message)});
    ChainTextLoad loaded = load_chain_text(std::move(*text), &owner.replays);
    // Only what the text itself gives is kept: a load short of memory may
    // pass once memory is free again.
    if (!loaded.chain && loaded.short_of_memory) return std::unexpected(std::move(loaded.chain.error()));
    if (!loaded.chain) return failed(std::move(loaded.chain.error()));
    auto& chain = loaded.chain;
    auto box = std::make_shared<ChainBox>();
    box->chain = std::move(*chain);
    ChainHandle handle = hand_out(box);
    // The parse and the replay leave much freed heap behind; give it back
    // before the node serves from the new chain.
    return_freed_heap();
    const std::lock_guard relock(owner.mutex);
    slot.verified = Verified{.identity = identity,
                             .confirmed_at_ns = read_at,
                             .digest = digest,
                             .chain = handle,
                             .box = std::move(box),
                             .text = nullptr};  // read, not written here: no layout to copy from
    return handle;
  }
}

std::optional<ChainHandle> cached_verified_chain(const VerifiedChains& chains, const std::filesystem::path& path) {
  Owner& owner = *chains.state();
  const std::string key = path.string();
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (!stamp || !stamp->exists) return std::nullopt;
  const FileStamp& identity = *stamp;
  const std::lock_guard lock(owner.mutex);
  const auto it = owner.slots.find(key);
  if (it == owner.slots.end() || !it->second.verified) return std::nullopt;
  const Verified& verified = *it->second.verified;
  if (!(verified.identity == identity) || !settled(identity, verified.confirmed_at_ns)) {
    return std::nullopt;
  }
  it->second.used = ++owner.uses;
  return verified.chain;
}

namespace {

// What tells a chain changed since a moment of an update.
struct ChainMark {
  std::size_t blocks = 0;
  u128 work = 0;
  std::uint64_t supply = 0;
  std::size_t utxos = 0;
  BlockHeader tip;

  explicit ChainMark(const Chain& c)
      : blocks(c.blocks.size()),
        work(c.cumulative_work),
        supply(c.circulating_supply),
        utxos(c.utxos.entries.size()),
        tip(c.blocks.empty() ? BlockHeader{} : c.blocks.back().header) {}
  // The append and fork-choice routines change all of these together.
  bool same_as(const Chain& c) const {
    return c.blocks.size() == blocks && c.cumulative_work == work && c.circulating_supply == supply &&
           c.utxos.entries.size() == utxos && (blocks == 0 || c.blocks.back().header == tip);
  }
};

}  // namespace

struct ChainFileUpdate::State {
  std::shared_ptr<Owner> owner;
  std::string key;
  Slot* slot = nullptr;  // busy while this update lasts, so never erased
  Verified old;          // the cache's entry before; its handle dropped once the chain is taken
  std::shared_ptr<ChainBox> working;  // the chain to change, once chain() or replace() took one
  std::optional<ChainMark> begun;
  std::shared_ptr<HeaderTable> headers;  // header_table()'s: a copy of the kept one, or made
  std::optional<Verified> saved;         // the entry of the last save
  std::optional<ChainMark> saved_mark;
  std::shared_ptr<const void> replaced;  // the file the last save replaced
  bool ended = false;

  const std::shared_ptr<ChainBox>& box_now() const { return working ? working : old.box; }

  // The kept header table following the chain as it is now, or none when
  // none was built. A copy (nothing hashed): readers may hold the kept one,
  // which stays as it is for the chain as it was.
  std::shared_ptr<HeaderTable> kept_headers() {
    if (!headers) {
      Derived& derived = *old.derived;
      const std::lock_guard lock(derived.headers_mutex);
      if (!derived.headers) return nullptr;
      headers = std::make_shared<HeaderTable>(*derived.headers);
    }
    headers->follow(box_now()->chain);
    return headers;
  }

  // The index of the chain before the change, if one was built, made to
  // follow the chain in `box` (only the blocks the change brought hashed).
  std::shared_ptr<const ChainIndex> carried_index(const std::shared_ptr<ChainBox>& box) {
    std::shared_ptr<const ChainIndex> before;
    {
      Derived& derived = *old.derived;
      const std::lock_guard lock(derived.index_mutex);
      before = derived.index;
    }
    if (!before) return nullptr;
    ++owner->index_carries;
    return std::make_shared<const ChainIndex>(ChainHandle(box, &box->chain), *before, current_replay_runner());
  }

  // Ends the busy mark with `verified` as the slot's verdict.
  void finish(std::optional<Verified> verified) {
    ended = true;
    {
      const std::lock_guard lock(owner->mutex);
      slot->verified = std::move(verified);
      slot->failed.reset();
      slot->busy = false;
    }
    owner->settled.notify_all();
  }
};

ChainFileUpdate::ChainFileUpdate(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChainFileUpdate::ChainFileUpdate(ChainFileUpdate&&) noexcept = default;

IoResult<ChainFileUpdate> ChainFileUpdate::begin(const VerifiedChains& chains, const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->owner = chains.state();
  Owner& owner = *state->owner;
  state->key = path.string();
  for (;;) {
    auto loaded = load_verified_chain(chains, path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::unique_lock lock(owner.mutex);
    Slot& slot = slot_of(owner, state->key);
    if (slot.busy) {
      if (slot.busy_with == std::this_thread::get_id()) panic("chain file update begun twice on one thread");
      owner.settled.wait(lock, [&owner, &state] {
        const auto it = owner.slots.find(state->key);
        return it == owner.slots.end() || !it->second.busy;
      });
      continue;
    }
    // Another caller's verdict came between the load and here: load again.
    if (!slot.verified || slot.verified->chain != *loaded) continue;
    slot.busy = true;
    slot.busy_with = std::this_thread::get_id();
    state->slot = &slot;
    state->old = std::move(*slot.verified);
    slot.verified.reset();
    break;
  }
  state->begun.emplace(state->old.box->chain);
  return ChainFileUpdate(std::move(state));
}

const Chain& ChainFileUpdate::current() const { return state_->box_now()->chain; }

Chain& ChainFileUpdate::chain() {
  State& s = *state_;
  if (s.ended) panic("chain file update changed after its end");
  if (!s.working) {
    // With the cache's handle gone, a chain no caller holds (the index kept
    // with it is not one) is ours alone.
    s.old.chain.reset();
    if (held_by_callers(*s.old.box)) {
      s.working = std::make_shared<ChainBox>();
      s.working->chain = s.old.box->chain;
    } else {
      s.working = s.old.box;
    }
  }
  return s.working->chain;
}

void ChainFileUpdate::replace(Chain chain) {
  State& s = *state_;
  if (s.ended) panic("chain file update changed after its end");
  if (!s.working) {
    s.old.chain.reset();
    s.working = std::make_shared<ChainBox>();
  }
  s.working->chain = std::move(chain);
}

HeaderTable& ChainFileUpdate::header_table() {
  State& s = *state_;
  if (s.ended) panic("chain file update looked at after its end");
  if (auto kept = s.kept_headers()) return *kept;
  s.headers = std::make_shared<HeaderTable>(s.box_now()->chain);
  ++s.owner->table_builds;
  return *s.headers;
}

std::shared_ptr<const HeaderTable> ChainFileUpdate::header_table_as_begun() const {
  const State& s = *state_;
  if (s.ended || s.working) return nullptr;
  if (s.headers) return s.headers;
  Derived& derived = *s.old.derived;
  const std::lock_guard lock(derived.headers_mutex);
  return derived.headers;
}

IoStatus ChainFileUpdate::save() {
  State& s = *state_;
  if (s.ended) panic("chain file update saved after its end");
  // The layout of the file as it is: the last save's, or the one kept.
  std::shared_ptr<ChainFileText> last = s.saved ? std::move(s.saved->text) : std::move(s.old.text);
  s.saved.reset();
  s.saved_mark.reset();
  const Chain& chain = s.box_now()->chain;
  auto written = save_chain_kept(chain, s.key, std::move(last));
  if (!written) return std::unexpected(std::move(written.error()));
  Verified verified;
  verified.text = std::move(written->text);
  verified.digest = written->digest;
  verified.confirmed_at_ns = wall_clock_ns();
  if (written->stamp) {
    verified.identity = *written->stamp;
  } else {
    // No stamp of our own: the file as it is now, which a later load
    // confirms by its digest until it has settled.
    const std::optional<FileStamp> now = file_stamp(s.key);
    if (!now || !now->exists) return {};
    verified.identity = *now;
  }
  s.saved = std::move(verified);
  s.saved_mark.emplace(chain);
  s.replaced = std::move(written->replaced);
  return {};
}

void ChainFileUpdate::done() {
  if (!state_ || state_->ended) return;
  State& s = *state_;
  const std::shared_ptr<ChainBox> box = s.box_now();
  const Chain& now = box->chain;
  const bool as_begun = s.begun->same_as(now);
  if (s.saved && s.saved_mark->same_as(now)) {
    Verified verified = std::move(*s.saved);
    if (box == s.old.box && as_begun) {
      // Written as it was: all that was derived from it still holds.
      verified.derived = s.old.derived;
    } else if (auto index = s.carried_index(box)) {
      verified.derived->index = std::move(index);
    }
    if (auto headers = s.kept_headers()) {
      s.headers.reset();  // the cache's from here: never changed again
      const std::lock_guard lock(verified.derived->headers_mutex);
      if (!verified.derived->headers) verified.derived->headers = std::move(headers);
    }
    s.old.chain.reset();
    verified.chain = hand_out(box);
    verified.box = box;
    s.finish(std::move(verified));
  } else if (!s.saved_mark && as_begun) {
    // As it was: the entry back, on the box that holds that chain, with
    // everything derived from it.
    Verified again = std::move(s.old);
    s.working.reset();
    if (!again.chain) again.chain = hand_out(again.box);
    if (s.headers) {
      // One built for the update: the chain's, as it still is.
      s.headers->follow(again.box->chain);
      const std::lock_guard lock(again.derived->headers_mutex);
      if (!again.derived->headers) again.derived->headers = std::move(s.headers);
    }
    s.finish(std::move(again));
  } else {
    s.finish(std::nullopt);
  }
  // Its space freed once the chain is served.
  s.replaced.reset();
}

ChainFileUpdate::~ChainFileUpdate() { done(); }

namespace {

// The cache's entry that handed out `chain`: the chain's box and what is
// derived from it. None for a chain the cache holds no more.
struct KeptEntry {
  std::shared_ptr<ChainBox> box;
  std::shared_ptr<Derived> derived;
};

std::optional<KeptEntry> kept_entry_of(Owner& owner, const ChainHandle& chain) {
  const std::lock_guard lock(owner.mutex);
  for (const auto& [key, slot] : owner.slots) {
    if (slot.verified && slot.verified->chain == chain) return KeptEntry{slot.verified->box, slot.verified->derived};
  }
  return std::nullopt;
}

}  // namespace

IndexedChain chain_index_of(const VerifiedChains& chains, const ChainHandle& chain) {
  Owner& owner = *chains.state();
  const std::optional<KeptEntry> kept = kept_entry_of(owner, chain);
  if (!kept) return IndexedChain(std::make_shared<const ChainIndex>(chain, current_replay_runner()));
  std::shared_ptr<const ChainIndex> index;
  {
    Derived& derived = *kept->derived;
    const std::lock_guard lock(derived.index_mutex);
    if (!derived.index) {
      // The caller's handle keeps the chain as it is while it is built.
      derived.index = std::make_shared<const ChainIndex>(ChainHandle(kept->box, &kept->box->chain),
                                                         current_replay_runner());
      ++owner.index_builds;
    }
    index = derived.index;
  }
  return hand_out(kept->box, std::move(index));
}

std::shared_ptr<const HeaderTable> header_table_of(const VerifiedChains& chains, const ChainHandle& chain) {
  Owner& owner = *chains.state();
  const std::optional<KeptEntry> kept = kept_entry_of(owner, chain);
  if (!kept) return std::make_shared<const HeaderTable>(*chain);
  Derived& derived = *kept->derived;
  const std::lock_guard lock(derived.headers_mutex);
  if (!derived.headers) {
    derived.headers = std::make_shared<const HeaderTable>(*chain);
    ++owner.table_builds;
  }
  return derived.headers;
}

std::shared_ptr<const HeaderTable> kept_header_table_of(const VerifiedChains& chains, const ChainHandle& chain) {
  const std::optional<KeptEntry> kept = kept_entry_of(*chains.state(), chain);
  if (!kept) return nullptr;
  Derived& derived = *kept->derived;
  // A table being built is not waited for here.
  const std::unique_lock lock(derived.headers_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  return derived.headers;
}

std::uint64_t chain_file_reads(const VerifiedChains& chains) { return chains.state()->file_reads.load(); }

DerivedBuilds derived_builds(const VerifiedChains& chains) {
  const Owner& owner = *chains.state();
  return DerivedBuilds{owner.index_builds.load(), owner.table_builds.load(), owner.index_carries.load()};
}

std::uint64_t load_local_height(const VerifiedChains& chains, const std::filesystem::path& path,
                                std::uint64_t fallback) {
  auto chain = load_verified_chain(chains, path);
  if (!chain || (*chain)->blocks.empty()) return fallback;
  return (*chain)->blocks.size() - 1;
}

}  // namespace qeln
