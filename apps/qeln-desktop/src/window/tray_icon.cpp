#include "window/tray_icon.h"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "runtime/panic_hook.h"
#include "tray/tray_menu.h"
#include "window/event_loop.h"
#include "window/icon.h"
#include "window/session_bus.h"

namespace qeln::desktop {

namespace {

constexpr const char* kIndicatorId = "qeln-desktop";
constexpr const char* kIconName = "qeln-desktop-tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Where the indicator library exports its items.
constexpr std::string_view kItemPathPrefix = "/org/ayatana/NotificationItem/";

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Writes the icon as PNG through a sibling temporary file.
std::expected<void, std::string> write_icon(const std::vector<std::uint8_t>& rgba, const std::filesystem::path& path) {
  if (rgba.size() != std::size_t{window_icon_size} * window_icon_size * 4)
    return std::unexpected(std::string("the window icon has no pixels"));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot make {}: {}", path.parent_path().string(), ec.message()));
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                                window_icon_size, window_icon_size * 4);
  g_bytes_unref(bytes);
  const std::filesystem::path temp = path.string() + fmt::format(".tmp-{}", ::getpid());
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), error_text(error)));
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace

std::optional<std::string> missing_tray_host_reason(bool* bus_unanswered) {
  if (bus_unanswered) *bus_unanswered = false;
  const auto address = session_bus_address();
  if (!address) return std::string("no session bus (DBUS_SESSION_BUS_ADDRESS is unset)");
  GCancellable* cancellable = g_cancellable_new();
  // The whole check (connecting, authenticating, the bus's greeting and the
  // question) ends within the deadline.
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kSessionBusDeadline);
  const std::string silent = fmt::format("the session bus did not answer within {} s", kSessionBusDeadline.count());
  const std::string watcher(kStatusNotifierWatcher);
  GError* error = nullptr;
  const auto failure = [&](std::string_view what) {
    const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (late && bus_unanswered) *bus_unanswered = true;
    const std::string text = error_text(std::exchange(error, nullptr));  // frees it
    return fmt::format("{}: {}", what, late ? silent : text);
  };
  GDBusConnection* bus = nullptr;
  GVariant* reply = nullptr;
  std::optional<std::string> failed;
  {
    CancelAtDeadline watch(cancellable, deadline);
    // A connection of its own: the process's shared one may still be the
    // closed connection to an earlier bus.
    bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    if (!bus) {
      failed = failure("cannot reach the session bus");
    } else {
      reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner",
                                          g_variant_new("(s)", watcher.c_str()), G_VARIANT_TYPE("(b)"),
                                          G_DBUS_CALL_FLAGS_NONE, static_cast<int>(deadline.count()), cancellable,
                                          &error);
      if (!reply) failed = failure("cannot ask the session bus for a tray host");
    }
  }
  g_object_unref(cancellable);
  if (bus) {
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (failed) return failed;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return fmt::format("no tray host on the session bus ({} is not there)", watcher);
  return std::nullopt;
}

std::optional<std::filesystem::path> tray_icon_folder(const std::optional<std::filesystem::path>& data_root) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::filesystem::path dir(runtime);
    if (dir.is_absolute()) return dir / "org.qeln.desktop";
  }
  if (data_root) return *data_root / "tray";
  return std::nullopt;
}

namespace {

// What the filter on the indicator's bus connection keeps between a host's
// call and the library's reply to it. Touched on the bus's own thread.
struct ItemFilter {
  AppHandle app;
  std::mutex mutex;
  // Calls that read the item's title, by caller and serial, until answered.
  std::set<std::pair<std::string, guint32>> title_reads;
};

// Bounds what a caller that never takes its replies can leave behind.
constexpr std::size_t kMaxTitleReads = 256;

bool is_item_path(const char* path) { return path && std::string_view(path).starts_with(kItemPathPrefix); }

// A property call that reads the item's Title: Get of it, or GetAll.
bool reads_title(GDBusMessage* message) {
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!interface || !member || std::string_view(interface) != "org.freedesktop.DBus.Properties") return false;
  GVariant* body = g_dbus_message_get_body(message);
  const std::string_view name(member);
  if (name == "Get" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
    const char* of = nullptr;
    const char* property = nullptr;
    g_variant_get(body, "(&s&s)", &of, &property);
    return std::string_view(of) == kItemInterface && std::string_view(property) == "Title";
  }
  if (name == "GetAll" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    const char* of = nullptr;
    g_variant_get(body, "(&s)", &of);
    return std::string_view(of) == kItemInterface;
  }
  return false;
}

// The reply's body with the title emptied: "(v)" of Get, "(a{sv})" of GetAll.
GVariant* without_title(GVariant* body) {
  if (g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) return g_variant_new("(v)", g_variant_new_string(""));
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) return nullptr;
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
  GVariantIter* entries = nullptr;
  g_variant_get(body, "(a{sv})", &entries);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(entries, "{&sv}", &key, &value)) {
    if (std::string_view(key) == "Title") {
      g_variant_builder_add(&all, "{sv}", key, g_variant_new_string(""));
    } else {
      g_variant_builder_add(&all, "{sv}", key, value);
    }
    g_variant_unref(value);
  }
  g_variant_iter_free(entries);
  return g_variant_new("(a{sv})", &all);
}

// The filter on the indicator's bus connection, on the bus's own thread.
//
// The host's primary activation (a left click on the icon): the indicator
// library exports no Activate method, so its calls are taken off here,
// answered, and run the tray's "open" action on the event loop.
//
// The item has no title. The library answers the program's name for a title
// it was not given (an empty one counts as none), and hosts show a title as
// the item's tooltip: the replies that carry it carry an empty one instead.
GDBusMessage* filter_item_calls(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  auto& filter = *static_cast<ItemFilter*>(data);
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (!incoming) {
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
    const char* to = g_dbus_message_get_destination(message);
    {
      std::lock_guard lock(filter.mutex);
      if (filter.title_reads.erase({to ? to : "", g_dbus_message_get_reply_serial(message)}) == 0) return message;
    }
    GVariant* body = type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN ? g_dbus_message_get_body(message) : nullptr;
    GVariant* emptied = body ? without_title(body) : nullptr;
    if (!emptied) return message;
    GError* error = nullptr;
    GDBusMessage* copy = g_dbus_message_copy(message, &error);
    if (!copy) {
      g_clear_error(&error);
      g_variant_unref(g_variant_ref_sink(emptied));
      return message;
    }
    g_dbus_message_set_body(copy, emptied);
    g_object_unref(message);
    return copy;
  }
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL || !is_item_path(g_dbus_message_get_path(message))) return message;
  if (reads_title(message)) {
    const char* sender = g_dbus_message_get_sender(message);
    std::lock_guard lock(filter.mutex);
    if (filter.title_reads.size() < kMaxTitleReads)
      filter.title_reads.emplace(sender ? sender : "", g_dbus_message_get_serial(message));
    return message;
  }
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!interface || !member || std::string_view(interface) != kItemInterface || std::string_view(member) != "Activate")
    return message;
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  const AppHandle app = filter.app;
  post_to_event_loop([app] {
    try {
      on_tray_menu_event(app, "open");
    } catch (...) {
      report_exception(std::current_exception());
    }
  });
  return nullptr;
}

}  // namespace

struct TrayIcon::State {
  struct Item {
    AppHandle app;
    std::string id;
  };
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<Item>> items;
  std::filesystem::path icon_path;
  // The bus the indicator is exported on and the filter that takes the
  // host's calls to the item there.
  GDBusConnection* bus = nullptr;
  guint item_filter = 0;

  // The indicator library uses the process's shared session connection;
  // the filter is in place before the item is exported, so no host reads it
  // first. A bus that does not answer in time leaves the item without it.
  void filter_item_calls_on_bus(const AppHandle& app) {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    {
      CancelAtDeadline watch(cancellable, std::chrono::duration_cast<std::chrono::milliseconds>(kSessionBusDeadline));
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    }
    g_object_unref(cancellable);
    if (!bus) {
      g_clear_error(&error);  // no bus: the indicator has none either
      return;
    }
    item_filter = g_dbus_connection_add_filter(bus, filter_item_calls, new ItemFilter{app, {}, {}},
                                               [](gpointer filter) { delete static_cast<ItemFilter*>(filter); });
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<const Item*>(data);
    // A handler that panics (a poisoned runtime lock) is recorded; the
    // event loop goes on.
    try {
      on_tray_menu_event(item->app, item->id);
    } catch (...) {
      report_exception(std::current_exception());
    }
  }

  ~State() {
    if (bus) {
      if (item_filter) g_dbus_connection_remove_filter(bus, item_filter);
      g_object_unref(bus);
    }
    // The items' handlers go with the menu's widgets, before the items.
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

TrayIcon::TrayIcon(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrayIcon::~TrayIcon() = default;

GtkMenu* TrayIcon::menu() const { return GTK_MENU(state_->menu); }
std::filesystem::path TrayIcon::icon_path() const { return state_->icon_path; }

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::build(const AppHandle& app,
                                                                      const std::vector<std::uint8_t>& icon_rgba,
                                                                      const std::filesystem::path& icon_folder) {
  auto state = std::make_unique<State>();
  state->icon_path = icon_folder / (std::string(kIconName) + ".png");
  if (auto written = write_icon(icon_rgba, state->icon_path); !written) return std::unexpected(written.error());

  state->menu = gtk_menu_new();
  g_object_ref_sink(state->menu);
  GtkWidget* first = nullptr;
  for (const TrayMenuItem& entry : tray_menu_items()) {
    const std::string label(entry.label);
    GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
    if (!widget) return std::unexpected(fmt::format("cannot make the tray menu item {}", entry.id));
    auto& item = state->items.emplace_back(std::make_unique<State::Item>(State::Item{app, std::string(entry.id)}));
    g_signal_connect(widget, "activate", G_CALLBACK(State::on_activate), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), widget);
    if (!first) first = widget;
  }
  gtk_widget_show_all(state->menu);

  state->filter_item_calls_on_bus(app);
  state->indicator = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!state->indicator) return std::unexpected(std::string("cannot make the tray indicator"));
  app_indicator_set_icon_theme_path(state->indicator, icon_folder.c_str());
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  // The host's secondary activation stands in for the left click.
  if (first) app_indicator_set_secondary_activate_target(state->indicator, first);
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(state)));
}

}  // namespace qeln::desktop
