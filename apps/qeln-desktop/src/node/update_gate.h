#pragma once
// The update gate: a cached check of the update manifest (at most one fetch
// per 30 minutes) that decides whether the desktop may start the node. It
// follows the node configuration: no check unless the configuration can be
// read and has update_check_enabled, and the manifest comes from its
// update_check_url.

#include <chrono>

#include "app/app_handle.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

inline constexpr std::chrono::seconds kUpdateCheckPeriod{1800};

// Locks the runtime itself; the fetch runs without the lock, and a caller
// that finds a fetch under way waits for its result. A failed fetch keeps the
// previous status and is retried only after the period.
void refresh_update_status(const AppHandle& app);

// The download URL when the cached status announces a newer release.
std::optional<std::string> required_update_url(const DesktopRuntimeState& state);

}  // namespace qeln::desktop
