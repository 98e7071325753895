// Time from the desktop program's start to the node's dashboard shown in its
// window (the web view's load-finished of the dashboard address), with a
// fresh data root and with a 10,000-block chain; beside it, the node started
// alone until /api/status answers (polled every 10 ms). The desktop side is
// the whole program in this process under its own Xvfb, the real qeln-node as
// its child, update checks off, a first run already answered; its figure
// includes the page's one-second pause before the hand-over. Each figure is
// the median of a few runs (QELN_BENCH_DESKTOP_RUNS, default 3).
//
//   bench_desktop_dashboard   (arguments ignored)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "../../qeln-node/tests/runtime/loopback_listener.h"
#include "../chain_fixtures.h"
#include "gui_fixture.h"
#include "node/probe.h"
#include "state/runtime_state.h"
#include "tray/tray_menu.h"
#include "window/context.h"
#include "window/program.h"

extern char** environ;

namespace qeln::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int free_port() {
  const auto listener = listen_on_free_loopback_port(64);
  close(listener.fd);
  return listener.port;
}

// One fresh layout: resources (the node and its config on free ports), a
// data root with an answered first run and, optionally, a chain file.
struct Layout {
  fs::path dir;
  int rpc_port = free_port();
  AppPaths paths;

  Layout(const fs::path& under, const std::optional<fs::path>& chain) : dir(under) {
    fs::remove_all(dir);
    const fs::path resources = dir / "resources";
    fs::create_directories(resources / "bin");
    fs::create_directories(resources / "config");
    fs::create_symlink(QELN_NODE_BINARY, resources / "bin" / "qeln-node");
    std::ofstream(resources / "config" / "testnet.toml")
        << fmt::format("[node]\nnetwork = \"testnet\"\nupdate_check_enabled = false\n[p2p]\nlisten_addr = "
                       "\"127.0.0.1:{}\"\nmax_peers = 8\n[rpc]\nlisten_addr = \"127.0.0.1:{}\"\n[mining]\n"
                       "miner_address = \"bench\"\ndifficulty = 4\n[mempool]\n",
                       free_port(), rpc_port);
    const fs::path data_home = dir / "data-home" / "org.qeln.desktop";
    fs::create_directories(data_root() / "data" / "testnet");
    std::ofstream(data_root() / "desktop_settings.json") << R"({"first_run_completed": true})";
    if (chain) fs::copy_file(*chain, data_root() / "data" / "testnet" / "chain.json");
    paths.local_data_dir = data_home;
    paths.resource_dir = resources;
    paths.workspace_start = dir;
    paths.config_home = dir / "config-home";
    paths.executable = dir / "qeln-desktop";
  }
  fs::path data_root() const { return dir / "data-home" / "org.qeln.desktop" / "node-runtime"; }
  fs::path config() const { return dir / "resources" / "config" / "testnet.toml"; }
  std::string addr() const { return fmt::format("127.0.0.1:{}", rpc_port); }
};

struct Shown {
  std::string url;
  std::optional<Clock::time_point> at;
  AppHandle app;
};

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event != WEBKIT_LOAD_FINISHED || !uri || shown->url != uri || shown->at) return;
  shown->at = Clock::now();
  exit_from_tray(shown->app);
}

WebKitWebView* find_main_view() {
  GList* all = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* at = all; at && !found; at = at->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

// Milliseconds from the program's start to the dashboard shown; -1 when the
// program ended without showing it.
long desktop_ms(const Layout& layout) {
  const auto start = Clock::now();
  DesktopProgram program(generate_app_context(), layout.paths);
  program.app().runtime->lock()->rpc_addr = layout.addr();
  Shown shown{fmt::format("http://{}/", layout.addr()), std::nullopt, program.app()};
  program.run([&] {
    if (WebKitWebView* view = find_main_view()) g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &shown);
  });
  if (!shown.at) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*shown.at - start).count();
}

long node_alone_ms(const Layout& layout) {
  const std::string node = QELN_NODE_BINARY, config = layout.config().string(), bind = layout.addr();
  std::string a1 = "--config", a3 = "--serve", a5 = "chain.json";
  char* argv[] = {const_cast<char*>(node.c_str()), a1.data(), const_cast<char*>(config.c_str()), a3.data(),
                  const_cast<char*>(bind.c_str()), a5.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, layout.data_root().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  long ms = -1;
  while (Clock::now() - start < std::chrono::seconds(120)) {
    if (node_answers(bind)) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return ms;
}

long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

int run() {
  if (!test::ensure_gui()) {
    std::fprintf(stderr, "bench_desktop_dashboard: Xvfb or GTK did not start\n");
    return 1;
  }
  const char* runs_env = std::getenv("QELN_BENCH_DESKTOP_RUNS");
  const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 3);
  const fs::path chain = bench::bench_chain_file(10000);
  std::printf("== bench_desktop_dashboard (median of %d runs, ms)\n", runs);
  for (const bool long_chain : {false, true}) {
    std::vector<long> desktop, node;
    for (int i = 0; i < runs; ++i) {
      const std::optional<fs::path> with = long_chain ? std::optional<fs::path>(chain) : std::nullopt;
      desktop.push_back(desktop_ms(Layout(test::temp_home() / "bench", with)));
      node.push_back(node_alone_ms(Layout(test::temp_home() / "bench", with)));
    }
    const long d = median(desktop), n = median(node);
    std::printf("%-40s desktop %6ld ms   node alone %6ld ms   ratio %.2f\n",
                long_chain ? "start to dashboard shown, 10000 blocks" : "start to dashboard shown, fresh", d, n,
                n > 0 ? static_cast<double>(d) / static_cast<double>(n) : 0.0);
  }
  return 0;
}

}  // namespace
}  // namespace qeln::desktop

int main() { return qeln::desktop::run(); }
