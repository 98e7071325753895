/*
 * Builds the set of callables through which other code drives the window, each turning a call into
 * a task for the event loop. The tasks share the target and test its members when they run, so a
 * window that appears or goes away between the call and the task is noticed. Reading the address
 * is the one call that waits for its answer.
 */
#include "window/window_port.h"

#include <chrono>
#include <future>

#include "window/event_loop.h"

namespace qeln::desktop {

namespace {

template <class F>
std::function<void()> on_loop(std::shared_ptr<WindowPortTarget> target, F f) {
  return [target = std::move(target), f = std::move(f)] { post_to_event_loop([target, f] { f(*target); }); };
}

}  // namespace

std::shared_ptr<const WindowPort> make_window_port(std::shared_ptr<WindowPortTarget> target,
                                                  std::chrono::milliseconds url_wait) {
  auto port = std::make_shared<WindowPort>();
  port->current_url = [target, url_wait]() -> std::expected<std::string, WindowReadError> {
    auto read = [target]() -> std::expected<std::string, WindowReadError> {
      if (!target->window) return std::unexpected(WindowReadError::no_address);
      auto uri = target->window->current_uri();
      if (uri.empty()) return std::unexpected(WindowReadError::no_address);
      return uri;
    };
    // On the loop's own thread, posting and then waiting would block the thread that has to run
    // the task.
    if (on_event_loop_thread()) return read();
    // The task shares the promise, so after a timeout it can still set a value that nobody reads.
    auto promise = std::make_shared<std::promise<std::expected<std::string, WindowReadError>>>();
    auto future = promise->get_future();
    post_to_event_loop([promise, read] { promise->set_value(read()); });
    if (future.wait_for(url_wait) != std::future_status::ready) return std::unexpected(WindowReadError::timed_out);
    return future.get();
  };
  port->navigate = [target](const std::string& url) {
    post_to_event_loop([target, url] {
      if (target->window) target->window->navigate(url);
    });
  };
  port->navigate_from = [target](std::function<std::optional<std::string>(const std::string&)> choose) {
    post_to_event_loop([target, choose = std::move(choose)] {
      if (!target->window) return;
      // The address is read and replaced within one task, so no other loop task runs in between;
      // nullopt leaves the page alone.
      if (auto to = choose(target->window->current_uri())) target->window->navigate(*to);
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
