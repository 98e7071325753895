// The command pool's jobs against the end of the program.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_pool.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;

// Holds the end of the program for a while after the statics made later are
// gone, as the window's display and its child processes do.
struct SlowEnd {
  ~SlowEnd() { std::this_thread::sleep_for(400ms); }
};

// A shared job (a diagnostics poll waiting on the node) still running when
// the program ends settles its calls after the statics are destroyed; that
// must not crash the exit.
TEST(CommandPoolDeathTest, ASharedJobEndingDuringTheProgramsExitSettlesWithoutACrash) {
  EXPECT_EXIT(
      {
        static SlowEnd slow_end;  // made first, so destroyed last
        for (int i = 0; i < 2; ++i) {
          // A reply holding a heap object, so a destroyed one is noticed.
          run_shared_on_pool(
              SharedJob::diagnostics, "diagnostics",
              [] {
                std::this_thread::sleep_for(150ms);
                return Result<std::string>("{}");
              },
              [held = std::vector<std::string>(8, std::string(64, 'x'))](bool, std::string answer) {
                if (held.size() != 8 || held[7].size() != 64 || answer != "{}") std::abort();
              });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qeln::desktop
