/*
 * Talks to Tor over its local control port. ControlConnection::request sends one command and
 * collects bytes in pending_ until parse_control_reply finds a whole reply there; bytes past it
 * stay for the next request, so requests on one connection must follow one another. The two probes
 * open connections of their own and close them on return. The last functions read a port or a
 * percentage out of replies or the port file without touching a socket.
 */
#include "tor/tor_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "ledger/text.h"
#include "net/outside_text.h"

namespace qeln::desktop {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "host:port" with host 127.0.0.1; the port.
std::optional<std::uint16_t> loopback_port(std::string_view host_port) {
  constexpr std::string_view kPrefix = "127.0.0.1:";
  if (!host_port.starts_with(kPrefix)) return std::nullopt;
  auto port = parse_unsigned_decimal(host_port.substr(kPrefix.size()), 65535);
  if (!port || *port == 0 || host_port[kPrefix.size()] == '+') return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

// Starts at the beginning of the text on each call and keeps no state, so the caller can append
// bytes and try again. "250-a=1" and "250 OK" give the lines "a=1" and "OK" with status 250;
// without the line break after "OK" the result is none, not an error.
Result<std::optional<ControlReply>> parse_control_reply(std::string_view text) {
  ControlReply reply;
  std::size_t at = 0;
  bool in_data = false;  // inside a "NNN+" data block, which ends with "."
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return std::optional<ControlReply>{};
    const std::string_view line = text.substr(at, end - at);
    at = end + 2;
    if (in_data) {
      if (line == ".") {
        in_data = false;
      } else {
        // A leading "." is doubled inside data.
        reply.lines.emplace_back(line.starts_with("..") ? line.substr(1) : line);
      }
      continue;
    }
    if (line.size() < 4 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) ||
        (line[3] != '-' && line[3] != '+' && line[3] != ' ')) {
      return std::unexpected(fmt::format("malformed reply line: {}", outside_text(line)));
    }
    reply.lines.emplace_back(line.substr(4));
    if (line[3] == '+') in_data = true;
    if (line[3] == ' ') {
      reply.status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      // The text may already hold the start of another reply, so raw ends with this one; request
      // removes exactly raw.size() bytes.
      reply.raw = std::string(text.substr(0, at));
      return std::optional<ControlReply>{std::move(reply)};
    }
  }
  return std::optional<ControlReply>{};
}

// The socket starts non-blocking so that poll can bound the connect, then goes back to blocking
// with send and receive time-outs, which request relies on. conn owns the descriptor early, so
// each later error return closes it.
Result<ControlConnection> ControlConnection::connect_local(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto failed = [](int err) { return std::unexpected(fmt::format("control port connect failed: {}", errno_text(err))); };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(errno);
  ControlConnection conn(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return failed(errno);
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return failed(ETIMEDOUT);
    if (ready < 0) return failed(errno);
    // poll also reports a refused connect as ready, so the outcome has to be read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failed(err);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(kControlReadTimeout.count()), 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return conn;
}

Result<ControlReply> ControlConnection::request(std::string_view command,
                                               std::optional<std::chrono::milliseconds> within) {
  // One deadline covers all reads of the reply. Without `within` it is not used, and the socket's
  // receive time-out bounds each read instead.
  const auto deadline = std::chrono::steady_clock::now() + within.value_or(std::chrono::milliseconds(0));
  if (!fd_) return std::unexpected(std::string("control port write failed: not connected"));
  const std::string line = std::string(command) + "\r\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // One send may take just part of the line, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error here instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("control port write failed: {}", errno_text(n < 0 ? errno : EPIPE)));
    sent += static_cast<std::size_t>(n);
  }
  auto read_failed = [](std::string_view why) { return std::unexpected(fmt::format("control port read failed: {}", why)); };
  for (;;) {
    // Parsing comes before reading, because a whole reply may be in pending_ already and a read
    // would then wait for nothing.
    auto parsed = parse_control_reply(pending_);
    if (!parsed) return read_failed(parsed.error());
    if (*parsed) {
      pending_.erase(0, (*parsed)->raw.size());
      return std::move(**parsed);
    }
    // Tested before each read, so pending_ holds at most 65536 + 4096 = 69632 bytes.
    if (pending_.size() > kControlReplyCap) return read_failed(fmt::format("reply longer than {} bytes", kControlReplyCap));
    if (within) {
      // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down would report the
      // time-out early. Once the deadline has passed, poll is not called and ready is 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return read_failed(errno_text(errno));
      if (ready == 0) return read_failed(fmt::format("no reply within {} ms", within->count()));
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(errno_text(errno));
    if (n == 0) return read_failed("connection closed by Tor");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void ControlConnection::wait_until_closed() {
  if (!fd_) return;
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    char buffer[4096];
    // poll has done the waiting; MSG_DONTWAIT keeps recv from blocking when there turns out to be
    // nothing to read. A result of 0 is the orderly close, and an error other than an interruption
    // or an empty socket ends the wait too.
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

// `within` applies to the connect and to the reply separately: with 1500 ms the two waits can add
// up to 3000 ms.
Status control_port_answers(std::uint16_t port, std::chrono::milliseconds within) {
  auto connection = ControlConnection::connect_local(port, within);
  if (!connection) return std::unexpected(connection.error());
  auto reply = connection->request("PROTOCOLINFO 1", within);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok()) return std::unexpected(fmt::format("PROTOCOLINFO answered {}", reply->status));
  return {};
}

// Unlike control_port_answers, this shares one end time between the connect and the requests. It
// does not send TAKEOWNERSHIP, so Tor goes on running when this connection closes.
Result<bool> tor_sees_network(std::uint16_t port, std::string_view cookie_hex, std::chrono::milliseconds within) {
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + within;
  auto left = [&] {
    // At least 1 ms, so that an exhausted wait still reaches request and ends there as a time-out.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::ceil<std::chrono::milliseconds>(end - steady_clock::now()));
  };
  // A time-out names the whole wait, whichever request it ended.
  auto failed = [&](const std::string& error) {
    return std::unexpected(error.find("no reply within") == std::string::npos
                               ? error
                               : fmt::format("control port read failed: no reply within {} ms", within.count()));
  };
  auto connection = ControlConnection::connect_local(port, within);
  if (!connection) return std::unexpected(connection.error());
  auto auth = connection->request("AUTHENTICATE " + std::string(cookie_hex), left());
  if (!auth) return failed(auth.error());
  if (!auth->ok()) {
    return std::unexpected(fmt::format("control port authentication failed: {}", outside_text(trim_whitespace(auth->raw))));
  }
  // One line "key=value" of a GETINFO reply; none when Tor does not know the key.
  auto info = [&](std::string_view key) -> Result<std::optional<std::string>> {
    auto reply = connection->request("GETINFO " + std::string(key), left());
    if (!reply) return failed(reply.error());
    // A refusal is an answer, not a failure: none lets the next key be tried, while a broken
    // connection stays an error.
    if (!reply->ok()) return std::optional<std::string>{};
    const std::string prefix = std::string(key) + "=";
    for (const std::string& line : reply->lines) {
      if (line.starts_with(prefix)) return std::optional<std::string>(std::string(trim_whitespace(line.substr(prefix.size()))));
    }
    return std::optional<std::string>{};
  };
  auto liveness = info("network-liveness");
  if (!liveness) return std::unexpected(liveness.error());
  if (*liveness) return **liveness == "up";
  auto circuits = info("status/circuit-established");
  if (!circuits) return std::unexpected(circuits.error());
  // An empty optional compares unequal to "1", so a Tor that refuses this key as well counts as
  // seeing no network.
  return *circuits == "1";
}

std::optional<std::uint8_t> bootstrap_progress(std::string_view reply) {
  constexpr std::string_view kKey = "PROGRESS=";
  // In "BOOTSTRAP PROGRESS=85 TAG=x" the second token gives 85. A value past 255, such as
  // PROGRESS=300, is skipped and the search goes on.
  for (std::string_view token : split_unicode_whitespace(reply)) {
    if (!token.starts_with(kKey)) continue;
    token.remove_prefix(kKey.size());
    while (!token.empty() && token.back() == '"') token.remove_suffix(1);
    if (auto value = parse_unsigned_decimal(token, 255)) return static_cast<std::uint8_t>(*value);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> socks_listener_port(const ControlReply& reply) {
  constexpr std::string_view kKey = "net/listeners/socks=";
  for (const std::string& line : reply.lines) {
    std::string_view rest(line);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    while (!rest.empty()) {
      const std::size_t blank = rest.find(' ');
      std::string_view item = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
      if (auto port = loopback_port(item)) return port;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> control_port_from_file_text(std::string_view text) {
  constexpr std::string_view kKey = "PORT=";
  std::string_view line = trim_whitespace(text.substr(0, text.find('\n')));
  if (!line.starts_with(kKey)) return std::nullopt;
  return loopback_port(line.substr(kKey.size()));
}

}  // namespace qeln::desktop
