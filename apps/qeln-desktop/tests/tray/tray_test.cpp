// The tray's menu model and its window actions, with a window that records
// what it is asked to do.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop_fixture.h"
#include "test_http_server.h"
#include "tray/tray_menu.h"

namespace qeln::desktop {
namespace {

using test::DesktopHome;
using test::RecordingWindow;
using Calls = std::vector<std::string>;

TEST(Tray, TheMenuHasTheFourItemsInOrder) {
  const auto items = tray_menu_items();
  ASSERT_EQ(items.size(), 4u);
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"open", "Open QELN Desktop"}, {"settings", "Settings"}, {"toggle", "Start/Stop Node"}, {"exit", "Exit QELN"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].id, expected[i].first);
    EXPECT_EQ(items[i].label, expected[i].second);
  }
}

// "Open QELN Desktop" shows the window at once; when no node answers, the
// window then leaves a page other than the desktop page (the dashboard of a
// node that is gone) for the desktop page's status view.
TEST(Tray, OpenShowsTheWindowAndTheDesktopPageWhileNoNodeAnswers) {
  const std::string home_url = "qeln://app/index.html";
  const std::string dashboard = "http://127.0.0.1:28332/";
  const struct {
    const char* what;
    bool start_page;
    std::optional<std::string> showing;
    bool node_answers;
    Calls expected;
    int looks;  // how often the window's page was looked at
  } cases[] = {
      {"the dashboard, no node", true, dashboard, false, {"show", "focus", "navigate " + home_url + "?view=status"}, 1},
      {"before the first load, no node", true, std::nullopt, false, {"show", "focus", "navigate " + home_url + "?view=status"}, 1},
      {"the settings view, no node", true, home_url + "?view=settings", false, {"show", "focus"}, 1},
      {"the welcome screen, no node", true, home_url, false, {"show", "focus"}, 1},
      {"the dashboard, the node answers", true, dashboard, true, {"show", "focus"}, 0},
      {"no start page, no node", false, dashboard, false, {"show", "focus"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopHome home;
    RecordingWindow window;
    window.attach(home.app);
    TestHttpServer node;
    node.json("/api/status", R"j({"height":3,"tip_hash":"00"})j");
    home.set_rpc_port(c.node_answers ? node.port() : test::free_port());
    if (c.start_page) home.app.runtime->lock()->home_url = home_url;
    window.set_url(c.showing);
    on_tray_menu_event(home.app, "open");
    if (c.looks > 0) {
      ASSERT_TRUE(test::eventually([&] { return window.looks() == c.looks; }, std::chrono::seconds(30)));
    } else if (c.node_answers) {
      ASSERT_TRUE(test::eventually([&] { return !node.paths_seen().empty(); }, std::chrono::seconds(30)));
    }
    // Nothing more follows the look (or the answered probe).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(window.taken(), c.expected);
    EXPECT_EQ(window.looks(), c.looks);
  }
}

TEST(Tray, OpenAndSettingsReachTheWindowThroughTheStartPage) {
  DesktopHome home;
  RecordingWindow window;
  window.attach(home.app);
  // Without a start page the settings item does nothing.
  on_tray_menu_event(home.app, "settings");
  EXPECT_EQ(window.taken(), Calls{});
  const struct {
    const char* home_url;
    const char* settings_url;
  } cases[] = {
      {"qeln://app/index.html", "qeln://app/index.html?view=settings"},
      {"qeln://app/index.html?view=welcome&x=1", "qeln://app/index.html?view=settings"},
      {"qeln://app/index.html#top", "qeln://app/index.html?view=settings#top"},
      {"qeln://app/?a=b#frag?x", "qeln://app/?view=settings#frag?x"},
  };
  for (const auto& c : cases) {
    home.app.runtime->lock()->home_url = c.home_url;
    window.set_url("http://127.0.0.1:28332/");  // the node's dashboard
    on_tray_menu_event(home.app, "settings");
    EXPECT_EQ(window.taken(), (Calls{std::string("navigate ") + c.settings_url, "show", "focus"})) << c.home_url;
  }
  // Unknown ids, and a headless program without a window, do nothing.
  for (auto id : {"Open", "quit", "", "settings "}) on_tray_menu_event(home.app, id);
  EXPECT_EQ(window.taken(), Calls{});
  home.app.window = std::make_shared<WindowPort>();
  home.set_rpc_port(test::free_port());
  on_tray_menu_event(home.app, "open");
  on_tray_menu_event(home.app, "settings");
}

TEST(Tray, WithoutATrayHostTheProgramSaysSoInItsLog) {
  DesktopHome home;
  log_tray_unavailable(home.app, "no StatusNotifier host on the session bus");
  EXPECT_EQ(test::log_messages(*home.app.runtime),
            Calls{"tray icon unavailable: no StatusNotifier host on the session bus; running without a tray icon"});
}

// Start/Stop with a node the program only attached to: there is no child to
// stop, so each use starts the tray's thread, which attaches again.
TEST(Tray, StartStopWithAnAttachedNodeAttachesAgain) {
  DesktopHome home;
  TestHttpServer other;
  other.json("/api/status", R"j({"height":3,"tip_hash":"00"})j");
  home.set_rpc_port(other.port());
  const std::string attached = "external QELN node already reachable; reusing it";
  auto attaches = [&] {
    const auto logged = test::log_messages(*home.app.runtime);
    return std::count(logged.begin(), logged.end(), attached);
  };
  for (int round = 1; round <= 2; ++round) {
    on_tray_menu_event(home.app, "toggle");
    (void)test::eventually([&] { return attaches() >= round; }, std::chrono::seconds(60));
    EXPECT_EQ(attaches(), round);
  }
  const auto logged = test::log_messages(*home.app.runtime);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.starts_with("starting bundled node"); }),
            0);
  EXPECT_FALSE(home.app.runtime->lock()->node_child);
}

}  // namespace
}  // namespace qeln::desktop
