#include "p2p/waiting_room.h"

#include <sys/resource.h>

#include <algorithm>

namespace qeln::p2p {

WaitingRoom::WaitingRoom(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool WaitingRoom::enter() {
  std::size_t seated = seated_.load();
  do {
    if (seated >= capacity_) return false;
  } while (!seated_.compare_exchange_weak(seated, seated + 1));
  return true;
}

void WaitingRoom::leave() { seated_.fetch_sub(1); }

std::size_t WaitingRoom::default_capacity() {
  constexpr std::size_t kMost = 4096;
  constexpr std::size_t kLeast = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kLeast, kMost);
}

}  // namespace qeln::p2p
