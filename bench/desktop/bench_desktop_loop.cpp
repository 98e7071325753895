// Event-loop lateness of the desktop window: a 100 ms timer on the GTK loop
// while the packaged page runs its pollers and also polls desktop_status and
// desktop_diagnostics every 1.5 s through the real dispatcher, with the node
// down (nothing on the RPC port) and with a port holder that accepts and never
// answers. Baseline, same run: the same window showing a blank page. Goal:
// p99 under 50 ms. Runs under its own Xvfb with a temporary home.
//
//   bench_desktop_loop [seconds per case, default 30]   (other arguments ignored)

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../qeln-node/tests/runtime/loopback_listener.h"
#include "app/app_handle.h"
#include "commands/dispatcher.h"
#include "gui_fixture.h"
#include "state/runtime_state.h"
#include "window/context.h"
#include "window/event_loop.h"
#include "window/main_window.h"
#include "window/window_port.h"

namespace qeln::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// A listener on a free loopback port; with hold, it accepts connections and
// keeps them open without a byte of answer.
class PortHolder {
 public:
  explicit PortHolder(bool hold) {
    const auto listener = listen_on_free_loopback_port(64);
    fd_ = listener.fd;
    port_ = listener.port;
    if (!hold) {  // nothing listens: the port was only picked, then freed
      close(fd_);
      fd_ = -1;
      return;
    }
    // The thread blocks in accept until the destructor shuts the listener down. Accepted sockets
    // are kept in held_ because closing one would show the client an end of stream instead of
    // silence.
    thread_ = std::thread([this] {
      while (true) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  // The order matters: shutdown makes the blocked accept fail so that the thread returns, and the
  // join ends its use of held_ before the loop reads it, which is why held_ needs no lock. With
  // hold false, fd_ is -1 and no thread was started, so nothing is left to release.
  ~PortHolder() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

// The result of one case. Lateness values are in milliseconds; calls counts the commands since the
// window was created, so those made while the page loads are included.
struct Figures {
  std::size_t samples = 0;
  double p50 = 0, p99 = 0, max = 0;
  std::size_t calls = 0;
};

// Picks the nearest rank of the sorted copy, without interpolation. With 299 samples and q = 0.99,
// 0.99 * 298 + 0.5 = 295.52 truncates to index 295, so three samples lie above the p99.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void write_config(const std::filesystem::path& resources, const std::string& rpc_addr) {
  std::filesystem::create_directories(resources / "config");
  std::ofstream(resources / "config" / "testnet.toml")
      << "[node]\nnetwork = \"testnet\"\ndata_dir = \"data/testnet\"\nupdate_check_enabled = false\n"
         "[p2p]\nlisten_addr = \"127.0.0.1:0\"\nmax_peers = 8\n"
         "[rpc]\nlisten_addr = \""
      << rpc_addr << "\"\n[mining]\nminer_address = \"x\"\ndifficulty = 4\n";
}

Figures run_case(const std::string& uri, const std::string& rpc_addr, bool poll, std::chrono::seconds span) {
  // The clock count in the name gives each case its own folder, so no case starts with the files
  // of the one before.
  const auto root = test::temp_home() / ("case-" + std::to_string(Clock::now().time_since_epoch().count()));
  write_config(root / "resources", rpc_addr);

  // The port is built before the window exists, so it gets this shared target, whose window
  // pointer is filled in once the window is made.
  auto target = std::make_shared<WindowPortTarget>();
  AppHandle app;
  app.runtime = std::make_shared<DesktopRuntime>();
  auto paths = std::make_shared<AppPaths>();
  paths->local_data_dir = root / "data" / "org.qeln.desktop";
  paths->resource_dir = root / "resources";
  paths->workspace_start = root;
  app.paths = paths;
  app.window = make_window_port(target);
  {
    auto state = app.runtime->lock();
    state->rpc_addr = rpc_addr;
    state->data_root = *paths->local_data_dir / "node-runtime";
  }
  std::atomic<std::size_t> calls{0};
  AppContext context = generate_app_context();
  context.main_window.start_uri = uri;
  auto window = std::make_unique<MainWindow>(
      nullptr, context,
      MainWindowOptions{[app, &calls](std::string_view name, std::string_view args, CommandReply reply) {
                          // Calls is captured by reference, so it is declared before the window
                          // and outlives it.
                          ++calls;
                          return dispatch_command(app, name, args, std::move(reply));
                        },
                        [](const std::string&) {}});
  target->window = window.get();
  auto watch = std::make_unique<test::LoadWatch>(window->web_view());
  // Waits for the first finished load, so the polling script runs in the loaded page and the load
  // itself stays out of the samples.
  test::pump_until([&] { return watch->finished() > 0; });
  if (poll) {
    test::evaluate(window->web_view(),
                   "setInterval(() => { const c = window.__QELN_DESKTOP__.core;"
                   " c.invoke('desktop_status').catch(() => {}); c.invoke('desktop_diagnostics').catch(() => {}); },"
                   " 1500); true",
                   "qeln-desktop-bridge");
  }

  struct Ticks {
    std::optional<Clock::time_point> last;
    std::vector<double> lateness_ms;
  } ticks;
  const guint timer = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto& t = *static_cast<Ticks*>(data);
        const auto now = Clock::now();
        // The first tick only sets the reference point. Later ones record the gap beyond 100 ms:
        // ticks at 0, 100 and 260 ms give 0 and 60. A long stall adds one large sample, not
        // several, and so lowers the sample count.
        if (t.last)
          t.lateness_ms.push_back(
              std::chrono::duration<double, std::milli>(now - *t.last - std::chrono::milliseconds(100)).count());
        t.last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  const auto end = Clock::now() + span;
  test::pump_until([&] { return Clock::now() >= end; }, span + std::chrono::seconds(5));
  // The timer holds the address of the local ticks, so it must be gone before this function
  // returns and the next case runs the loop.
  g_source_remove(timer);

  Figures f;
  f.samples = ticks.lateness_ms.size();
  f.p50 = percentile(ticks.lateness_ms, 0.50);
  f.p99 = percentile(ticks.lateness_ms, 0.99);
  f.max = ticks.lateness_ms.empty() ? 0 : *std::max_element(ticks.lateness_ms.begin(), ticks.lateness_ms.end());
  f.calls = calls.load();
  // The shared target is cleared first so that it never points to a destroyed window, and the
  // watch goes before the window whose web view it was given.
  target->window = nullptr;
  watch.reset();
  window.reset();
  test::pump_for(std::chrono::milliseconds(100));
  return f;
}

}  // namespace
}  // namespace qeln::desktop

int main(int argc, char** argv) {
  using namespace qeln::desktop;
  int seconds = 30;
  // A span below 3, or text that atoi reads as 0, becomes 3 seconds.
  if (argc > 1 && argv[1][0] != '-') seconds = std::max(3, std::atoi(argv[1]));
  if (!test::ensure_gui()) {
    std::fprintf(stderr, "bench_desktop_loop: Xvfb or GTK did not start\n");
    return 1;
  }
  mark_event_loop_thread();
  const auto span = std::chrono::seconds(seconds);
  PortHolder down(false), holder(true);
  const auto base = run_case("about:blank", down.address(), false, span);
  const auto node_down = run_case("qeln://app/index.html", down.address(), true, span);
  const auto held = run_case("qeln://app/index.html", holder.address(), true, span);

  std::printf("event-loop lateness of a 100 ms timer (%d s per case; goal p99 < 50 ms)\n", seconds);
  std::printf("%-34s %8s %8s %9s %9s %9s %12s\n", "case", "samples", "calls", "p50 ms", "p99 ms", "max ms",
              "p99/baseline");
  // The last column is this case's p99 over the baseline's, so 12 ms against 3 ms prints 4.00. It
  // prints 0.00 when the baseline's p99 is not positive.
  auto row = [&](const char* name, const Figures& f) {
    std::printf("%-34s %8zu %8zu %9.2f %9.2f %9.2f %12.2f\n", name, f.samples, f.calls, f.p50, f.p99, f.max,
                base.p99 > 0 ? f.p99 / base.p99 : 0.0);
  };
  row("baseline: blank page, no polling", base);
  row("page polling, node down", node_down);
  row("page polling, silent port holder", held);
  // The goal is absolute and covers the two polling cases only. The verdict is just printed: the
  // exit status is 0 either way.
  const bool ok = node_down.p99 < 50 && held.p99 < 50;
  std::printf("goal %s\n", ok ? "met" : "NOT met");
  return 0;
}
