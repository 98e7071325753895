#pragma once
// A supervisor clock for tests: sleeping only moves its own time on (and
// records how long was asked for), so a cycle never waits for real; a hook
// may act at a given sleep. Seed-setup starts are counted, not run.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "supervisor/supervisor.h"

namespace qeln::desktop::test {

class FakeSupervisorClock {
 public:
  // Runs after every sleep, without any lock held.
  std::function<void(std::chrono::seconds)> on_sleep;

  SupervisorOptions options() {
    SupervisorOptions out;
    out.clock.now = [s = s_] {
      std::lock_guard lock(s->mutex);
      return s->now;
    };
    out.clock.sleep = [s = s_, this](std::chrono::seconds d) {
      {
        std::lock_guard lock(s->mutex);
        s->sleeps.push_back(d.count());
        s->now += d;
      }
      if (on_sleep) on_sleep(d);
    };
    out.spawn_seed_setup = [s = s_](const AppHandle&) {
      std::lock_guard lock(s->mutex);
      ++s->seed_runs;
    };
    return out;
  }
  Instant now() const {
    std::lock_guard lock(s_->mutex);
    return s_->now;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(s_->mutex);
    s_->now += d;
  }
  // The sleeps asked for since the last call, in seconds.
  std::vector<long> sleeps() {
    std::lock_guard lock(s_->mutex);
    return std::exchange(s_->sleeps, {});
  }
  int seed_runs() const {
    std::lock_guard lock(s_->mutex);
    return s_->seed_runs;
  }

 private:
  struct Shared {
    std::mutex mutex;
    Instant now = Instant{} + std::chrono::hours(24 * 365);
    std::vector<long> sleeps;
    int seed_runs = 0;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace qeln::desktop::test
