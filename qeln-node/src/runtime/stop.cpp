#include "runtime/stop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qeln {
namespace {

std::mutex g_mutex;
std::vector<std::function<void()>> g_closers;  // under g_mutex
// Sequentially consistent on both sides: a request either sees the stop
// and backs off, or the stop sees it counted and waits for it.
std::atomic<bool> g_stopped{false};
std::atomic<std::size_t> g_taken{0};

constexpr auto kDrainPoll = std::chrono::milliseconds(5);

}  // namespace

void on_intake_stop(std::function<void()> close) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_stopped.load()) {
      g_closers.push_back(std::move(close));
      return;
    }
  }
  close();
}

void shut_on_intake_stop(std::weak_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
  on_intake_stop([acceptor = std::move(acceptor)] {
    // Held while shut: its descriptor cannot be closed and reused meanwhile.
    if (const auto open = acceptor.lock(); open && open->is_open()) ::shutdown(open->native_handle(), SHUT_RDWR);
  });
}

bool intake_stopped() { return g_stopped.load(); }

TakenRequest::TakenRequest() {
  g_taken.fetch_add(1);
  if (g_stopped.load()) {
    g_taken.fetch_sub(1);
    return;
  }
  taken_ = true;
}

TakenRequest::~TakenRequest() {
  if (taken_) g_taken.fetch_sub(1);
}

bool stop_intake(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(g_mutex);
    g_stopped.store(true);
    closers.swap(g_closers);
  }
  for (const auto& close : closers) {
    try {
      close();
    } catch (...) {
      // That listener goes on accepting; its new requests are still not taken.
    }
  }
  while (g_taken.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kDrainPoll);
  }
  return true;
}

boost::asio::awaitable<void> wait_for_process_end() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  for (;;) co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace qeln
