/*
 * Runs the GTK loop on the calling thread and ties window creation, exit requests and process
 * signals to one state object that lives on the stack of run(). The first activation builds the
 * window, publishes it to the shared port target and then runs the setup hook; a later one just
 * brings that window forward. Port calls, SIGTERM and SIGINT meet in one exit path that hides the
 * window, runs the exit hook and quits the loop. Once the loop has ended, the signal sources and
 * the target's references into that state are removed before it goes out of scope.
 */
#include "window/shell.h"

#include <glib-unix.h>

#include <csignal>
#include <optional>

#include "runtime/panic_hook.h"
#include "window/event_loop.h"

namespace qeln::desktop {

namespace {

struct Running {
  GtkApplication* app = nullptr;
  const AppContext* context = nullptr;
  BridgeDispatch dispatch;
  ShellHooks hooks;
  std::shared_ptr<WindowPortTarget> target;
  ExternalOpener open_external;
  std::unique_ptr<MainWindow> window;
  int exit_code = 0;
  bool exiting = false;
  bool setup_failed = false;

  void request_exit(int code) {
    // The first request wins: a SIGTERM arriving after request_exit(3) neither changes the code to
    // 0 nor runs the exit hook again.
    if (exiting) return;
    exiting = true;
    exit_code = code;
    // The exit hook waits for the node's own exit (up to its grace): the
    // window goes first, so nothing on screen hangs meanwhile.
    if (window) {
      window->hide();
      // Hiding only queues the request to the display; without the flush it could stay unsent
      // while the hook below blocks the loop.
      gdk_display_flush(gdk_display_get_default());
    }
    try {
      if (hooks.on_exit_request) hooks.on_exit_request();
    } catch (...) {
      report_exception(std::current_exception());  // the exit goes on
    }
    g_application_quit(G_APPLICATION(app));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Running*>(data);
    return self->hooks.on_close_request && self->window && self->hooks.on_close_request(*self->window);
  }

  static void on_activate(GtkApplication*, gpointer data) {
    auto* self = static_cast<Running*>(data);
    if (self->window) {
      self->window->show();
      self->window->focus();
      return;
    }
    g_application_hold(G_APPLICATION(self->app));  // hidden, the program lives on
    MainWindowOptions options{self->dispatch, self->open_external, self->hooks.node_address,
                              self->hooks.window_menu, self->hooks.on_window_menu};
    self->window = std::make_unique<MainWindow>(self->app, *self->context, std::move(options));
    g_signal_connect(self->window->gtk_window(), "delete-event", G_CALLBACK(on_delete), self);
    // Published before setup runs, so the setup hook can already reach the window through the
    // port.
    self->target->window = self->window.get();
    if (!self->hooks.setup) return;
    std::expected<void, std::string> done;
    try {
      done = self->hooks.setup();
    } catch (...) {
      done = std::unexpected(exception_message(std::current_exception()));
    }
    if (!done) {
      report_panic("Failed to setup app: " + done.error());
      self->setup_failed = true;
      self->exit_code = 101;
      // Quits directly instead of through request_exit, so the exit hook does not run after a
      // failed setup.
      g_application_quit(G_APPLICATION(self->app));
    }
  }

  static gboolean on_signal(gpointer data) {
    static_cast<Running*>(data)->request_exit(0);
    // Keeps the source installed, so a repeated signal still lands here and run() can remove the
    // source by its id.
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_show_signal(gpointer data) {
    auto* self = static_cast<Running*>(data);
    if (!self->exiting && self->hooks.on_show_request) self->hooks.on_show_request();
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

DesktopShell::DesktopShell(AppContext context, ExternalOpener open_external)
    : context_(std::move(context)), target_(std::make_shared<WindowPortTarget>()) {
  target_->open_external = std::move(open_external);
  port_ = make_window_port(target_);
}

DesktopShell::~DesktopShell() = default;

int DesktopShell::run(BridgeDispatch dispatch, ShellHooks hooks) {
  mark_event_loop_thread();
  Running r;
  r.context = &context_;
  r.dispatch = std::move(dispatch);
  r.hooks = std::move(hooks);
  r.target = target_;
  r.open_external = target_->open_external;
  // Not unique here: desktop_main lets one program per user run
  // (app/single_instance.h), with or without a session bus.
  r.app = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  target_->request_exit = [&r](int code) { r.request_exit(code); };
  g_signal_connect(r.app, "activate", G_CALLBACK(Running::on_activate), &r);
  const guint term = g_unix_signal_add(SIGTERM, Running::on_signal, &r);
  const guint intr = g_unix_signal_add(SIGINT, Running::on_signal, &r);
  const guint show = g_unix_signal_add(SIGUSR2, Running::on_show_signal, &r);
  const int status = g_application_run(G_APPLICATION(r.app), 0, nullptr);
  g_source_remove(term);
  g_source_remove(intr);
  g_source_remove(show);
  // The port can outlive this call, so the target lets go of the window and of r before either is
  // destroyed.
  target_->window = nullptr;
  target_->request_exit = nullptr;
  r.window.reset();
  g_object_unref(r.app);
  // A loop that failed by itself passes on its own status; after request_exit(3) the result is 3
  // whatever the status, and after a failed setup it is 101.
  if (!r.exiting && !r.setup_failed && status != 0) return status;
  return r.exit_code;
}

}  // namespace qeln::desktop
