#include "seed/tor_link.h"

#include "logs/desktop_log.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

// This build has no Tor manager: the state says so, and the page shows it.
void start_tor_hidden_service(const AppHandle& app) {
  RuntimeLock state = app.runtime->lock();
  append_log_line(*state, "Tor: setup failed: the Tor hidden service is not available in this build");
  state->tor_state = TorState{std::nullopt, "the Tor hidden service is not available in this build", false};
}

void stop_tor_hidden_service(const AppHandle& app) {
  std::optional<ChildProcess> tor;
  {
    RuntimeLock state = app.runtime->lock();
    tor = std::move(state->tor_child);
    state->tor_child.reset();
    state->tor_bootstrapping = false;
    app.runtime->notify_all();
  }
  if (tor) {
    (void)tor->kill();
    (void)tor->wait();
  }
}

}  // namespace qeln::desktop
