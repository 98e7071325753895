#include "rpc/connection_table.h"

#include <algorithm>

namespace qeln {

struct ConnectionTable::Entry {
  ConnectionPhase phase = ConnectionPhase::idle;
  Clock::time_point owing_since;  // when it began owing its first byte or its request
  bool evicted = false;
  std::function<void()> close;
};

ConnectionTable::ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

ConnectionTable::Slot ConnectionTable::admit(Clock::time_point now) {
  std::function<void()> close_victim;
  Slot slot = std::make_shared<Entry>();
  slot->owing_since = now;
  {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    Entry* victim = nullptr;
    for (const Slot& s : slots_) {
      if (s->evicted) continue;
      ++live;
      if (s->phase == ConnectionPhase::busy) continue;
      if (victim == nullptr || s->owing_since < victim->owing_since) victim = s.get();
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
  std::lock_guard lock(mutex_);
  slot->phase = phase;
  if (phase == ConnectionPhase::idle || phase == ConnectionPhase::header) slot->owing_since = now;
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
