/*
 * Checks how the node process starts and ends: reading the parent's pid from text, waiting for
 * another process to end, and turning the main coroutine's result or panic into an exit code. The
 * wait is tried on a real forked child and on pids that cannot exist. The last test runs node_main
 * twice and then reads the crash log, so the log folder variable and the panic hook, both
 * process-wide, are set beforehand and put back after.
 */
#include "runtime/entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "test_dir.h"

namespace qeln {
namespace {

// One leading plus and the full 32-bit range are accepted; a sign alone, a minus, blanks on either
// side and exponents give nullopt.
TEST(EntryTest, ParentPidValues) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"1234", 1234u},      {"+1234", 1234u},   {"0", 0u},          {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"-5", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt}, {"abc", std::nullopt},
      {"++1", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_parent_pid(text), expected) << text;
}

TEST(EntryTest, WaitReturnsWhenTheProcessEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  const auto start = std::chrono::steady_clock::now();
  // The child is reaped only further down, so it may be a zombie when it ends: the wait has to
  // count that as ended.
  wait_for_process_exit(static_cast<std::uint32_t>(child));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The child sleeps 300 ms; the lower bound leaves 100 ms for the time between fork and the
  // clock's start.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(EntryTest, WaitReturnsAtOnceForPidsThatCannotBeWatched) {
  // Beyond the kernel's pid range, beyond pid_t, and zero.
  for (std::uint32_t pid : {4194305u, 2147483648u, 4294967295u, 0u}) {
    const auto start = std::chrono::steady_clock::now();
    wait_for_process_exit(pid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << pid;
  }
}

TEST(EntryTest, NodeMainReturnsTheExitCodeOrOneHundredOneOnPanic) {
  TestDir dir;
  ::setenv("QELN_LOG_DIR", dir.path().c_str(), 1);
  PanicHook saved = take_panic_hook();
  set_panic_hook([](const PanicInfo&) {});
  ::unsetenv("QELN_DESKTOP_PARENT_PID");

  const int ok = node_main({"node"}, [](std::vector<std::string> args) -> asio::awaitable<int> {
    co_return static_cast<int>(args.size()) + 4;
  });
  EXPECT_EQ(ok, 5);
  // The co_return after the panic is never reached, but it makes the lambda a coroutine, so the
  // panic is raised inside it and not while it is being called.
  const int crashed = node_main({"node"}, [](std::vector<std::string>) -> asio::awaitable<int> {
    panic("boom");
    co_return 0;
  });
  EXPECT_EQ(crashed, 101);
  set_panic_hook(saved);
  ::unsetenv("QELN_LOG_DIR");

  // The worker's own panic, then the main thread's.
  const std::string log = read_text_file(dir.path() / "crash.log");
  // The second pattern also contains this text. Were the worker's own line missing, first would
  // point inside the main thread's line, past second, and the order check below would fail.
  const auto first = log.find(": boom\n");
  const auto second = log.find("Main worker thread panic etti: boom\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("panic captured: panicked at qeln-node/tests/runtime/entry_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace qeln
