#include "fake_tray_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "eventually.h"
#include "gui_fixture.h"

extern char** environ;

namespace qeln::desktop::test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// GDBus checks incoming calls against this description, so on_call sees only the two declared
// methods, each with one string argument.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of the error and frees it. The pointer is passed by value, so the caller's copy
// dangles afterwards and must not be used. A null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto config = folder / "bus.conf";
  const auto socket = folder / "bus";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the daemon is spawned. The own rule lets the fake host claim the watcher name.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  int fds[2];
  if (pipe(fds) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // Only the read end is closed on exec. The daemon has to inherit the write end, whose number it
  // gets in --print-address.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto log = (folder / "dbus-daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // With --nofork the spawned process is the daemon itself, so pid_ is the process the destructor
  // must end.
  std::string a0 = "dbus-daemon", a1 = "--config-file=" + config.string(), a2 = "--nofork", a3 = "--nopidfile",
              a4 = "--print-address=" + std::to_string(fds[1]);
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the write end; otherwise a daemon that dies early would give no
  // end-of-file and the read loop would sit out its timeout.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // Keeps the destructor from signalling a process that was never started.
    pid_ = -1;
    failure_ = "dbus-daemon could not be started (is the dbus package installed?)";
    return;
  }
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // The address may arrive in pieces, so reading goes on until a newline. The 30 seconds limit
  // each wait, not the whole loop; end-of-file or a read error ends it early.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
    char buf[256];
    const auto n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (line.find('\n') == std::string::npos) {
    // pid_ stays set here, so the destructor still stops the daemon.
    failure_ = "dbus-daemon printed no address";
    return;
  }
  address_ = line.substr(0, line.find('\n'));
}

// Waiting after SIGTERM reaps the daemon, so no zombie is left in the test process.
PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Shared by the host thread and the test's thread. The mutex guards items and owned; address,
// context and loop are set before the thread starts, and connection is used only on the host
// thread.
struct FakeTrayHost::State {
  std::string address;
  mutable std::mutex mutex;
  std::vector<RegisteredItem> items;
  bool owned = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;

  // Runs on the host thread, from the loop in serve(). Registering a host needs no record and just
  // gets an empty reply.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar* interface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string name = method;
    if (name == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      RegisteredItem item;
      // An indicator names either its object path (on its own connection)
      // or a bus name (at the default path).
      if (service && service[0] == '/') {
        // For example, "/org/x/Item" from sender ":1.7" is stored as bus name ":1.7" with that
        // path, while "org.x.Item" is stored as the bus name with the default path.
        item = {sender, service};
      } else {
        item = {service ? service : sender, "/StatusNotifierItem"};
      }
      {
        // The lock covers only the push, so it is not held while the reply and the signal go out.
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      const std::string full = item.bus_name + item.object_path;
      // The null destination makes this a broadcast, as the bus name and path joined, such as
      // ":1.7/StatusNotifierItem".
      g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, interface, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string name = property;
    // Answered as true from the start, so an icon that asks first finds a host present.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is the item list, in the same joined form as the registration signal.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items)
      g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
    return g_variant_builder_end(&builder);
  }

  void serve() {
    // GDBus delivers an object's calls to the context that is thread-default at registration, so
    // this must come before the object is registered.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
      // The object is registered before the name is requested, so whoever sees the name appear
      // finds the object already answering. The registration keeps its own reference to the
      // interface description.
      g_dbus_connection_register_object(connection, kWatcherPath, info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          10000, nullptr, &error);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        std::lock_guard lock(mutex);
        // 1 means this connection is now the primary owner. If the name is already taken, the
        // no-queue flag makes the bus answer 3, and ready() stays false.
        owned = result == 1;
      }
    }
    g_clear_error(&error);
    // The loop runs even when connecting failed, because the destructor ends this thread by
    // quitting it.
    g_main_loop_run(loop);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
  }
};

// Context and loop are created before the thread that uses them. The wait at the end ignores its
// result, so a caller must check ready() to learn whether the name was obtained.
FakeTrayHost::FakeTrayHost(const std::string& address) : state_(std::make_shared<State>()) {
  state_->address = address;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  thread_ = std::thread([state = state_] { state->serve(); });
  GError* error = nullptr;
  client_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  (void)eventually([this] { return ready(); });
}

FakeTrayHost::~FakeTrayHost() {
  // The quit is queued on the host's context and runs inside its loop. Called directly, it could
  // come before g_main_loop_run and be lost, and the join would hang.
  g_main_context_invoke(
      state_->context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // The host thread still uses the loop and context until it ends, so they are released only after
  // the join.
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  if (client_) {
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
  }
}

bool FakeTrayHost::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

// Returns a copy in order of registration, taken under the lock; an item that registers twice
// appears twice.
std::vector<RegisteredItem> FakeTrayHost::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

// Makes an asynchronous call and pumps until its callback has run, so a program object living on
// the test's own thread can answer meanwhile. On success the caller owns the reply and must unref
// it; errors are prefixed with the method name.
std::expected<GVariant*, std::string> FakeTrayHost::call(const std::string& bus_name, const std::string& path,
                                                         const std::string& interface, const std::string& method,
                                                         GVariant* args) {
  if (!client_) return std::unexpected(std::string("the host has no bus connection"));
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } pending;
  // The callback writes into the local pending, so the call's 20-second limit is kept below the
  // 30-second wait: a timed-out call reports back before this frame is gone.
  g_dbus_connection_call(
      client_, bus_name.c_str(), path.c_str(), interface.c_str(), method.c_str(), args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!p->reply) p->error = take_error(error);
        p->done = true;
      },
      &pending);
  if (!pump_until([&] { return pending.done; }, std::chrono::seconds(30)))
    return std::unexpected(method + ": no answer");
  if (!pending.reply) return std::unexpected(method + ": " + pending.error);
  return pending.reply;
}

// Get wraps its result in a variant. The unwrapped value holds its own reference, so it outlives
// the reply, and the caller must unref it.
std::expected<GVariant*, std::string> FakeTrayHost::item_property(const RegisteredItem& item,
                                                                  const std::string& name) {
  auto reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (!reply) return reply;
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  g_variant_unref(*reply);
  return value;
}

std::expected<GVariant*, std::string> FakeTrayHost::item_properties(const RegisteredItem& item) {
  auto reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  if (!reply) return reply;
  // The child is the a{sv} dictionary with its own reference, which the caller must release.
  GVariant* all = g_variant_get_child_value(*reply, 0);
  g_variant_unref(*reply);
  return all;
}

// Lists only the top level of the menu, in layout order; entries of submenus are not collected.
std::expected<std::vector<TrayMenuEntry>, std::string> FakeTrayHost::menu(const RegisteredItem& item) {
  auto path = item_property(item, "Menu");
  if (!path) return std::unexpected(path.error());
  // Copied before the unref, which may free the string.
  const std::string menu_path = g_variant_get_string(*path, nullptr);
  g_variant_unref(*path);
  const char* props[] = {"label", nullptr};
  // Asks from the root (0) at unlimited depth (-1), for the label property alone.
  auto reply = call(item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii^as)", 0, -1, props));
  if (!reply) return std::unexpected(reply.error());
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &layout);
  std::vector<TrayMenuEntry> entries;
  // A layout node is id, properties, children; each child comes boxed in a variant and has the
  // same shape.
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    child_props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // An entry without a label, as a separator may be, is still listed and keeps its default
    // label. The string points into child_props, so it is copied before the unref.
    if (g_variant_lookup(child_props, "label", "&s", &label)) entry.label = label;
    entries.push_back(entry);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(*reply);
  return entries;
}

// The menu path is fetched anew for each click. entry_id is an id as menu() reports it, not a
// position; success means the item replied to the event.
std::expected<void, std::string> FakeTrayHost::click(const RegisteredItem& item, int entry_id) {
  auto path = item_property(item, "Menu");
  if (!path) return std::unexpected(path.error());
  const std::string menu_path = g_variant_get_string(*path, nullptr);
  g_variant_unref(*path);
  auto reply = call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

// The method name is passed through, so it must be one that takes two integers, here the screen
// position 0, 0.
std::expected<void, std::string> FakeTrayHost::activate(const RegisteredItem& item, const std::string& method) {
  auto reply = call(item.bus_name, item.object_path, "org.kde.StatusNotifierItem", method,
                    g_variant_new("(ii)", 0, 0));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

std::expected<void, std::string> FakeTrayHost::secondary_activate(const RegisteredItem& item) {
  return activate(item, "SecondaryActivate");
}

}  // namespace qeln::desktop::test
