/*
 * Couples the mutex to a poison flag: an unwinding holder sets it, and lock() tests it once the
 * mutex is held.
 */
#include "state/runtime_state.h"

#include <exception>

#include "ledger/panic.h"

namespace qeln::desktop {

RuntimeLock::RuntimeLock(DesktopRuntime& runtime, std::unique_lock<std::mutex> lock)
    : runtime_(&runtime), state_(&runtime.state_), lock_(std::move(lock)),
      entry_exceptions_(std::uncaught_exceptions()) {}

RuntimeLock::~RuntimeLock() {
  // A moved-from lock owns nothing and is skipped. Comparing with the count at entry keeps a lock
  // taken during earlier unwinding from poisoning; the flag is set before lock_ releases the
  // mutex.
  if (lock_.owns_lock() && std::uncaught_exceptions() > entry_exceptions_) runtime_->poisoned_ = true;
}

RuntimeLock DesktopRuntime::lock() {
  std::unique_lock guard(mutex_);
  if (poisoned_) {
    guard.unlock();
    panic(std::string(kRuntimePoisonedText));
  }
  return RuntimeLock(*this, std::move(guard));
}

RuntimeLock DesktopRuntime::lock_ignoring_poison() { return RuntimeLock(*this, std::unique_lock(mutex_)); }

}  // namespace qeln::desktop
