// The token's key in a real Secret Service keyring: each user of these tests
// gets a home, a private session bus (no service activation, so nothing
// starts that the test did not start) and a gnome-keyring-daemon unlocked
// with a password of its own. The desktop's side runs in token_probe, one
// process per step, as a start of the program would. Where the machine
// cannot start a bus or a keyring, the tests say skipped and why.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "ledger/error.h"
#include "settings/desktop_settings.h"
#include "settings/token_seal.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/bin:/bin:/usr/sbin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

struct CStrings {
  std::vector<std::string> owned;
  std::vector<char*> pointers;
  explicit CStrings(std::vector<std::string> texts) : owned(std::move(texts)) {
    for (auto& t : owned) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

// Starts argv with env; stdin gets `input` (then end of file), stdout and
// stderr go to `log` or, when out_fd is given, stdout to that descriptor.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
            const std::optional<std::string>& input = std::nullopt, int out_fd = -1) {
  int in[2] = {-1, -1};
  if (input && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  CStrings args(argv);
  CStrings envp(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  if (input) {
    ::close(in[0]);
    if (rc == 0) {
      std::size_t done = 0;
      while (done < input->size()) {
        const ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(in[1]);
  }
  return rc == 0 ? pid : -1;
}

// Ends a process this test started: TERM, then KILL after a while.
void end_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool still_running(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

struct ProgramRun {
  bool finished = false;
  std::string out;
  double seconds = 0;
};

// Runs a program to its end (killed after 60 s) and keeps its standard output.
ProgramRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  ProgramRun result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, env, log, std::nullopt, out[1]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return result;
  }
  const auto deadline = start + 60s;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      result.finished = true;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!result.finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.finished = result.finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

bool socket_answers(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One user: a home, a session bus and an unlocked keyring (or, with no
// password, a home whose session has no bus at all).
class UserSession {
 public:
  UserSession(fs::path root, std::optional<std::string> password) : root_(std::move(root)), password_(password) {
    fs::create_directories(home() / ".local" / "share");
    fs::create_directories(home() / ".config");
    fs::create_directories(run_dir());
    fs::permissions(run_dir(), fs::perms::owner_all);
    if (password_) start();
  }
  ~UserSession() { stop(); }
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // Empty when the session is up.
  const std::string& why_not() const { return why_not_; }
  fs::path home() const { return root_ / "home"; }
  fs::path data_home() const { return home() / ".local" / "share"; }
  fs::path config_home() const { return home() / ".config"; }
  fs::path data_folder() const { return data_home() / "org.qeln.desktop"; }
  fs::path settings_file() const { return data_folder() / "node-runtime" / "desktop_settings.json"; }
  pid_t keyring_pid() const { return keyring_; }

  std::vector<std::string> env() const {
    const fs::path bus = password_ ? run_dir() / "bus" : root_ / "no-bus";
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home().string(),
            "XDG_DATA_HOME=" + data_home().string(),
            "XDG_CONFIG_HOME=" + config_home().string(),
            "XDG_RUNTIME_DIR=" + run_dir().string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string()};
  }

  // The desktop's side: token_probe with this user's folders.
  ProgramRun probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{QELN_TOKEN_PROBE, data_home().string(), config_home().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env(), root_ / "probe.log");
  }

  // The user logs out and in again: a new bus, the keyring started anew from
  // its files (unlocked with the password, or, as after a login that did not
  // unlock it, locked).
  void restart(bool unlock = true) {
    stop();
    start(unlock);
  }

  // Locks the login keyring, as a screen lock or the user's "Lock" does.
  bool lock() const {
    const auto dbus_send = find_program("dbus-send");
    if (!dbus_send) return false;
    const ProgramRun locked = run({dbus_send->string(), "--bus=unix:path=" + (run_dir() / "bus").string(),
                                   "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.Secret.Service.Lock",
                                   "array:objpath:/org/freedesktop/secrets/collection/login"},
                                  env(), root_ / "dbus-send.log");
    return locked.out.find("/org/freedesktop/secrets/collection/login") != std::string::npos;
  }

  void stop() {
    end_process(keyring_);
    end_process(bus_);
    std::error_code ec;
    fs::remove(run_dir() / "bus", ec);
  }

 private:
  fs::path run_dir() const { return root_ / "run"; }

  void start(bool unlock = true) {
    why_not_.clear();
    const auto dbus_daemon = find_program("dbus-daemon");
    const auto keyring_daemon = find_program("gnome-keyring-daemon");
    const auto dbus_send = find_program("dbus-send");
    if (!dbus_daemon || !keyring_daemon || !dbus_send) {
      why_not_ = "dbus-daemon, dbus-send or gnome-keyring-daemon not installed (scripts/install-deps)";
      return;
    }
    const fs::path config = root_ / "bus.conf";
    test::write_file(config,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=" +
                         (run_dir() / "bus").string() +
                         "</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = spawn({dbus_daemon->string(), "--config-file=" + config.string(), "--nofork", "--nopidfile"}, env(),
                 root_ / "dbus.log");
    if (!wait_for([&] { return socket_answers(run_dir() / "bus"); }, bus_)) {
      why_not_ = "the private session bus did not start: " + test::read_file(root_ / "dbus.log");
      return;
    }
    if (unlock) {
      keyring_ = spawn({keyring_daemon->string(), "--foreground", "--unlock", "--components=secrets"}, env(),
                       root_ / "keyring.log", *password_);
    } else {
      keyring_ = spawn({keyring_daemon->string(), "--foreground", "--components=secrets"}, env(),
                       root_ / "keyring.log");
    }
    const std::vector<std::string> has_owner{dbus_send->string(),
                                             "--bus=unix:path=" + (run_dir() / "bus").string(),
                                             "--print-reply",
                                             "--dest=org.freedesktop.DBus",
                                             "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.NameHasOwner",
                                             "string:org.freedesktop.secrets"};
    if (!wait_for([&] { return run(has_owner, env(), root_ / "dbus-send.log").out.ends_with("boolean true"); },
                  keyring_)) {
      why_not_ = "gnome-keyring-daemon did not start: " + test::read_file(root_ / "keyring.log");
    }
  }

  template <class Ready>
  static bool wait_for(Ready ready, pid_t process) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!still_running(process)) return false;
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path root_;
  std::optional<std::string> password_;
  std::string why_not_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

std::string stored_token(const UserSession& user) {
  return settings_from_text(test::read_file(user.settings_file())).duckdns_token;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void copy_data_folder(const UserSession& from, const UserSession& to) {
  fs::remove_all(to.data_folder());
  fs::copy(from.data_folder(), to.data_folder(), fs::copy_options::recursive);
}

// Saves "alice-token-1": the value then stored, sealed under the keyring's
// key; an error when the save fails or the value is sealed otherwise.
Result<std::string> save_under_keyring(const UserSession& alice) {
  const std::string saved = alice.probe({"save", "alice-token-1"}).out;
  if (saved != "saved") return std::unexpected("the save answered: " + saved);
  std::string sealed = stored_token(alice);
  if (!sealed.starts_with(kKeyringSealedPrefix)) return std::unexpected("stored: " + sealed);
  return sealed;
}

TEST(TokenKeyring, TheKeyStaysInTheUsersKeyringAndACopiedFolderGivesTheEmptyToken) {
  test::TempDir dir;
  UserSession alice(dir.path() / "alice", "alice's password");
  if (!alice.why_not().empty()) GTEST_SKIP() << "no keyring: " << alice.why_not();

  EXPECT_EQ(alice.probe({"save", "alice-token-1"}).out, "saved");
  EXPECT_TRUE(stored_token(alice).starts_with(kKeyringSealedPrefix)) << stored_token(alice);
  EXPECT_EQ(test::read_file(alice.settings_file()).find("alice-token-1"), std::string::npos);
  // Nothing but the settings file in the data folder, no key file anywhere.
  EXPECT_EQ(names_in(alice.data_folder() / "node-runtime"), std::vector<std::string>{"desktop_settings.json"});
  EXPECT_FALSE(fs::exists(alice.config_home() / "org.qeln.desktop")) << "a key file was made";
  EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-1");

  // Kept by the keyring on disk, not by a process.
  alice.restart();
  ASSERT_EQ(alice.why_not(), "");
  EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-1");

  // The folder in another user's home, with a keyring of their own and with
  // none at all.
  UserSession bob(dir.path() / "bob", "bob's password");
  ASSERT_EQ(bob.why_not(), "");
  EXPECT_EQ(bob.probe({"save", "bob-token"}).out, "saved");
  copy_data_folder(alice, bob);
  EXPECT_EQ(bob.probe({"load"}).out, "token=");
  UserSession carol(dir.path() / "carol", std::nullopt);
  copy_data_folder(alice, carol);
  EXPECT_EQ(carol.probe({"load"}).out, "token=");
  // Carol's own token goes to the machine-bound key file.
  EXPECT_EQ(carol.probe({"save", "carol-token"}).out, "saved");
  EXPECT_TRUE(stored_token(carol).starts_with(kMachineSealedPrefix)) << stored_token(carol);
  EXPECT_EQ(carol.probe({"load"}).out, "token=carol-token");

  EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-1");
}

// A keyring that takes the call and never answers (here: stopped) holds each
// step up for the keyring's time limit at most, and what is stored is kept.
TEST(TokenKeyring, AKeyringThatDoesNotAnswerHoldsNothingUpAndLosesNothing) {
  test::TempDir dir;
  UserSession alice(dir.path() / "alice", "alice's password");
  if (!alice.why_not().empty()) GTEST_SKIP() << "no keyring: " << alice.why_not();
  const Result<std::string> sealed = save_under_keyring(alice);
  ASSERT_TRUE(sealed) << sealed.error();

  ASSERT_EQ(::kill(alice.keyring_pid(), SIGSTOP), 0);
  // Read while the keyring is silent: the token is empty for this run, and a
  // save of the other settings keeps it as stored.
  ProgramRun resave = alice.probe({"resave"});
  EXPECT_TRUE(resave.finished);
  EXPECT_EQ(resave.out, "token=");
  EXPECT_LT(resave.seconds, 20) << "waited on the keyring";
  EXPECT_EQ(stored_token(alice), *sealed);
  // A new token is sealed under the machine-bound key instead.
  ProgramRun save = alice.probe({"save", "alice-token-2"});
  EXPECT_EQ(save.out, "saved");
  EXPECT_LT(save.seconds, 20) << "waited on the keyring";
  EXPECT_TRUE(stored_token(alice).starts_with(kMachineSealedPrefix)) << stored_token(alice);
  EXPECT_TRUE(fs::exists(alice.config_home() / "org.qeln.desktop" / "token-seal.key"));
  EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-2");
  std::printf("keyring silent: resave %.2f s, save %.2f s\n", resave.seconds, save.seconds);

  ASSERT_EQ(::kill(alice.keyring_pid(), SIGCONT), 0);
  EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-2");
  // The keyring answers again: the next save goes back to it.
  EXPECT_EQ(alice.probe({"resave"}).out, "token=alice-token-2");
  EXPECT_TRUE(stored_token(alice).starts_with(kKeyringSealedPrefix)) << stored_token(alice);
  EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-2");
}

// A keyring that answers but is locked (locked by the user, or a login that
// did not unlock it) may still hold the key: the token is undecided, the
// stored value is kept through saves of the other settings, no key is made
// over the one it holds, and once unlocked the token opens again.
TEST(TokenKeyring, ALockedKeyringKeepsTheStoredTokenUntilItIsUnlocked) {
  struct Case {
    const char* name;
    bool locked_by_restart;
  };
  for (const Case c : {Case{"locked while running", false}, Case{"a login that did not unlock it", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    UserSession alice(dir.path() / "alice", "alice's password");
    if (!alice.why_not().empty()) GTEST_SKIP() << "no keyring: " << alice.why_not();
    const Result<std::string> sealed = save_under_keyring(alice);
    ASSERT_TRUE(sealed) << sealed.error();

    if (c.locked_by_restart) {
      alice.restart(false);
      ASSERT_EQ(alice.why_not(), "");
    } else {
      ASSERT_TRUE(alice.lock()) << test::read_file(dir.path() / "alice" / "dbus-send.log");
    }
    // Read while locked: empty for this run, kept as stored by a save.
    ProgramRun resave = alice.probe({"resave"});
    EXPECT_TRUE(resave.finished);
    EXPECT_EQ(resave.out, "token=");
    EXPECT_LT(resave.seconds, 20) << "waited on the keyring";
    EXPECT_EQ(stored_token(alice), *sealed);
    // A new token typed meanwhile goes under the machine-bound key; the
    // keyring's key is left as it is.
    EXPECT_EQ(alice.probe({"save", "alice-token-2"}).out, "saved");
    EXPECT_TRUE(stored_token(alice).starts_with(kMachineSealedPrefix)) << stored_token(alice);
    EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-2");

    // Unlocked again: the value sealed before opens with the kept key.
    alice.restart();
    ASSERT_EQ(alice.why_not(), "");
    EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-2");
    DesktopSettings earlier = settings_from_text(test::read_file(alice.settings_file()));
    earlier.duckdns_token = *sealed;
    test::write_file(alice.settings_file(), settings_file_text(earlier));
    EXPECT_EQ(alice.probe({"load"}).out, "token=alice-token-1");
    EXPECT_EQ(alice.probe({"resave"}).out, "token=alice-token-1");
    EXPECT_TRUE(stored_token(alice).starts_with(kKeyringSealedPrefix)) << stored_token(alice);
  }
}

}  // namespace
}  // namespace qeln::desktop
