#pragma once
// When a seed-setup run must end, and whether it was called off (seed-node
// mode switched off meanwhile). Every step of the run, and every network
// request or program it waits for, ends by it: at its own deadline or the
// run's, whichever comes first, and soon after a call-off.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace qeln::desktop {

class RunLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // No limit and no call-off.
  RunLimit() = default;
  RunLimit(std::chrono::seconds run_length, std::shared_ptr<const std::atomic<bool>> called_off)
      : end_(Clock::now() + run_length),
        length_(run_length),
        called_off_(std::move(called_off)),
        ran_out_(std::make_shared<std::atomic<bool>>(false)) {}

  // The end of a step that may take `own`: its own end or the run's.
  Clock::time_point step_end(Clock::duration own) const {
    const auto now = Clock::now();
    return end_ - now < own ? end_ : now + own;
  }
  // For a step that timed out at `step_end` (a timer may fire a moment
  // before the run's end): true when that end was the run's, which is then
  // over for every copy of this limit, so the steps after it are not run.
  bool ran_out_at(Clock::time_point step_end) const {
    if (!ran_out_ || step_end < end_) return false;
    ran_out_->store(true);
    return true;
  }
  // The run's end (time_point::max() without one).
  Clock::time_point end() const { return end_; }
  bool called_off() const { return called_off_ && called_off_->load(); }
  bool expired() const { return (ran_out_ && ran_out_->load()) || Clock::now() >= end_; }
  bool over() const { return called_off() || expired(); }

  // Why the run ended early: "seed node mode was switched off" or "the seed
  // setup run took longer than {} s"; empty while it goes on.
  std::string why() const;

 private:
  Clock::time_point end_ = Clock::time_point::max();
  std::chrono::seconds length_{0};
  std::shared_ptr<const std::atomic<bool>> called_off_;
  std::shared_ptr<std::atomic<bool>> ran_out_;
};

}  // namespace qeln::desktop
