#pragma once
// A process-wide table behind one mutex that stays broken ("poisoned") once
// an operation failed while holding it: a half-done change is never read or
// built on afterwards. Callers decide what a broken table means (the guards
// allow, the session table finds nothing).

#include <exception>
#include <mutex>
#include <utility>

namespace qeln {

template <class T>
class LockedTable {
 public:
  // Runs fn(table) under the lock and returns true; returns false without
  // running it when the table is broken. An exception from fn breaks the
  // table and is passed on.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_) return false;
    try {
      std::forward<F>(fn)(table_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  bool broken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T table_;
};

}  // namespace qeln
