// The runtime state, its poisoning lock and the child processes it owns.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "desktop_fixture.h"
#include "ledger/panic.h"
#include "state/child_process.h"
#include "state/runtime_state.h"

namespace qeln::desktop {
namespace {

TEST(RuntimeState, StartsWithTheDefaultAddressAndEverythingElseEmpty) {
  DesktopRuntime runtime;
  RuntimeLock state = runtime.lock();
  EXPECT_EQ(state->rpc_addr, "127.0.0.1:28332");
  EXPECT_TRUE(state->log_lines.empty());
  // Optionals and child handles are tested together through their conversion to bool, so one
  // failure here does not say which of them was set.
  EXPECT_FALSE(state->node_child || state->tor_child || state->data_root || state->node_binary ||
               state->config_path || state->last_error || state->update_status || state->seed_report ||
               state->tor_state || state->home_url || state->node_ready_at || state->last_update_check);
  EXPECT_EQ(state->restart_count, 0u);
  EXPECT_EQ(state->tor_socks_port, 0);
  EXPECT_FALSE(state->started_by_app || state->node_wanted || state->start_in_progress || state->stop_requested ||
               state->first_run_completed || state->participate_in_testnet);
}

TEST(RuntimeState, AHolderThatPanicsPoisonsTheLockForGood) {
  DesktopRuntime runtime;
  {
    // An error value is no panic: the lock stays usable.
    RuntimeLock state = runtime.lock();
    state->last_error = "failed, as a value";
  }
  EXPECT_FALSE(runtime.poisoned());
  // The panic unwinds through the guard, and that is what poisons the lock. It is caught inside
  // the thread because an exception leaving a thread function ends the process. The join makes
  // sure the poisoning has happened before it is checked.
  std::thread([&] {
    try {
      RuntimeLock state = runtime.lock();
      state->restart_count = 7;
      panic("boom");
    } catch (const Panic&) {
    }
  }).join();
  ASSERT_TRUE(runtime.poisoned());
  // Twice, because a refused lock() must neither clear the poison nor leave the mutex held, which
  // would block the second attempt.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)runtime.lock();
      ADD_FAILURE() << "lock() on a poisoned runtime returned";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "desktop runtime mutex poisoned: poisoned lock: another task failed inside");
    }
  }
  // The 7 was written just before the panic. Poisoning does not roll the state back, and this way
  // in still reaches it.
  EXPECT_EQ(runtime.lock_ignoring_poison()->restart_count, 7u);
}

TEST(ChildProcess, ExitTextsAndEnvironment) {
  EXPECT_EQ(exit_status_text({ExitStatus::Kind::code, 0}), "exit code: 0");
  EXPECT_EQ(exit_status_text({ExitStatus::Kind::code, 75}), "exit code: 75");
  EXPECT_EQ(exit_status_text({ExitStatus::Kind::signal, 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({ExitStatus::Kind::signal, 15}), "signal: 15 (SIGTERM)");
  // A change drops the inherited entry of that name and, if it has a value, appends the new one at
  // the end in the order given. QELN_LOG_DIR therefore moves behind B, and QELN_TOR_SOCKS_ADDR,
  // given without a value, disappears.
  EXPECT_EQ(child_environment({"A=1", "QELN_TOR_SOCKS_ADDR=x:1", "B=2", "QELN_LOG_DIR=/old"},
                              {{"QELN_LOG_DIR", "/new"}, {"QELN_TOR_SOCKS_ADDR", std::nullopt}, {"C", "3"}}),
            (std::vector<std::string>{"A=1", "B=2", "QELN_LOG_DIR=/new", "C=3"}));
  // When a name is changed twice the later change wins, so setting T and then unsetting it leaves
  // no T.
  EXPECT_EQ(child_environment({"A=1"}, {{"T", "first"}, {"T", std::nullopt}}), (std::vector<std::string>{"A=1"}));
}

TEST(ChildProcess, SpawnStatusKillAndWaitGoThroughThePidfd) {
  test::TempDir dir;
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.working_dir = dir.path();
  spec.args = {"-c", "echo $$ > pid; pwd > cwd; exit 7"};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::code, 7}));
  EXPECT_EQ(test::read_file(dir.path() / "cwd"), dir.path().string() + "\n");
  // The shell writes its own pid, so equality shows that the handle refers to the program itself
  // and not to a helper process in between. stoi stops at the newline.
  EXPECT_EQ(std::stoi(test::read_file(dir.path() / "pid")), child->pid());
  EXPECT_TRUE(child->kill());  // ended already: counts as killed

  // exec replaces the shell with sleep, so the kill hits the sleeping process and leaves no
  // grandchild behind.
  spec.args = {"-c", "exec sleep 30"};
  auto sleeper = spawn_child(spec);
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(::getpgid(sleeper->pid()), sleeper->pid());  // a process group of its own
  // Two layers: the outer result says that the query worked, the inner optional is empty while the
  // child still runs.
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(sleeper->kill());
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(exit_status_text(*killed), "signal: 9 (SIGKILL)");
  // The child was reaped by wait(), so the status must come from what the handle remembered.
  EXPECT_EQ(sleeper->try_wait().value(), killed.value());

  spec.program = dir.path() / "missing";
  // A program that does not exist is reported by the spawn itself, not as a child that starts and
  // exits with an error code.
  EXPECT_FALSE(spawn_child(spec));
}

// terminate() asks first (SIGTERM) and kills (SIGKILL) only a child that has
// not ended within the grace.
TEST(ChildProcess, TerminateAsksFirstAndKillsOnlyAfterTheGrace) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    const char* on_term;  // the stand-in's trap
    ExitStatus expected;
    bool waited_the_grace;
  } cases[] = {
      {"ends when asked", "echo TERM >> got; exit 0", {ExitStatus::Kind::code, 0}, false},
      {"ignores the request", "echo TERM >> got", {ExitStatus::Kind::signal, 9}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.working_dir = dir.path();
    // The ready file is made after the trap is set; a SIGTERM sent earlier would end the shell by
    // default. A shell runs its trap once the current command returns, so the short sleeps keep
    // the answer well inside the 600 ms grace.
    spec.args = {"-c", std::string("trap '") + c.on_term + "' TERM; touch ready; while :; do sleep 0.05; done"};
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir.path() / "ready"); }, 10s));
    const auto grace = 600ms;
    const auto begun = std::chrono::steady_clock::now();
    auto ended = child->terminate(grace);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, c.expected);
    // Exactly one line, so the request arrived once, also in the case that ends with SIGKILL.
    EXPECT_EQ(test::read_file(dir.path() / "got"), "TERM\n");
    if (c.waited_the_grace) EXPECT_GE(took, grace);
    EXPECT_EQ(child->try_wait().value(), c.expected);  // reaped
    EXPECT_EQ(child->terminate(grace).value(), c.expected);  // ended already
  }
}

}  // namespace
}  // namespace qeln::desktop
