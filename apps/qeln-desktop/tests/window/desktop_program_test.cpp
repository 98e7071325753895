// The built qeln-desktop program as a user starts it, laid out as installed
// (the program with resources/bin/qeln-node and resources/config beside it)
// or straight from the build tree as `make desktop` runs it,
// under the test's Xvfb and temporary home, in a network namespace of its own
// so the node's fixed RPC port is free and nothing leaves the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include <atomic>
#include <vector>

#include <fmt/core.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "eventually.h"
#include "gui_fixture.h"

extern char** environ;

namespace qeln::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Children of pid named comm (any thread of pid may have spawned them).
std::vector<pid_t> children_named(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream kids(read_file(task.path() / "children"));
    pid_t kid;
    while (kids >> kid) {
      std::string name = read_file(fs::path("/proc") / std::to_string(kid) / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name == comm) out.push_back(kid);
    }
  }
  return out;
}

// Asks the program's window to close, as a window manager does when the user
// clicks its close button. False when no such window is on the display.
bool close_window_titled(const std::string& title) {
  // Another program's window can go between the listing and the look at its
  // name; untrapped, that BadWindow ends this process (leaving the program
  // under test running).
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  struct Untrap {
    GdkDisplay* display;
    ~Untrap() { gdk_x11_display_error_trap_pop_ignored(display); }
  } untrap{display};
  Display* d = gdk_x11_get_default_xdisplay();
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return false;
  bool sent = false;
  for (unsigned i = 0; i < n && !sent; ++i) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name && title == name) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = kids[i];
      ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(d, kids[i], False, NoEventMask, &ev) != 0;
    }
    if (name) XFree(name);
  }
  if (kids) XFree(kids);
  XFlush(d);
  return sent;
}

// A session bus that takes connections and never says a word.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fs::remove(path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_.fetch_add(1);
        held_.push_back(c);  // kept open, never answered
      }
    });
  }
  ~SilentBus() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
    fs::remove(path_);
  }
  bool ready() const { return fd_ >= 0; }
  std::string address() const { return "unix:path=" + path_.string(); }
  int accepted() const { return accepted_.load(); }

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
};

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_gui());
    app_dir_ = temp_home() / "app";
    fs::create_directories(app_dir_ / "resources" / "bin");
    fs::create_directories(app_dir_ / "resources" / "config");
    fs::copy_file(QELN_DESKTOP_BIN, app_dir_ / "qeln-desktop", fs::copy_options::overwrite_existing);
    fs::copy_file(QELN_NODE_BIN, app_dir_ / "resources" / "bin" / "qeln-node", fs::copy_options::overwrite_existing);
    // The shipped configuration, without the update check.
    std::string config = read_file(fs::path(QELN_SOURCE_DIR) / "config" / "testnet.toml");
    config = std::regex_replace(config, std::regex("update_check_enabled = true"), "update_check_enabled = false");
    std::ofstream(app_dir_ / "resources" / "config" / "testnet.toml") << config;
    data_root_ = temp_home() / "data" / "org.qeln.desktop" / "node-runtime";
    fs::create_directories(data_root_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (pid_t other : others_) {
      kill(other, SIGKILL);
      waitpid(other, nullptr, 0);
    }
    // The temporary home goes with the test process: a failed test keeps
    // what the program said, where the test's artifacts are.
    if (HasFailure()) keep_program_output();
    // The next test writes its settings file there.
    std::error_code ec;
    fs::remove(data_root_ / "desktop_settings.json", ec);
  }

  void write_settings(const std::string& json) { std::ofstream(data_root_ / "desktop_settings.json") << json; }

  // The installed layout's program, or `program` as it lies.
  void start(const fs::path& program = {}) { spawn_program(program, pid_, stderr_path()); }

  // Another start of the program, its standard error in a file of its own.
  pid_t start_another(const fs::path& stderr_file) {
    pid_t pid = -1;
    spawn_program({}, pid, stderr_file);
    if (pid > 0) others_.push_back(pid);
    return pid;
  }

  void spawn_program(const fs::path& program, pid_t& pid, const fs::path& stderr_file) {
    const std::string exe = (program.empty() ? app_dir_ / "qeln-desktop" : program).string();
    std::string a0 = "unshare", a1 = "-n", a2 = "sh", a3 = "-c", a4 = "ip link set lo up && exec \"$0\"";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), const_cast<char*>(exe.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = stderr_file.string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, temp_home().c_str());  // no source checkout above it
    ASSERT_EQ(posix_spawnp(&pid, "unshare", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // This test's program's standard error.
  fs::path stderr_path() const {
    return temp_home() / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-stderr.log");
  }
  std::string program_stderr() const { return read_file(stderr_path()); }

  // Copies the program's standard error and its logs to
  // build/desktop-artifacts/program-<test>/ and prints their ends.
  void keep_program_output() const {
    const fs::path dir = fs::path(QELN_DESKTOP_ARTIFACT_DIR) /
                         ("program-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path kept[] = {stderr_path(), data_root_ / "desktop.log", data_root_ / "node-stdout.log",
                             data_root_ / "node-stderr.log", temp_home() / "xvfb.log"};
    for (const fs::path& file : kept) {
      if (!fs::exists(file, ec)) continue;
      fs::copy_file(file, dir / file.filename(), fs::copy_options::overwrite_existing, ec);
      const std::string text = read_file(file);
      std::fprintf(stderr, "---- %s (last 4000 bytes; whole file in %s)\n%s\n", file.filename().c_str(),
                   dir.c_str(), text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
    }
  }

  std::string desktop_log() { return read_file(data_root_ / "desktop.log"); }
  bool log_has(const std::string& text) { return desktop_log().find(text) != std::string::npos; }

  // SIGTERM is the program's exit request; answers its exit status.
  int stop() {
    kill(pid_, SIGTERM);
    return wait_exit();
  }
  int wait_exit() {
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 30s);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path app_dir_, data_root_;
  pid_t pid_ = -1;
  std::vector<pid_t> others_;
};

TEST_F(DesktopProgram, FirstRunStartsNoNodeAndClosingTheWindowEndsIt) {
  write_settings(R"({"first_run_completed": false})");
  start();
  ASSERT_TRUE(eventually([&] { return log_has("startup profile | load_settings="); }, 60s)) << desktop_log();
  std::this_thread::sleep_for(1s);  // room for a start that must not happen
  EXPECT_TRUE(children_named(pid_, "qeln-node").empty());
  // With no tray to bring a hidden window back, closing it ends the program.
  ASSERT_TRUE(eventually([&] { return close_window_titled("QELN Desktop"); }, 10s));
  EXPECT_EQ(wait_exit(), 0) << program_stderr();
  EXPECT_FALSE(log_has("starting bundled node"));
}

TEST_F(DesktopProgram, LaterStartRunsTheNodeAndTheExitRequestStopsIt) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  start();
  ASSERT_TRUE(eventually([&] { return log_has("QELN node ready and dashboard reachable"); }, 90s)) << desktop_log();
  const auto nodes = children_named(pid_, "qeln-node");
  ASSERT_EQ(nodes.size(), 1u) << desktop_log();
  const pid_t node = nodes.front();
  EXPECT_EQ(stop(), 0) << program_stderr();
  EXPECT_TRUE(log_has("shutting down child QELN node")) << desktop_log();
  // Stopped and reaped by the desktop, not left behind.
  EXPECT_TRUE(eventually([&] { return kill(node, 0) != 0; }, 10s)) << "qeln-node " << node << " still runs";
}

// One QELN Desktop per user: a second start asks the running program to
// show its window and ends, so no second node (in its own network
// namespace here, where the first's node does not answer it) runs on the
// same data folder.
TEST_F(DesktopProgram, ASecondStartShowsTheRunningProgramAndEnds) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true})");
  start();
  ASSERT_TRUE(eventually([&] { return log_has("QELN node ready and dashboard reachable"); }, 90s)) << desktop_log();
  const fs::path second_stderr = temp_home() / "second-start-stderr.log";
  const pid_t second = start_another(second_stderr);
  ASSERT_GT(second, 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(second, &status, WNOHANG) == second; }, 60s))
      << "the second start runs on\n"
      << read_file(second_stderr) << desktop_log();
  others_.clear();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(read_file(second_stderr)
                .find(fmt::format("qeln-desktop: QELN Desktop is already running for this user (process {}); "
                                  "showing its window instead of starting a second one",
                                  pid_)),
            std::string::npos)
      << read_file(second_stderr);
  EXPECT_TRUE(eventually([&] { return log_has("another start of QELN Desktop; showing this one's window"); }, 30s))
      << desktop_log();
  EXPECT_EQ(children_named(pid_, "qeln-node").size(), 1u);
  EXPECT_EQ(kill(pid_, 0), 0) << "the first program ended";
  EXPECT_EQ(stop(), 0) << program_stderr();
  const std::string log = desktop_log();
  std::size_t starts = 0;
  for (auto at = log.find("starting bundled node"); at != std::string::npos; at = log.find("starting bundled node", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
}

// A FIFO where the settings file belongs is not waited on: the start-up runs
// on the defaults (the welcome screen, no node) and SIGTERM still ends it.
TEST_F(DesktopProgram, ASettingsFifoDoesNotHoldTheStartAndSigtermEndsIt) {
  ASSERT_EQ(::mkfifo((data_root_ / "desktop_settings.json").c_str(), 0600), 0);
  start();
  ASSERT_TRUE(eventually([&] { return log_has("startup profile | load_settings="); }, 60s)) << desktop_log();
  std::this_thread::sleep_for(1s);  // room for a start that must not happen
  EXPECT_TRUE(children_named(pid_, "qeln-node").empty());
  EXPECT_EQ(stop(), 0) << program_stderr();
}

// A session bus that accepts and never answers does not hold the start: the
// tray-host check gives up after its deadline, the window comes, the log says
// why there is no tray icon, and closing the window ends the program.
TEST_F(DesktopProgram, ASessionBusThatNeverAnswersDoesNotHoldTheStart) {
  SilentBus bus(temp_home() / "silent-bus");
  ASSERT_TRUE(bus.ready());
  write_settings(R"({"first_run_completed": false})");
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  start();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_TRUE(eventually([&] { return log_has("startup profile | load_settings="); }, 60s))
      << desktop_log() << program_stderr();
  EXPECT_GE(bus.accepted(), 1);
  EXPECT_TRUE(log_has("tray icon unavailable: cannot reach the session bus: the session bus did not answer within 3 "
                      "s; running without a tray icon"))
      << desktop_log();
  ASSERT_TRUE(eventually([&] { return close_window_titled("QELN Desktop"); }, 10s));
  EXPECT_EQ(wait_exit(), 0) << program_stderr();
}

// The program straight from the build tree, started from the home folder as
// a login starts its autostart entry (no checkout around that folder): it
// finds the node built beside it and the checkout's configuration from its
// own place, and the entry it writes names it.
TEST_F(DesktopProgram, TheBuildTreeProgramStartedFromTheHomeFolderFindsItsConfiguration) {
  write_settings(R"({"first_run_completed": true, "participate_in_testnet": true, "autostart_enabled": true})");
  fs::remove(data_root_ / "desktop.log");  // only this start's lines
  start(QELN_DESKTOP_BIN);
  ASSERT_TRUE(eventually([&] { return log_has("QELN node ready and dashboard reachable"); }, 90s)) << desktop_log();
  EXPECT_TRUE(log_has("testnet config resolved: " + (fs::path(QELN_SOURCE_DIR) / "config" / "testnet.toml").string()))
      << desktop_log();
  EXPECT_FALSE(log_has("bulunamadi")) << desktop_log();
  const std::string entry = read_file(temp_home() / "config" / "autostart" / "org.qeln.desktop.desktop");
  EXPECT_NE(entry.find("Exec=\"" + fs::path(QELN_DESKTOP_BIN).string() + "\""), std::string::npos) << entry;
  EXPECT_EQ(stop(), 0) << program_stderr();
}

}  // namespace
}  // namespace qeln::desktop::test
