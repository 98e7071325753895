/*
 * Builds the application context, either directly or on a helper thread with a larger stack. The
 * helper passes its result or error text back through a Job on the caller's stack, which stays
 * valid because the caller joins the thread before reading it.
 */
#include "window/context.h"

#include <pthread.h>

#include <exception>
#include <optional>

#include "runtime/panic_hook.h"
#include "runtime/update.h"
#include "window/icon.h"

namespace qeln::desktop {

AppContext generate_app_context() {
  AppContext ctx;
  ctx.version = std::string(kNodeVersion);  // both programs ship as one version
  ctx.icon_rgba = window_icon_rgba();
  return ctx;
}

std::expected<AppContext, std::string> build_app_context_on_own_thread() {
  struct Job {
    std::optional<AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected("unable to create thread with 8MiB stack");
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto& j = *static_cast<Job*>(arg);
        // An exception must not leave a thread's start routine, as that would end the program, so
        // it is turned into text for the caller.
        try {
          j.context = generate_app_context();
        } catch (...) {
          j.error = exception_message(std::current_exception());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(job.error);
  return std::move(*job.context);
}

}  // namespace qeln::desktop
