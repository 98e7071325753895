#pragma once
// Running Tor beside the node: the Tor folder in the data root, the torrc,
// finding (or installing) the Tor program, starting it, waiting over its
// control port until it has bootstrapped, and the hidden service's address.
// No state and no thread of its own; every call blocks its caller.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ledger/error.h"
#include "state/child_process.h"
#include "tor/tor_control.h"
#include "tor/tor_settings.h"

namespace qeln::desktop {

// Everything lies in <data root>/tor (folders 0700).
struct TorPaths {
  std::filesystem::path base;               // tor
  std::filesystem::path data;               // tor/data, Tor's DataDirectory
  std::filesystem::path hidden_service;     // tor/data/onion_service
  std::filesystem::path torrc;              // tor/torrc
  std::filesystem::path torrc_defaults;     // tor/torrc-defaults, kept empty
  std::filesystem::path control_port_file;  // tor/data/control_port
  std::filesystem::path cookie;             // tor/data/control_auth_cookie
};
TorPaths tor_paths(const std::filesystem::path& data_root);

// Every onion peer reaches the node from 127.0.0.1, so the node cannot tell
// Tor clients apart; Tor can, and bounds what one of them opens.
//
// Streams at once on one client's rendezvous circuit (one node's requests to
// ours, each on a connection of its own): a syncing peer has 4 block
// requests in flight, and its header page, pings and relays (a stream per
// transaction or block) come on top; 16 leaves that twice over, and one
// circuit at most half of the node's 32 places for the shared address. A
// stream beyond it closes the whole circuit, so a flooder pays a new
// introduction for every 16.
inline constexpr int kHiddenServiceMaxStreams = 16;
// Introductions each introduction point lets through (per second, and at
// once). An honest peer introduces itself once per rendezvous circuit,
// which it keeps for minutes; above the proof-of-work queue's rate, so that
// under a flood the queue (ordered by the work a client paid) decides who
// gets in, rather than the introduction points dropping blindly.
inline constexpr int kIntroDosRatePerSecond = 10;
inline constexpr int kIntroDosBurstPerSecond = 20;
// Rendezvous circuits the service builds per second (and at once) from its
// proof-of-work queue; beyond it the queue grows and Tor raises the work it
// asks of clients. Far above what 32 places need, far below Tor's default
// of 250.
inline constexpr int kPowQueueRate = 5;
inline constexpr int kPowQueueBurst = 10;

// The torrc: the folders, the SOCKS port `socks_port` (0: chosen by Tor at
// start), the control port chosen by Tor (written to control_port_file),
// cookie authentication, the hidden service forwarding port to
// 127.0.0.1:port with the limits above and Tor's proof-of-work defence,
// and Tor's end with the owner process. Fails for a folder path that torrc
// cannot carry.
Result<std::string> torrc_text(const TorPaths& paths, std::uint16_t hidden_service_port, pid_t owner,
                               std::uint16_t socks_port = 0);

// True when TCP 127.0.0.1:port can be bound now (nothing listens there).
bool loopback_port_free(std::uint16_t port);

struct TorProgram {
  std::filesystem::path path;
  bool system = false;  // found in the program folders, not our bundle
};

// `tor` from the program folders first; else the installed bundle when it
// still checks out; else the bundle downloaded and installed. Without any:
// "no Tor program found (looked for `tor` in {}) and no Tor bundle is
// configured (tor.bundle_url)".
Result<TorProgram> ensure_tor_installed(const TorPaths& paths, const TorSettings& settings);

// Starts the program with "-f torrc --defaults-torrc torrc-defaults", its
// standard streams on /dev/null, in a process group of its own. Error:
// "failed to start {}: {}".
Result<ChildProcess> start_tor(const TorProgram& program, const TorPaths& paths);

struct TorControl {
  ControlConnection connection;  // authenticated; Tor ends when it closes
  std::uint16_t control_port = 0;
  std::uint16_t socks_port = 0;
};

// Between polls; an error text ends the wait with that text (Tor exited,
// the start was cancelled).
using StillGoing = std::function<Status()>;

// Within `timeout`: waits for the control port file and the cookie, connects,
// authenticates, takes ownership (Tor ends when this connection closes),
// learns the SOCKS port and polls "GETINFO status/bootstrap-phase" every
// 500 ms until PROGRESS reaches 100. Errors: "could not read control cookie
// {}: {}", "control port connect failed: {}", "control port authentication
// failed: {}", the control connection's texts, "Tor did not finish
// bootstrapping within {}s (last response: {})", and still_going's.
Result<TorControl> wait_for_bootstrap(const TorPaths& paths, std::chrono::seconds timeout,
                                      const StillGoing& still_going);

// The control cookie Tor wrote, as lower-case hex (what AUTHENTICATE takes).
// Errors: "could not read control cookie {}: {}".
Result<std::string> control_cookie_hex(const TorPaths& paths);

// True for a v3 onion name: 56 characters of lower-case base32 and ".onion".
bool is_v3_onion_name(std::string_view name);

inline constexpr std::size_t kHostnameFileCap = 256;

// The trimmed hostname file of the hidden-service folder; none when it is
// missing, unreadable or blank. Anything but a v3 onion name (or a file
// longer than kHostnameFileCap) fails: "the hidden service's hostname file
// holds no v3 onion address (56 base32 characters and .onion)".
Result<std::optional<std::string>> read_onion_hostname(const std::filesystem::path& hidden_service_dir);

}  // namespace qeln::desktop
