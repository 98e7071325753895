#pragma once
// Where the seed-node setup meets the Tor hidden service: started when
// carrier-grade NAT is suspected, stopped when seed mode is switched off.

#include "app/app_handle.h"

namespace qeln::desktop {

// Starts the hidden service on a thread of its own (one start at a time).
void start_tor_hidden_service(const AppHandle& app);

// Stops a running Tor and any start under way; takes the lock itself and
// kills outside it.
void stop_tor_hidden_service(const AppHandle& app);

}  // namespace qeln::desktop
