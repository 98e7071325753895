#pragma once
// A tray host of the test's own: a private D-Bus session bus (dbus-daemon on
// a socket in a temporary folder) with a StatusNotifierWatcher that records
// the indicators registering with it, and the host's side of an indicator:
// its properties, its exported menu, clicking an item, its secondary
// activation. Nothing touches the user's session bus.

#include <gio/gio.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qeln::desktop::test {

struct RegisteredItem {
  std::string bus_name;     // the indicator's connection
  std::string object_path;  // where its StatusNotifierItem lives
};

struct TrayMenuEntry {
  int id = 0;
  std::string label;
};

class PrivateSessionBus {
 public:
  // Starts dbus-daemon on <folder>/bus; address() is empty when it failed.
  explicit PrivateSessionBus(const std::filesystem::path& folder);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
};

class FakeTrayHost {
 public:
  // Owns the watcher's name on the bus at `address`; the watcher answers on
  // a thread of its own, so the host works while the caller sleeps.
  explicit FakeTrayHost(const std::string& address);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ready() const;  // the name is owned
  std::vector<RegisteredItem> items() const;

  // The host's calls, answered by the indicator. They run the calling
  // thread's default main context while waiting (an indicator of this very
  // process answers from it).
  std::expected<GVariant*, std::string> item_property(const RegisteredItem& item, const std::string& name);
  // Every property of the item at once (a{sv}), as hosts read them when an
  // item registers.
  std::expected<GVariant*, std::string> item_properties(const RegisteredItem& item);
  std::expected<std::vector<TrayMenuEntry>, std::string> menu(const RegisteredItem& item);
  std::expected<void, std::string> click(const RegisteredItem& item, int entry_id);
  std::expected<void, std::string> secondary_activate(const RegisteredItem& item);
  // The host's activation of the item: "Activate" (its left click) or
  // "SecondaryActivate".
  std::expected<void, std::string> activate(const RegisteredItem& item, const std::string& method = "Activate");

  struct State;

 private:
  std::expected<GVariant*, std::string> call(const std::string& bus_name, const std::string& path,
                                             const std::string& interface, const std::string& method,
                                             GVariant* args);
  std::shared_ptr<State> state_;
  std::thread thread_;
  GDBusConnection* client_ = nullptr;
};

}  // namespace qeln::desktop::test
