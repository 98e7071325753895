#pragma once
// The pool that runs the bodies of the pool-run commands, off the event
// loop. A body that panics is reported (its own crash.log entry), then its
// calls are rejected with "{label} task panicked: {message}" (a second
// entry); the program goes on. A shared job serves every call that arrives
// while it runs with its one result.

#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "commands/dispatcher.h"
#include "ledger/error.h"

namespace qeln::desktop {

// A body's answer: the JSON text to resolve with, or the error text.
using PoolBody = std::function<Result<std::string>()>;

// Runs body on the pool and settles reply with its answer.
void run_on_pool(std::string_view label, PoolBody body, CommandReply reply);

// Jobs that later calls join while one runs.
enum class SharedJob { diagnostics, seed_status, connectivity };

// Joins the job in flight, or starts body on the pool as the job.
void run_shared_on_pool(SharedJob job, std::string_view label, PoolBody body, CommandReply reply);

// Rejects with the JSON string of text.
void reject(const CommandReply& reply, std::string_view text);

}  // namespace qeln::desktop
