/*
 * Runs the jobs one after another, none when count is zero.
 */
#include "ledger/parallel.h"

namespace qeln {

void run_in_order(std::size_t count, const std::function<void(std::size_t)>& job) {
  for (std::size_t i = 0; i < count; ++i) job(i);
}

}  // namespace qeln
