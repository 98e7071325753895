#pragma once
// The page's commands: the 21 desktop commands, matched whole and case-sensitively, their arguments read
// in table order (app, runtime, then the JSON keys), and their answers as
// compact JSON. Six run on the pool (those that probe, fetch, wait for a
// node or ask Tor); the other 15 on the calling thread.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace qeln::desktop {

// Settles one page call, exactly once, from any thread. ok: resolve with the
// JSON text; !ok: reject with the JSON text (a JSON string holding the error).
using CommandReply = std::function<void(bool ok, std::string json)>;

// Runs the page's command `name` with its JSON argument object. Answers false
// for a name that is not a desktop command (the bridge then rejects the call
// with "Command {} not found") and calls no reply; otherwise answers true, and
// reply has been called already (event-loop commands) or will be called later
// from a pool thread (pool-run commands).
bool dispatch_command(const AppHandle& app, std::string_view name, std::string_view args_json,
                      CommandReply reply);

// The 21 names, in table order.
std::span<const std::string_view> desktop_command_names();

// True for desktop_bootstrap, desktop_status, desktop_diagnostics,
// desktop_seed_status, desktop_shutdown and desktop_get_connectivity_report.
bool is_pool_command(std::string_view name);

// Runs one of those six on the pool, its body and shared job taken from the
// command table; false for every other name, whose reply is never called.
bool run_pool_command(const AppHandle& app, std::string_view name, CommandReply reply);

}  // namespace qeln::desktop
