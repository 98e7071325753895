#pragma once
// The desktop's detached worker threads (node starts, the supervisor, seed
// setup runs, dynamic-DNS updates, Tor starts): unnamed, default stack,
// joined by nobody. A panic that ends one is recorded through the panic
// hook (crash.log); the program runs on.

#include <functional>

namespace qeln::desktop {

// Starts body on a new detached thread and returns at once. Panics "failed
// to spawn thread" when no thread can be made.
void spawn_worker_thread(std::function<void()> body);

}  // namespace qeln::desktop
