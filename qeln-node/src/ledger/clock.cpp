/*
 * Reads the system clock as seconds or nanoseconds since the epoch, and flattens a timespec into
 * one count comparable with it.
 */
#include "ledger/clock.h"

#include <chrono>

namespace qeln {

std::uint64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A reading of 2 s and 5 ns gives 2,000,000,005.
std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace qeln
