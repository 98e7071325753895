#pragma once
// Wall-clock time as stored in records (block timestamps, first-seen times),
// and as file stamps give it.

#include <time.h>

#include <cstdint>

namespace qeln {

// Whole seconds since the Unix epoch; a clock set before 1970 reads 0.
std::uint64_t unix_now();

// Nanoseconds since the Unix epoch: the clock file stamps (files.h) are
// compared with.
std::int64_t wall_clock_ns();

// A system clock's reading, or a file's time, in nanoseconds.
std::int64_t ns_of(const timespec& t);

}  // namespace qeln
