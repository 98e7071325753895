#pragma once
// A data home whose node is the real qeln-node (QELN_NODE_BINARY) on free
// loopback ports, and the bootstrap record the page gets.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "state/runtime_state.h"

namespace qeln::desktop::test {

inline std::string bootstrap_json(int port, bool success, std::string_view message, bool started_by_app,
                                  const std::string& download = "") {
  return fmt::format(
      R"j({{"success":{},"message":"{}","rpc_url":"http://127.0.0.1:{}/api/status","dashboard_url":"http://127.0.0.1:{}/","started_by_app":{},"update_required":{},"update_download_url":{}}})j",
      success, message, port, port, started_by_app, !download.empty(),
      download.empty() ? std::string("null") : "\"" + download + "\"");
}

// A data home whose node is the real qeln-node behind a wrapper script that
// records how it was started (and how often) before it runs the node.
struct NodeHome : DesktopHome {
  int rpc_port = test::free_port();
  int p2p_port = test::free_port();
  std::filesystem::path record = dir.path() / "spawn-record.txt";

  explicit NodeHome(const std::string& update_url = "") {
    set_rpc_port(rpc_port);
    write_config(test::node_config_text(rpc_port, p2p_port, update_url));
    install_wrapped_node();
  }
  // The record's lines, then `run` (by default: become the real node).
  void install_wrapped_node(const std::string& run = "exec '" QELN_NODE_BINARY "' \"$@\"\n") const {
    install_node_script(fmt::format(
        "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
        "{{ echo \"args=$*\"; echo \"cwd=$(pwd)\"; echo \"stdin=$in\"; echo \"stdout=$out\";"
        " env | grep '^QELN_' | sort; echo end; }} >> '{}'\n{}",
        record.string(), run));
  }
  int spawns() const {
    const std::string text = test::read_file(record);
    int n = 0;
    for (std::size_t at = text.find("args="); at != std::string::npos; at = text.find("args=", at + 1)) ++n;
    return n;
  }
  // Blocks until the recorded child has ended (the child keeps its status,
  // so the supervisor's own look finds it ended too).
  bool wait_until_child_exited() const {
    for (int i = 0; i < 1200; ++i) {
      {
        RuntimeLock state = app.runtime->lock();
        if (!state->node_child) return false;
        if (auto status = state->node_child->try_wait(); status && *status) return true;
      }
      ::usleep(50'000);
    }
    return false;
  }
  std::optional<pid_t> child_pid() const {
    RuntimeLock state = app.runtime->lock();
    if (!state->node_child) return std::nullopt;
    return state->node_child->pid();
  }
};

}  // namespace qeln::desktop::test
