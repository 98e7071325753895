#pragma once
// Tor's control protocol on the local control port: one connection, one
// command at a time, each reply read to its final line ("250 OK"), every
// read bounded by a time-out and every reply by a size cap.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/descriptor.h"
#include "ledger/error.h"

namespace qeln::desktop {

inline constexpr std::chrono::seconds kControlReadTimeout{5};
inline constexpr std::size_t kControlReplyCap = 64 * 1024;

struct ControlReply {
  int status = 0;                  // of the final line, e.g. 250
  std::vector<std::string> lines;  // each line's text after "NNN-", "NNN+" or "NNN "
  std::string raw;                 // the reply as received, line breaks included
  bool ok() const { return status == 250; }
};

// Parses one complete reply; none while the text holds no final line yet.
// Errors: a line that does not begin with three digits and a separator.
Result<std::optional<ControlReply>> parse_control_reply(std::string_view text);

class ControlConnection {
 public:
  ControlConnection() = default;
  // Takes the connected socket over; it is closed with the connection.
  explicit ControlConnection(int fd) : fd_(fd) {}

  // 127.0.0.1:port, at most `timeout` to connect. Error: "control port
  // connect failed: {}".
  static Result<ControlConnection> connect_local(std::uint16_t port, std::chrono::milliseconds timeout);

  // Sends the command and CRLF, reads the whole reply (all of it `within`
  // when that is given, else each read within kControlReadTimeout). Errors:
  // "control port write failed: {}", "control port read failed: {}" (also a
  // time-out, "no reply within {} ms", a closed connection, a reply past the
  // cap or one that does not parse).
  Result<ControlReply> request(std::string_view command,
                               std::optional<std::chrono::milliseconds> within = std::nullopt);

  // Blocks until Tor closes the connection (or it breaks); data Tor sends
  // meanwhile is dropped.
  void wait_until_closed();

  bool is_open() const { return fd_.valid(); }

 private:
  Descriptor fd_;
  std::string pending_;  // bytes past the last reply
};

// How long a Tor that runs has to answer before it counts as not answering.
inline constexpr std::chrono::milliseconds kTorAnswerWait{1500};

// Whether Tor answers on its control port now: a connection of its own
// (made within `within`) asks PROTOCOLINFO, which needs no authentication,
// and has the whole reply within `within`. Errors: "control port connect failed: {}", "control port read
// failed: no reply within {} ms" and the other texts of request().
Status control_port_answers(std::uint16_t port, std::chrono::milliseconds within);

// Whether the running Tor answers on its control port and, in its own view,
// reaches the network: a connection of its own authenticates with the
// cookie (lower-case hex) and asks "GETINFO network-liveness" ("up" or
// "down"; a Tor that does not know the key is asked "GETINFO
// status/circuit-established"), all within `within`. True: it does; false:
// it answers but sees no network. Errors: the texts of control_port_answers
// and "control port authentication failed: {}".
Result<bool> tor_sees_network(std::uint16_t port, std::string_view cookie_hex, std::chrono::milliseconds within);

// The bootstrap percentage in a reply to "GETINFO status/bootstrap-phase":
// the first "PROGRESS=" token whose value (trailing quotation marks removed)
// reads as a number of 0 to 255; none without one.
std::optional<std::uint8_t> bootstrap_progress(std::string_view reply);

// The port of the first 127.0.0.1 listener in a reply to "GETINFO
// net/listeners/socks".
std::optional<std::uint16_t> socks_listener_port(const ControlReply& reply);

// The port in the file ControlPortWriteToFile writes ("PORT=127.0.0.1:N").
std::optional<std::uint16_t> control_port_from_file_text(std::string_view text);

}  // namespace qeln::desktop
