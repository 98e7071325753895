// The command pool's jobs against the end of the program.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_pool.h"
#include "ledger/files.h"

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

// A job that saves a state file (under its lock, through the atomic writer)
// while the program's statics are being destroyed: the lock tables it goes
// through are still there, and the save lands.
TEST(CommandPoolDeathTest, AJobSavingAStateFileDuringTheProgramsExitSavesWithoutACrash) {
  // The child runs this test afresh (exec): it finds the folder by name, and
  // its freed memory is filled with a pattern, so a table used after its
  // destruction reads garbage instead of stale data.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kFolderVariable = "QELN_TEST_POOL_EXIT_DIR";
  if (!std::getenv(kFolderVariable)) {
    char folder_template[] = "/tmp/qeln-pool-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    ::setenv(kFolderVariable, folder_template, 1);
  }
  const std::filesystem::path folder = std::getenv(kFolderVariable);
  const std::filesystem::path target = folder / "state.json";
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=165", 1);
  EXPECT_EXIT(
      {
        static SlowEnd slow_end;  // made first, so destroyed last
        {
          // The tables exist before the exit begins, as in a program that saved.
          StateFileLock lock(target);
          if (!write_file_atomic(target, "{\"saved\": 0}")) std::abort();
        }
        for (int i = 1; i <= 2; ++i) {
          run_on_pool(
              "save",
              [target, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * i));
                StateFileLock lock(target);
                if (!write_file_atomic(target, "{\"saved\": " + std::to_string(i) + "}")) std::abort();
                return Result<std::string>("null");
              },
              [](bool, std::string) {});
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(kFolderVariable);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"saved\": 2}");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace qeln::desktop
