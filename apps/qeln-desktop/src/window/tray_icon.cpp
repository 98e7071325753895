#include "window/tray_icon.h"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "runtime/panic_hook.h"
#include "tray/tray_menu.h"
#include "window/icon.h"

namespace qeln::desktop {

namespace {

constexpr const char* kIndicatorId = "qeln-desktop";
constexpr const char* kIconName = "qeln-desktop-tray";
constexpr int kBusCallTimeoutMs = 3000;

// The session bus's address as GIO would find it, without its last resort
// (starting a bus through dbus-launch): none when there is no bus.
std::optional<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return std::string(env);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string bus = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + bus;
  }
  return std::nullopt;
}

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

std::optional<std::string> missing_tray_host_reason() {
  const auto address = session_bus_address();
  if (!address) return std::string("no session bus (DBUS_SESSION_BUS_ADDRESS is unset)");
  GError* error = nullptr;
  // A connection of its own: the process's shared one may still be the
  // closed connection to an earlier bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) return "cannot reach the session bus: " + error_text(error);
  const std::string watcher(kStatusNotifierWatcher);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", watcher.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
      nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return "cannot ask the session bus for a tray host: " + error_text(error);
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

struct TrayIcon::State {
  struct Item {
    AppHandle app;
    std::string id;
  };
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<Item>> items;
  std::filesystem::path icon_path;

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
