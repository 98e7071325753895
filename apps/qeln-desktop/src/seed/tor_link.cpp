/*
 * Forwards the seed setup's start and stop requests to the Tor service.
 */
#include "seed/tor_link.h"

#include "tor/tor_service.h"

namespace qeln::desktop {

void start_tor_hidden_service(const AppHandle& app) { spawn_tor_thread(app); }

void stop_tor_hidden_service(const AppHandle& app) { stop_tor(*app.runtime); }

}  // namespace qeln::desktop
