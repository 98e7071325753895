// The settings view in the real window under Xvfb, behind the real command
// dispatcher, after a real seed-setup run: each step shows the state and the
// detail the run reported, nothing claims more than the desktop knows, and
// the view is saved as build/desktop-artifacts/desktop-seed-settings.png
// (the steps) and desktop-seed-connectivity.png (scrolled to connectivity).
//
// The run reaches only the test's own things: no route probe (so no router
// search), a loopback echo server for the public address, and a fake ufw
// that is switched on but cannot get administrator rights (no pkexec).

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "gui_fixture.h"
#include "lifecycle/setup.h"
#include "net/network_settings.h"
#include "node/node_child.h"
#include "seed/seed_setup.h"
#include "test_http_server.h"
#include "window/context.h"
#include "window/main_window.h"

namespace qeln::desktop::test {
namespace {

struct SeedViewHome : DesktopHome {
  TestHttpServer echo;
  std::filesystem::path bin = dir.path() / "bin";

  SeedViewHome() {
    set_rpc_port(free_port());
    // The node is never started here: the default P2P port is the one a
    // user would see.
    write_config(node_config_text(free_port(), 28333));
    echo.raw("/ip", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n203.0.113.5\n");
    write_file(dir.path() / "ufw.conf", "ENABLED=yes\n");
    write_file(bin / "ufw", "#!/bin/sh\n[ \"$1\" = status ] && echo 'Status: active'\nexit 0\n");
    std::filesystem::permissions(bin / "ufw", std::filesystem::perms::owner_all);
    write_file(network_settings_path(resources),
               fmt::format("[seed]\nroute_probe = \"\"\necho_urls = [\"{}\"]\nprogram_dirs = [\"{}\"]\n"
                           "ufw_conf = \"{}\"\n[dynamic_dns]\nendpoint = \"http://127.0.0.1:1\"\n",
                           echo.url("/ip"), bin.string(), (dir.path() / "ufw.conf").string()));
  }
  ~SeedViewHome() { stop_children_for_exit(*app.runtime); }
};

std::string text_of(WebKitWebView* view, const std::string& script) {
  auto v = evaluate(view, script);
  return v ? *v : "error: " + v.error();
}

// A step as the page shows it: its icon, its state class and its detail.
std::string shown_step(WebKitWebView* view, const std::string& id) {
  return text_of(view, "(() => { const s = document.getElementById('" + id +
                           "'); return [s.querySelector('.setup-step-icon').textContent, "
                           "[...s.classList].filter((c) => c !== 'setup-step').join(' '), "
                           "s.querySelector('.setup-step-detail').textContent].join(' | '); })()");
}

std::string expected_step(SetupStepStatus status, const std::string& detail) {
  switch (status) {
    case SetupStepStatus::done: return "✓ | done | " + detail;
    case SetupStepStatus::failed: return "! | failed | " + detail;
    case SetupStepStatus::unsupported: return "– | unsupported | " + detail;
  }
  return {};
}

TEST(SeedSettingsView, ShowsEachStepAsTheRunReportedIt) {
  ASSERT_TRUE(ensure_gui()) << "Xvfb or GTK did not start";
  SeedViewHome home;
  ASSERT_EQ(run_command(home.app, "desktop_set_seed_node_mode", R"({"enabled":true})").json, "null");
  ASSERT_TRUE(eventually([&] {
    RuntimeLock state = home.app.runtime->lock();
    return state->seed_report && !state->seed_setup_running;
  }, std::chrono::seconds(60)));
  const SeedSetupReport report = *home.app.runtime->lock()->seed_report;
  // What this machine gives: no route, the echo server's address, a firewall
  // rule that cannot be added.
  EXPECT_EQ(report.upnp_p2p, SetupStepStatus::unsupported);
  EXPECT_EQ(report.public_ip, "203.0.113.5");
  EXPECT_EQ(report.firewall_p2p, SetupStepStatus::failed) << report.firewall_p2p_detail;

  const AppContext context = generate_app_context();
  const AppHandle app = home.app;
  MainWindow window(nullptr, context,
                    MainWindowOptions{[app](std::string_view name, std::string_view args, CommandReply reply) {
                                        return dispatch_command(app, name, args, std::move(reply));
                                      },
                                      [](const std::string&) {}, [] { return std::string("127.0.0.1:28332"); },
                                      {}, {}});
  WebKitWebView* view = window.web_view();
  LoadWatch watch(view);
  ASSERT_TRUE(pump_until([&] { return watch.finished() > 0; }));
  const WindowPixels before = window_pixels(GTK_WIDGET(window.gtk_window()));
  window.navigate("qeln://app/index.html?view=settings");
  ASSERT_TRUE(watch.wait_finished());
  // Every poller has answered once: the steps, the connectivity rows and the
  // seed-node dashboard are filled in.
  ASSERT_TRUE(pump_until([&] {
    return text_of(view, "document.getElementById('setup-step-ip').classList.contains('done') && "
                         "document.getElementById('conn-firewall').classList.contains('bad') && "
                         "document.getElementById('seed-running').textContent !== '-' && "
                         "document.getElementById('conn-explanation').textContent !== '-'") == "true";
  })) << text_of(view, "document.getElementById('seed-setup-section').outerHTML");
  ASSERT_TRUE(wait_first_paint(view, before));

  EXPECT_EQ(text_of(view, "String(document.getElementById('seed-node-mode-toggle').checked)"), "true");
  EXPECT_EQ(shown_step(view, "setup-step-firewall"), expected_step(report.firewall_p2p, report.firewall_p2p_detail));
  EXPECT_EQ(shown_step(view, "setup-step-upnp"), expected_step(report.upnp_p2p, report.upnp_p2p_detail));
  EXPECT_EQ(shown_step(view, "setup-step-ip"), expected_step(SetupStepStatus::done, "203.0.113.5"));
  // Not reachable: no online banner, every row but none green, and the
  // explanation says why instead of "still checking".
  EXPECT_EQ(text_of(view, "String(document.getElementById('setup-online-banner').classList.contains('hidden'))"),
            "true");
  EXPECT_EQ(text_of(view, "[...document.querySelectorAll('.connectivity-item.ok')].map((e) => e.id).join(',')"), "");
  EXPECT_EQ(text_of(view, "document.getElementById('conn-public-ip').textContent"), "203.0.113.5");
  EXPECT_EQ(text_of(view, "document.getElementById('conn-explanation').textContent"),
            "Your seed node is not reachable from the internet yet; the steps above say what is missing.");
  EXPECT_EQ(text_of(view, "document.getElementById('seed-running').textContent"), "Stopped");
  // The check has run: the dashboard no longer calls reachability unchecked.
  EXPECT_EQ(text_of(view, "document.getElementById('seed-public-reachability').textContent"), "Not reachable");

  auto shot = save_screenshot(GTK_WIDGET(window.gtk_window()), "desktop-seed-settings");
  ASSERT_TRUE(shot) << shot.error();

  const WindowPixels top = window_pixels(GTK_WIDGET(window.gtk_window()));
  ASSERT_NE(text_of(view, "window.scrollTo(0, document.getElementById('connectivity-section').offsetTop - 20); "
                          "String(window.scrollY)"),
            "0");
  ASSERT_TRUE(wait_first_paint(view, top));
  // The window shows the scrolled page once most of its top rows changed.
  ASSERT_TRUE(pump_until([&] {
    const WindowPixels now = window_pixels(GTK_WIDGET(window.gtk_window()));
    const std::size_t bytes = static_cast<std::size_t>(top.width) * 3 * 200;
    if (now.rgb.size() != top.rgb.size() || now.rgb.size() < bytes) return false;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < bytes; ++i) changed += now.rgb[i] != top.rgb[i] ? 1 : 0;
    return changed > bytes / 10;
  }));
  shot = save_screenshot(GTK_WIDGET(window.gtk_window()), "desktop-seed-connectivity");
  ASSERT_TRUE(shot) << shot.error();
}

}  // namespace
}  // namespace qeln::desktop::test
