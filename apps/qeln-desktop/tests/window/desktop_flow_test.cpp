// The whole desktop program in this process, as a user meets it: the real
// window under the test's Xvfb, the real qeln-node as its child on free
// loopback ports, a temporary data root and config home. The page is driven
// by clicking its buttons; what the window shows at each step is saved as a
// screenshot under build/desktop-artifacts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "fake_tray_host.h"
#include "gui_fixture.h"
#include "node/probe.h"
#include "node_home.h"
#include "test_http_server.h"
#include "tray/tray_menu.h"
#include "window/context.h"
#include "window/program.h"

namespace qeln::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A text as a JavaScript string literal.
std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Checks pred every 50 ms and lets the event loop run in between: a
// predicate that reads the page is a call into the web process, and asking
// without a pause would keep the window from ever repainting.
bool wait_page(const std::function<bool()>& pred, std::chrono::milliseconds limit = kGuiWait) {
  return eventually(pred, limit, [] { pump_for(50ms); });
}

// The page in the program's window, read and clicked from the page's own
// world (the page's script listens from the bridge world; clicks reach it).
class Window {
 public:
  explicit Window(WebKitWebView* view) : view_(view), watch_(view) {}

  WebKitWebView* view() const { return view_; }
  GtkWidget* gtk() const { return gtk_widget_get_toplevel(GTK_WIDGET(view_)); }
  std::string uri() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  LoadWatch& loads() { return watch_; }

  std::string js(const std::string& expression) {
    auto value = evaluate(view_, expression);
    return value ? *value : "error: " + value.error();
  }
  std::string text(const std::string& id) {
    return js("(() => { const e = document.getElementById(" + js_string(id) + "); return e ? e.textContent : '<none>'; })()");
  }
  bool visible(const std::string& id) {
    return js("(() => { const e = document.getElementById(" + js_string(id) +
              "); return !!e && !e.classList.contains('hidden') && !e.closest('.hidden'); })()") == "true";
  }
  bool enabled(const std::string& id) {
    return js("(() => { const e = document.getElementById(" + js_string(id) + "); return !!e && !e.disabled; })()") ==
           "true";
  }
  void click(const std::string& id) { js("document.getElementById(" + js_string(id) + ").click()"); }
  std::string screens() {
    return js("Array.from(document.querySelectorAll('.screen:not(.hidden)')).map(e => e.id).join(',')");
  }
  bool has_text(const std::string& id, const std::string& part) { return text(id).find(part) != std::string::npos; }

  // Saves what the page shows now, once it has laid out and painted it.
  ::testing::AssertionResult shot(const std::string& name) {
    auto frames = call_async(
        view_, "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
    if (!frames) return ::testing::AssertionFailure() << name << ": " << frames.error();
    auto saved = save_view_snapshot(view_, name);
    if (!saved) return ::testing::AssertionFailure() << name << ": " << saved.error();
    return ::testing::AssertionSuccess();
  }

 private:
  WebKitWebView* view_;
  LoadWatch watch_;
};

// The program's main window, found among the toplevels by its title.
WebKitWebView* find_main_view() {
  GList* all = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* at = all; at && !found; at = at->next) {
    GtkWindow* w = GTK_WINDOW(at->data);
    const char* title = gtk_window_get_title(w);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (title && std::string(title) == "QELN Desktop" && child && WEBKIT_IS_WEB_VIEW(child))
      found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

// The menu button of the window's header bar; null without one.
GtkMenuButton* window_menu_button(GtkWidget* toplevel) {
  GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(toplevel));
  if (!bar || !GTK_IS_HEADER_BAR(bar)) return nullptr;
  GtkMenuButton* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* at = children; at && !found; at = at->next)
    if (GTK_IS_MENU_BUTTON(at->data)) found = GTK_MENU_BUTTON(at->data);
  g_list_free(children);
  return found;
}

// The entries of the menu button's open menu, in order.
std::vector<GtkMenuItem*> menu_entries(GtkMenuButton* button) {
  std::vector<GtkMenuItem*> out;
  GtkMenu* menu = gtk_menu_button_get_popup(button);
  if (!menu || !gtk_widget_get_mapped(GTK_WIDGET(menu))) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = children; at; at = at->next)
    if (GTK_IS_MENU_ITEM(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
      out.push_back(GTK_MENU_ITEM(at->data));
  g_list_free(children);
  return out;
}

std::string entry_label(GtkMenuItem* entry) {
  const char* text = gtk_menu_item_get_label(entry);
  return text ? text : "";
}

// What the screen shows where the window is, menus over it included.
WindowPixels screen_over(GtkWidget* window) {
  WindowPixels out;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return out;
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(gdk),
                                                 gdk_window_get_height(gdk));
  if (!pixels) return out;
  out.width = gdk_pixbuf_get_width(pixels);
  out.height = gdk_pixbuf_get_height(pixels);
  const int n = gdk_pixbuf_get_n_channels(pixels), stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* px = gdk_pixbuf_get_pixels(pixels);
  for (int row = 0; row < out.height; ++row)
    for (int col = 0; col < out.width; ++col)
      for (int c = 0; c < 3; ++c) out.rgb.push_back(px[row * stride + col * n + c]);
  g_object_unref(pixels);
  return out;
}

// Saves screen_over() as build/desktop-artifacts/<name>.png.
::testing::AssertionResult save_screen_over(GtkWidget* window, const std::string& name) {
  const WindowPixels shot = screen_over(window);
  if (shot.rgb.empty()) return ::testing::AssertionFailure() << "cannot read the screen";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shot.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height,
                                               shot.width * 3, nullptr, nullptr);
  const fs::path dir = QELN_DESKTOP_ARTIFACT_DIR;
  fs::create_directories(dir);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, (dir / (name + ".png")).c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string text = error ? error->message : "save failed";
    g_clear_error(&error);
    return ::testing::AssertionFailure() << text;
  }
  return ::testing::AssertionSuccess();
}

// Waits until the screen over the window holds still for 150 ms and differs
// from `before`.
bool wait_screen_changed(GtkWidget* window, const WindowPixels& before) {
  WindowPixels last = screen_over(window);
  return pump_until([&] {
    pump_for(150ms);
    WindowPixels now = screen_over(window);
    const bool still = !now.rgb.empty() && now.rgb == last.rgb && now.rgb != before.rgb;
    last = std::move(now);
    return still;
  });
}

class DesktopFlow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_gui()) << "Xvfb or GTK did not start"; }

  void TearDown() override {
    // A body that failed half-way may leave a node behind.
    if (node_pid_ && !process_gone(*node_pid_)) ::kill(*node_pid_, SIGKILL);
  }

  NodeHome& home(const std::string& update_url = "") {
    if (!home_) home_.emplace(update_url);
    return *home_;
  }
  std::string dashboard_url() { return fmt::format("http://127.0.0.1:{}/", home().rpc_port); }
  fs::path settings_path() { return home().data_root / "desktop_settings.json"; }
  void write_settings(const std::string& json) { write_file(settings_path(), json); }

  // Builds the program over the home and runs it; `body` runs on its event
  // loop once the setup hook is done and ends the program (through the
  // tray's exit unless it ended it itself). Answers the exit code.
  int run(const std::function<void(Window&)>& body) {
    program_.emplace(generate_app_context(), *home().app.paths);
    program_->app().runtime->lock()->rpc_addr = fmt::format("127.0.0.1:{}", home().rpc_port);
    const AppHandle app = program_->app();
    return program_->run([&, app] {
      struct Ending {
        const AppHandle& app;
        ~Ending() { exit_from_tray(app); }  // a second exit request changes nothing
      } ending{app};
      WebKitWebView* view = find_main_view();
      ASSERT_NE(view, nullptr) << "no main window";
      Window window(view);
      body(window);
    });
  }
  const AppHandle& app() { return program_->app(); }

  std::optional<pid_t> node_child() {
    RuntimeLock state = app().runtime->lock();
    if (!state->node_child) return std::nullopt;
    node_pid_ = state->node_child->pid();
    return node_pid_;
  }

  // Does `act` and waits until the page it leads to has loaded anew and
  // shows `screen`.
  void load_by(Window& window, const std::function<void()>& act, const std::string& screen) {
    window.loads().reset();
    act();
    ASSERT_TRUE(wait_page([&] { return window.loads().finished() > 0 && window.visible(screen); }))
        << window.uri() << " " << window.screens();
  }

  // The tray's Settings: the page's settings view, loaded anew.
  void open_settings_from_tray(Window& window) {
    load_by(window, [&] { on_tray_menu_event(app(), "settings"); }, "settings-screen");
  }

  // The real node as the child, until the flag file it answers is made: then
  // it leaves with the update exit code. Until then `updates` names this
  // release.
  fs::path install_node_leaving_for_update(TestHttpServer& updates) {
    updates.json("/update.json", R"j({"latest_version":"0.4.5","download_url":"https://example.invalid/old"})j");
    home(updates.url("/update.json"));
    write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
    const fs::path flag = home().dir.path() / "leave-for-update";
    home().install_wrapped_node(fmt::format("'{}' \"$@\" &\nnode=$!\nwhile [ ! -e '{}' ]; do sleep 0.05; done\n"
                                            "kill $node; wait $node\nexit 75\n",
                                            QELN_NODE_BINARY, flag.string()));
    return flag;
  }

  // A newer release is announced and the node leaves for it: the page
  // enters its update state (the update screen's texts, also behind the
  // settings view) with the download.
  void leave_for_update(Window& window, TestHttpServer& updates, const fs::path& flag) {
    updates.json("/update.json", R"j({"latest_version":"v0.5.0","download_url":"https://example.invalid/new"})j");
    write_file(flag, "");
    ASSERT_TRUE(wait_page([&] { return window.text("status-line") == "Update required."; }))
        << window.uri() << " " << window.screens() << " " << window.text("status-line");
    EXPECT_EQ(window.text("status-subline"), "QELN node was stopped because a newer version is available.");
    EXPECT_EQ(window.text("error-line"),
              "A new QELN version is available. Please update to continue: https://example.invalid/new");
    EXPECT_EQ(window.text("open-btn"), "Download Update");
  }

  // The page hands over to the node's dashboard, which shows the node's
  // chain (a fresh one: height 0).
  void wait_dashboard(Window& window, const std::string& shot = "") {
    ASSERT_TRUE(wait_page([&] { return window.uri() == dashboard_url(); }, 90s))
        << window.uri() << " | " << window.text("status-line") << " | " << window.text("error-line");
    ASSERT_TRUE(wait_page([&] {
      return window.js("location.href") == dashboard_url() && window.js("document.readyState") == "complete" &&
             window.text("height") == "0";
    })) << window.text("nodeStatus") << " " << window.text("height");
    if (!shot.empty()) {
      EXPECT_TRUE(window.shot(shot));
    }
    EXPECT_NE(window.js("document.title").find("QELN"), std::string::npos) << window.js("document.title");
    node_child();
  }

  // A private session bus as this process's, with the fake tray host on it;
  // the reason when no bus can be made.
  std::string start_tray_host() {
    bus_.emplace(temp_home() / "session-bus");
    if (bus_->address().empty()) return "no private session bus: " + bus_->failure();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    host_.emplace(bus_->address());
    return {};
  }

  std::optional<PrivateSessionBus> bus_;
  std::optional<FakeTrayHost> host_;
  std::optional<NodeHome> home_;
  std::optional<DesktopProgram> program_;
  std::optional<pid_t> node_pid_;
};

TEST_F(DesktopFlow, FirstRunWelcomesThenShowsTheStartWithDiagnosticsThenTheDashboard) {
  // The node starts only once the test has seen the loading screen.
  const fs::path gate = home().dir.path() / "node-may-start";
  home().install_wrapped_node(fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\nexec '{}' \"$@\"\n",
                                          gate.string(), QELN_NODE_BINARY));
  const int code = run([&](Window& window) {
    ASSERT_TRUE(wait_page([&] { return window.visible("welcome-screen"); })) << window.screens();
    EXPECT_EQ(window.screens(), "welcome-screen");
    EXPECT_TRUE(window.shot("flow-1-welcome"));
    EXPECT_EQ(home().spawns(), 0);  // nothing starts while the welcome screen waits

    window.click("welcome-autostart");
    EXPECT_EQ(window.js("document.getElementById('welcome-autostart').checked"), "true");
    window.click("welcome-continue-btn");
    ASSERT_TRUE(wait_page([&] { return window.visible("loading-screen"); })) << window.screens();
    EXPECT_EQ(window.screens(), "loading-screen");
    window.click("show-details-btn");
    ASSERT_TRUE(wait_page([&] {
      return home().spawns() == 1 && window.visible("details-section") && window.text("diag-app-version") == "0.4.5" &&
             window.has_text("diag-node-binary", "qeln-node") && window.has_text("log-box", "starting bundled node");
    })) << window.text("log-box");
    EXPECT_EQ(window.text("status-line"), "Starting QELN Node...");
    EXPECT_TRUE(window.has_text("log-box", "first-run setup completed | seed_node_mode=false autostart=true"))
        << window.text("log-box");
    EXPECT_FALSE(window.visible("error-line"));
    EXPECT_TRUE(window.shot("flow-2-loading"));

    write_file(gate, "");
    wait_dashboard(window, "flow-3-dashboard");
    ASSERT_TRUE(node_pid_);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(node_pid_);
  EXPECT_TRUE(process_gone(*node_pid_));
  const std::string settings = read_file(settings_path());
  EXPECT_NE(settings.find("\"first_run_completed\": true"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"autostart_enabled\": true"), std::string::npos) << settings;
  const std::string entry = read_file(home().config_home / "autostart" / "org.qeln.desktop.desktop");
  EXPECT_NE(entry.find("Exec=\"" + home().executable.string() + "\"\n"), std::string::npos) << entry;
}

TEST_F(DesktopFlow, SkipStartsTheNodeSettingsViewFromTheTrayAndResetWelcomesAgain) {
  const int code = run([&](Window& window) {
    ASSERT_TRUE(wait_page([&] { return window.visible("welcome-screen"); })) << window.screens();
    window.click("welcome-skip-btn");
    ASSERT_TRUE(wait_page([&] { return window.visible("loading-screen"); })) << window.screens();
    wait_dashboard(window);
    const auto node = node_child();
    ASSERT_TRUE(node);

    // The tray's Settings: back from the dashboard to the page's settings view.
    ASSERT_NO_FATAL_FAILURE(open_settings_from_tray(window));
    EXPECT_EQ(window.uri(), "qeln://app/index.html?view=settings");
    EXPECT_EQ(window.screens(), "settings-screen");
    // The stored choices are read in (both off after a skip) and the seed
    // dashboard shows the running node.
    ASSERT_TRUE(wait_page([&] { return window.text("seed-running") == "Running"; }))
        << window.text("seed-running");
    EXPECT_EQ(window.js("document.getElementById('seed-node-mode-toggle').checked"), "false");
    EXPECT_EQ(window.js("document.getElementById('autostart-toggle').checked"), "false");
    EXPECT_EQ(window.text("seed-height"), "0");
    EXPECT_TRUE(window.shot("flow-settings"));

    // Run First-Time Setup Again: the welcome screen on the fresh load; the
    // node goes on running.
    ASSERT_NO_FATAL_FAILURE(load_by(window, [&] { window.click("run-first-time-setup-again-btn"); }, "welcome-screen"));
    EXPECT_EQ(window.uri(), "qeln://app/index.html");
    EXPECT_EQ(node_child(), node);
    EXPECT_FALSE(process_gone(*node));
  });
  EXPECT_EQ(code, 0);
  const std::string settings = read_file(settings_path());
  EXPECT_NE(settings.find("\"first_run_completed\": false"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"participate_in_testnet\": true"), std::string::npos) << settings;
  EXPECT_FALSE(fs::exists(home().config_home / "autostart"));
  ASSERT_TRUE(node_pid_);
  EXPECT_TRUE(process_gone(*node_pid_));
}

// A node that dies while it starts: its exit and output show at once; the
// supervisor's restarts then say that it cannot start, and why; Retry Start
// with a working node brings the dashboard.
TEST_F(DesktopFlow, ANodeThatDiesShowsItsExitAndOutputAtOnceRetryStartsItAgain) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  home().install_wrapped_node("echo 'chain.json could not be read: damaged' >&2\nexit 3\n");
  const std::string cause =
      "QELN node exited during start-up (exit code: 3); last output: chain.json could not be read: damaged";
  const int code = run([&](Window& window) {
    ASSERT_TRUE(wait_page([&] { return window.visible("loading-screen"); })) << window.screens();
    window.click("show-details-btn");
    // The page's start answers with the failure (the error line may show a
    // moment earlier, from a diagnostics poll); the supervisor's countdown
    // may follow at once.
    ASSERT_TRUE(wait_page([&] {
      return window.visible("error-line") && (window.text("status-line") == "QELN node failed to start." ||
                                              window.text("status-line") == "QELN node cannot start: " + cause);
    })) << window.text("status-line") << " | " << window.text("error-line");
    if (window.text("status-line") == "QELN node failed to start.") {
      EXPECT_EQ(window.text("status-subline"), "Use Retry Start to try again.");
      EXPECT_TRUE(window.has_text("error-line", "exit code: 3")) << window.text("error-line");
      EXPECT_TRUE(window.has_text("error-line", "chain.json could not be read: damaged")) << window.text("error-line");
    }
    EXPECT_TRUE(window.visible("retry-btn"));
    EXPECT_TRUE(window.enabled("retry-btn"));

    // The supervisor tries again on its own; its lines reach the log panel.
    ASSERT_TRUE(wait_page([&] {
      return window.has_text("log-box", "supervisor: restart attempt #1 in 2s") &&
             window.has_text("log-box", "supervisor: restart failed: ") && window.text("diag-restart-count") != "0";
    })) << window.text("log-box");
    EXPECT_TRUE(wait_page([&] { return window.has_text("diag-last-error", "exit code: 3"); }))
        << window.text("diag-last-error");
    EXPECT_TRUE(wait_page([&] { return window.text("diag-last-crash") == "node process exited unexpectedly: exit code: 3"; }))
        << window.text("diag-last-crash");
    // Every start failed the same way: the status says why, not that a node
    // stopped, and after the first attempt failed the countdown is to a
    // later one.
    EXPECT_TRUE(wait_page([&] {
      return window.text("status-line") == "QELN node cannot start: " + cause &&
             window.has_text("status-subline", "QELN Desktop tries again in ") &&
             window.has_text("status-subline", "(restart attempt ") &&
             !window.has_text("status-subline", "(restart attempt 1)");
    })) << window.text("status-line") << " | " << window.text("status-subline");
    EXPECT_TRUE(window.shot("flow-node-died"));

    // A node that works again: Retry Start brings the dashboard.
    home().install_wrapped_node();
    window.click("retry-btn");
    wait_dashboard(window);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(node_pid_);
  EXPECT_TRUE(process_gone(*node_pid_));
}

// A start that can never succeed (no node program; a data folder the node's
// chain cannot go into): the supervisor keeps trying, and the status names
// the cause as long as it repeats, not a node that stopped.
TEST_F(DesktopFlow, AStartThatCannotSucceedNamesItsCauseWhileItRepeats) {
  const struct Case {
    const char* name;
    std::function<void(NodeHome&)> break_start;
    const char* cause;  // the start of the failure text
  } cases[] = {
      {"no-node-program", [](NodeHome& h) { fs::remove(h.node_path()); }, "QELN node binary bulunamadi."},
      {"unusable-data-folder", [](NodeHome& h) { write_file(h.data_root / "data", "a file where the node's folder goes"); },
       "testnet data dizini olusturulamadi ("},
      // Once held the start in open() for good, shown as a busy port.
      {"fifo-output-file",
       [](NodeHome& h) {
         fs::create_directories(h.data_root);
         ASSERT_EQ(::mkfifo((h.data_root / "node-stdout.log").c_str(), 0600), 0);
       },
       "stdout log dosyasi acilamadi: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.reset();
    node_pid_.reset();
    write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
    c.break_start(home());
    const int code = run([&](Window& window) {
      const std::string prefix = std::string("QELN node cannot start: ") + c.cause;
      ASSERT_TRUE(wait_page([&] {
        return window.visible("loading-screen") && window.text("status-line").starts_with(prefix) &&
               window.has_text("status-subline", "It failed the same way ") &&
               window.has_text("status-subline", " times in a row. QELN Desktop tries again in ");
      })) << window.text("status-line") << " | " << window.text("status-subline");
      EXPECT_FALSE(window.visible("error-line")) << window.text("error-line");  // the status line says it
      EXPECT_TRUE(window.enabled("retry-btn"));
      EXPECT_TRUE(window.shot(std::string("flow-cannot-start-") + c.name));
      // Still so after the next attempt, whose number the countdown names.
      const auto attempt = [&] {
        const std::string subline = window.text("status-subline");
        const auto at = subline.find("(restart attempt ");
        return at == std::string::npos ? 0 : std::atoi(subline.c_str() + at + 17);
      };
      const int seen = attempt();
      ASSERT_GT(seen, 0) << window.text("status-subline");
      // (The back-off has doubled each time: on a slow machine that saw a
      // later attempt first, the next one is further off.)
      ASSERT_TRUE(wait_page([&] { return attempt() > seen; }, 150s)) << window.text("status-subline");
      EXPECT_TRUE(window.text("status-line").starts_with(prefix)) << window.text("status-line");
      EXPECT_EQ(home().spawns(), 0);
    });
    EXPECT_EQ(code, 0);
    program_.reset();
  }
}

TEST_F(DesktopFlow, ANodeLeavingForANewerReleaseBringsTheUpdateScreen) {
  TestHttpServer updates;
  const fs::path flag = install_node_leaving_for_update(updates);
  const int code = run([&](Window& window) {
    wait_dashboard(window);
    ASSERT_NO_FATAL_FAILURE(leave_for_update(window, updates, flag));
    EXPECT_EQ(window.screens(), "loading-screen");
    EXPECT_FALSE(window.enabled("retry-btn"));
    EXPECT_TRUE(window.shot("flow-update"));
    EXPECT_FALSE(node_child());
  });
  EXPECT_EQ(code, 0);
  const auto logged = log_messages(*app().runtime);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "supervisor: node process exited unexpectedly: exit code: 75"), logged.end());
  EXPECT_EQ(home().spawns(), 1);  // not started again into the same release
}

// The node leaves for a newer release while the settings view is open: the
// view stays, says that an update is required and offers the download in
// place of the dashboard.
TEST_F(DesktopFlow, ANodeLeavingForANewerReleaseWhileTheSettingsViewIsOpenKeepsTheViewWithTheUpdateNotice) {
  TestHttpServer updates;
  const fs::path flag = install_node_leaving_for_update(updates);
  const int code = run([&](Window& window) {
    wait_dashboard(window);
    ASSERT_NO_FATAL_FAILURE(open_settings_from_tray(window));
    ASSERT_TRUE(wait_page([&] { return window.text("seed-running") == "Running"; })) << window.text("seed-running");

    ASSERT_NO_FATAL_FAILURE(leave_for_update(window, updates, flag));
    ASSERT_TRUE(wait_page([&] { return window.visible("settings-update-notice"); })) << window.screens();
    EXPECT_EQ(window.screens(), "settings-screen");
    EXPECT_EQ(window.text("settings-open-dashboard-btn"), "Download Update");
    EXPECT_TRUE(wait_page([&] { return window.text("seed-running") == "Stopped"; })) << window.text("seed-running");
    EXPECT_TRUE(window.shot("flow-update-from-settings"));
    EXPECT_EQ(window.screens(), "settings-screen");
    EXPECT_FALSE(node_child());
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(home().spawns(), 1);  // not started again into the same release
}

// A user who puts the update off still reaches the settings: from the
// update screen's Settings and from the tray's, while every diagnostics poll
// says an update is required. Start at login goes off there (so the next
// login does not open the update screen), and the first-time setup runs
// again, without a node.
TEST_F(DesktopFlow, WhileAnUpdateIsRequiredTheSettingsStayReachableAndWorkWithoutANode) {
  TestHttpServer updates;
  const fs::path flag = install_node_leaving_for_update(updates);
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true, "autostart_enabled": true})");
  const fs::path login_entry = home().config_home / "autostart" / "org.qeln.desktop.desktop";
  const int code = run([&](Window& window) {
    wait_dashboard(window);
    EXPECT_TRUE(fs::exists(login_entry));
    ASSERT_NO_FATAL_FAILURE(leave_for_update(window, updates, flag));
    ASSERT_TRUE(wait_page([&] { return window.visible("update-settings-btn"); })) << window.screens();
    EXPECT_EQ(window.screens(), "loading-screen");
    EXPECT_TRUE(window.shot("flow-update-screen-settings-button"));

    // The update screen's Settings: the view loads and stays through the
    // diagnostics polls that require the update.
    ASSERT_NO_FATAL_FAILURE(load_by(window, [&] { window.click("update-settings-btn"); }, "settings-screen"));
    EXPECT_EQ(window.uri(), "qeln://app/index.html?view=settings");
    ASSERT_TRUE(wait_page([&] {
      return window.text("status-line") == "Update required." && window.visible("settings-update-notice") &&
             window.js("document.getElementById('autostart-toggle').checked") == "true";
    })) << window.screens() << " | " << window.text("status-line");
    EXPECT_EQ(window.screens(), "settings-screen");
    EXPECT_EQ(window.text("settings-open-dashboard-btn"), "Download Update");

    // Start at login off, without a node.
    window.click("autostart-toggle");
    ASSERT_TRUE(wait_page([&] { return !fs::exists(login_entry); }));
    EXPECT_FALSE(window.visible("autostart-error")) << window.text("autostart-error");
    EXPECT_TRUE(window.shot("flow-settings-while-update-required"));

    // The tray's Settings reaches the view too.
    ASSERT_NO_FATAL_FAILURE(open_settings_from_tray(window));
    ASSERT_TRUE(wait_page([&] {
      return window.text("status-line") == "Update required." && window.visible("settings-update-notice");
    })) << window.screens();
    EXPECT_EQ(window.screens(), "settings-screen");
    EXPECT_EQ(window.js("document.getElementById('autostart-toggle').checked"), "false");

    // The first-time setup runs again: the welcome screen.
    ASSERT_NO_FATAL_FAILURE(load_by(window, [&] { window.click("run-first-time-setup-again-btn"); }, "welcome-screen"));
    EXPECT_FALSE(node_child());
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(home().spawns(), 1);
  const std::string settings = read_file(settings_path());
  EXPECT_NE(settings.find("\"autostart_enabled\": false"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"first_run_completed\": false"), std::string::npos) << settings;
  EXPECT_FALSE(fs::exists(login_entry));
}

// The node dies while the dashboard shows: the window goes to the desktop
// page, which says when the node is started again, and shows the dashboard
// once it answers again.
TEST_F(DesktopFlow, DuringTheRestartBackoffTheDesktopPageSaysWhenTheNodeIsStartedAgain) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    wait_dashboard(window);
    ASSERT_TRUE(node_pid_);
    const pid_t first = *node_pid_;
    {
      // As after an earlier restart a moment ago: this one waits 8 s.
      RuntimeLock state = app().runtime->lock();
      state->last_restart_at = Clock::now();
      state->restart_backoff_seconds = 4;
      state->restart_count = 1;
    }
    // The restarted node answers only once the test has seen the page: on a
    // busy machine the 8 s might pass before the page first asks.
    const fs::path gate = home().dir.path() / "restart-may-answer";
    home().install_wrapped_node(fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\nexec '{}' \"$@\"\n",
                                            gate.string(), QELN_NODE_BINARY));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // One poll's account, read as a whole: the countdown moves on, to the
    // start itself.
    ASSERT_TRUE(wait_page([&] {
      return window.uri() == "qeln://app/index.html?view=status" && window.visible("loading-screen") &&
             window.text("status-line") == "The QELN node stopped." &&
             ((window.has_text("status-subline", "QELN Desktop starts it again in ") &&
               window.has_text("status-subline", " s (restart attempt 2).")) ||
              window.text("status-subline") == "QELN Desktop is starting it again (restart attempt 2)...") &&
             window.has_text("error-line", "node process exited unexpectedly: signal: 9 (SIGKILL)");
    })) << window.uri() << " | " << window.text("status-line") << " | " << window.text("status-subline")
             << " | " << window.text("error-line");
    EXPECT_TRUE(window.shot("flow-restart-backoff"));

    // Started again: the dashboard comes back by itself.
    write_file(gate, "");
    wait_dashboard(window);
    EXPECT_NE(node_child(), first);
  });
  EXPECT_EQ(code, 0);
  const auto logged = log_messages(*app().runtime);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "supervisor: restart attempt #2 in 8s"), logged.end());
}

// Every thread of the process is stopped (state T in its stat line).
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  int threads = 0;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const std::string stat = read_file(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    ++threads;
  }
  return threads > 0;
}

// Another program holding a port: it answers every request with a reply no
// node gives. Its socket allows an address in use, as the node's own does,
// so the node can bind the port at once after it has gone.
class ForeignProgram {
 public:
  explicit ForeignProgram(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buffer[2048];
        (void)::recv(c, buffer, sizeof buffer, 0);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot json!";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ForeignProgram() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool ready() const { return fd_ >= 0; }

 private:
  int port_;
  int fd_ = -1;
  std::thread thread_;
};

// Another program on the node's RPC port: the page names it as the cause,
// says that the desktop starts the node once the port is free, and when it
// is, that the node starts, then shows its dashboard.
TEST_F(DesktopFlow, AnotherProgramOnTheRpcPortIsNamedAndTheNodeStartsOnceThePortIsFree) {
  auto holder = std::make_unique<ForeignProgram>(home().rpc_port);
  ASSERT_TRUE(holder->ready());
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    const std::string cause =
        fmt::format("QELN node cannot start: something other than a QELN node answers on 127.0.0.1:{}", home().rpc_port);
    ASSERT_TRUE(wait_page([&] {
      return window.visible("loading-screen") && window.text("status-line") == cause &&
             window.text("status-subline").ends_with("QELN Desktop starts it as soon as the port is free.");
    })) << window.text("status-line") << " | " << window.text("status-subline") << " | " << window.text("error-line");
    EXPECT_FALSE(window.visible("error-line")) << window.text("error-line");  // the status line says it
    EXPECT_TRUE(window.enabled("retry-btn"));
    EXPECT_TRUE(window.shot("flow-port-held-by-another-program"));
    EXPECT_EQ(home().spawns(), 0);

    holder.reset();
    // The start that follows says so, then the dashboard comes by itself.
    ASSERT_TRUE(wait_page([&] {
      return window.text("status-line") == "The RPC port is free now." || window.text("status-line") == "QELN node started." ||
             window.uri() == dashboard_url();
    })) << window.text("status-line") << " | " << window.text("status-subline");
    wait_dashboard(window);
    EXPECT_EQ(home().spawns(), 1) << [&] {
      std::string all;
      for (const auto& line : log_messages(*app().runtime)) all += line + "\n";
      return all;
    }();
  });
  EXPECT_EQ(code, 0);
  const auto logged = log_messages(*app().runtime);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      fmt::format("supervisor: the RPC port 127.0.0.1:{} is free; the node is started", home().rpc_port)),
            logged.end());
}

// The desktop's own node stops answering (here: stopped by a signal): the
// desktop page says that it runs but does not answer, not that it is gone,
// and shows the dashboard again once it answers.
TEST_F(DesktopFlow, ANodeThatStopsAnsweringIsSaidToRunWithoutAnsweringNotToBeGone) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    wait_dashboard(window);
    const auto node = node_child();
    ASSERT_TRUE(node);
    ASSERT_EQ(::kill(*node, SIGSTOP), 0);
    // Every thread of it stopped, so none answers the desktop's next look.
    ASSERT_TRUE(wait_page([&] { return all_threads_stopped(*node); }));
    on_tray_menu_event(app(), "open");
    ASSERT_TRUE(wait_page([&] {
      return window.uri() == "qeln://app/index.html?view=status" && window.visible("loading-screen") &&
             window.text("status-line") == "QELN node is not answering.";
    })) << window.uri() << " | " << window.text("status-line");
    EXPECT_EQ(window.text("status-subline"),
              "It runs, but does not answer within 2 s. The dashboard opens once it answers.");
    EXPECT_TRUE(window.shot("flow-node-not-answering"));
    ASSERT_EQ(::kill(*node, SIGCONT), 0);
    wait_dashboard(window);
    EXPECT_EQ(node_child(), node);  // the same node, not restarted
  });
  EXPECT_EQ(code, 0);
}

// A newer release is announced before any node ran: the update screen (and
// the settings view's notice) says the node was not started, not stopped.
TEST_F(DesktopFlow, AnUpdateAnnouncedBeforeAnyNodeRanSaysTheNodeWasNotStarted) {
  TestHttpServer updates;
  updates.json("/update.json", R"j({"latest_version":"v0.5.0","download_url":"https://example.invalid/new"})j");
  home(updates.url("/update.json"));
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    ASSERT_TRUE(wait_page([&] { return window.text("status-line") == "Update required."; }))
        << window.text("status-line") << " | " << window.text("status-subline");
    ASSERT_TRUE(wait_page([&] {
      return window.text("status-subline") == "QELN node was not started because a newer version is available.";
    })) << window.text("status-subline");
    EXPECT_EQ(window.text("error-line"),
              "A new QELN version is available. Please update to continue: https://example.invalid/new");
    EXPECT_TRUE(window.shot("flow-update-before-any-node"));
    ASSERT_NO_FATAL_FAILURE(open_settings_from_tray(window));
    ASSERT_TRUE(wait_page([&] {
      return window.visible("settings-update-notice") &&
             window.text("settings-update-notice") ==
                 "Update required: the QELN node was not started because a newer version is available. These "
                 "settings still work without it.";
    })) << window.text("settings-update-notice");
    EXPECT_TRUE(window.shot("flow-update-before-any-node-settings"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(home().spawns(), 0);
}

// "Open Dashboard" with no node: the desktop page says so instead of the web
// view's own error page, "Open QELN Desktop" shows it, and Retry Start brings
// the node and its dashboard.
TEST_F(DesktopFlow, OpenDashboardWithoutANodeShowsTheDesktopPageAndRetryStartBringsTheNode) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    wait_dashboard(window);
    ASSERT_NO_FATAL_FAILURE(open_settings_from_tray(window));
    // Start/Stop Node: the node is stopped and stays so.
    const auto node = node_child();
    ASSERT_TRUE(node);
    on_tray_menu_event(app(), "toggle");
    ASSERT_TRUE(wait_page([&] { return process_gone(*node); }));
    // The page has the dashboard's address from its diagnostics.
    ASSERT_TRUE(wait_page([&] { return window.text("diag-rpc-url") == dashboard_url().substr(0, dashboard_url().size() - 1); }))
        << window.text("diag-rpc-url");

    window.click("settings-open-dashboard-btn");
    ASSERT_TRUE(wait_page([&] {
      return window.uri() == "qeln://app/index.html?view=status" && window.visible("loading-screen") &&
             window.text("status-line") == "QELN node is not running.";
    })) << window.uri() << " | " << window.text("status-line");
    EXPECT_EQ(window.screens(), "loading-screen");
    EXPECT_EQ(window.text("status-subline"), "The dashboard needs a running node: use Retry Start to start it.");
    EXPECT_TRUE(window.enabled("retry-btn"));
    EXPECT_TRUE(window.shot("flow-dashboard-without-node"));

    gtk_widget_hide(window.gtk());
    on_tray_menu_event(app(), "open");
    ASSERT_TRUE(wait_page([&] { return gtk_widget_get_visible(window.gtk()); }));
    EXPECT_EQ(window.uri(), "qeln://app/index.html?view=status");
    EXPECT_EQ(window.text("status-line"), "QELN node is not running.");

    window.click("retry-btn");
    wait_dashboard(window);
  });
  EXPECT_EQ(code, 0);
}

// The node stopped from the tray while its dashboard shows: the dashboard
// can only say that its node is offline. "Open QELN Desktop" shows the
// desktop page instead, with the node's state and Retry Start; with a node
// that answers it leaves the dashboard as it is.
TEST_F(DesktopFlow, OpenQelnDesktopWithoutAnAnsweringNodeShowsTheDesktopPage) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    wait_dashboard(window);
    const auto node = node_child();
    ASSERT_TRUE(node);
    on_tray_menu_event(app(), "toggle");
    ASSERT_TRUE(wait_page([&] { return process_gone(*node); }));
    ASSERT_TRUE(wait_page([&] { return window.visible("offlineNotice"); }))
        << window.uri() << " | " << window.text("offlineNotice");
    EXPECT_EQ(window.uri(), dashboard_url());
    EXPECT_TRUE(window.shot("flow-dashboard-after-stop"));

    gtk_widget_hide(window.gtk());
    on_tray_menu_event(app(), "open");
    ASSERT_TRUE(wait_page([&] {
      return gtk_widget_get_visible(window.gtk()) && window.uri() == "qeln://app/index.html?view=status" &&
             window.visible("loading-screen") && window.text("status-line") == "QELN node is not running.";
    })) << window.uri() << " | " << window.text("status-line");
    EXPECT_EQ(window.text("status-subline"), "The dashboard needs a running node: use Retry Start to start it.");
    EXPECT_TRUE(window.enabled("retry-btn"));
    EXPECT_TRUE(window.shot("flow-open-desktop-without-node"));

    window.click("retry-btn");
    wait_dashboard(window);
    // With the node answering the dashboard stays: the look at the node has
    // had time to end (a probe of a local port that answers).
    on_tray_menu_event(app(), "open");
    pump_for(3s);
    EXPECT_EQ(window.uri(), dashboard_url());
  });
  EXPECT_EQ(code, 0);
}

// With a tray host on the session bus: the indicator shows the four items,
// closing the window hides it, "Open QELN Desktop" brings it back and so does
// the host's activation of the icon (its click), "Exit QELN" stops the node
// and ends the program with 0.
TEST_F(DesktopFlow, TrayHostMenuHidesOnCloseOpensAgainAndExitStopsTheNode) {
  const std::string no_bus = start_tray_host();
  if (!no_bus.empty()) GTEST_SKIP() << no_bus;
  FakeTrayHost& host = *host_;
  ASSERT_TRUE(host.ready());
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    ASSERT_NE(program_->tray(), nullptr);
    // The tray carries the menu: the window stays as it is, with no header bar.
    EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(window.gtk())), nullptr);
    EXPECT_EQ(window_menu_button(window.gtk()), nullptr);
    ASSERT_TRUE(wait_page([&] { return host.items().size() == 1; }));
    const RegisteredItem item = host.items().front();
    // No title (hosts show it as the item's tooltip), whichever way a host
    // reads it; the id stays.
    auto title = host.item_property(item, "Title");
    ASSERT_TRUE(title) << title.error();
    EXPECT_STREQ(g_variant_get_string(*title, nullptr), "");
    g_variant_unref(*title);
    auto all = host.item_properties(item);
    ASSERT_TRUE(all) << all.error();
    const char* listed_title = nullptr;
    const char* listed_id = nullptr;
    EXPECT_TRUE(g_variant_lookup(*all, "Title", "&s", &listed_title));
    EXPECT_STREQ(listed_title, "");
    EXPECT_TRUE(g_variant_lookup(*all, "Id", "&s", &listed_id));
    EXPECT_STREQ(listed_id, "qeln-desktop");
    // Nor a tooltip: none, or one without a title or text.
    if (GVariant* tooltip = g_variant_lookup_value(*all, "ToolTip", nullptr)) {
      const char *icon = nullptr, *tip_title = nullptr, *tip_text = nullptr;
      g_variant_get(tooltip, "(&sa(iiay)&s&s)", &icon, nullptr, &tip_title, &tip_text);
      EXPECT_STREQ(tip_title, "");
      EXPECT_STREQ(tip_text, "");
      g_variant_unref(tooltip);
    }
    g_variant_unref(*all);
    auto menu = host.menu(item);
    ASSERT_TRUE(menu) << menu.error();
    std::vector<std::string> labels;
    for (const auto& entry : *menu) labels.push_back(entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open QELN Desktop", "Settings", "Start/Stop Node", "Exit QELN"}));
    wait_dashboard(window);
    ASSERT_TRUE(node_pid_);

    gtk_window_close(GTK_WINDOW(window.gtk()));
    ASSERT_TRUE(wait_page([&] { return !gtk_widget_get_visible(window.gtk()); }));
    pump_for(300ms);  // the program lives on
    EXPECT_FALSE(process_gone(*node_pid_));

    ASSERT_TRUE(host.click(item, (*menu)[0].id));
    ASSERT_TRUE(wait_page([&] { return gtk_widget_get_visible(window.gtk()); }));
    gtk_window_close(GTK_WINDOW(window.gtk()));
    ASSERT_TRUE(wait_page([&] { return !gtk_widget_get_visible(window.gtk()); }));
    auto activated = host.secondary_activate(item);
    ASSERT_TRUE(activated) << activated.error();
    ASSERT_TRUE(wait_page([&] { return gtk_widget_get_visible(window.gtk()); }));
    // The host's left click on the icon.
    gtk_window_close(GTK_WINDOW(window.gtk()));
    ASSERT_TRUE(wait_page([&] { return !gtk_widget_get_visible(window.gtk()); }));
    activated = host.activate(item);
    ASSERT_TRUE(activated) << activated.error();
    ASSERT_TRUE(wait_page([&] { return gtk_widget_get_visible(window.gtk()); }));
    ASSERT_TRUE(host.click(item, (*menu)[3].id));
    EXPECT_TRUE(wait_page([&] { return process_gone(*node_pid_); }));
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(node_pid_);
  EXPECT_TRUE(process_gone(*node_pid_));
}

// Exit QELN while the node takes its time to end (its exit waits, here for
// a flag file): the tray's other items do nothing meanwhile, so the window
// is not shown again and no second node starts on the same data folder
// beside the one ending.
TEST_F(DesktopFlow, DuringASlowExitTheTrayNeitherShowsTheWindowNorStartsASecondNode) {
  const std::string no_bus = start_tray_host();
  if (!no_bus.empty()) GTEST_SKIP() << no_bus;
  FakeTrayHost& host = *host_;
  ASSERT_TRUE(host.ready());
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const fs::path may_end = home().dir.path() / "exit-may-end";
  // The node closes its ports at once; the exit itself waits.
  home().install_wrapped_node(fmt::format(
      "'{}' \"$@\" &\nnode=$!\ntrap 'kill $node; wait $node; while [ ! -e \"{}\" ]; do sleep 0.05; done; exit 0' "
      "TERM\nwait $node\n",
      QELN_NODE_BINARY, may_end.string()));
  const int code = run([&](Window& window) {
    ASSERT_NE(program_->tray(), nullptr);
    ASSERT_TRUE(wait_page([&] { return host.items().size() == 1; }));
    const RegisteredItem item = host.items().front();
    auto menu = host.menu(item);
    ASSERT_TRUE(menu) << menu.error();
    wait_dashboard(window);
    ASSERT_TRUE(node_pid_);
    const pid_t ending = *node_pid_;

    ASSERT_TRUE(host.click(item, (*menu)[3].id));  // Exit QELN
    ASSERT_TRUE(wait_page([&] { return !gtk_widget_get_visible(window.gtk()); }));
    ASSERT_TRUE(wait_page([&] { return !node_answers(fmt::format("127.0.0.1:{}", home().rpc_port)); }));
    ASSERT_TRUE(host.click(item, (*menu)[0].id));  // Open QELN Desktop
    ASSERT_TRUE(host.click(item, (*menu)[2].id));  // Start/Stop Node
    const auto ignored = [&](const char* label) {
      const auto lines = log_messages(*app().runtime);
      return std::find(lines.begin(), lines.end(),
                       fmt::format("tray: \"{}\" ignored: QELN Desktop is exiting", label)) != lines.end();
    };
    ASSERT_TRUE(wait_page([&] { return ignored("Open QELN Desktop") && ignored("Start/Stop Node"); }));
    EXPECT_FALSE(gtk_widget_get_visible(window.gtk()));
    EXPECT_TRUE(save_screen_over(window.gtk(), "flow-slow-exit-window-stays-hidden"));
    EXPECT_FALSE(process_gone(ending)) << "the exit is still under way";
    EXPECT_EQ(home().spawns(), 1);
    write_file(may_end, "");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(home().spawns(), 1);
  ASSERT_TRUE(node_pid_);
  EXPECT_TRUE(process_gone(*node_pid_));
}

// With a session bus but no tray host: the program says so and closing the
// window ends it.
TEST_F(DesktopFlow, WithoutATrayHostClosingTheWindowEndsTheProgram) {
  PrivateSessionBus bus(temp_home() / "session-bus");
  if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.failure();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  bool closed = false;
  const int code = run([&](Window& window) {
    EXPECT_EQ(program_->tray(), nullptr);
    gtk_window_close(GTK_WINDOW(window.gtk()));
    // The close is the exit request: the exit path has run.
    closed = wait_page([&] { return app().runtime->lock()->stop_requested; });
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(code, 0);
  const auto logged = log_messages(*app().runtime);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "tray icon unavailable: no tray host on the session bus (org.kde.StatusNotifierWatcher is not "
                      "there); running without a tray icon"),
            logged.end()) << ::testing::PrintToString(logged);
}

// Without a tray host the welcome text sends the user to the window's own
// menu for the settings later, not to a tray icon that is not there.
TEST_F(DesktopFlow, WithoutATrayHostTheWelcomeNamesTheWindowsMenu) {
  PrivateSessionBus bus(temp_home() / "session-bus");
  if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.failure();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const int code = run([&](Window& window) {
    ASSERT_TRUE(wait_page([&] { return window.visible("welcome-screen"); })) << window.screens();
    EXPECT_EQ(window.text("welcome-intro"),
              "A few quick choices before you get started. You can change any of these later from Settings in this "
              "window's menu (the ☰ button at the top right).");
    EXPECT_NE(window_menu_button(window.gtk()), nullptr);
    ASSERT_TRUE(call_async(window.view(),
                           "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));"));
    pump_for(300ms);
    EXPECT_TRUE(save_screen_over(window.gtk(), "flow-welcome-without-tray"));
  });
  EXPECT_EQ(code, 0);
}

// Without a tray host (a session bus with no StatusNotifier watcher, as on a
// stock GNOME): the window's header bar has a menu button offering the tray's
// four actions under the same labels, and each does what the tray's does.
TEST_F(DesktopFlow, WithoutATrayHostTheWindowMenuOffersTheTrayActions) {
  PrivateSessionBus bus(temp_home() / "session-bus");
  if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.failure();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  const int code = run([&](Window& window) {
    EXPECT_EQ(program_->tray(), nullptr);
    GtkMenuButton* button = window_menu_button(window.gtk());
    ASSERT_NE(button, nullptr) << "no menu button in the window's header bar";
    wait_dashboard(window);
    ASSERT_TRUE(node_pid_);
    const pid_t first_node = *node_pid_;

    // Opens the menu as a click on the button would and answers its entries.
    const auto open_menu = [&]() -> std::vector<GtkMenuItem*> {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
      std::vector<GtkMenuItem*> entries;
      pump_until([&] {
        entries = menu_entries(button);
        return entries.size() >= 4;
      });
      if (entries.size() < 4) ADD_FAILURE() << "the menu did not open: " << entries.size() << " entries";
      return entries;
    };
    // Chooses the entry; `before` runs between opening the menu and the choice.
    const auto choose = [&](const std::string& label, const std::function<void()>& before = {}) {
      for (GtkMenuItem* entry : open_menu()) {
        if (entry_label(entry) != label) continue;
        if (before) before();
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_menu_button_get_popup(button)), GTK_WIDGET(entry), TRUE);
        return;
      }
      ADD_FAILURE() << "no menu entry " << label;
    };

    // The dashboard painted, then the menu over it.
    ASSERT_TRUE(call_async(window.view(),
                           "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));"));
    pump_for(300ms);
    const WindowPixels before = screen_over(window.gtk());
    const auto entries = open_menu();
    std::vector<std::string> labels;
    for (GtkMenuItem* entry : entries) labels.push_back(entry_label(entry));
    EXPECT_EQ(labels, (std::vector<std::string>{"Open QELN Desktop", "Settings", "Start/Stop Node", "Exit QELN"}));
    EXPECT_TRUE(wait_screen_changed(window.gtk(), before));
    EXPECT_TRUE(save_screen_over(window.gtk(), "flow-window-menu"));
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_menu_button_get_popup(button)));
    ASSERT_TRUE(pump_until([&] { return menu_entries(button).empty(); }));

    // Settings: from the dashboard back to the page's settings view.
    ASSERT_NO_FATAL_FAILURE(load_by(window, [&] { choose("Settings"); }, "settings-screen"));
    EXPECT_EQ(window.uri(), "qeln://app/index.html?view=settings");
    ASSERT_TRUE(wait_page([&] { return window.text("seed-running") == "Running"; })) << window.text("seed-running");

    // Start/Stop Node: stops the node the program started, then starts one.
    choose("Start/Stop Node");
    ASSERT_TRUE(wait_page([&] { return process_gone(first_node); }));
    EXPECT_FALSE(node_child());
    choose("Start/Stop Node");
    ASSERT_TRUE(wait_page([&] { return node_child().has_value(); }));
    EXPECT_NE(*node_child(), first_node);

    // Open QELN Desktop: shows the window again.
    choose("Open QELN Desktop", [&] { gtk_widget_hide(window.gtk()); });
    ASSERT_TRUE(wait_page([&] { return gtk_widget_get_visible(window.gtk()); }));

    // Exit QELN: stops the node and ends the program with 0.
    choose("Exit QELN");
    EXPECT_TRUE(wait_page([&] { return process_gone(*node_pid_); }));
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(node_pid_);
  EXPECT_TRUE(process_gone(*node_pid_));
}

}  // namespace
}  // namespace qeln::desktop::test
