#pragma once
// Hands work to the GTK event loop (the default GLib main context) from any
// thread. GTK and WebKit objects are touched on that thread only.

#include <functional>

namespace qeln::desktop {

// Records the calling thread as the event-loop thread; called once before the
// loop runs.
void mark_event_loop_thread();
bool on_event_loop_thread();

// Queues fn on the event loop; it runs in a later iteration, never inside
// this call. Safe from any thread.
void post_to_event_loop(std::function<void()> fn);

}  // namespace qeln::desktop
