#include "gui_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

extern char** environ;

namespace qeln::desktop::test {

namespace {

struct Gui {
  std::filesystem::path home;
  pid_t xvfb = -1;
  bool ready = false;

  ~Gui() {
    end_xvfb();
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }

  // A display of its own, reachable by its socket file: a program the tests
  // run in a network namespace of its own cannot reach the abstract socket,
  // and a display number just given up by an ending Xvfb can lose its file
  // to that Xvfb's clean-up. So the number is picked away from the low ones
  // every first Xvfb takes, and the file is checked before it is used.
  bool start_xvfb() {
    for (int attempt = 0; attempt < 40; ++attempt) {
      const int display = 100 + static_cast<int>((static_cast<unsigned>(getpid()) * 7u + attempt * 131u) % 800u);
      if (try_xvfb(display)) return true;
    }
    return false;
  }

  // Only looked at: a client that connects and leaves would make the
  // server reset, and GTK's own connection then fails.
  static bool socket_file_there(int display) {
    struct stat st{};
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  void end_xvfb() {
    if (xvfb <= 0) return;
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    xvfb = -1;
  }

  bool try_xvfb(int display) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (home / "xvfb.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string fd = std::to_string(fds[1]);
    // Xvfb writes the display's number to the pipe once it listens; a
    // number another server holds ends it at once.
    std::string a0 = QELN_XVFB, a1 = ":" + std::to_string(display), a2 = "-displayfd", a4 = "-screen", a5 = "0",
                a6 = "1600x1000x24", a7 = "-nolisten", a8 = "tcp";
    char* argv[] = {a0.data(), a1.data(), a2.data(), const_cast<char*>(fd.c_str()), a4.data(), a5.data(),
                    a6.data(), a7.data(), a8.data(), nullptr};
    const int rc = posix_spawn(&xvfb, QELN_XVFB, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      xvfb = -1;
      return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[16];
      const auto n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos || !socket_file_there(display)) {
      end_xvfb();
      return false;
    }
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    return true;
  }

  bool start() {
    char tmpl[] = "/tmp/qeln-desktop-gui-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    home = tmpl;
    for (const char* sub : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(home / sub);
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    // No session bus, no accessibility bus: nothing to find, nothing started.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    if (!start_xvfb()) return false;
    return gtk_init_check(nullptr, nullptr);
  }
};

Gui& gui() {
  static Gui g;
  return g;
}

}  // namespace

bool ensure_gui() {
  static const bool ok = gui().start();
  return ok;
}

const std::filesystem::path& temp_home() { return gui().home; }

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= end; }, span + std::chrono::seconds(1));
}

LoadWatch::LoadWatch(WebKitWebView* view) : view_(view) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_failed), this);
}

LoadWatch::~LoadWatch() { g_signal_handlers_disconnect_by_data(view_, this); }

void LoadWatch::reset() {
  finished_ = 0;
  committed_ = 0;
  failed_ = false;
}

void LoadWatch::on_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* watch = static_cast<LoadWatch*>(self);
  if (event == WEBKIT_LOAD_FINISHED) ++watch->finished_;
  if (event == WEBKIT_LOAD_COMMITTED) ++watch->committed_;
}

gboolean LoadWatch::on_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
  static_cast<LoadWatch*>(self)->failed_ = true;
  return FALSE;
}

bool LoadWatch::wait_finished(std::chrono::milliseconds limit) {
  const int before = finished_;
  return pump_until([&] { return finished_ > before || failed_; }, limit) && !failed_;
}

namespace {

struct JsResult {
  bool done = false;
  // WebKit could not hand the value over (INVALID_RESULT, "Unsupported
  // result type"): it happens under load for a value it hands over
  // otherwise, so the script is run again rather than taken as failed.
  bool transient = false;
  std::expected<std::string, std::string> value = std::unexpected(std::string("no result"));
};

// The callback holds its own share: a wait that gave up leaves the result
// to a callback that may still come.
void take_js_result(GObject* source, GAsyncResult* result, gpointer data, bool async_function) {
  const std::unique_ptr<std::shared_ptr<JsResult>> share(static_cast<std::shared_ptr<JsResult>*>(data));
  JsResult* out = share->get();
  GError* error = nullptr;
  JSCValue* value =
      async_function
          ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
          : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    out->value = std::unexpected(std::string(error ? error->message : "unknown error"));
    out->transient = error != nullptr && error->domain == WEBKIT_JAVASCRIPT_ERROR &&
                     error->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT;
    g_clear_error(&error);
  } else {
    // A string comes back as its text; anything else as JSON (build objects
    // with JSON.stringify in the script where key order matters).
    char* text = jsc_value_is_undefined(value) ? nullptr
                 : jsc_value_is_string(value)  ? jsc_value_to_string(value)
                                               : jsc_value_to_json(value, 0);
    out->value = std::string(text ? text : "undefined");
    g_free(text);
    g_object_unref(value);
  }
  out->done = true;
}

// A script stalls only when the web process gets no time (a busy machine):
// the limit is far beyond what any script here takes.
constexpr auto kScriptLimit = kGuiWait;

// Runs `start` (which sends the script with a result to fill) until it
// gives an answer that is no transient failure, within kScriptLimit; once
// only unless `retry`.
std::expected<std::string, std::string> run_js(const std::function<void(std::shared_ptr<JsResult>)>& start,
                                               bool retry) {
  const auto until = std::chrono::steady_clock::now() + kScriptLimit;
  for (;;) {
    auto r = std::make_shared<JsResult>();
    start(r);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!pump_until([&] { return r->done; }, std::max(left, std::chrono::milliseconds(0)))) {
      return std::unexpected(std::string("script did not finish"));
    }
    if (!retry || !r->transient || std::chrono::steady_clock::now() >= until) return r->value;
    pump_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::expected<std::string, std::string> evaluate(WebKitWebView* view, const std::string& script, const char* world) {
  return run_js([&](std::shared_ptr<JsResult> r) {
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
        [](GObject* s, GAsyncResult* res, gpointer d) { take_js_result(s, res, d, false); },
        new std::shared_ptr<JsResult>(std::move(r)));
  }, true);
}

std::expected<std::string, std::string> call_async(WebKitWebView* view, const std::string& body, const char* world) {
  return run_js([&](std::shared_ptr<JsResult> r) {
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, world, nullptr, nullptr,
        [](GObject* s, GAsyncResult* res, gpointer d) { take_js_result(s, res, d, true); },
        new std::shared_ptr<JsResult>(std::move(r)));
  }, false);
}

namespace {

// What the X server shows in the window, as a user would see it.
GdkPixbuf* capture(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return nullptr;
  return gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
}

}  // namespace

WindowPixels window_pixels(GtkWidget* window) {
  WindowPixels out;
  GdkPixbuf* pixels = capture(window);
  if (!pixels) return out;
  out.width = gdk_pixbuf_get_width(pixels);
  out.height = gdk_pixbuf_get_height(pixels);
  const int n = gdk_pixbuf_get_n_channels(pixels), stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* px = gdk_pixbuf_get_pixels(pixels);
  out.rgb.reserve(static_cast<std::size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c) out.rgb.push_back(px[y * stride + x * n + c]);
  g_object_unref(pixels);
  return out;
}

bool wait_first_paint(WebKitWebView* view, const WindowPixels& before) {
  // Two animation frames: the page has laid out and painted what its script
  // showed; then that frame has to reach the screen, which still shows the
  // previous page (or nothing) until it does.
  auto frames = call_async(
      view, "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
  if (!frames) return false;
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return pump_until(
      [&] {
        const auto now = window_pixels(window);
        if (now.rgb.empty() || now.rgb == before.rgb) return false;
        for (std::size_t i = 3; i < now.rgb.size(); ++i)
          if (now.rgb[i] != now.rgb[i % 3]) return true;  // more than one colour
        return false;
      },
      std::chrono::seconds(20));
}

std::expected<std::filesystem::path, std::string> save_screenshot(GtkWidget* window, const std::string& name) {
  const std::filesystem::path dir = QELN_DESKTOP_ARTIFACT_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / (name + ".png");
  GdkPixbuf* pixels = capture(window);
  if (!pixels) return std::unexpected(std::string("cannot read the window's pixels"));
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixels);
  if (!saved) {
    std::string text = error ? error->message : "save failed";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return path;
}

std::expected<std::filesystem::path, std::string> save_view_snapshot(WebKitWebView* view, const std::string& name) {
  struct Snapshot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Snapshot*>(data);
        GError* error = nullptr;
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!s->surface) s->error = error ? error->message : "no snapshot";
        g_clear_error(&error);
        s->done = true;
      },
      &shot);
  if (!pump_until([&] { return shot.done; })) return std::unexpected(std::string("the snapshot did not arrive"));
  if (!shot.surface) return std::unexpected(shot.error);
  const std::filesystem::path dir = QELN_DESKTOP_ARTIFACT_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / (name + ".png");
  const cairo_status_t written = cairo_surface_write_to_png(shot.surface, path.c_str());
  cairo_surface_destroy(shot.surface);
  if (written != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(written)));
  return path;
}

std::expected<MainResource, std::string> main_resource(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  if (!resource) return std::unexpected(std::string("no main resource"));
  MainResource out;
  if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
    out.status = webkit_uri_response_get_status_code(response);
    const char* mime = webkit_uri_response_get_mime_type(response);
    out.mime = mime ? mime : "";
  }
  struct Data {
    bool done = false;
    std::string bytes;
    std::string error;
  } d;
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* s, GAsyncResult* r, gpointer p) {
        auto* dd = static_cast<Data*>(p);
        gsize size = 0;
        GError* e = nullptr;
        guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(s), r, &size, &e);
        if (bytes) dd->bytes.assign(reinterpret_cast<char*>(bytes), size);
        if (e) dd->error = e->message;
        g_clear_error(&e);
        g_free(bytes);
        dd->done = true;
      },
      &d);
  if (!pump_until([&] { return d.done; })) return std::unexpected(std::string("resource data did not arrive"));
  if (!d.error.empty()) return std::unexpected(d.error);
  out.body = std::move(d.bytes);
  return out;
}

}  // namespace qeln::desktop::test
