#pragma once
// Test scaffolding for the desktop core: a temporary data home, an
// application handle over it, free loopback ports, a node configuration with
// those ports, and a synchronous way to run a command through the real
// dispatcher.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "commands/dispatcher.h"
#include "eventually.h"
#include "lifecycle/setup.h"
#include "loopback_listener.h"
#include "test_dir.h"
#include "state/runtime_state.h"

namespace qeln::desktop::test {

// The node tests' temporary folder and file reader.
using TempDir = qeln::TestDir;
inline std::string read_file(const std::filesystem::path& path) { return qeln::read_text_file(path); }

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// True once the process has ended (a zombie no one has reaped yet counts).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A port that was free a moment ago (see pick_free_port).
inline int free_port() { return pick_free_port(); }

// A node configuration for tests: loopback ports of its own, no update check
// unless a manifest URL is given.
inline std::string node_config_text(int rpc_port, int p2p_port, const std::string& update_url = "",
                                    const std::string& data_dir = "data/testnet") {
  std::string text = "[node]\nnetwork = \"testnet\"\ndata_dir = \"" + data_dir + "\"\n";
  if (update_url.empty()) {
    text += "update_check_enabled = false\n";
  } else {
    text += "update_check_enabled = true\nupdate_check_url = \"" + update_url + "\"\n";
  }
  text += "[p2p]\nlisten_addr = \"127.0.0.1:" + std::to_string(p2p_port) + "\"\nmax_peers = 8\n";
  text += "[rpc]\nlisten_addr = \"127.0.0.1:" + std::to_string(rpc_port) + "\"\n";
  text += "[mining]\nminer_address = \"qeln1testminer0000000000000000000000000\"\ndifficulty = 4\n[mempool]\n";
  return text;
}

// A data home under a temporary folder and the handle the commands get.
struct DesktopHome {
  TempDir dir;
  std::filesystem::path data_home = dir.path() / "data-home";
  std::filesystem::path resources = dir.path() / "resources";
  std::filesystem::path data_root = data_home / "org.qeln.desktop" / "node-runtime";
  // Stands for $XDG_CONFIG_HOME; start at login writes only here.
  std::filesystem::path config_home = dir.path() / "config-home";
  std::filesystem::path executable = dir.path() / "QELN bin" / "qeln-desktop";
  AppHandle app;

  DesktopHome() {
    std::filesystem::create_directories(resources);
    auto paths = std::make_shared<AppPaths>();
    paths->local_data_dir = data_home / "org.qeln.desktop";
    paths->resource_dir = resources;
    paths->workspace_start = dir.path();
    paths->config_home = config_home;
    paths->executable = executable;
    app.paths = paths;
    app.runtime = std::make_shared<DesktopRuntime>();
    app.window = std::make_shared<WindowPort>();
    // A seed-setup run started by a test reaches nothing: no route probe (so
    // no router search), no echo service, no firewall tool, a dynamic-DNS
    // endpoint on a closed loopback port. Tests that need more write their
    // own file.
    write_file(resources / "config" / "desktop-network.toml",
               "[seed]\nroute_probe = \"\"\necho_urls = []\nprogram_dirs = []\n"
               "[dynamic_dns]\nendpoint = \"http://127.0.0.1:1\"\n");
  }

  void set_rpc_port(int port) { app.runtime->lock()->rpc_addr = "127.0.0.1:" + std::to_string(port); }
  std::filesystem::path config_path() const { return resources / "config" / "testnet.toml"; }
  void write_config(const std::string& text) const { write_file(config_path(), text); }
  std::filesystem::path node_path() const { return resources / "bin" / "qeln-node"; }
  // Installs program as the node the desktop finds.
  void install_node(const std::filesystem::path& program) const {
    std::filesystem::create_directories(node_path().parent_path());
    std::filesystem::remove(node_path());
    std::filesystem::create_symlink(program, node_path());
  }
  // Installs a shell script as the node.
  void install_node_script(const std::string& body) const {
    std::filesystem::create_directories(node_path().parent_path());
    std::filesystem::remove(node_path());
    write_file(node_path(), "#!/bin/sh\n" + body);
    std::filesystem::permissions(node_path(), std::filesystem::perms::owner_all);
  }
};

// A main window that records what was asked of it, in order.
struct RecordingWindow {
  struct Calls {
    std::mutex mutex;
    std::vector<std::string> calls;  // "show", "focus", "navigate <url>", "exit <code>", ...
    std::optional<std::string> url;  // what current_url answers
    int looks = 0;                   // navigate_from calls, whatever they chose
  };
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  // Installs the recorder as the handle's window.
  void attach(AppHandle& app) const {
    auto port = std::make_shared<WindowPort>();
    auto record = [c = calls](std::string what) {
      std::lock_guard lock(c->mutex);
      c->calls.push_back(std::move(what));
    };
    port->current_url = [c = calls]() -> std::expected<std::string, WindowReadError> {
      std::lock_guard lock(c->mutex);
      if (!c->url) return std::unexpected(WindowReadError::no_address);
      return *c->url;
    };
    port->navigate = [record, c = calls](const std::string& url) {
      record("navigate " + url);
      std::lock_guard lock(c->mutex);
      c->url = url;
    };
    port->navigate_from = [navigate = port->navigate, c = calls](
                              const std::function<std::optional<std::string>(const std::string&)>& choose) {
      std::optional<std::string> to;
      {
        std::lock_guard lock(c->mutex);
        ++c->looks;
        to = choose(c->url.value_or(""));
      }
      if (to) navigate(*to);
    };
    port->show = [record] { record("show"); };
    port->hide = [record] { record("hide"); };
    port->focus = [record] { record("focus"); };
    port->request_exit = [record](int code) { record("exit " + std::to_string(code)); };
    port->open_external = [record](const std::string& url) { record("open " + url); };
    app.window = port;
  }
  std::vector<std::string> taken() const {
    std::lock_guard lock(calls->mutex);
    return std::exchange(calls->calls, {});
  }
  int looks() const {
    std::lock_guard lock(calls->mutex);
    return calls->looks;
  }
  void set_url(std::optional<std::string> url) const {
    std::lock_guard lock(calls->mutex);
    calls->url = std::move(url);
  }
};

// The ring's messages (the "[<seconds>] " prefix dropped), from `from` on.
inline std::vector<std::string> log_messages(DesktopRuntime& runtime, std::size_t from = 0) {
  RuntimeLock state = runtime.lock();
  std::vector<std::string> out;
  for (std::size_t i = from; i < state->log_lines.size(); ++i) {
    const std::string& line = state->log_lines[i];
    const auto at = line.find("] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return out;
}

// The program's setup hook, as a program without a tray host runs it.
inline Status setup_without_tray(const AppHandle& app) {
  return setup_desktop(app, [](const std::optional<std::filesystem::path>&) -> Status { return {}; });
}

struct Reply {
  bool ok = false;
  std::string json;
  bool operator==(const Reply&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << (r.ok ? "ok " : "err ") << r.json;
}

// Dispatches and waits for the answer (pool-run commands included).
inline Reply run_command(const AppHandle& app, std::string_view name, std::string_view args = "{}",
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  const bool handled = dispatch_command(app, name, args, [promise](bool ok, std::string json) {
    promise->set_value(Reply{ok, std::move(json)});
  });
  if (!handled) return Reply{false, "<not handled>"};
  if (answer.wait_for(limit) != std::future_status::ready) return Reply{false, "<no answer>"};
  return answer.get();
}

}  // namespace qeln::desktop::test
