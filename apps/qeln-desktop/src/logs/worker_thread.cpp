/*
 * Runs a body on a detached thread and catches whatever it throws there, because an exception
 * leaving a thread's function would end the program through std::terminate.
 */
#include "logs/worker_thread.h"

#include <exception>
#include <system_error>
#include <thread>

#include "ledger/panic.h"
#include "runtime/panic_hook.h"

namespace qeln::desktop {

void spawn_worker_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        report_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

}  // namespace qeln::desktop
