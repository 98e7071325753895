/*
 * Keeps a cached update status in the runtime state and answers from it whether a newer release is
 * required. A refresh has three steps: claim the check under the lock, fetch without it, then lock
 * again to store the result and wake the waiters.
 */
#include "node/update_gate.h"

#include "node/resources.h"
#include "runtime/update.h"

namespace qeln::desktop {
namespace {

// How long a caller waits for another caller's fetch (the fetch itself is
// bounded by the update check's own 15-second limit).
constexpr std::chrono::seconds kWaitForFetch{30};

}  // namespace

void refresh_update_status(const AppHandle& app) {
  DesktopRuntime& runtime = *app.runtime;
  std::optional<std::filesystem::path> config_path;
  {
    RuntimeLock state = runtime.lock();
    if (state->update_check_in_flight) {
      // A waiter returns whether the fetch ended or the 30 seconds ran out, and never starts a
      // second fetch.
      state.wait_until(Clock::now() + kWaitForFetch, [&] { return !state->update_check_in_flight; });
      return;
    }
    const Instant now = Clock::now();
    if (state->last_update_check && now - *state->last_update_check < kUpdateCheckPeriod) return;
    // Stamped before the fetch, so a check that fails or finds no configuration also uses up the
    // period: 1799 seconds later a call returns at once, at 1800 it checks again.
    state->last_update_check = now;
    state->update_check_in_flight = true;
    config_path = state->config_path;
    if (!config_path) {
      if (auto found = resolve_testnet_config(app, *state)) config_path = *found;
    }
  }
  // The destructor clears the in-flight flag on every way out below, early returns included;
  // otherwise later callers would keep waiting. It takes the lock itself, so the object must be
  // created after the block above has released it.
  struct InFlight {
    DesktopRuntime& runtime;
    std::optional<UpdateStatus> status;
    std::optional<std::chrono::system_clock::time_point> fetched_at;
    ~InFlight() {
      if (runtime.poisoned()) return;
      RuntimeLock state = runtime.lock_ignoring_poison();
      if (status) state->update_status = std::move(status);
      if (fetched_at) state->update_fetched_at = fetched_at;
      state->update_check_in_flight = false;
      runtime.notify_all();
    }
  } in_flight{runtime, std::nullopt, std::nullopt};
  if (!config_path) return;
  const NodeConfigFacts config = read_node_config_facts(*config_path);
  if (!config.loaded || !config.update_check_enabled) return;
  // Asked, whatever the answer: a failed fetch is as good as the node's own.
  in_flight.fetched_at = std::chrono::system_clock::now();
  in_flight.status = check_for_update(config.update_check_url);
}

std::optional<std::string> required_update_url(const DesktopRuntimeState& state) {
  if (state.update_status && state.update_status->update_available) return state.update_status->download_url;
  return std::nullopt;
}

}  // namespace qeln::desktop
