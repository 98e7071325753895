// The supervisor against the real qeln-node: a killed node is restarted with
// the back-off and log lines of the rules; a node that stops for a newer
// release is not restarted, and the page is led to its update screen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "node/node_child.h"
#include "node/probe.h"
#include "node_home.h"
#include "supervisor_fixture.h"
#include "test_http_server.h"

namespace qeln::desktop {
namespace {

using test::FakeSupervisorClock;
using test::log_messages;
using test::NodeHome;
using test::process_gone;
using test::Reply;
using test::run_command;

constexpr std::string_view kHomeUrl = "qeln://app/index.html";
constexpr std::string_view kUpdateMessage = "Yeni bir QELN sürümü yayınlandı. Devam etmek için güncelleyin.";
constexpr std::string_view kNewRelease = "https://example.invalid/new";

// What desktop_bootstrap answers when the update gate refuses.
Reply refused_for_update(const NodeHome& home) {
  return Reply{true, test::bootstrap_json(home.rpc_port, false, kUpdateMessage, false, std::string(kNewRelease))};
}

std::vector<std::string> supervisor_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with("supervisor: ")) out.push_back(line);
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SupervisorWithNode, AKilledNodeIsRestartedWithTheBackoffOfTheRules) {
  NodeHome home;
  ASSERT_TRUE(run_command(home.app, "desktop_bootstrap").ok);
  FakeSupervisorClock clock;
  const SupervisorOptions options = clock.options();
  const std::string addr = fmt::format("127.0.0.1:{}", home.rpc_port);

  // A running child: a cycle costs the tick and nothing else.
  std::size_t from = home.app.runtime->lock()->log_lines.size();
  supervise_once(home.app, options);
  EXPECT_EQ(clock.sleeps(), std::vector<long>{3});
  EXPECT_TRUE(log_messages(*home.app.runtime, from).empty());

  const struct {
    std::chrono::seconds quiet;  // how long the node ran before it was killed
    int attempt;
    long backoff;
  } kills[] = {{std::chrono::seconds(0), 1, 2}, {std::chrono::seconds(10), 2, 4}, {std::chrono::seconds(300), 3, 2}};
  for (const auto& kill : kills) {
    SCOPED_TRACE(kill.attempt);
    clock.advance(kill.quiet);
    const auto pid = home.child_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(home.wait_until_child_exited());
    from = home.app.runtime->lock()->log_lines.size();
    supervise_once(home.app, options);
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{3, kill.backoff}));
    const auto logged = log_messages(*home.app.runtime, from);
    EXPECT_EQ(supervisor_lines(logged),
              (std::vector<std::string>{"supervisor: node process exited unexpectedly: signal: 9 (SIGKILL)",
                                        fmt::format("supervisor: restart attempt #{} in {}s", kill.attempt,
                                                    kill.backoff)}));
    EXPECT_TRUE(contains(logged, "QELN node ready and dashboard reachable"));
    EXPECT_TRUE(process_gone(*pid));
    const auto restarted = home.child_pid();
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *pid);
    EXPECT_TRUE(node_answers(addr));
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_EQ(state->restart_count, static_cast<std::uint32_t>(kill.attempt));
    EXPECT_EQ(state->last_crash_error, "node process exited unexpectedly: signal: 9 (SIGKILL)");
    EXPECT_EQ(state->last_error, std::nullopt);  // the restart succeeded
    EXPECT_TRUE(state->started_by_app);
  }
  EXPECT_EQ(home.spawns(), 4);

  // The page's log panel and desktop.log show the restarts.
  const Reply logs = run_command(home.app, "desktop_logs");
  EXPECT_NE(logs.json.find("] supervisor: restart attempt #3 in 2s\""), std::string::npos) << logs;
  const std::string file = test::read_file(home.data_root / "desktop.log");
  EXPECT_NE(file.find("[desktop] supervisor: restart attempt #2 in 4s\n"), std::string::npos) << file;
  const Reply diagnostics = run_command(home.app, "desktop_diagnostics");
  EXPECT_NE(diagnostics.json.find(
                R"j("restart_count":3,"last_crash_error":"node process exited unexpectedly: signal: 9 (SIGKILL)","rpc_ready":true,"restart_in_seconds":null,"restart_attempt":null,"start_failure":null,"start_failure_repeats":null,"rpc_silent":false,"waiting_for_port":false,"node_stopped_for_update":false})j"),
            std::string::npos)
      << diagnostics;

  const auto pid = home.child_pid();
  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
}

// A node that runs, then stops itself with the update exit code once the
// test drops the flag file.
void install_node_leaving_for_update(const NodeHome& home, const std::filesystem::path& flag) {
  home.install_wrapped_node(fmt::format("'{}' \"$@\" &\nnode=$!\n"
                                        "while [ ! -e '{}' ]; do sleep 0.05; done\n"
                                        "kill $node; wait $node\nexit 75\n",
                                        QELN_NODE_BINARY, flag.string()));
}

TEST(SupervisorWithNode, ANodeThatStopsForANewerReleaseIsNotRestarted) {
  const struct {
    bool announced;  // the update check confirms a newer release
    std::string window_url;
    std::vector<std::string> navigated;
  } cases[] = {
      // The window shows the dead dashboard: back to the desktop page.
      {true, "", {"navigate " + std::string(kHomeUrl)}},
      // Already on the desktop page (any view): left as it is.
      {false, std::string(kHomeUrl) + "?view=settings", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    TestHttpServer updates;
    updates.json("/update.json", R"j({"latest_version":"0.4.5","download_url":"https://example.invalid/old"})j");
    NodeHome home(c.announced ? updates.url("/update.json") : "");
    const std::filesystem::path flag = home.dir.path() / "leave-now";
    install_node_leaving_for_update(home, flag);
    test::RecordingWindow window;
    window.attach(home.app);
    ASSERT_TRUE(run_command(home.app, "desktop_bootstrap").ok);
    home.app.runtime->lock()->home_url = std::string(kHomeUrl);
    window.set_url(c.window_url.empty() ? fmt::format("http://127.0.0.1:{}/", home.rpc_port) : c.window_url);

    updates.json("/update.json", R"j({"latest_version":"v0.5.0","download_url":"https://example.invalid/new"})j");
    const auto pid = home.child_pid();
    ASSERT_TRUE(pid);
    test::write_file(flag, "");
    ASSERT_TRUE(home.wait_until_child_exited());

    FakeSupervisorClock clock;
    const SupervisorOptions options = clock.options();
    const std::size_t from = home.app.runtime->lock()->log_lines.size();
    supervise_once(home.app, options);
    supervise_once(home.app, options);
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{3, 3}));  // no back-off: no restart
    std::vector<std::string> expected = {"supervisor: node process exited unexpectedly: exit code: 75",
                                         "supervisor: the node stopped for a newer release; not restarting it"};
    expected.push_back(c.announced ? "supervisor: update required, node not restarted | "
                                     "download=https://example.invalid/new"
                                   : "supervisor: the update check announces no newer release; the node is not "
                                     "restarted until a start is asked for");
    EXPECT_EQ(supervisor_lines(log_messages(*home.app.runtime, from)), expected);
    EXPECT_EQ(window.taken(), c.navigated);
    EXPECT_EQ(home.spawns(), 1);
    {
      RuntimeLock state = home.app.runtime->lock();
      EXPECT_FALSE(state->node_wanted);
      EXPECT_TRUE(state->stop_requested);
      EXPECT_EQ(state->restart_count, 0u);
      EXPECT_EQ(state->last_crash_error, "node process exited unexpectedly: exit code: 75");
      // An expected end: the error fields say why, not that it was unexpected.
      EXPECT_EQ(state->last_error, "QELN node stopped because a newer version is available.");
    }
    const Reply seed = run_command(home.app, "desktop_seed_status");
    EXPECT_NE(seed.json.find(R"j("last_error":"QELN node stopped because a newer version is available.")j"),
              std::string::npos)
        << seed;
    // What the page's diagnostics poller sees (a node ran and left for the
    // release), and a start it asks for.
    const Reply diagnostics = run_command(home.app, "desktop_diagnostics");
    const std::string update_state =
        c.announced ? fmt::format(R"j("update_required":true,"update_download_url":"{}")j", kNewRelease)
                    : R"j("update_required":false,"update_download_url":null)j";
    EXPECT_NE(diagnostics.json.find(update_state), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.json.find(fmt::format(R"j("node_stopped_for_update":{}}})j", c.announced)), std::string::npos)
        << diagnostics;
    if (c.announced) {
      EXPECT_EQ(run_command(home.app, "desktop_bootstrap"), refused_for_update(home));
      EXPECT_EQ(home.spawns(), 1);
    }
  }
}

TEST(SupervisorWithNode, ANodeRefusingToStartForANewerReleaseEndsTheWishForANode) {
  const struct {
    bool announced;
    Reply expected;
  } cases[] = {
      {true, {}},
      {false, {false, "\"QELN node exited during start-up (exit code: 75); last output: update required\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    TestHttpServer updates;
    updates.json("/update.json", R"j({"latest_version":"0.4.5","download_url":"https://example.invalid/old"})j");
    NodeHome home(c.announced ? updates.url("/update.json") : "");
    home.install_wrapped_node("echo 'update required' >&2\nexit 75\n");
    // The desktop's cached check still says current; the node's own knows better.
    ASSERT_TRUE(run_command(home.app, "desktop_diagnostics").ok);
    updates.json("/update.json", R"j({"latest_version":"v0.5.0","download_url":"https://example.invalid/new"})j");
    EXPECT_EQ(run_command(home.app, "desktop_bootstrap"), c.announced ? refused_for_update(home) : c.expected);
    EXPECT_FALSE(home.app.runtime->lock()->node_wanted);

    FakeSupervisorClock clock;
    supervise_once(home.app, clock.options());
    EXPECT_EQ(clock.sleeps(), std::vector<long>{3});
    EXPECT_EQ(home.spawns(), 1);
    EXPECT_EQ(home.app.runtime->lock()->restart_count, 0u);
  }
}

// An update endpoint that answers only after a delay.
TestHttpServer::Transport stalling(std::chrono::milliseconds delay) {
  struct Slow : TestHttpServer::Connection {
    Slow(int fd, std::chrono::milliseconds delay) : fd(fd), delay(delay) {}
    long read_some(char* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
    long write_some(const char* data, std::size_t size) override {
      if (!answered) std::this_thread::sleep_for(delay);
      answered = true;
      return ::send(fd, data, size, MSG_NOSIGNAL);
    }
    int fd;
    std::chrono::milliseconds delay;
    bool answered = false;
  };
  return [delay](int fd) { return std::make_unique<Slow>(fd, delay); };
}

// A first start whose update check stalls, with the supervisor ticking all
// the while (every 50 ms here): no restart is decided or counted, and the
// endpoint is asked once (the desktop's gate; its child is told so and does
// not wait for the endpoint again).
TEST(SupervisorWithNode, ASlowFirstStartIsNoCrashAndTheUpdateEndpointIsAskedOnce) {
  TestHttpServer updates(stalling(std::chrono::milliseconds(2500)));
  updates.json("/update.json", R"j({"latest_version":"0.4.5","download_url":"https://example.invalid/old"})j");
  NodeHome home(updates.url("/update.json"));
  SupervisorOptions options;
  options.clock.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  options.spawn_seed_setup = [](const AppHandle&) {};
  std::atomic<bool> done{false};
  std::thread supervisor([&] {
    while (!done) supervise_once(home.app, options);
  });
  const Reply started = run_command(home.app, "desktop_bootstrap");
  done = true;
  supervisor.join();

  EXPECT_EQ(started, (Reply{true, test::bootstrap_json(home.rpc_port, true, "QELN node started.", true)}));
  EXPECT_EQ(home.spawns(), 1);
  EXPECT_EQ(supervisor_lines(log_messages(*home.app.runtime)), std::vector<std::string>{});
  EXPECT_EQ(home.app.runtime->lock()->restart_count, 0u);
  EXPECT_EQ(updates.paths_seen(), std::vector<std::string>{"/update.json"});
  EXPECT_NE(test::read_file(home.record).find("QELN_UPDATE_CHECKED_AT="), std::string::npos);
  const std::string node_log = test::read_file(home.data_root / "node.log");
  EXPECT_NE(node_log.find("[node] startup update check skipped | checked by the starting program at "),
            std::string::npos)
      << node_log;
  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
}

}  // namespace
}  // namespace qeln::desktop
