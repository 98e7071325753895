#include "rpc/connection_table.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "p2p/socket_calls.h"

namespace qeln {

// One per client address with a connection open; dropped with its last one.
struct ConnectionTable::AddressLoad {
  std::atomic<std::size_t> in_flight{0};
  // Under the mutex: the address's connections not yet evicted (what it
  // holds of the table), and all of them until released.
  std::size_t connections = 0;
  std::size_t slots = 0;
};

struct ConnectionTable::Entry {
  // Moved by the connection's own thread without the lock and read by
  // admit() under it: a phase seen a moment late is one the connection was
  // in a moment ago, as the close that admit() hands over runs later anyway.
  std::atomic<ConnectionPhase> phase{ConnectionPhase::idle};
  // When it began owing its first byte or its request, began waiting, or
  // last saw its reply taken.
  std::atomic<Clock::rep> since{0};
  std::atomic<std::size_t> reply_bytes{0};
  std::atomic<bool> requesting{false};  // a request of it counts in flight
  // Its socket, looked at only under the mutex; the connection may close it
  // meanwhile, and then a look finds nothing or another socket's bytes,
  // which only moves the choice of what to close.
  std::atomic<int> socket{-1};
  std::shared_ptr<AddressLoad> load;    // set before the slot is handed out
  std::string address;
  bool evicted = false;  // under the mutex, as close and evicted_as
  ConnectionPhase evicted_as = ConnectionPhase::idle;  // the phase it was chosen in
  ConnectionTable::Closer close;
};

namespace {

bool starts_spell(ConnectionPhase phase) {
  return phase == ConnectionPhase::idle || phase == ConnectionPhase::header || phase == ConnectionPhase::waiting ||
         phase == ConnectionPhase::writing;
}

bool owes(ConnectionPhase phase) {
  return phase == ConnectionPhase::idle || phase == ConnectionPhase::header || phase == ConnectionPhase::body;
}

// Looks at the sockets of this many owing connections at most per
// admission, the likeliest victims first, so a table full of them costs a
// few system calls, not one per connection.
constexpr std::size_t kOwingLooks = 8;
// A client of another address holding one connection more than the
// newcomer's (a normal client holds one) is not slow for having owed less
// than this: it opens its connection and sends at once, and on a busy
// machine the bytes can take this long to come. Closing it would end its
// request before it could be read; the newcomer is refused instead. An
// address holding more, or the newcomer's own, gets no such moment, so a
// flood of connections that send nothing still gives way at once.
constexpr std::chrono::seconds kOwingGrace{1};

// What it owes has come and waits for the server to read it.
bool sent_unread(const ConnectionTable::Entry& entry) {
  const int fd = entry.socket.load(std::memory_order_acquire);
  return fd >= 0 && p2p::bytes_waiting(fd).value_or(0) > 0;
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t capacity) : ConnectionTable(Limits{.capacity = capacity}) {}

ConnectionTable::ConnectionTable(const Limits& limits) : limits_(limits) {}

ConnectionTable::Slot ConnectionTable::admit(Clock::time_point now) { return admit(std::string_view(), now); }

ConnectionTable::Slot ConnectionTable::admit(std::string_view address, Clock::time_point now) {
  Eviction evicted;
  Slot slot = std::make_shared<Entry>();
  slot->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  slot->address = std::string(address);
  const Clock::rep unread_before = (now - limits_.unread_reply_deadline).time_since_epoch().count();
  const Clock::rep owing_before = (now - kOwingGrace).time_since_epoch().count();
  {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    // The slowest to send what it owes; else the reply unread longest past
    // the deadline. Either of the address holding the most connections
    // first: a client that opens many gives way before one that opens few,
    // and only for a newcomer of its own address or of one holding fewer:
    // between addresses holding as many, the newcomer is refused rather
    // than an established client closed. Failing both, the request that
    // began waiting last, of the address holding the most connections and
    // at least two more than the newcomer's: beyond its share of the table,
    // it gives way to an address that holds fewer (two, so that the two
    // never trade places back).
    // Each with the phase it was seen in, which its closer is told.
    std::vector<std::pair<Entry*, ConnectionPhase>> owing_ones;
    std::optional<std::pair<Entry*, ConnectionPhase>> owing;
    Entry* unread = nullptr;
    Entry* waiting = nullptr;
    const auto newcomer = addresses_.find(slot->address);
    const AddressLoad* newcomer_load = newcomer == addresses_.end() ? nullptr : newcomer->second.get();
    const std::size_t newcomer_open = newcomer_load == nullptr ? 0 : newcomer_load->connections;
    const auto before = [](const Entry* a, const Entry* b) {
      const std::size_t a_open = a->load->connections;
      const std::size_t b_open = b->load->connections;
      if (a_open != b_open) return a_open > b_open;
      return a->since.load(std::memory_order_relaxed) < b->since.load(std::memory_order_relaxed);
    };
    for (const Slot& s : slots_) {
      if (s->evicted) continue;
      ++live;
      const ConnectionPhase phase = s->phase.load(std::memory_order_acquire);
      const std::size_t its_open = s->load->connections;
      if (s->load.get() != newcomer_load && its_open <= newcomer_open) continue;
      if (owes(phase)) {
        const bool has_its_moment = s->load.get() != newcomer_load && its_open == newcomer_open + 1;
        if (!has_its_moment || s->since.load(std::memory_order_relaxed) <= owing_before)
          owing_ones.emplace_back(s.get(), phase);
      } else if (phase == ConnectionPhase::writing && s->since.load(std::memory_order_relaxed) <= unread_before) {
        if (unread == nullptr || before(s.get(), unread)) unread = s.get();
      } else if (phase == ConnectionPhase::waiting && its_open >= newcomer_open + 2) {
        if (waiting == nullptr || its_open > waiting->load->connections ||
            (its_open == waiting->load->connections &&
             s->since.load(std::memory_order_relaxed) > waiting->since.load(std::memory_order_relaxed))) {
          waiting = s.get();
        }
      }
    }
    if (live >= limits_.capacity) {
      const std::size_t looks = std::min(owing_ones.size(), kOwingLooks);
      std::partial_sort(owing_ones.begin(), owing_ones.begin() + static_cast<std::ptrdiff_t>(looks), owing_ones.end(),
                        [&](const auto& a, const auto& b) { return before(a.first, b.first); });
      for (std::size_t i = 0; i < looks && !owing; ++i) {
        if (!sent_unread(*owing_ones[i].first)) owing = owing_ones[i];
      }
      if (owing) {
        evicted = evict(*owing->first, owing->second);
      } else if (unread != nullptr) {
        evicted = evict(*unread, ConnectionPhase::writing);
      } else if (waiting != nullptr) {
        evicted = evict(*waiting, ConnectionPhase::waiting);
      } else {
        return nullptr;
      }
    }
    auto& load = addresses_[slot->address];
    if (!load) load = std::make_shared<AddressLoad>();
    ++load->connections;
    ++load->slots;
    slot->load = load;
    slots_.push_back(slot);
  }
  evicted.run();
  return slot;
}

ConnectionTable::Eviction ConnectionTable::evict(Entry& victim, ConnectionPhase chosen) {
  victim.evicted = true;
  victim.evicted_as = chosen;
  --victim.load->connections;
  return Eviction{std::move(victim.close), victim.evicted_as};
}

void ConnectionTable::Eviction::run() {
  if (close) close(chosen);
}

void ConnectionTable::set_closer(const Slot& slot, Closer close) {
  ConnectionPhase chosen;
  {
    std::lock_guard lock(mutex_);
    if (!slot->evicted) {
      slot->close = std::move(close);
      return;
    }
    chosen = slot->evicted_as;
  }
  close(chosen);
}

void ConnectionTable::set_closer(const Slot& slot, std::function<void()> close) {
  set_closer(slot, [close = std::move(close)](ConnectionPhase) { close(); });
}

void ConnectionTable::set_socket(const Slot& slot, int socket) { slot->socket.store(socket, std::memory_order_release); }

void ConnectionTable::enter(const Slot& slot, ConnectionPhase phase, Clock::time_point now) {
  if (starts_spell(phase)) slot->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  slot->phase.store(phase, std::memory_order_release);
}

void ConnectionTable::enter(const Slot& slot, ConnectionPhase phase) {
  enter(slot, phase, starts_spell(phase) ? Clock::now() : Clock::time_point{});
}

void ConnectionTable::release(const Slot& slot) {
  end_request(slot);
  drop_reply(slot);
  std::lock_guard lock(mutex_);
  const auto it = std::find(slots_.begin(), slots_.end(), slot);
  if (it == slots_.end()) return;
  *it = std::move(slots_.back());
  slots_.pop_back();
  if (!slot->evicted) --slot->load->connections;
  if (--slot->load->slots == 0) addresses_.erase(slot->address);
}

void ConnectionTable::begin_request(const Slot& slot) {
  if (!slot->requesting.exchange(true, std::memory_order_relaxed)) {
    slot->load->in_flight.fetch_add(1, std::memory_order_relaxed);
  }
}

void ConnectionTable::end_request(const Slot& slot) {
  if (slot->requesting.exchange(false, std::memory_order_relaxed)) {
    slot->load->in_flight.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::size_t ConnectionTable::requests_in_flight(const Slot& slot) const {
  return slot->load->in_flight.load(std::memory_order_relaxed);
}

bool ConnectionTable::within_share(const Slot& slot) const {
  return requests_in_flight(slot) <= limits_.requests_per_address;
}

void ConnectionTable::hold_reply(const Slot& slot, std::size_t bytes, Clock::time_point now) {
  drop_reply(slot);
  slot->reply_bytes.store(bytes, std::memory_order_relaxed);
  reply_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  enter(slot, ConnectionPhase::writing, now);
}

void ConnectionTable::drop_reply(const Slot& slot) {
  if (const std::size_t bytes = slot->reply_bytes.exchange(0, std::memory_order_relaxed)) {
    reply_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

bool ConnectionTable::close_unread_reply(std::size_t budget, Clock::time_point now) {
  Eviction evicted;
  const Clock::rep unread_before = (now - limits_.unread_reply_deadline).time_since_epoch().count();
  const Clock::rep owing_before = (now - kOwingGrace).time_since_epoch().count();
  {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    Entry* unread = nullptr;
    for (const Slot& s : slots_) {
      if (s->evicted) continue;
      const std::size_t bytes = s->reply_bytes.load(std::memory_order_relaxed);
      held += bytes;
      if (bytes == 0 || s->phase.load(std::memory_order_acquire) != ConnectionPhase::writing) continue;
      const Clock::rep since = s->since.load(std::memory_order_relaxed);
      if (since > unread_before) continue;
      if (unread == nullptr || since < unread->since.load(std::memory_order_relaxed)) unread = s.get();
    }
    if (held < budget || unread == nullptr) return false;
    evicted = evict(*unread, ConnectionPhase::writing);
  }
  evicted.run();
  return true;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s->evicted; }));
}

}  // namespace qeln
