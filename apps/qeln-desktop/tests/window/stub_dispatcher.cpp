/*
 * Records every command the page sends and picks a reaction by name: an immediate reply, a reply
 * from a worker thread, a held reply, a throw, or false for an unknown name. Calls enter through
 * the function from dispatch(), which forwards to handle(). One mutex guards the record and the
 * first-run flag, so a test can read or set them while calls arrive.
 */
#include "stub_dispatcher.h"

#include <chrono>

#include "ledger/panic.h"

namespace qeln::desktop::test {

StubDispatcher::~StubDispatcher() {
  held_.clear();
  // A std::thread destroyed while still joinable terminates the program, so each worker is joined
  // here.
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

BridgeDispatch StubDispatcher::dispatch() {
  // The returned function keeps a bare this, so the stub must outlive whatever holds it.
  return [this](std::string_view name, std::string_view args, CommandReply reply) {
    return handle(name, args, std::move(reply));
  };
}

std::vector<RecordedCall> StubDispatcher::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t StubDispatcher::count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

void StubDispatcher::set_first_run_completed(bool done) {
  std::lock_guard lock(mutex_);
  first_run_completed_ = done;
}

bool StubDispatcher::handle(std::string_view name, std::string_view args, CommandReply reply) {
  // Held through the immediate replies too; the mutex is not recursive, so a reply must not call
  // back into this object on the same thread.
  std::lock_guard lock(mutex_);
  // Recorded before the name is matched, so unknown and panicking commands are counted as well.
  calls_.push_back({std::string(name), std::string(args)});
  if (name == "desktop_get_onboarding_state") {
    reply(true, std::string(R"({"first_run_completed":)") + (first_run_completed_ ? "true" : "false") +
                    R"(,"seed_node_mode":false,"autostart_enabled":false,"participate_in_testnet":true})");
  } else if (name == "desktop_logs") {
    reply(true, R"(["[1700000000] desktop started"])");
  } else if (name == "desktop_get_seed_node_mode" || name == "desktop_get_autostart_enabled" ||
             name == "desktop_is_seed_setup_running") {
    reply(true, "false");
  } else if (name == "desktop_bootstrap" || name == "desktop_status" || name == "desktop_diagnostics" ||
             name == "desktop_seed_status") {
    // Pool-run commands: there is no node here, so they stay pending.
    held_.push_back(std::move(reply));
  } else if (name == "test_echo_from_thread") {
    // Answered from another thread, as a pool job does.
    workers_.emplace_back([reply = std::move(reply), args = std::string(args)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reply(true, args);
      reply(false, R"("second answer")");  // ignored: a call settles once
    });
  } else if (name == "test_panic") {
    throw Panic("desktop runtime mutex poisoned: poisoned lock: another task failed inside");
  } else if (name == "test_reject") {
    reply(false, R"("the body's own text")");
  } else if (name == "test_drop") {
    // Never answered; the reply is dropped on another thread.
    workers_.emplace_back([reply = std::move(reply)] { (void)reply; });
  } else if (name == "desktop_complete_first_run" || name == "desktop_skip_first_run" ||
             name == "desktop_get_seed_setup_report" || name == "desktop_get_connectivity_report" ||
             name == "desktop_get_duckdns_config" || name == "desktop_shutdown") {
    reply(true, "null");
  } else {
    // The reply is left uncalled; the caller has to report the unknown name.
    return false;  // no such command
  }
  return true;
}

}  // namespace qeln::desktop::test
