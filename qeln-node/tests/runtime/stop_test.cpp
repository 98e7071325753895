// The stop of the intake: listeners told, requests taken before it waited
// for (within the bound), none taken after. The stop is once per process,
// so each case runs in a process of its own (a death test that starts the
// program again: no fork of a process with threads).

#include "runtime/stop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace qeln {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs `body` in a process of its own; its exit code is the first check
// that failed (0: none).
void expect_in_own_process(int (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(body()), ::testing::ExitedWithCode(0), "");
}

TEST(IntakeStopDeathTest, RequestsTakenBeforeEndFirstAndNoneIsTakenAfter) {
  expect_in_own_process([] {
    std::atomic<int> closed{0};
    on_intake_stop([&] { ++closed; });
    if (intake_stopped()) return 1;
    std::atomic<bool> taken{false};
    std::thread serving([&] {
      const TakenRequest request;
      taken = static_cast<bool>(request);
      std::this_thread::sleep_for(300ms);
    });
    while (!taken) std::this_thread::yield();
    const auto began = Clock::now();
    if (!stop_intake(began + 5s)) return 2;
    if (Clock::now() - began < 200ms) return 3;  // it waited for the request taken before
    serving.join();
    if (closed != 1) return 4;
    if (!intake_stopped()) return 5;
    if (const TakenRequest late; late) return 6;
    // A listener that comes up after the stop is told at once.
    on_intake_stop([&] { ++closed; });
    if (closed != 2) return 7;
    return 0;
  });
}

TEST(IntakeStopDeathTest, ARequestThatDoesNotEndIsWaitedForOnlyUntilTheDeadline) {
  expect_in_own_process([] {
    std::atomic<bool> taken{false};
    std::thread stuck([&] {
      const TakenRequest request;
      taken = static_cast<bool>(request);
      std::this_thread::sleep_for(3s);
    });
    stuck.detach();
    while (!taken) std::this_thread::yield();
    const auto began = Clock::now();
    if (stop_intake(began + 200ms)) return 1;
    if (Clock::now() - began > 2s) return 2;
    return 0;
  });
}

// A request at its work holds the drain; one writing its reply holds only
// the wait for every taken request, and once replies are closed a request
// that ends its work is not answered.
TEST(IntakeStopDeathTest, RepliesUnderWayOutliveTheDrainAndNoneBeginsOnceRepliesAreClosed) {
  expect_in_own_process([] {
    std::atomic<int> ready{0};
    std::atomic<bool> reply_written{false}, work_done{false}, answered{true};
    std::thread replying([&] {
      TakenRequest request;
      if (!request.begin_reply()) return;
      ++ready;
      while (!reply_written) std::this_thread::yield();
    });
    std::thread working([&] {
      TakenRequest request;
      ++ready;
      while (!work_done) std::this_thread::yield();
      answered = request.begin_reply();
    });
    while (ready < 2) std::this_thread::yield();
    if (const TakenCounts n = taken_requests(); n.working != 1 || n.replying != 1) return 1;
    if (stop_intake(Clock::now() + 100ms)) return 2;  // the work is not done
    close_replies();
    work_done = true;
    working.join();
    if (answered) return 3;
    if (taken_requests().working != 0) return 4;
    // Only a reply under way is left: the drain of the work is over.
    if (!stop_intake(Clock::now() + 5s)) return 5;
    if (wait_for_taken_requests(Clock::now() + 100ms)) return 6;
    reply_written = true;
    replying.join();
    if (!wait_for_taken_requests(Clock::now() + 5s)) return 7;
    if (TakenRequest late; late || late.begin_reply()) return 8;
    return 0;
  });
}

TEST(IntakeStopDeathTest, AnAcceptorIsShutAndRefusesNewConnections) {
  expect_in_own_process([] {
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint at = acceptor->local_endpoint();
    shut_on_intake_stop(acceptor);
    // One dropped before the stop is skipped.
    shut_on_intake_stop(std::make_shared<tcp::acceptor>(io, tcp::endpoint(at.address(), 0)));
    stop_intake(Clock::now() + 1s);
    boost::system::error_code ec;
    tcp::socket client(io);
    client.connect(at, ec);
    if (!ec) return 1;
    tcp::socket accepted(io);
    acceptor->accept(accepted, ec);  // fails at once, never blocks
    if (!ec) return 2;
    return 0;
  });
}

}  // namespace
}  // namespace qeln
