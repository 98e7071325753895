// The tray's start/stop and exit items with the real qeln-node: the node is
// started on the tray's thread, stopped and left stopped, and Exit stops the
// node and Tor children and asks for exit code 0, leaving no process.

#include <gtest/gtest.h>

#include <thread>

#include "desktop_fixture.h"
#include "node/probe.h"
#include "node_home.h"
#include "supervisor_fixture.h"
#include "tray/tray_menu.h"

namespace qeln::desktop {
namespace {

using test::log_messages;
using test::NodeHome;
using test::process_gone;
using test::RecordingWindow;
using Calls = std::vector<std::string>;

// Waits until the tray's start thread has logged `line` after the ring's
// first `from` lines and finished its start.
bool wait_for_start(const NodeHome& home, std::size_t from, std::string_view line) {
  return test::eventually(
      [&] {
        const auto logged = log_messages(*home.app.runtime, from);
        return std::find(logged.begin(), logged.end(), line) != logged.end() &&
               !home.app.runtime->lock()->start_in_progress;
      },
      std::chrono::seconds(60));
}

TEST(TrayWithNode, StartStopAndExitThroughTheMenu) {
  NodeHome home;
  RecordingWindow window;
  window.attach(home.app);
  const std::string addr = "127.0.0.1:" + std::to_string(home.rpc_port);

  const auto ring_size = [&] { return home.app.runtime->lock()->log_lines.size(); };
  std::size_t from = ring_size();
  on_tray_menu_event(home.app, "toggle");
  ASSERT_TRUE(wait_for_start(home, from, "QELN node ready and dashboard reachable"));
  const auto first = home.child_pid();
  ASSERT_TRUE(first);
  EXPECT_TRUE(node_answers(addr));

  // Stop: the child is out of the runtime at once, its end follows on a
  // worker thread; the supervisor then leaves it stopped.
  on_tray_menu_event(home.app, "toggle");
  EXPECT_FALSE(home.child_pid());
  EXPECT_TRUE(test::eventually([&] { return process_gone(*first); }));
  test::FakeSupervisorClock clock;
  supervise_once(home.app, clock.options());
  EXPECT_EQ(clock.sleeps(), std::vector<long>{3});
  EXPECT_EQ(home.spawns(), 1);

  from = ring_size();
  on_tray_menu_event(home.app, "toggle");
  ASSERT_TRUE(wait_for_start(home, from, "QELN node ready and dashboard reachable"));
  const auto second = home.child_pid();
  ASSERT_TRUE(second);
  EXPECT_EQ(home.spawns(), 2);
  auto tor = spawn_child(SpawnSpec{"/bin/sleep", {"60"}, home.dir.path(), {}, -1, -1});
  ASSERT_TRUE(tor) << tor.error();
  const pid_t tor_pid = tor->pid();
  home.app.runtime->lock()->tor_child = std::move(*tor);
  EXPECT_EQ(window.taken(), Calls{});

  // Exit: the window goes at once; the exit is asked for once both children
  // have ended.
  on_tray_menu_event(home.app, "exit");
  std::vector<std::string> calls;
  EXPECT_TRUE(test::eventually([&] {
    for (auto& call : window.taken()) calls.push_back(std::move(call));
    return calls.size() >= 2;
  }));
  EXPECT_EQ(calls, (Calls{"hide", "exit 0"}));
  EXPECT_TRUE(process_gone(*second));
  EXPECT_TRUE(process_gone(tor_pid));
  RuntimeLock state = home.app.runtime->lock();
  EXPECT_FALSE(state->node_child);
  EXPECT_FALSE(state->tor_child);
  EXPECT_FALSE(state->node_wanted);
}

}  // namespace
}  // namespace qeln::desktop
