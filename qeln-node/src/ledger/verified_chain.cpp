#include "ledger/verified_chain.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/files.h"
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

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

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

bool held_by_callers(ChainBox& box) {
  const std::lock_guard lock(box.mutex);
  return box.groups > 0;
}

// The index of one verified chain, built by the first caller that needs it.
struct IndexSlot {
  std::mutex mutex;
  std::shared_ptr<const ChainIndex> index;
};

struct Verified {
  FileIdentity identity;
  std::int64_t confirmed_at_ns = 0;  // the content was read no earlier than this
  Hash32 digest{};                   // SHA-256 of the verified content
  ChainHandle chain;                 // the cache's handle, handed out
  std::shared_ptr<ChainBox> box;     // what it points into
  std::shared_ptr<IndexSlot> index = std::make_shared<IndexSlot>();
};

// One path: its verdict, and whether a caller is reading or verifying it
// now (the others wait for that caller instead of building a copy of their
// own).
struct Slot {
  std::optional<Verified> verified;
  bool busy = false;
  std::thread::id busy_with;  // the thread that marked it busy
  std::uint64_t used = 0;     // g_uses at the last look-up
};

std::mutex g_mutex;
std::condition_variable g_settled;
std::map<std::string, Slot> g_slots;
std::uint64_t g_uses = 0;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// Whether a content confirmed at `confirmed_at_ns` is still the file's, as
// long as its identity is unchanged.
bool settled(const FileIdentity& identity, std::int64_t confirmed_at_ns) {
  return identity.modified_ns + settled_after_ns(identity.modified_ns) < confirmed_at_ns;
}

// The slot of `key`, making room when needed by dropping the idle one
// looked up longest ago: a process that loads a few short-lived paths
// beside its own chain (a sync into a scratch folder) keeps its own
// verified. Under g_mutex.
Slot& slot_of(const std::string& key) {
  ++g_uses;
  if (auto it = g_slots.find(key); it != g_slots.end()) {
    it->second.used = g_uses;
    return it->second;
  }
  if (g_slots.size() >= kCachedPaths) {
    auto oldest = g_slots.end();
    for (auto it = g_slots.begin(); it != g_slots.end(); ++it) {
      if (!it->second.busy && (oldest == g_slots.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    if (oldest != g_slots.end()) g_slots.erase(oldest);
  }
  Slot& slot = g_slots[key];
  slot.used = g_uses;
  return slot;
}

// Marks the slot busy for the caller's read and verification; clears the
// mark and wakes the waiting callers on every way out.
class BusyMark {
 public:
  explicit BusyMark(Slot& slot) : slot_(slot) {
    slot_.busy = true;
    slot_.busy_with = std::this_thread::get_id();
  }
  ~BusyMark() {
    {
      const std::lock_guard lock(g_mutex);
      slot_.busy = false;
    }
    g_settled.notify_all();
  }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  Slot& slot_;  // slots are erased only while idle
};

// The whole content of an open regular file, or nothing on any failure
// (its memory not to be had among them: load_chain then answers).
std::optional<std::string> read_all(int fd, off_t size_hint) try {
  std::string text;
  text.reserve(static_cast<std::size_t>(size_hint > 0 ? size_hint : 0));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

// The SHA-256 of the whole content of an open file, or nothing on any failure.
std::optional<Hash32> digest_of(int fd) {
  Sha256 h;
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return h.finish();
    h.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

IoResult<ChainHandle> load_verified_chain(const std::filesystem::path& path) {
  const std::string key = path.string();
  // Any trouble with the file itself: load_chain gives the exact error.
  const auto uncached = [&path]() -> IoResult<ChainHandle> {
    auto chain = load_chain(path);
    if (!chain) return std::unexpected(std::move(chain.error()));
    return std::make_shared<const Chain>(std::move(*chain));
  };

  for (;;) {
    Fd fd(open_state_file(path, kMaxStateFileBytes).value_or(-1));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return uncached();
    const FileIdentity identity = identity_of(st);
    const std::int64_t read_at = wall_clock_ns();

    std::unique_lock lock(g_mutex);
    Slot& slot = slot_of(key);
    if (slot.verified && slot.verified->identity == identity && settled(identity, slot.verified->confirmed_at_ns)) {
      return slot.verified->chain;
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
      g_settled.wait(lock, [&key] {
        const auto it = g_slots.find(key);
        return it == g_slots.end() || !it->second.busy;
      });
      continue;
    }
    const BusyMark busy(slot);
    std::optional<Verified> known = slot.verified;
    lock.unlock();

    if (known) {
      // The digest first, read through without keeping the text: an
      // unchanged content costs no copy of it.
      const std::optional<Hash32> now = digest_of(fd.get());
      if (!now) return uncached();
      if (*now == known->digest) {
        Verified again = *known;
        again.identity = identity;
        again.confirmed_at_ns = read_at;
        const std::lock_guard relock(g_mutex);
        slot.verified = std::move(again);
        return known->chain;
      }
      // Changed: the kept chain goes before the text is read and the new
      // chain built (callers still holding it keep it alive).
      known.reset();
      {
        const std::lock_guard relock(g_mutex);
        slot.verified.reset();
      }
      // Its heap may sit in another thread's arena, which the new chain's
      // thread would not reuse: hand it back first.
      malloc_trim(0);
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return uncached();
    }
    std::optional<std::string> text = read_all(fd.get(), st.st_size);
    if (!text) return uncached();
    // Of the text that is parsed: the file may have changed since the read above.
    const Hash32 digest = sha256(*text);
    if (!is_valid_utf8(*text)) return uncached();
    auto chain = chain_from_file_text(std::move(*text));
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto box = std::make_shared<ChainBox>();
    box->chain = std::move(*chain);
    ChainHandle handle = hand_out(box);
    // The parse and the replay leave much freed heap behind; give it back
    // before the node serves from the new chain.
    malloc_trim(0);
    const std::lock_guard relock(g_mutex);
    slot.verified = Verified{identity, read_at, digest, handle, std::move(box)};
    return handle;
  }
}

std::optional<ChainHandle> cached_verified_chain(const std::filesystem::path& path) {
  const std::string key = path.string();
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileIdentity identity = identity_of(st);
  const std::lock_guard lock(g_mutex);
  const auto it = g_slots.find(key);
  if (it == g_slots.end() || !it->second.verified) return std::nullopt;
  const Verified& verified = *it->second.verified;
  if (!(verified.identity == identity) || !settled(identity, verified.confirmed_at_ns)) {
    return std::nullopt;
  }
  it->second.used = ++g_uses;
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
  std::string key;
  Slot* slot = nullptr;  // busy while this update lasts, so never erased
  Verified old;          // the cache's entry before, its handle dropped
  std::shared_ptr<ChainBox> working;
  std::optional<ChainMark> begun;
  std::optional<Verified> saved;  // the entry of the last save
  std::optional<ChainMark> saved_mark;
  std::shared_ptr<const void> replaced;  // the file the last save replaced
  bool ended = false;

  // Ends the busy mark with `verified` as the slot's verdict.
  void finish(std::optional<Verified> verified) {
    ended = true;
    {
      const std::lock_guard lock(g_mutex);
      slot->verified = std::move(verified);
      slot->busy = false;
    }
    g_settled.notify_all();
  }
};

ChainFileUpdate::ChainFileUpdate(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChainFileUpdate::ChainFileUpdate(ChainFileUpdate&&) noexcept = default;

IoResult<ChainFileUpdate> ChainFileUpdate::begin(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->key = path.string();
  for (;;) {
    auto loaded = load_verified_chain(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::unique_lock lock(g_mutex);
    Slot& slot = slot_of(state->key);
    if (slot.busy) {
      if (slot.busy_with == std::this_thread::get_id()) panic("chain file update begun twice on one thread");
      g_settled.wait(lock, [&state] {
        const auto it = g_slots.find(state->key);
        return it == g_slots.end() || !it->second.busy;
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
  // With the cache's handle gone too, and its index (which holds the
  // chain), a chain no caller holds is ours alone. The index is built
  // again for the chain written.
  state->old.chain.reset();
  state->old.index.reset();
  ChainBox& old_box = *state->old.box;
  if (held_by_callers(old_box)) {
    state->working = std::make_shared<ChainBox>();
    state->working->chain = old_box.chain;
  } else {
    state->working = state->old.box;
  }
  state->begun.emplace(state->working->chain);
  return ChainFileUpdate(std::move(state));
}

Chain& ChainFileUpdate::chain() { return state_->working->chain; }

IoStatus ChainFileUpdate::save() {
  State& s = *state_;
  if (s.ended) panic("chain file update saved after its end");
  s.saved.reset();
  s.saved_mark.reset();
  auto written = save_chain_kept(s.working->chain, s.key);
  if (!written) return std::unexpected(std::move(written.error()));
  Verified verified;
  verified.digest = written->digest;
  verified.confirmed_at_ns = wall_clock_ns();
  if (written->stamp) {
    const FileStamp& st = *written->stamp;
    verified.identity = FileIdentity{static_cast<dev_t>(st.device), static_cast<ino_t>(st.inode),
                                     static_cast<off_t>(st.size), st.modified_ns, st.changed_ns};
  } else {
    // No stamp of our own: the file as it is now, which a later load
    // confirms by its digest until it has settled.
    struct stat now {};
    if (::stat(s.key.c_str(), &now) != 0) return {};
    verified.identity = identity_of(now);
  }
  s.saved = std::move(verified);
  s.saved_mark.emplace(s.working->chain);
  s.replaced = std::move(written->replaced);
  return {};
}

void ChainFileUpdate::done() {
  if (!state_ || state_->ended) return;
  State& s = *state_;
  const Chain& now = s.working->chain;
  if (s.saved && s.saved_mark->same_as(now)) {
    Verified verified = std::move(*s.saved);
    verified.chain = hand_out(s.working);
    verified.box = s.working;
    s.finish(std::move(verified));
  } else if (!s.saved_mark && s.begun->same_as(now)) {
    // As it was: the entry back, on the box that holds that chain.
    Verified again = std::move(s.old);
    s.working.reset();
    again.chain = hand_out(again.box);
    again.index = std::make_shared<IndexSlot>();
    s.finish(std::move(again));
  } else {
    s.finish(std::nullopt);
  }
  // Its space freed once the chain is served.
  s.replaced.reset();
}

ChainFileUpdate::~ChainFileUpdate() { done(); }

IndexedChain chain_index_of(const ChainHandle& chain) {
  std::shared_ptr<IndexSlot> slot;
  {
    const std::lock_guard lock(g_mutex);
    for (const auto& [key, entry] : g_slots) {
      if (entry.verified && entry.verified->chain == chain) slot = entry.verified->index;
    }
  }
  if (!slot) return IndexedChain(std::make_shared<const ChainIndex>(chain, current_replay_runner()));
  const std::lock_guard lock(slot->mutex);
  if (!slot->index) slot->index = std::make_shared<const ChainIndex>(chain, current_replay_runner());
  return IndexedChain(slot->index);
}

std::uint64_t load_local_height(const std::filesystem::path& path, std::uint64_t fallback) {
  auto chain = load_verified_chain(path);
  if (!chain || (*chain)->blocks.empty()) return fallback;
  return (*chain)->blocks.size() - 1;
}

}  // namespace qeln
