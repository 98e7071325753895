// The settings view in the real window under Xvfb, behind the real command
// dispatcher, after real seed-setup runs against Debian's miniupnpd
// (router_daemon.h) in namespaces this program makes in its own main: each
// reason the router's forwarding does not make the node reachable gets its
// own words (another device holds the port; an earlier address of this
// machine does, until when; the router has no public address; the router
// did not answer; the address changed since the run), and none of the
// others. Each view is saved as build/desktop-artifacts/desktop-seed-*.png.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "gui_fixture.h"
#include "net_namespace.h"
#include "router_daemon.h"
#include "seed_home.h"
#include "tor/fake_tor.h"
#include "tor/tor_service.h"
#include "window/context.h"
#include "window/main_window.h"

namespace qeln::desktop {
namespace {

using namespace seednet;
using namespace std::chrono_literals;
using test::kWanAddress;
using test::RouterDaemon;
using test::RouterDaemonOptions;

std::string text_of(WebKitWebView* view, const std::string& script) {
  auto v = test::evaluate(view, script);
  return v ? *v : "error: " + v.error();
}

std::string element_text(WebKitWebView* view, const char* id) {
  return text_of(view, fmt::format("document.getElementById('{}').textContent", id));
}

bool shown(WebKitWebView* view, const char* id) {
  return text_of(view, fmt::format("String(!document.getElementById('{}').classList.contains('hidden'))", id)) ==
         "true";
}

// The settings view of a real window over the home's runtime, once every
// poll has filled it in; `ready` says when the page shows what the case
// is about.
class SettingsWindow {
 public:
  explicit SettingsWindow(const AppHandle& app)
      : context_(generate_app_context()),
        window_(nullptr, context_,
                MainWindowOptions{[app](std::string_view name, std::string_view args, CommandReply reply) {
                                    return dispatch_command(app, name, args, std::move(reply));
                                  },
                                  [](const std::string&) {}, [] { return std::string("127.0.0.1:28332"); }, {}, {}}),
        watch_(window_.web_view()) {}

  WebKitWebView* view() { return window_.web_view(); }

  // Loads the settings view and waits until `ready` holds and the window
  // shows it.
  bool open(const std::function<bool()>& ready) {
    if (!test::pump_until([&] { return watch_.finished() > 0; })) return false;
    const test::WindowPixels before = test::window_pixels(GTK_WIDGET(window_.gtk_window()));
    window_.navigate("qeln://app/index.html?view=settings");
    if (!watch_.wait_finished()) return false;
    return test::pump_until(ready) && test::wait_first_paint(view(), before);
  }
  bool wait_for(const std::function<bool()>& ready) { return test::pump_until(ready); }

  // The setup panel's steps and box, then the connectivity section below.
  void save(const std::string& name) {
    text_of(view(), "window.scrollTo(0, document.getElementById('seed-setup-section').offsetTop - 20); 'ok'");
    test::pump_for(400ms);
    auto shot = test::save_screenshot(GTK_WIDGET(window_.gtk_window()), name);
    EXPECT_TRUE(shot) << shot.error();
    text_of(view(), "window.scrollTo(0, document.getElementById('connectivity-section').offsetTop - 20); 'ok'");
    test::pump_for(400ms);
    shot = test::save_screenshot(GTK_WIDGET(window_.gtk_window()), name + "-connectivity");
    EXPECT_TRUE(shot) << shot.error();
  }

 private:
  AppContext context_;
  MainWindow window_;
  test::LoadWatch watch_;
};

// The manual-step box's own text, once it shows one.
std::string manual_text(WebKitWebView* view) { return element_text(view, "setup-manual-fallback-text"); }

constexpr const char* kDidNotRespond = "didn't respond";

#define NEEDS_GUI_AND_DAEMON()                                           \
  SKIP_WITHOUT_NAMESPACE();                                              \
  SKIP_WITHOUT_ROUTER_DAEMON();                                          \
  ASSERT_TRUE(test::ensure_gui()) << "Xvfb or GTK did not start"

TEST(SeedWindow, APortAnotherDeviceHoldsIsSaidSo) {
  NEEDS_GUI_AND_DAEMON();
  RouterDaemon router;
  ASSERT_TRUE(router.ok()) << router.log();
  ASSERT_EQ(router.add_with_upnpc("192.0.2.77", 28333).status, 0);
  SeedHome home(kWanAddress);
  home.set_mode(true);
  ASSERT_TRUE(home.wait_for_report());
  SettingsWindow window(home.app);
  ASSERT_TRUE(window.open([&] { return shown(window.view(), "setup-manual-fallback"); }));
  const std::string text = manual_text(window.view());
  EXPECT_NE(text.find("Your router already forwards port 28333 to another device on your network (192.0.2.77), so "
                      "it cannot forward it to this computer too."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kDidNotRespond), std::string::npos) << text;
  window.save("desktop-seed-router-other-device");
}

// The address changed: before the next run the explanation says the router
// forwards to an address this computer no longer has; after it (secure mode
// refused the delete), the box names that address and until when the
// forwarding may hold.
TEST(SeedWindow, AnEarlierAddressOfThisComputerIsSaidSoWithUntilWhen) {
  NEEDS_GUI_AND_DAEMON();
  RouterDaemon router(RouterDaemonOptions{kWanAddress, true});
  ASSERT_TRUE(router.ok()) << router.log();
  SeedHome home(kWanAddress);
  const auto report = home.start_node_then_seed_mode();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  ASSERT_EQ(run_shell("ip addr del 192.0.2.2/24 dev qlan0 && ip addr add 192.0.2.3/24 dev qlan0 && "
                      "ip route replace default via 192.0.2.1"),
            0);
  SettingsWindow window(home.app);
  const std::string changed =
      "Your router forwards the port to an address this computer no longer has (its network address changed)";
  ASSERT_TRUE(window.open([&] { return element_text(window.view(), "conn-explanation").starts_with(changed); }))
      << element_text(window.view(), "conn-explanation");
  // The run's router step was done: the box (firewall) says nothing of it.
  EXPECT_EQ(manual_text(window.view()).find("router"), std::string::npos) << manual_text(window.view());
  window.save("desktop-seed-address-changed");

  home.app.runtime->lock()->seed_report.reset();
  EXPECT_EQ(run_command(home.app, "desktop_rerun_seed_setup").json, "null");
  const auto refused = home.wait_for_report();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->upnp_cause, "earlier_address") << refused->upnp_p2p_detail;
  ASSERT_TRUE(refused->upnp_holder_until);
  ASSERT_TRUE(window.wait_for([&] { return manual_text(window.view()).find("192.0.2.2") != std::string::npos; }));
  const std::string when =
      text_of(window.view(), fmt::format("new Date({} * 1000).toLocaleString(undefined, {{month: 'short', day: "
                                         "'numeric', hour: '2-digit', minute: '2-digit'}})",
                                         *refused->upnp_holder_until));
  const std::string text = manual_text(window.view());
  EXPECT_NE(text.find("Your router still forwards port 28333 to 192.0.2.2, an address this computer had before, and "
                      "did not let QELN Desktop remove that forwarding. It lapses by itself by " + when),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kDidNotRespond), std::string::npos) << text;
  window.save("desktop-seed-router-earlier-address");
}

// A router without a public address of its own: carrier-grade NAT, Tor,
// and no advice to forward the port.
TEST(SeedWindow, ARouterWithoutAPublicAddressLeadsToTorNotToThePortForward) {
  NEEDS_GUI_AND_DAEMON();
  RouterDaemon router(RouterDaemonOptions{"100.72.3.4", false});
  ASSERT_TRUE(router.ok()) << router.log();
  SeedHome home("80.81.82.200");
  home.use_stand_in_tor();
  home.app.runtime->lock()->data_root = home.data_root;
  home.set_mode(true);
  ASSERT_TRUE(home.wait_for_report());
  ASSERT_TRUE(eventually([&] { return home.app.runtime->lock()->tor_phase == TorPhase::ready; }, kNetWait));
  auto started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
  SettingsWindow window(home.app);
  ASSERT_TRUE(window.open([&] {
    return shown(window.view(), "setup-cgnat-warning") &&
           element_text(window.view(), "conn-explanation").find("Tor Hidden Service instead") != std::string::npos;
  })) << element_text(window.view(), "conn-explanation");
  EXPECT_FALSE(shown(window.view(), "setup-manual-fallback"));
  EXPECT_EQ(text_of(window.view(), "document.body.innerText").find("in your router's admin page"), std::string::npos);
  window.save("desktop-seed-router-no-public-address");
}

// Nothing answers the search: the one case that says the router did not
// respond.
TEST(SeedWindow, ARouterThatDoesNotAnswerIsSaidNotToRespond) {
  NEEDS_GUI_AND_DAEMON();
  ASSERT_EQ(run_shell("ip link add qlan0 type veth peer name qlan1 && ip addr add 192.0.2.2/24 dev qlan0 && "
                      "ip link set qlan0 up && ip link set qlan1 up && ip route add default via 192.0.2.1"),
            0);
  struct Unlink {
    ~Unlink() { run_shell("ip link del qlan0 >/dev/null 2>&1"); }
  } unlink;
  SeedHome home(kWanAddress);
  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_cause, "no_gateway");
  SettingsWindow window(home.app);
  ASSERT_TRUE(window.open([&] { return shown(window.view(), "setup-manual-fallback"); }));
  EXPECT_NE(manual_text(window.view()).find("Your router didn't respond to an automatic port-forward request (UPnP)."),
            std::string::npos)
      << manual_text(window.view());
  window.save("desktop-seed-router-silent");
}

}  // namespace
}  // namespace qeln::desktop

// The toolkit's libraries start threads before main, and a process with
// threads cannot enter a new user namespace: the program runs itself again
// under unshare(1) instead, which makes the namespaces first.
int main(int argc, char** argv) {
  int code = 0;
  if (qeln::desktop::test::run_as_fake_tor(argc, argv, code)) return code;
  testing::InitGoogleTest(&argc, argv);
  namespace t = qeln::desktop::test;
  if (!GTEST_FLAG_GET(list_tests)) {
    if (std::getenv("QELN_SEED_WINDOW_NAMESPACE") == nullptr) {
      ::setenv("QELN_SEED_WINDOW_NAMESPACE", "1", 1);
      std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>("--"),
                              self.data()};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execv("/usr/bin/unshare", args.data());
      t::g_namespace_skip_reason = fmt::format("cannot run unshare(1) to make the namespaces: {}", std::strerror(errno));
    } else if (t::run_shell("ip link set lo up >/dev/null 2>&1") != 0) {
      t::g_namespace_skip_reason = "the ip tool is missing or cannot bring loopback up";
    } else {
      t::g_namespace_skip_reason = qeln::desktop::seednet::can_make_veth_pairs();
    }
  }
  return RUN_ALL_TESTS();
}
