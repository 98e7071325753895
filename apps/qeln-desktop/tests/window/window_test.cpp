// The real window under Xvfb: its size and icon, the packaged page served by
// path with its screens painted (screenshots under build/desktop-artifacts),
// the command bridge from the page's isolated world, and that no other page
// or world reaches a command.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "gui_fixture.h"
#include "loopback_listener.h"
#include "stub_dispatcher.h"
#include "window/assets.h"
#include "window/context.h"
#include "window/event_loop.h"
#include "window/main_window.h"
#include "window/shell.h"
#include "window/window_port.h"

namespace qeln::desktop::test {
namespace {

constexpr const char* bridge_world = "qeln-desktop-bridge";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A one-page HTTP server on a free loopback port; answers every request with
// the same HTML and closes.
class PageServer {
 public:
  explicit PageServer(std::string html) : html_(std::move(html)) {
    const auto listener = listen_on_free_loopback_port(64);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address() + "/"; }
  int requests() const { return requests_; }  // that sent a request

 private:
  void serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // A connection WebKit opens ahead of a navigation carries no request.
      if (!head.empty()) ++requests_;
      const bool favicon = head.starts_with("GET /favicon");
      const std::string body = favicon ? "" : html_;
      const std::string reply = std::string(favicon ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  std::string html_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_gui()) << "Xvfb or GTK did not start";
    context_ = generate_app_context();
    window_ = std::make_unique<MainWindow>(
        nullptr, context_,
        MainWindowOptions{stub_.dispatch(), [this](const std::string& url) { opened_.push_back(url); },
                          [this] { return node_address_; }, {}, {}});
    watch_ = std::make_unique<LoadWatch>(window_->web_view());
  }
  void TearDown() override {
    watch_.reset();
    window_.reset();
    pump_for(std::chrono::milliseconds(50));
  }

  WebKitWebView* view() { return window_->web_view(); }

  // Loads uri and waits for load-finished.
  void load(const std::string& uri) {
    window_->navigate(uri);
    ASSERT_TRUE(watch_->wait_finished()) << uri;
  }

  // Waits for the first load of the start page.
  void wait_start_page() { ASSERT_TRUE(pump_until([&] { return watch_->finished() > 0; })) << "start page"; }

  bool screen_visible(const std::string& id) {
    auto v = evaluate(view(), "(() => { const e = document.getElementById('" + id +
                                  "'); return !!e && !e.classList.contains('hidden'); })()");
    return v && *v == "true";
  }
  std::string visible_screens() {
    auto v = evaluate(view(),
                      "Array.from(document.querySelectorAll('.screen:not(.hidden)')).map(e => e.id).join(',')");
    return v ? *v : "error: " + v.error();
  }

  std::string invoke_from_bridge(const std::string& call) {
    auto r = call_async(view(),
                        "try { return JSON.stringify({ok: true, value: await window.__QELN_DESKTOP__.core." + call +
                            "}); } catch (e) { return JSON.stringify({ok: false, error: e}); }",
                        bridge_world);
    return r ? *r : "script failed: " + r.error();
  }

  AppContext context_;
  StubDispatcher stub_;
  std::vector<std::string> opened_;
  std::string node_address_ = "127.0.0.1:28332";  // the node's RPC address the window follows
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<LoadWatch> watch_;
};

TEST_F(WindowTest, OpensWithTitleSizeMinimumAndIcon) {
  wait_start_page();
  GtkWindow* w = window_->gtk_window();
  EXPECT_STREQ(gtk_window_get_title(w), "QELN Desktop");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  int width = 0, height = 0;
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1280 && height == 860;
  })) << width << "x" << height;
  EXPECT_TRUE(gtk_widget_is_visible(GTK_WIDGET(w)));

  // Asked for less than the minimum, it stays at 1024 x 700.
  gtk_window_resize(w, 800, 500);
  EXPECT_TRUE(pump_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width < 1280 && height < 860;
  })) << width << "x" << height;
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 700);
  GtkAllocation alloc{};
  EXPECT_TRUE(pump_until([&] {
    gtk_widget_get_allocation(GTK_WIDGET(view()), &alloc);
    return alloc.width < 1280;
  })) << alloc.width << "x" << alloc.height;
  EXPECT_GE(alloc.width, 1024);
  EXPECT_GE(alloc.height, 700);

  GdkPixbuf* icon = gtk_window_get_icon(w);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const guchar* px = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  auto rgb = [&](int x, int y) {
    const guchar* p = px + y * stride + x * 4;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  EXPECT_EQ(rgb(5, 5), 0x000000);
  EXPECT_EQ(rgb(40, 40), 0x0000ff);
  EXPECT_EQ(rgb(128, 128), 0xffffff);
}

TEST_F(WindowTest, PackagedPageLoadsPaintsAndCallsThroughTheBridge) {
  const auto blank = window_pixels(GTK_WIDGET(window_->gtk_window()));
  wait_start_page();
  EXPECT_EQ(window_->current_uri(), "qeln://app/index.html");
  auto page = main_resource(view());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(page->body, read_file(std::filesystem::path(QELN_WEB_DIST_DIR) / "index.html"));

  // First run: the page's script asks for the onboarding state and shows
  // the welcome screen, and only that one.
  ASSERT_TRUE(pump_until([&] { return screen_visible("welcome-screen"); })) << visible_screens();
  EXPECT_EQ(visible_screens(), "welcome-screen");
  ASSERT_TRUE(wait_first_paint(view(), blank));
  auto shot = save_screenshot(GTK_WIDGET(window_->gtk_window()), "desktop-welcome");
  ASSERT_TRUE(shot) << shot.error();
  bool asked = false;
  for (const auto& c : stub_.calls()) asked |= c.name == "desktop_get_onboarding_state";
  EXPECT_TRUE(asked);

  // The bridge is in its own world only; the page's main world has none of it.
  EXPECT_EQ(evaluate(view(), "typeof window.__QELN_DESKTOP__").value_or("?"), "undefined");
  EXPECT_EQ(evaluate(view(), "typeof window.webkit").value_or("?"), "undefined");
  EXPECT_EQ(evaluate(view(), "typeof window.__QELN_DESKTOP__.core.invoke", bridge_world).value_or("?"),
            "function");
}

TEST_F(WindowTest, ScreensOfALaterStartAndOfTheSettingsView) {
  wait_start_page();
  ASSERT_TRUE(pump_until([&] { return screen_visible("welcome-screen"); })) << visible_screens();
  ASSERT_TRUE(wait_first_paint(view(), {}));
  stub_.set_first_run_completed(true);
  auto before = window_pixels(GTK_WIDGET(window_->gtk_window()));
  load("qeln://app/index.html");
  ASSERT_TRUE(pump_until([&] { return screen_visible("loading-screen"); })) << visible_screens();
  ASSERT_TRUE(wait_first_paint(view(), before));
  auto shot = save_screenshot(GTK_WIDGET(window_->gtk_window()), "desktop-loading");
  ASSERT_TRUE(shot) << shot.error();
  // The page's call reaches the desktop over the web process's channel.
  EXPECT_TRUE(pump_until([&] {
    for (const auto& c : stub_.calls())
      if (c.name == "desktop_bootstrap") return true;
    return false;
  }));

  before = window_pixels(GTK_WIDGET(window_->gtk_window()));
  load("qeln://app/index.html?view=settings");
  ASSERT_TRUE(pump_until([&] { return screen_visible("settings-screen"); })) << visible_screens();
  ASSERT_TRUE(wait_first_paint(view(), before));
  shot = save_screenshot(GTK_WIDGET(window_->gtk_window()), "desktop-settings");
  ASSERT_TRUE(shot) << shot.error();
}

TEST_F(WindowTest, ServesByPathOnly) {
  wait_start_page();
  const auto index = read_file(std::filesystem::path(QELN_WEB_DIST_DIR) / "index.html");
  struct Case {
    const char* uri;
    unsigned status;
    const char* mime;
    bool is_index;
  } cases[] = {
      {"qeln://app/index.html?view=settings", 200, "text/html", true},
      {"qeln://app/./index.html", 200, "text/html", true},
      {"qeln://app/style.css?v=2", 200, "text/css", false},
      {"qeln://app/index.html#details", 200, "text/html", true},
      {"qeln://app/missing.html", 404, "text/plain", false},
      {"qeln://app/index.html/", 404, "text/plain", false},
  };
  for (const auto& c : cases) {
    load(c.uri);
    auto r = main_resource(view());
    ASSERT_TRUE(r) << c.uri << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.uri;
    EXPECT_EQ(r->mime, c.mime) << c.uri;
    if (c.is_index) {
      EXPECT_EQ(r->body, index) << c.uri;
    }
  }

  // The page's own reload by a relative address.
  load("qeln://app/index.html?view=settings");
  watch_->reset();
  ASSERT_TRUE(evaluate(view(), "location.assign('./index.html'); true", bridge_world));
  ASSERT_TRUE(watch_->wait_finished());
  EXPECT_EQ(window_->current_uri(), "qeln://app/index.html");
  auto r = main_resource(view());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, index);
}

TEST_F(WindowTest, BridgeAnswersFromAnyThreadOnceAndRefusesAForgedToken) {
  wait_start_page();
  EXPECT_EQ(invoke_from_bridge(R"(invoke('test_echo_from_thread', {a: 1, b: "x"}))"),
            R"({"ok":true,"value":{"a":1,"b":"x"}})");
  EXPECT_EQ(invoke_from_bridge("invoke('desktop_logs')"), R"({"ok":true,"value":["[1700000000] desktop started"]})");
  EXPECT_EQ(invoke_from_bridge("invoke('test_reject')"), R"({"ok":false,"error":"the body's own text"})");
  EXPECT_EQ(invoke_from_bridge("invoke('desktop_version')"),
            R"({"ok":false,"error":"Command desktop_version not found"})");
  EXPECT_EQ(invoke_from_bridge("invoke('test_drop')"), R"({"ok":false,"error":"command ended without an answer"})");
  // A body that panics on the event loop rejects its call; the program goes on.
  EXPECT_EQ(invoke_from_bridge("invoke('test_panic')"),
            R"({"ok":false,"error":"desktop runtime mutex poisoned: poisoned lock: another task failed inside"})");
  EXPECT_EQ(invoke_from_bridge("invoke('desktop_logs')"), R"({"ok":true,"value":["[1700000000] desktop started"]})");
  auto calls = stub_.calls();
  bool saw_args = false;
  for (const auto& c : calls) saw_args |= c.name == "test_echo_from_thread" && c.args_json == R"({"a":1,"b":"x"})";
  EXPECT_TRUE(saw_args);

  // A call in the bridge's own world without the load's token runs nothing
  // (desktop_shutdown: the page's own pollers never ask for it).
  auto forged = call_async(view(),
                           "try { await window.webkit.messageHandlers.qelnDesktopInvoke.postMessage("
                           "JSON.stringify(['0'.repeat(64), 'desktop_shutdown', '{}'])); return 'answered'; }"
                           " catch (e) { return String(e.message || e); }",
                           bridge_world);
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_EQ(*forged, "bridge call refused");
  auto malformed = call_async(view(),
                              "try { await window.webkit.messageHandlers.qelnDesktopInvoke.postMessage({name: "
                              "'desktop_shutdown'}); return 'answered'; } catch (e) { return String(e.message || e); }",
                              bridge_world);
  ASSERT_TRUE(malformed);
  EXPECT_EQ(*malformed, "bridge call refused");
  pump_for(std::chrono::milliseconds(100));
  for (const auto& c : stub_.calls()) EXPECT_NE(c.name, "desktop_shutdown");

  // A fresh load gets a fresh token; the new page's bridge works.
  load("qeln://app/index.html");
  EXPECT_EQ(invoke_from_bridge("invoke('test_echo_from_thread', {})"), R"({"ok":true,"value":{}})");
}

// What a page from elsewhere tries in order to reach a command.
constexpr const char* intruder_page = R"HTML(<!doctype html><html><head><title>intruder</title></head><body>
<script>
window.__results = (async () => {
  const r = {};
  r.global = typeof window.__QELN_DESKTOP__;
  r.webkit = typeof window.webkit;
  r.tauri = typeof window.__TAURI__ + '/' + typeof window.__TAURI_INTERNALS__ + '/' + typeof window.ipc;
  const names = ['qelnDesktopInvoke', 'qeln', 'invoke', 'ipc', 'bridge', 'external', '__TAURI_IPC__'];
  r.posted = [];
  for (const n of names) {
    for (const msg of [JSON.stringify(['0'.repeat(64), 'desktop_shutdown', '{}']), 'desktop_shutdown']) {
      try {
        await window.webkit.messageHandlers[n].postMessage(msg);
        r.posted.push(n + ' answered');
      } catch (e) { /* no such handler here */ }
    }
  }
  try { await window.__QELN_DESKTOP__.core.invoke('desktop_shutdown'); r.invoke = 'answered'; }
  catch (e) { r.invoke = 'failed'; }
  r.open = window.open('qeln://app/index.html') === null ? 'refused' : 'opened';
  // The packaged page in a frame gets no bridge, and refuses to be framed.
  const f = document.createElement('iframe');
  f.src = 'qeln://app/index.html';
  document.body.appendChild(f);
  await new Promise((res) => { f.onload = res; setTimeout(res, 3000); });
  try { r.frame = typeof f.contentWindow.__QELN_DESKTOP__ === 'undefined' ? 'no bridge' : 'bridge'; }
  catch (e) { r.frame = 'no bridge'; }
  return JSON.stringify(r);
})();
</script></body></html>)HTML";

TEST_F(WindowTest, ForeignPageReachesNoCommand) {
  wait_start_page();
  PageServer server(intruder_page);
  node_address_ = server.address();  // even on the node's own origin
  load(server.url());
  EXPECT_EQ(window_->current_uri(), server.url());
  auto results = call_async(view(), "return await window.__results;");
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(*results,
            R"({"global":"undefined","webkit":"undefined","tauri":"undefined/undefined/undefined","posted":[],)"
            R"("invoke":"failed","open":"refused","frame":"no bridge"})");
  // No world of that page has the bridge, not even the bridge's world.
  EXPECT_EQ(evaluate(view(), "typeof window.__QELN_DESKTOP__", bridge_world).value_or("?"), "undefined");
  // The intruder asks only for desktop_shutdown, which the packaged page
  // never calls (its own pollers may still have been in flight when it left).
  pump_for(std::chrono::milliseconds(200));
  for (const auto& c : stub_.calls()) EXPECT_NE(c.name, "desktop_shutdown") << "a command ran for the foreign page";

  // Back on the packaged page the bridge works again.
  load("qeln://app/index.html");
  EXPECT_EQ(invoke_from_bridge("invoke('test_echo_from_thread', {})"), R"({"ok":true,"value":{}})");
}

TEST_F(WindowTest, OnlyThePageAndTheNodeAreShownHttpsAndOtherLocalPagesGoToTheBrowser) {
  wait_start_page();
  const std::string start = window_->current_uri();
  ASSERT_TRUE(evaluate(view(), "location.href = 'https://example.invalid/qeln-0.4.6.tar.gz'; true", bridge_world));
  ASSERT_TRUE(pump_until([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/qeln-0.4.6.tar.gz"});
  for (const char* target : {"http://example.invalid/", "file:///etc/passwd", "data:text/html,hi"}) {
    watch_->reset();
    window_->navigate(target);
    // The view names the requested address until the policy refused it.
    EXPECT_TRUE(pump_until([&] { return window_->current_uri() == start; })) << target;
    EXPECT_EQ(watch_->committed(), 0) << target;
  }
  EXPECT_EQ(evaluate(view(), "window.open('https://example.invalid/') === null", bridge_world).value_or("?"), "true");
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opened_.size(), 1u);  // a new window is refused, not handed on

  // Another program's page on this machine, from the packaged page and from
  // the node's dashboard: handed to the system browser, never loaded here.
  PageServer node("<!doctype html><title>dashboard</title><a id=away>away</a>");
  PageServer other("<!doctype html><title>another program</title><p>not the node</p>");
  node_address_ = node.address();
  opened_.clear();
  ASSERT_TRUE(evaluate(view(), "location.href = '" + other.url() + "'; true", bridge_world));
  ASSERT_TRUE(pump_until([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_, std::vector<std::string>{other.url()});
  EXPECT_TRUE(pump_until([&] { return window_->current_uri() == start; })) << window_->current_uri();
  load(node.url());
  EXPECT_EQ(window_->current_uri(), node.url());
  for (const std::string& target : {other.url() + "wallet", std::string("http://localhost:") +
                                                                 node.address().substr(node.address().find(':') + 1) + "/"}) {
    opened_.clear();
    ASSERT_TRUE(evaluate(view(), "(() => { const a = document.getElementById('away'); a.href = '" + target +
                                     "'; a.click(); return true; })()"));
    ASSERT_TRUE(pump_until([&] { return !opened_.empty(); })) << target;
    EXPECT_EQ(opened_, std::vector<std::string>{target});
    EXPECT_EQ(window_->current_uri(), node.url());
  }
  EXPECT_EQ(other.requests(), 0);
}

// A page on the node's address that sends the window elsewhere on its own
// (no click) reaches the system browser once, not once per try; a click
// still opens what it names.
TEST_F(WindowTest, APageReachesTheSystemBrowserWhenTheUserActsOrOnceInAWhile) {
  wait_start_page();
  PageServer node(R"HTML(<!doctype html><title>not quite a node</title><a id=away href="https://example.invalid/clicked">away</a>
<script>
let n = 0;
const go = () => { location.href = 'https://example.invalid/unasked-' + n; if (++n < 5) setTimeout(go, 110); };
setTimeout(go, 50);
</script>)HTML");
  node_address_ = node.address();
  load(node.url());
  ASSERT_TRUE(pump_until([&] { return !opened_.empty(); }));
  pump_for(std::chrono::milliseconds(900));  // the page's five tries are over
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/unasked-0"});
  EXPECT_EQ(window_->current_uri(), node.url());

  opened_.clear();
  ASSERT_TRUE(evaluate(view(), "document.getElementById('away').click(); true"));
  ASSERT_TRUE(pump_until([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/clicked"});
}

// The node's dashboard that cannot be loaded (nothing answers on its port)
// leaves no error page: the window shows the desktop page's status view.
TEST_F(WindowTest, ADashboardThatCannotBeLoadedShowsTheDesktopPagesStatusView) {
  wait_start_page();
  const int closed_port = pick_free_port();
  node_address_ = "127.0.0.1:" + std::to_string(closed_port);
  watch_->reset();
  window_->navigate("http://" + node_address_ + "/");
  ASSERT_TRUE(pump_until([&] { return window_->current_uri() == "qeln://app/index.html?view=status" && watch_->finished() > 0; }))
      << window_->current_uri();
  ASSERT_TRUE(pump_until([&] { return screen_visible("loading-screen"); })) << visible_screens();
  auto page = main_resource(view());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, read_file(std::filesystem::path(QELN_WEB_DIST_DIR) / "index.html"));
  // The view starts nothing of its own.
  for (const auto& c : stub_.calls()) EXPECT_NE(c.name, "desktop_bootstrap");
}

TEST_F(WindowTest, PortCarriesOtherThreadsCallsOntoTheEventLoop) {
  wait_start_page();
  mark_event_loop_thread();
  auto target = std::make_shared<WindowPortTarget>();
  target->window = window_.get();
  int exit_code = -1;
  target->request_exit = [&](int code) { exit_code = code; };
  target->open_external = [&](const std::string& url) { opened_.push_back(url); };
  auto port = make_window_port(target);
  PageServer server("<!doctype html><title>dashboard</title><p>node dashboard</p>");
  node_address_ = server.address();

  std::expected<std::string, WindowReadError> seen = std::unexpected(WindowReadError::no_address);
  std::atomic<bool> asked{false};
  std::thread worker([&] {
    seen = port->current_url();
    asked = true;
    port->navigate(server.url());
    port->open_external("http://example.invalid/");   // not https: dropped
    port->open_external("http://127.0.0.1:9/");       // nor a local page
    port->open_external("https://example.invalid/");
    port->request_exit(7);
  });
  // A loop that is slow to get to the question (a busy machine): the answer
  // waits for it rather than coming back empty.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(pump_until([&] { return asked.load(); }));
  worker.join();
  EXPECT_EQ(seen, "qeln://app/index.html");
  ASSERT_TRUE(pump_until([&] { return exit_code == 7; }));
  ASSERT_TRUE(pump_until([&] { return window_->current_uri() == server.url(); }));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/"});

  // The look at the address and the navigation it leads to are one step on
  // the loop: the chooser sees the page on show and none comes between.
  std::vector<std::string> chosen_from;
  std::thread([&] {
    port->navigate_from([&](const std::string& current) -> std::optional<std::string> {
      chosen_from.push_back(current);
      return std::nullopt;  // stays
    });
    port->navigate_from([&](const std::string& current) -> std::optional<std::string> {
      chosen_from.push_back(current);
      return std::string("qeln://app/index.html?view=status");
    });
  }).join();
  ASSERT_TRUE(pump_until([&] { return window_->current_uri() == "qeln://app/index.html?view=status"; }))
      << window_->current_uri();
  EXPECT_EQ(chosen_from, (std::vector<std::string>{server.url(), server.url()}));

  // A loop that does not get to the question within the deadline says so.
  auto impatient = make_window_port(target, std::chrono::milliseconds(100));
  std::thread([&] { seen = impatient->current_url(); }).join();
  EXPECT_EQ(seen, std::unexpected(WindowReadError::timed_out));
  pump_for(std::chrono::milliseconds(50));  // the late read runs and is dropped

  // Without a window the port does nothing and reads no address.
  target->window = nullptr;
  std::atomic<bool> read{false};
  std::thread reader([&] {
    seen = port->current_url();
    read = true;
  });
  ASSERT_TRUE(pump_until([&] { return read.load(); }));
  reader.join();
  EXPECT_EQ(seen, std::unexpected(WindowReadError::no_address));
  bool asked_without_window = false;
  port->navigate_from([&](const std::string&) -> std::optional<std::string> {
    asked_without_window = true;
    return std::nullopt;
  });
  pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(asked_without_window);
}

TEST(DesktopShell, SetupCloseHidesExitRequestEndsTheLoopWithItsCode) {
  ASSERT_TRUE(ensure_gui());
  StubDispatcher stub;
  DesktopShell shell(generate_app_context(), [](const std::string&) {});
  auto port = shell.window_port();
  std::expected<std::string, WindowReadError> home = std::unexpected(WindowReadError::no_address);
  bool hidden = false, exit_hook = false;
  std::thread closer;
  ShellHooks hooks;
  hooks.setup = [&]() -> std::expected<void, std::string> {
    home = port->current_url();
    // Closing the window only hides it; then another thread asks for the exit.
    post_to_event_loop([&] {
      for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
    });
    closer = std::thread([&] {
      while (!hidden) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      port->request_exit(3);
    });
    return {};
  };
  hooks.on_close_request = [&](MainWindow& w) {
    w.hide();
    hidden = true;
    return true;
  };
  hooks.on_exit_request = [&] { exit_hook = true; };
  const int code = shell.run(stub.dispatch(), hooks);
  closer.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(home, "qeln://app/index.html");
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(exit_hook);
}

TEST(DesktopShell, FailedSetupEndsTheProgramWith101) {
  ASSERT_TRUE(ensure_gui());
  StubDispatcher stub;
  DesktopShell shell(generate_app_context(), [](const std::string&) {});
  ShellHooks hooks;
  hooks.setup = []() -> std::expected<void, std::string> { return std::unexpected(std::string("no tray host")); };
  EXPECT_EQ(shell.run(stub.dispatch(), hooks), 101);
}

}  // namespace
}  // namespace qeln::desktop::test
