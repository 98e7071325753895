#include "window/event_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

#include "runtime/panic_hook.h"

namespace qeln::desktop {

namespace {
std::atomic<std::thread::id> loop_thread{};
}

void mark_event_loop_thread() { loop_thread.store(std::this_thread::get_id()); }

bool on_event_loop_thread() { return loop_thread.load() == std::this_thread::get_id(); }

void post_to_event_loop(std::function<void()> fn) {
  // Not g_main_context_invoke: from another thread it may acquire the context
  // between two iterations and run fn right there, off the loop's thread.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // An exception must not unwind through GLib's C frames.
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          report_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qeln::desktop
