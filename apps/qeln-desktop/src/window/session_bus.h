#pragma once
// The session bus as the program meets it: its address as GIO would find
// it, and a deadline for every wait on it. A bus that accepts connections and
// never answers must hold nothing for long: GIO's own waits on it (the
// authentication, the bus's greeting) have no limit.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qeln::desktop {

// How long one look at the session bus may take.
inline constexpr std::chrono::seconds kSessionBusDeadline{3};

// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a socket:
// none when there is no bus (GIO's last resort, starting one, is not taken).
std::optional<std::string> session_bus_address();

// For a bus that was found there but silent: from here on the process, and
// the programs it starts, see none, so every later look at it (GTK's, the
// web view's, the keyring's) fails at once instead of waiting for good.
// Called before the toolkit starts, while no other thread reads the
// environment.
void disown_session_bus();

// Cancels `cancellable` when `deadline` passes before this is dropped.
class CancelAtDeadline {
 public:
  CancelAtDeadline(GCancellable* cancellable, std::chrono::milliseconds deadline);
  ~CancelAtDeadline();
  CancelAtDeadline(const CancelAtDeadline&) = delete;
  CancelAtDeadline& operator=(const CancelAtDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace qeln::desktop
