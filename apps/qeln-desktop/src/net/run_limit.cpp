/*
 * Words why a run ended; a call-off is named first, even if time ran out too.
 */
#include "net/run_limit.h"

#include <fmt/core.h>

namespace qeln::desktop {

std::string RunLimit::why() const {
  if (called_off()) return "seed node mode was switched off";
  if (expired()) return fmt::format("the seed setup run took longer than {} s", length_.count());
  return {};
}

}  // namespace qeln::desktop
