#include "window/window_port.h"

#include <chrono>
#include <future>

#include "window/event_loop.h"

namespace qeln::desktop {

namespace {

// How long another thread waits for the window's address. A caller that holds
// a lock the event loop is waiting for must not hang on it: it gets none.
constexpr auto url_wait = std::chrono::seconds(2);

template <class F>
std::function<void()> on_loop(std::shared_ptr<WindowPortTarget> target, F f) {
  return [target = std::move(target), f = std::move(f)] { post_to_event_loop([target, f] { f(*target); }); };
}

}  // namespace

std::shared_ptr<const WindowPort> make_window_port(std::shared_ptr<WindowPortTarget> target) {
  auto port = std::make_shared<WindowPort>();
  port->current_url = [target]() -> std::optional<std::string> {
    auto read = [target]() -> std::optional<std::string> {
      if (!target->window) return std::nullopt;
      auto uri = target->window->current_uri();
      if (uri.empty()) return std::nullopt;
      return uri;
    };
    if (on_event_loop_thread()) return read();
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    post_to_event_loop([promise, read] { promise->set_value(read()); });
    if (future.wait_for(url_wait) != std::future_status::ready) return std::nullopt;
    return future.get();
  };
  port->navigate = [target](const std::string& url) {
    post_to_event_loop([target, url] {
      if (target->window) target->window->navigate(url);
    });
  };
  port->show = on_loop(target, [](WindowPortTarget& t) {
    if (t.window) t.window->show();
  });
  port->hide = on_loop(target, [](WindowPortTarget& t) {
    if (t.window) t.window->hide();
  });
  port->focus = on_loop(target, [](WindowPortTarget& t) {
    if (t.window) t.window->focus();
  });
  port->request_exit = [target](int code) {
    post_to_event_loop([target, code] {
      if (target->request_exit) target->request_exit(code);
    });
  };
  port->open_external = [target](const std::string& url) {
    if (!is_https_address(url)) return;
    post_to_event_loop([target, url] {
      if (target->open_external) target->open_external(url);
    });
  };
  return port;
}

}  // namespace qeln::desktop
