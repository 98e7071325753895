#pragma once
// Wall-clock time as stored in records (block timestamps, first-seen times).

#include <cstdint>

namespace qeln {

// Whole seconds since the Unix epoch; a clock set before 1970 reads 0.
std::uint64_t unix_now();

}  // namespace qeln
