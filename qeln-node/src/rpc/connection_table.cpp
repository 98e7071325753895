#include "rpc/connection_table.h"

#include <algorithm>

namespace qeln {

struct ConnectionTable::Entry {
  // Moved by the connection's own thread without the lock and read by
  // admit() under it: a phase seen a moment late is one the connection was
  // in a moment ago, as the close that admit() hands over runs later anyway.
  std::atomic<ConnectionPhase> phase{ConnectionPhase::idle};
  std::atomic<Clock::rep> owing_since{0};  // when it began owing its first byte or its request
  bool evicted = false;  // under the mutex, as close
  std::function<void()> close;
};

namespace {
bool starts_owing(ConnectionPhase phase) { return phase == ConnectionPhase::idle || phase == ConnectionPhase::header; }
}  // namespace

ConnectionTable::ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

ConnectionTable::Slot ConnectionTable::admit(Clock::time_point now) {
  std::function<void()> close_victim;
  Slot slot = std::make_shared<Entry>();
  slot->owing_since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    Entry* victim = nullptr;
    Clock::rep victim_since = 0;
    for (const Slot& s : slots_) {
      if (s->evicted) continue;
      ++live;
      if (s->phase.load(std::memory_order_acquire) == ConnectionPhase::busy) continue;
      const Clock::rep since = s->owing_since.load(std::memory_order_relaxed);
      if (victim == nullptr || since < victim_since) {
        victim = s.get();
        victim_since = since;
      }
    }
    if (live >= capacity_) {
      if (victim == nullptr) return nullptr;
      victim->evicted = true;
      close_victim = std::move(victim->close);
    }
    slots_.push_back(slot);
  }
  if (close_victim) close_victim();
  return slot;
}

void ConnectionTable::set_closer(const Slot& slot, std::function<void()> close) {
  {
    std::lock_guard lock(mutex_);
    if (!slot->evicted) {
      slot->close = std::move(close);
      return;
    }
  }
  close();
}

void ConnectionTable::enter(const Slot& slot, ConnectionPhase phase, Clock::time_point now) {
  if (starts_owing(phase)) slot->owing_since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  slot->phase.store(phase, std::memory_order_release);
}

void ConnectionTable::enter(const Slot& slot, ConnectionPhase phase) {
  enter(slot, phase, starts_owing(phase) ? Clock::now() : Clock::time_point{});
}

void ConnectionTable::release(const Slot& slot) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(slots_.begin(), slots_.end(), slot);
  if (it == slots_.end()) return;
  *it = std::move(slots_.back());
  slots_.pop_back();
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s->evicted; }));
}

}  // namespace qeln
