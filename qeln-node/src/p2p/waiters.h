#pragma once
// Coroutines parked until something they wait for changes, kept by the
// owner of that state under its own lock. Each waits on a timer of its own
// executor; a wake-up is posted to that executor, so it reaches the
// coroutine only once it has suspended. Internal to the p2p library.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qeln::p2p {

class Waiters {
 public:
  using Woken = std::vector<std::shared_ptr<boost::asio::steady_timer>>;

  // Under the owner's lock: the timer the calling coroutine waits on next,
  // which also ends its wait by itself at `until`.
  std::shared_ptr<boost::asio::steady_timer> add(
      const boost::asio::any_io_executor& executor,
      boost::asio::steady_timer::time_point until = boost::asio::steady_timer::time_point::max()) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, until);
    parked_.push_back(timer);
    return timer;
  }

  // Under the owner's lock: everyone parked, to be woken after unlocking.
  Woken take() { return std::exchange(parked_, {}); }

  static void wake(const Woken& woken) {
    for (const auto& timer : woken) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

 private:
  Woken parked_;
};

}  // namespace qeln::p2p
