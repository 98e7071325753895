#pragma once
// Test support for the real window: a private Xvfb display, a temporary home
// (HOME and the XDG folders), GTK, and helpers that drive the web view by its
// own signals (load finished, a painted frame) rather than by sleeping.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qeln::desktop::test {

// Starts Xvfb on a display it picks itself, points HOME and the XDG folders at
// a fresh temporary folder and initialises GTK; once per process. Fails the
// calling test (by a fatal assertion in the caller) when it returns false.
bool ensure_gui();
const std::filesystem::path& temp_home();

// How long a wait for the window lasts by default: far beyond what a load or
// a repaint takes, as a web view on a busy machine gets little time.
inline constexpr std::chrono::seconds kGuiWait{90};

// Runs the event loop until pred holds or the limit passes; answers pred().
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kGuiWait);
// Runs the event loop for about this long.
void pump_for(std::chrono::milliseconds span);

// Tracks a web view's loads.
class LoadWatch {
 public:
  explicit LoadWatch(WebKitWebView* view);
  ~LoadWatch();
  void reset();
  // Waits for the next load to finish; false on a failed load or time-out.
  bool wait_finished(std::chrono::milliseconds limit = kGuiWait);
  int finished() const { return finished_; }
  int committed() const { return committed_; }

 private:
  static void on_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  WebKitWebView* view_;
  int finished_ = 0;
  int committed_ = 0;
  bool failed_ = false;
};

// Evaluates a script (world: null for the page's main world) and answers a
// string value as its text, anything else as JSON, or the error's message.
// A value WebKit failed to hand over ("Unsupported result type", seen under
// load) is asked for again within the wait, so scripts given here must
// only read or be safe to run twice.
std::expected<std::string, std::string> evaluate(WebKitWebView* view, const std::string& script,
                                                 const char* world = nullptr);
// Runs an async function body and answers the settled value as evaluate()
// does, or the rejection's text; run once, whatever the answer.
std::expected<std::string, std::string> call_async(WebKitWebView* view, const std::string& body,
                                                   const char* world = nullptr);

// What the X server shows in a window, as a user would see it.
struct WindowPixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};
WindowPixels window_pixels(GtkWidget* window);

// Waits until the page has rendered a frame and the window on the screen
// shows it: something other than `before` (taken before the load) and more
// than one colour.
bool wait_first_paint(WebKitWebView* view, const WindowPixels& before);

// Saves what the window shows as build/desktop-artifacts/<name>.png; answers
// the path.
std::expected<std::filesystem::path, std::string> save_screenshot(GtkWidget* window, const std::string& name);

// What the web view renders for the page as it is now (WebKit's snapshot of
// the visible part, independent of when the window repaints), saved as
// build/desktop-artifacts/<name>.png; answers the path.
std::expected<std::filesystem::path, std::string> save_view_snapshot(WebKitWebView* view, const std::string& name);

// The main resource of the view's current page: status and body.
struct MainResource {
  unsigned status = 0;
  std::string mime;
  std::string body;
};
std::expected<MainResource, std::string> main_resource(WebKitWebView* view);

}  // namespace qeln::desktop::test
