// The supervisor's rules with stand-in nodes and a clock that only moves when
// the supervisor sleeps: the back-off, the seed-setup re-run, when it keeps
// away, and that a stop always wins over its restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "node/node_child.h"
#include "reports/status_reports.h"
#include "supervisor_fixture.h"
#include "test_http_server.h"

namespace qeln::desktop {
namespace {

using std::chrono::seconds;
using test::DesktopHome;
using test::FakeSupervisorClock;
using test::log_messages;
using test::RecordingWindow;
using test::Reply;
using test::run_command;

// Keeps the matching lines in their logged order, repeats included, so a comparison with a full
// vector checks order and count at once. An empty result means no line had the prefix, which is
// how the tests assert silence from the supervisor.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// A home whose node dies at once: every start fails with its exit text.
struct DyingNodeHome : DesktopHome {
  // Initialised before the constructor body runs, so the runtime's address and the written
  // configuration name the same port.
  int rpc_port = test::free_port();
  DyingNodeHome() {
    set_rpc_port(rpc_port);
    write_config(test::node_config_text(rpc_port, test::free_port()));
    // The expected failure texts in the tests quote both the exit code and this stderr line, so
    // changing either one here breaks those exact comparisons.
    install_node_script("echo dying >&2\nexit 1\n");
  }
  // A start that fails leaves the node wanted: the supervisor's business.
  void want_node() const {
    // Comparing the whole reply proves that the start failed through the script's own exit and not
    // for some other reason, such as a missing node or a held port. The escaped quotes are there
    // because the error arrives as a JSON string.
    EXPECT_EQ(run_command(app, "desktop_bootstrap"),
              (Reply{false, "\"QELN node exited during start-up (exit code: 1); last output: dying\""}));
  }
};

// The cases pin both edges of the rule. Within the window the previous value doubles up to a cap:
// 2 gives 4, 128 gives 256, and 256 would give 512 but is held at 300. An attempt 299 s ago still
// counts as recent, so 8 becomes 16; at exactly 300 s the series starts again at 2.
TEST(Supervisor, BackoffDoublesWithinTheWindowAndStartsAgainAfterIt) {
  const Instant t0 = Instant{} + std::chrono::hours(1);
  const struct {
    std::optional<seconds> since_previous;  // none: no previous attempt
    std::uint64_t previous;
    long expected;
  } cases[] = {
      {std::nullopt, 0, 2}, {seconds(3), 2, 4},     {seconds(3), 128, 256}, {seconds(3), 256, 300},
      {seconds(3), 300, 300}, {seconds(299), 8, 16}, {seconds(300), 8, 2},  {seconds(4000), 300, 2},
  };
  for (const auto& c : cases) {
    DesktopRuntimeState state;
    if (c.since_previous) state.last_restart_at = t0 - *c.since_previous;
    state.restart_backoff_seconds = c.previous;
    // A failing case prints -1 where there was no previous attempt.
    EXPECT_EQ(next_restart_backoff(state, t0).count(), c.expected)
        << (c.since_previous ? c.since_previous->count() : -1) << " " << c.previous;
  }
}

// A capped cycle sleeps 3 + 300 = 303 s, longer than the 300 s window, yet the series has to stay
// at 300. The window therefore has to be measured from after the back-off sleep; measured from
// before it, the wait itself would count as a quiet spell and reset the series to 2.
TEST(Supervisor, ANodeThatKeepsDyingBacksOffTo300Seconds) {
  DyingNodeHome home;
  home.want_node();
  FakeSupervisorClock clock;
  const SupervisorOptions options = clock.options();
  // Taken after the failed first start, so that start's own log lines stay out of the comparisons
  // below.
  const std::size_t from = home.app.runtime->lock()->log_lines.size();
  const long expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (long backoff : expected) {
    supervise_once(home.app, options);
    // Reading the sleeps also empties the record, so each round sees just its own tick and
    // back-off.
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{3, backoff}));
  }
  const auto logged = log_messages(*home.app.runtime, from);
  std::vector<std::string> attempts;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    attempts.push_back(fmt::format("supervisor: restart attempt #{} in {}s", i + 1, expected[i]));
  }
  EXPECT_EQ(lines_starting(logged, "supervisor: restart attempt"), attempts);
  const std::string failure = "QELN node exited during start-up (exit code: 1); last output: dying";
  EXPECT_EQ(lines_starting(logged, "supervisor: restart failed: "),
            std::vector<std::string>(std::size(expected), "supervisor: restart failed: " + failure));
  // Taken only after log_messages has run, because that helper locks the runtime itself.
  RuntimeLock state = home.app.runtime->lock();
  EXPECT_EQ(state->restart_count, std::size(expected));
  EXPECT_EQ(state->restart_backoff_seconds, 300u);
  EXPECT_EQ(state->last_error, failure);
  // A failed restart must leave the wish for a node in place; it is what makes the next cycle try
  // again.
  EXPECT_TRUE(state->node_wanted);
  EXPECT_FALSE(state->node_child);
}

TEST(Supervisor, AfterAQuietSpellTheBackoffStartsAgainAt2Seconds) {
  DyingNodeHome home;
  home.want_node();
  FakeSupervisorClock clock;
  const SupervisorOptions options = clock.options();
  // Three failed attempts use back-offs of 2, 4 and 8 s.
  for (int i = 0; i < 3; ++i) supervise_once(home.app, options);
  EXPECT_EQ(home.app.runtime->lock()->restart_backoff_seconds, 8u);
  // Discards the sleeps recorded so far, so the check below sees only the last cycle.
  clock.sleeps();
  clock.advance(seconds(300));
  supervise_once(home.app, options);
  EXPECT_EQ(clock.sleeps(), (std::vector<long>{3, 2}));
  // The quiet spell resets the back-off but not the attempt count, which goes on from 3 to 4.
  EXPECT_EQ(home.app.runtime->lock()->restart_count, 4u);
}

TEST(Supervisor, DoesNothingAboutTheNodeUnlessOneIsWanted) {
  DyingNodeHome home;
  FakeSupervisorClock clock;
  const SupervisorOptions options = clock.options();
  // Never asked for (first run pending), then stopped after a start.
  supervise_once(home.app, options);
  EXPECT_TRUE(log_messages(*home.app.runtime).empty());
  home.want_node();
  // The failed start left the node wanted, so without this stop the cycles below would try to
  // restart it.
  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
  const std::size_t from = home.app.runtime->lock()->log_lines.size();
  for (int i = 0; i < 3; ++i) supervise_once(home.app, options);
  // One tick from the cycle before the start and three from those after the stop; any back-off
  // would show up as an extra entry.
  EXPECT_EQ(clock.sleeps(), (std::vector<long>{3, 3, 3, 3}));
  EXPECT_TRUE(log_messages(*home.app.runtime, from).empty());
  EXPECT_EQ(home.app.runtime->lock()->restart_count, 0u);
}

TEST(Supervisor, AnAttachedNodeIsLeftAloneWhileItAnswers) {
  DyingNodeHome home;
  // Held by pointer so that the test can destroy the server midway and so free the port.
  auto holder = std::make_unique<TestHttpServer>();
  home.set_rpc_port(holder->port());
  // A JSON status reply is what lets the desktop attach here; the test below answers on the same
  // path with a body that is not JSON and gets refused.
  holder->json("/api/status", R"j({"height":0,"tip_hash":"00"})j");
  EXPECT_NE(run_command(home.app, "desktop_bootstrap").json.find("Connected to running QELN node."),
            std::string::npos);
  FakeSupervisorClock clock;
  const SupervisorOptions options = clock.options();
  const std::size_t from = home.app.runtime->lock()->log_lines.size();
  for (int i = 0; i < 3; ++i) supervise_once(home.app, options);
  EXPECT_TRUE(log_messages(*home.app.runtime, from).empty());
  EXPECT_EQ(home.app.runtime->lock()->restart_count, 0u);

  // Once it is gone, the node is started (and here dies at once).
  holder.reset();
  // The failed probe leads to the ordinary restart path, and since no attempt was made while the
  // node answered, this one is #1 with the shortest back-off.
  supervise_once(home.app, options);
  EXPECT_EQ(lines_starting(log_messages(*home.app.runtime, from), "supervisor: "),
            (std::vector<std::string>{
                "supervisor: restart attempt #1 in 2s",
                "supervisor: restart failed: QELN node exited during start-up (exit code: 1); last output: dying"}));
}

// Another program on the RPC port (no node ever ran): nothing can be started
// there, so it is no restart attempt; the cause is said once and kept for
// the page, which learns that the node starts once the port is free. Once
// it is, the node is started. A program that takes connections and never
// answers holds the port the same way.
TEST(Supervisor, APortHeldByAnotherProgramIsNoRestart) {
  DyingNodeHome home;
  auto holder = std::make_unique<TestHttpServer>();
  home.set_rpc_port(holder->port());
  // The length matches the nine characters of the body, so the reply is complete HTTP and is
  // refused for its content alone.
  holder->raw("/api/status", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot json!");
  const std::string cause = fmt::format("something other than a QELN node answers on 127.0.0.1:{}", holder->port());
  // Taken before the first start, so the count of one below covers that start and the four cycles
  // together.
  const std::size_t from = home.app.runtime->lock()->log_lines.size();
  EXPECT_EQ(run_command(home.app, "desktop_bootstrap"), (Reply{false, "\"" + cause + "\""}));
  FakeSupervisorClock clock;
  const SupervisorOptions options = clock.options();
  for (int i = 0; i < 4; ++i) supervise_once(home.app, options);
  EXPECT_EQ(clock.sleeps(), (std::vector<long>{3, 3, 3, 3}));
  const auto lines = log_messages(*home.app.runtime, from);
  // This is the line without the "supervisor: " prefix, and the next check shows that the cycles
  // added no prefixed line of their own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), cause + "; the node is started once the port is free"), 1);
  EXPECT_EQ(lines_starting(lines, "supervisor: "), std::vector<std::string>{});
  {
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_EQ(state->restart_count, 0u);
    EXPECT_EQ(state->last_error, cause);
    EXPECT_EQ(state->start_failure, cause);
    // With no attempt scheduled there must be no countdown, since nobody can tell when the port
    // will be free.
    EXPECT_EQ(restart_in_seconds(*state, false, Clock::now()), std::nullopt);
  }
  const Reply waiting = run_command(home.app, "desktop_diagnostics");
  EXPECT_NE(waiting.json.find(fmt::format(R"j("start_failure":"{}","start_failure_repeats":1,"rpc_silent":false,"waiting_for_port":true,)j",
                                          cause)),
            std::string::npos)
      << waiting.json;

  // Saved now because the server is gone by the time the expected log line is built.
  const int held_port = holder->port();
  holder.reset();
  const std::size_t later = home.app.runtime->lock()->log_lines.size();
  supervise_once(home.app, options);
  EXPECT_EQ(lines_starting(log_messages(*home.app.runtime, later), "supervisor: "),
            (std::vector<std::string>{
                fmt::format("supervisor: the RPC port 127.0.0.1:{} is free; the node is started", held_port),
                "supervisor: restart attempt #1 in 2s",
                "supervisor: restart failed: QELN node exited during start-up (exit code: 1); last output: dying"}));

  // Silent: accepts into its backlog, never answers.
  const LoopbackListener silent = listen_on_free_loopback_port(4);
  ASSERT_NE(silent.fd, -1);
  home.set_rpc_port(silent.port);
  const std::size_t quiet = home.app.runtime->lock()->log_lines.size();
  // Here no start is asked for first: the supervisor itself runs into the held port, so the cause
  // is logged with its prefix. One cycle is enough, as the node is still wanted after the failed
  // restart above.
  supervise_once(home.app, options);
  const std::string silent_cause = fmt::format(
      "nothing answers on 127.0.0.1:{} within 2 s (the program there takes connections but does not reply)",
      silent.port);
  EXPECT_EQ(lines_starting(log_messages(*home.app.runtime, quiet), "supervisor: "),
            (std::vector<std::string>{
                fmt::format("supervisor: {}; the node is started once the port is free", silent_cause)}));
  EXPECT_EQ(home.app.runtime->lock()->start_failure, silent_cause);
  ::close(silent.fd);
}

// While the supervisor waits out its back-off the page can tell when it
// starts the node again (and, after a failed start, when the next attempt
// is), and a window on the dashboard is sent to the desktop page's status
// view; the page's own views stay.
TEST(Supervisor, TheBackoffIsToldAndTheDashboardGivesWayToTheDesktopPage) {
  const struct {
    const char* what;
    std::optional<std::string> shown;
    std::vector<std::string> expected;
  } cases[] = {
      {"the dashboard", "http://127.0.0.1:28332/", {"navigate qeln://app/index.html?view=status"}},
      {"the settings view", "qeln://app/index.html?view=settings", {}},
      {"the start page", "qeln://app/index.html", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DyingNodeHome home;
    RecordingWindow window;
    window.attach(home.app);
    window.set_url(c.shown);
    home.app.runtime->lock()->home_url = "qeln://app/index.html";
    home.want_node();
    FakeSupervisorClock clock;
    std::optional<std::uint64_t> during_backoff;
    std::uint32_t attempt_during_backoff = 0;
    std::vector<std::string> navigated;
    // Runs inside the supervisor's sleep, the only moment at which the pending restart can be
    // observed. It locks the runtime itself, so the supervisor must not hold that lock while it
    // sleeps.
    clock.on_sleep = [&](seconds d) {
      // Skips the 3 s tick; 2 s is the first back-off.
      if (d != seconds(2)) return;
      during_backoff = restart_in_seconds(*home.app.runtime->lock(), false, Clock::now());
      attempt_during_backoff = home.app.runtime->lock()->restart_due_attempt;
      // Collected during the sleep, which proves that the window is sent away before the wait and
      // not after the restart has been tried.
      navigated = window.taken();
    };
    supervise_once(home.app, clock.options());
    ASSERT_TRUE(during_backoff);
    // The countdown is read against the real clock, so a little time may already have passed and 1
    // is accepted as well as 2.
    EXPECT_GE(*during_backoff, 1u);
    EXPECT_LE(*during_backoff, 2u);
    EXPECT_EQ(attempt_during_backoff, 1u);
    EXPECT_EQ(navigated, c.expected);
    // The start failed: the next attempt (the second) follows the next tick,
    // 4 s later.
    const auto next = restart_in_seconds(*home.app.runtime->lock(), false, Clock::now());
    ASSERT_TRUE(next);
    // The 3 s tick plus the second back-off of 4 s makes 7, with one second of tolerance for the
    // real clock.
    EXPECT_GE(*next, 6u);
    EXPECT_LE(*next, 7u);
    EXPECT_EQ(home.app.runtime->lock()->restart_due_attempt, 2u);
    // A stop ends the countdown.
    EXPECT_TRUE(stop_managed_node(*home.app.runtime));
    EXPECT_EQ(restart_in_seconds(*home.app.runtime->lock(), false, Clock::now()), std::nullopt);
  }
}

TEST(Supervisor, AStopDuringTheBackoffPreventsTheStart) {
  DyingNodeHome home;
  home.want_node();
  FakeSupervisorClock clock;
  // Stops the node from within the 2 s back-off, after the attempt has been announced but before
  // the start is carried out.
  clock.on_sleep = [&](seconds d) {
    if (d == seconds(2)) {
      EXPECT_TRUE(stop_managed_node(*home.app.runtime));
    }
  };
  const SupervisorOptions options = clock.options();
  const std::size_t from = home.app.runtime->lock()->log_lines.size();
  supervise_once(home.app, options);
  // The whole log is compared, so a start that went ahead regardless would show up as an
  // additional failure line.
  EXPECT_EQ(log_messages(*home.app.runtime, from),
            (std::vector<std::string>{"supervisor: restart attempt #1 in 2s",
                                      "shutdown requested but no managed child process exists"}));
  RuntimeLock state = home.app.runtime->lock();
  EXPECT_EQ(state->restart_count, 1u);  // the abandoned attempt still counts
  EXPECT_FALSE(state->node_wanted);
  EXPECT_TRUE(state->stop_requested);
}

TEST(Supervisor, ARestartRequestedBeforeAStopIsNotCarriedOutAfterIt) {
  DyingNodeHome home;
  home.want_node();
  // A snapshot from before the stop. A restart that carries it must be cancelled, because the stop
  // has moved the generation on.
  const std::uint64_t seen = home.app.runtime->lock()->stop_generation;
  ASSERT_TRUE(stop_managed_node(*home.app.runtime));
  const std::size_t from = home.app.runtime->lock()->log_lines.size();
  EXPECT_EQ(restart_node_unless_stopped(home.app, seen).error(), kStartCancelledText);
  // Also with the current count while no node is wanted.
  const std::uint64_t now_seen = home.app.runtime->lock()->stop_generation;
  // A matching generation alone is not enough: the stop also cleared the wish for a node, and that
  // by itself cancels the restart.
  EXPECT_EQ(restart_node_unless_stopped(home.app, now_seen).error(), kStartCancelledText);
  EXPECT_TRUE(log_messages(*home.app.runtime, from).empty());
  {
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_FALSE(state->node_wanted);
    EXPECT_TRUE(state->stop_requested);
  }
  // Wanted again and nothing stopped since: the start runs (and fails).
  home.want_node();
  const std::uint64_t current = home.app.runtime->lock()->stop_generation;
  // The script's exit text, in place of the cancelled text, shows that a start was really carried
  // out.
  EXPECT_EQ(restart_node_unless_stopped(home.app, current).error(),
            "QELN node exited during start-up (exit code: 1); last output: dying");
}

TEST(Supervisor, ReRunsTheSeedSetupEveryThreeHoursInSeedMode) {
  DesktopHome home;
  FakeSupervisorClock clock;
  const SupervisorOptions options = clock.options();
  const struct {
    const char* what;
    bool seed_mode;
    bool running;
    std::optional<seconds> since_last_run;  // measured after the tick
    int runs;
  } cases[] = {
      {"seed mode off", false, false, std::nullopt, 0},
      {"never ran", true, false, std::nullopt, 1},
      {"a run in progress", true, true, std::nullopt, 0},
      {"ran 10799 s ago", true, false, seconds(10799), 0},
      {"ran 10800 s ago", true, false, seconds(10800), 1},
  };
  // The clock and its run counter are shared by all cases, so each one is checked against the
  // running total: 0, 1, 1, 1, 2.
  int total = 0;
  for (const auto& c : cases) {
    {
      // All three fields are set anew for each case because the home is shared, and the lock is
      // released at the end of this block, before the supervisor needs it.
      RuntimeLock state = home.app.runtime->lock();
      state->seed_node_mode = c.seed_mode;
      state->seed_setup_running = c.running;
      state->last_seed_setup_at.reset();
      // The cycle sleeps its tick before it looks at the time, so the tick is added in advance.
      // For 10800 s the last run is set to now + 3 - 10800, and after the 3 s sleep its age is
      // exactly 10800 s, the first value that triggers a run.
      if (c.since_last_run) state->last_seed_setup_at = clock.now() + kSupervisorTick - *c.since_last_run;
    }
    supervise_once(home.app, options);
    total += c.runs;
    EXPECT_EQ(clock.seed_runs(), total) << c.what;
  }
}

}  // namespace
}  // namespace qeln::desktop
