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
// and backs off, or the stop sees it counted and waits for it. The same
// holds between a reply's beginning and close_replies.
std::atomic<bool> g_stopped{false};
std::atomic<bool> g_replies_closed{false};
std::atomic<std::size_t> g_working{0};   // taken, at their work
std::atomic<std::size_t> g_replying{0};  // taken, their replies begun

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
  g_working.fetch_add(1);
  if (g_stopped.load()) {
    g_working.fetch_sub(1);
    return;
  }
  taken_ = true;
}

TakenRequest::~TakenRequest() {
  if (!taken_) return;
  (replying_ ? g_replying : g_working).fetch_sub(1);
}

bool TakenRequest::begin_reply() {
  if (!taken_ || replying_) return replying_;
  // Counted among the replies before it leaves the work: a drain never sees
  // it in neither.
  g_replying.fetch_add(1);
  if (g_replies_closed.load()) {
    g_replying.fetch_sub(1);
    return false;
  }
  g_working.fetch_sub(1);
  replying_ = true;
  return true;
}

namespace {

bool wait_until_none(const std::function<bool()>& none, std::chrono::steady_clock::time_point deadline) {
  while (!none()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kDrainPoll);
  }
  return true;
}

}  // namespace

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
  return wait_until_none([] { return g_working.load() == 0; }, deadline);
}

bool wait_for_taken_requests(std::chrono::steady_clock::time_point deadline) {
  // The work read first: a request moves from its work to its reply, never
  // back, so one under way is seen in one of the two.
  return wait_until_none([] { return g_working.load() == 0 && g_replying.load() == 0; }, deadline);
}

void close_replies() { g_replies_closed.store(true); }

TakenCounts taken_requests() { return TakenCounts{g_working.load(), g_replying.load()}; }

boost::asio::awaitable<void> wait_for_process_end() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  for (;;) co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace qeln
