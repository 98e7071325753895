#pragma once
// The command table behind dispatch_command (app/app_handle.h): the 21
// desktop commands, matched whole and case-sensitively, their arguments read
// in table order (app, runtime, then the JSON keys), and their answers as
// compact JSON. Four run on the pool; the other 17 on the calling thread.

#include <span>
#include <string_view>

namespace qeln::desktop {

// The 21 names, in table order.
std::span<const std::string_view> desktop_command_names();

// True for desktop_bootstrap, desktop_status, desktop_diagnostics and
// desktop_seed_status.
bool is_pool_command(std::string_view name);

}  // namespace qeln::desktop
