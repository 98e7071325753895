/*
 * Brings a Tor process from nothing to ready. ensure_tor_installed picks the program, start_tor
 * runs it, and wait_for_bootstrap follows it through the files it writes and then its control
 * port. torrc_text just returns the configuration, so it has to be in paths.torrc before
 * start_tor. TorPaths ties the steps together: the port file and the cookie are read where that
 * configuration makes Tor write them. The connection in the returned TorControl owns Tor, so it
 * must be kept for as long as Tor should run.
 */
#include "tor/tor_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <thread>

#include <fmt/core.h>

#include "ledger/descriptor.h"
#include "ledger/files.h"
#include "ledger/hex.h"
#include "ledger/text.h"
#include "net/network_settings.h"
#include "net/outside_text.h"
#include "tor/tor_bundle.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 500ms;
constexpr auto kFileRetry = 100ms;
constexpr std::size_t kCookieBytes = 32;

// A path as a torrc value: quoted, with backslash and quotation mark escaped.
// Control characters cannot be carried safely.
Result<std::string> torrc_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string out = "\"";
  for (char c : text) {
    // A line break in the path would end the torrc line and start another option. The cast matters
    // where char is signed: UTF-8 bytes from 0x80 up would be negative and count as control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(fmt::format("the Tor folder path {} holds control characters", outside_text(text)));
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A small regular file's bytes as they are (the cookie is binary); never
// waits on a FIFO or device put there.
Result<std::string> read_bytes(const std::filesystem::path& path) {
  auto opened = open_state_file(path, 4096);
  if (!opened) return std::unexpected(opened.error().message);
  const Descriptor fd = std::move(*opened);
  std::string out;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Bounds the text at 4096 + 256 = 4352 bytes even when the file grows while it is read. The
    // callers judge the result by its length.
    if (n <= 0 || out.size() > 4096) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string trimmed_reply(const std::string& raw) { return outside_text(trim_whitespace(raw)); }

}  // namespace

TorPaths tor_paths(const std::filesystem::path& data_root) {
  TorPaths p;
  p.base = data_root / "tor";
  p.data = p.base / "data";
  p.hidden_service = p.data / "onion_service";
  p.torrc = p.base / "torrc";
  p.torrc_defaults = p.base / "torrc-defaults";
  p.control_port_file = p.data / "control_port";
  // The configuration sets no path for the cookie, so this has to match the name Tor uses by
  // default in its DataDirectory.
  p.cookie = p.data / "control_auth_cookie";
  return p;
}

Result<std::string> torrc_text(const TorPaths& paths, std::uint16_t hidden_service_port, pid_t owner,
                               std::uint16_t socks_port) {
  auto data = torrc_path(paths.data);
  auto port_file = torrc_path(paths.control_port_file);
  auto service = torrc_path(paths.hidden_service);
  if (!data) return data;
  if (!port_file) return port_file;
  if (!service) return service;
  return fmt::format(
      "DataDirectory {}\n"
      "SocksPort 127.0.0.1:{}\n"
      "ControlPort 127.0.0.1:auto\n"
      "ControlPortWriteToFile {}\n"
      "CookieAuthentication 1\n"
      "HiddenServiceDir {}\n"
      "HiddenServicePort {} 127.0.0.1:{}\n"
      "HiddenServiceMaxStreams {}\n"
      "HiddenServiceMaxStreamsCloseCircuit 1\n"
      "HiddenServiceEnableIntroDoSDefense 1\n"
      "HiddenServiceEnableIntroDoSRatePerSec {}\n"
      "HiddenServiceEnableIntroDoSBurstPerSec {}\n"
      "HiddenServicePoWDefensesEnabled 1\n"
      "HiddenServicePoWQueueRate {}\n"
      "HiddenServicePoWQueueBurst {}\n"
      "AvoidDiskWrites 1\n"
      "__OwningControllerProcess {}\n",
      *data, socks_port == 0 ? std::string("auto") : std::to_string(socks_port), *port_file, *service,
      hidden_service_port, hidden_service_port, kHiddenServiceMaxStreams, kIntroDosRatePerSecond,
      kIntroDosBurstPerSecond, kPowQueueRate, kPowQueueBurst, owner);
}

// Tries to bind the port and gives it back when sock closes on return, so the answer holds just
// for that moment: another process can take the port before Tor does. Failing to get a socket also
// counts as not free.
bool loopback_port_free(std::uint16_t port) {
  const Descriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  // A connection of the last Tor in TIME_WAIT does not hold the port.
  const int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Result<TorProgram> ensure_tor_installed(const TorPaths& paths, const TorSettings& settings) {
  const auto dirs = user_program_dirs(settings.program_dirs);
  // A program found in these folders wins over the bundle and is not compared with a digest; the
  // true flag marks it.
  if (auto system = find_program(dirs, "tor")) return TorProgram{*system, true};
  // Without a URL the search ends here, so a bundle installed earlier is not used either.
  if (trim_whitespace(settings.bundle_url).empty()) {
    std::string looked;
    for (const auto& dir : dirs) looked += (looked.empty() ? "" : ", ") + dir.string();
    return std::unexpected(fmt::format(
        "no Tor program found (looked for `tor` in {}) and no Tor bundle is configured (tor.bundle_url)",
        looked.empty() ? "no folder" : looked));
  }
  // Whatever the reason for refusing the installed bundle, from a missing record to a changed
  // program, a fresh install follows and the reason is dropped.
  if (auto installed = verified_bundle_program(paths.base, settings)) return TorProgram{*installed, false};
  auto installed = install_tor_bundle(paths.base, settings);
  if (!installed) return std::unexpected(installed.error());
  return TorProgram{*installed, false};
}

Result<ChildProcess> start_tor(const TorProgram& program, const TorPaths& paths) {
  SpawnSpec spec;
  spec.program = program.path;
  // Naming a defaults file of our own keeps Tor from reading the system-wide one. A successful
  // spawn does not show that Tor accepts the configuration; that comes out in wait_for_bootstrap.
  spec.args = {"-f", paths.torrc.string(), "--defaults-torrc", paths.torrc_defaults.string()};
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(fmt::format("failed to start {}: {}", program.path.string(), child.error()));
  return child;
}

Result<TorControl> wait_for_bootstrap(const TorPaths& paths, std::chrono::seconds timeout,
                                      const StillGoing& still_going) {
  // One deadline covers the three waits for port file, cookie and bootstrap. Each loop tries
  // before it looks at the clock, so something already there is found even when no time is left.
  // An error from still_going ends the wait early.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto time_left = [&] { return std::chrono::steady_clock::now() < deadline; };

  // Tor writes the port file once its control listener is open.
  std::optional<std::uint16_t> port;
  for (;;) {
    if (auto going = still_going(); !going) return std::unexpected(going.error());
    if (auto text = read_file_utf8(paths.control_port_file)) port = control_port_from_file_text(*text);
    if (port) break;
    if (!time_left()) {
      return std::unexpected(fmt::format("Tor did not open its control port within {}s", timeout.count()));
    }
    std::this_thread::sleep_for(kFileRetry);
  }
  std::string cookie;
  for (;;) {
    if (auto going = still_going(); !going) return std::unexpected(going.error());
    std::string why;
    if (auto text = read_bytes(paths.cookie)) {
      // The file may be missing or not yet filled, so another length is a reason to retry until
      // the deadline, not an error at once.
      if (text->size() == kCookieBytes) {
        cookie = std::move(*text);
        break;
      }
      why = fmt::format("{} bytes instead of {}", text->size(), kCookieBytes);
    } else {
      why = text.error();
    }
    if (!time_left()) return std::unexpected(fmt::format("could not read control cookie {}: {}", paths.cookie.string(), why));
    std::this_thread::sleep_for(kFileRetry);
  }

  auto connection = ControlConnection::connect_local(*port, std::chrono::seconds(5));
  if (!connection) return std::unexpected(connection.error());
  TorControl control{std::move(*connection), *port, 0};
  const std::string hex = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(cookie.data()), cookie.size()));
  // Authentication has to come first, as Tor refuses the requests below until then. The 32 cookie
  // bytes are sent as 64 hexadecimal digits.
  auto auth = control.connection.request("AUTHENTICATE " + hex);
  if (!auth) return std::unexpected(auth.error());
  if (!auth->ok()) return std::unexpected(fmt::format("control port authentication failed: {}", trimmed_reply(auth->raw)));
  // Ties Tor's life to this connection: Tor exits when it closes. An error return after this point
  // drops control and so ends Tor as well.
  auto own = control.connection.request("TAKEOWNERSHIP");
  if (!own) return std::unexpected(own.error());
  if (!own->ok()) return std::unexpected(fmt::format("Tor refused TAKEOWNERSHIP: {}", trimmed_reply(own->raw)));
  auto socks = control.connection.request("GETINFO net/listeners/socks");
  if (!socks) return std::unexpected(socks.error());
  const auto socks_port = socks->ok() ? socks_listener_port(*socks) : std::nullopt;
  if (!socks_port) return std::unexpected(fmt::format("Tor named no SOCKS listener: {}", trimmed_reply(socks->raw)));
  control.socks_port = *socks_port;

  for (;;) {
    auto phase = control.connection.request("GETINFO status/bootstrap-phase");
    if (!phase) return std::unexpected(phase.error());
    // A reply without a readable PROGRESS= value counts as not ready, and the question is repeated
    // until the deadline.
    if (auto progress = bootstrap_progress(phase->raw); progress && *progress >= 100) return control;
    if (!time_left()) {
      return std::unexpected(fmt::format("Tor did not finish bootstrapping within {}s (last response: {})",
                                         timeout.count(), trimmed_reply(phase->raw)));
    }
    std::this_thread::sleep_for(kPollInterval);
    if (auto going = still_going(); !going) return std::unexpected(going.error());
  }
}

// Makes one attempt without waiting, unlike the loop in wait_for_bootstrap, so Tor must have
// written its cookie already.
Result<std::string> control_cookie_hex(const TorPaths& paths) {
  auto text = read_bytes(paths.cookie);
  if (!text || text->size() != kCookieBytes) {
    return std::unexpected(fmt::format("could not read control cookie {}: {}", paths.cookie.string(),
                                       text ? fmt::format("{} bytes instead of {}", text->size(), kCookieBytes)
                                            : text.error()));
  }
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

// The length must be 56 + 6 = 62 characters. Just the form is checked: upper-case letters, the
// digits 0, 1, 8 and 9 and names with a subdomain fail, but the checksum inside the address is not
// tested.
bool is_v3_onion_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".onion";
  if (name.size() != 56 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return std::all_of(name.begin(), name.end() - kSuffix.size(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// A missing or blank file gives an empty optional, meaning no name yet, while wrong content is an
// error. A caller can so wait in the first case and give up in the second.
Result<std::optional<std::string>> read_onion_hostname(const std::filesystem::path& hidden_service_dir) {
  const std::string kNoName =
      "the hidden service's hostname file holds no v3 onion address (56 base32 characters and .onion)";
  // Only a regular file, never waited on: a FIFO or device there would hold
  // the start (and every later one) for good. Tor writes one name and a
  // line break; a longer file is no name either.
  auto text = read_file_utf8(hidden_service_dir / "hostname", kHostnameFileCap);
  if (!text) {
    switch (text.error().kind) {
      case IoErrorKind::not_found: return std::optional<std::string>();
      case IoErrorKind::invalid_data: return std::unexpected(kNoName);
      default:
        return std::unexpected(fmt::format("the hidden service's hostname file could not be read: {}",
                                           outside_text(text.error().message)));
    }
  }
  const std::string_view trimmed = trim_whitespace(*text);
  if (trimmed.empty()) return std::optional<std::string>();
  if (!is_v3_onion_name(trimmed)) return std::unexpected(kNoName);
  // trimmed points into text, so the name is copied before text goes away.
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace qeln::desktop
