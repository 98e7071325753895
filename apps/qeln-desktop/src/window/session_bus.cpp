#include "window/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace qeln::desktop {

std::optional<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return std::string(env);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string bus = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + bus;
  }
  return std::nullopt;
}

void disown_session_bus() {
  // A socket path nothing can listen on: refused at once, and never the
  // last resort of starting a bus that an unset variable would lead to.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null", 1);
}

CancelAtDeadline::CancelAtDeadline(GCancellable* cancellable, std::chrono::milliseconds deadline)
    : thread_([this, cancellable, deadline] {
        std::unique_lock lock(mutex_);
        if (!done_cv_.wait_for(lock, deadline, [this] { return done_; })) g_cancellable_cancel(cancellable);
      }) {}

CancelAtDeadline::~CancelAtDeadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

}  // namespace qeln::desktop
