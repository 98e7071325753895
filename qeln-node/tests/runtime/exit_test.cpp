// The early exit's hold on the state files. The exit ends its process, so
// each case runs in a process of its own (a death test that starts the
// program again).

#include "runtime/exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qeln {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<bool> g_flushing{false};
std::atomic<bool> g_registered{false};

// A stop signal early in the start begins the exit before the start has
// registered its files: the exit does not wait for a file it does not
// know, so the start must not get past the registration to write it.
// The exit is held (by its flush) until the registration returns or a while
// has passed; the process ends with the exit's code 0, not the 3 that
// follows a registration that returned.
TEST(ExitDeathTest, AFileRegisteredOnceTheExitBeganIsNeverWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> waited{false};
        register_exit_flush(
            [&] {
              if (waited.exchange(true)) return;
              g_flushing = true;
              const auto until = Clock::now() + 2s;
              while (!g_registered && Clock::now() < until) std::this_thread::sleep_for(10ms);
            },
            [] { return std::vector<std::string>{}; });
        std::thread([] { exit_process_now(0); }).detach();
        // The flushes run once the exit has taken its list of files.
        while (!g_flushing) std::this_thread::yield();
        register_state_file("/nonexistent-qeln-folder/chain.json");
        g_registered = true;
        ::_exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qeln
