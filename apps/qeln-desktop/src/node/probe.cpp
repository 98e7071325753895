/*
 * Asks the program listening at a host:port address for an HTTP page over a plain non-blocking
 * socket, and judges from the reply whether a QELN node is there. Both the probe and the page
 * reader go through exchange, which connects, sends one GET and collects the reply; body_of then
 * cuts out the body. The probe also checks the status line and the JSON shape, and sorts failures
 * into no listener, silent or other. No state is kept between calls, and the calling thread blocks
 * until the exchange ends.
 */
#include "node/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cctype>
#include <chrono>

#include <fmt/core.h>

#include "ledger/descriptor.h"
#include "state/json_members.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Each stage gets its own allowance, so the socket waits of one exchange can add up to 2 + 2 + 2 =
// 6 s, with name resolution on top.
constexpr auto kConnectTimeout = 2s;
constexpr auto kIoTimeout = 2s;
// Both caps count the head as well as the body.
constexpr std::size_t kProbeReplyCap = 64 * 1024;
constexpr std::size_t kReaderReplyCap = 1024 * 1024;

// Clamped at zero because poll takes a negative time-out as "wait for ever".
int remaining_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The remaining time is worked out anew after each EINTR, so signals can't stretch the deadline.
// An error or hang-up on the socket also counts as ready; the caller's next socket call reports
// it.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Connects to the first address the text resolves to; nothing held when it fails.
Descriptor connect_to(std::string_view addr) {
  // The last colon splits off the port, so "[::1]:8080" gives host "[::1]" and port "8080"; the
  // brackets are then removed, as getaddrinfo wants the bare address.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return {};
  Descriptor sock(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) {
    ::freeaddrinfo(found);
    return {};
  }
  const int rc = ::connect(sock.get(), found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0 && errno != EINPROGRESS) return {};
  // A non-blocking connect is still under way here. Writability only says that it has ended;
  // SO_ERROR tells whether it succeeded.
  if (rc != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (!wait_ready(sock.get(), POLLOUT, SteadyClock::now() + kConnectTimeout) ||
        ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return {};
    }
  }
  return sock;
}

bool write_all(int fd, std::string_view bytes) {
  // One deadline covers the whole request, not each send.
  const auto deadline = SteadyClock::now() + kIoTimeout;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The whole reply as far as Content-Length (or the peer's close) ends it;
// none on a time-out (said in *timed_out), an error or a reply past the cap.
std::optional<std::string> read_reply(int fd, std::size_t cap, bool* timed_out) {
  const auto deadline = SteadyClock::now() + kIoTimeout;
  std::string reply;
  std::optional<std::size_t> expected_size;
  char buf[4096];
  for (;;) {
    if (expected_size && reply.size() >= *expected_size) return reply;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close ends the reply even when fewer bytes came than Content-Length announced.
    if (n == 0) return reply;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_ready(fd, POLLIN, deadline)) continue;
        if (timed_out != nullptr) *timed_out = true;
      }
      return std::nullopt;
    }
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > cap) return std::nullopt;
    if (!expected_size) {
      const auto head_end = reply.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      // Content-Length, matched without regard to case.
      std::string head = reply.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        std::size_t length = 0;
        // 17 is the length of the matched text, line break included, so i lands just after the
        // colon.
        std::size_t i = at + 17;
        while (i < head.size() && head[i] == ' ') ++i;
        bool digits = false;
        while (i < head.size() && std::isdigit(static_cast<unsigned char>(head[i]))) {
          length = length * 10 + static_cast<std::size_t>(head[i] - '0');
          digits = true;
          // Checked at each digit, so a long number is refused before it can overflow.
          if (length > cap) return std::nullopt;
          ++i;
        }
        // With the head ending at 60 and a length of 20, the reply is complete at 60 + 4 + 20 = 84
        // bytes. Without digits the size stays unknown and reading goes on until the peer closes.
        if (digits) expected_size = head_end + 4 + length;
      }
    }
  }
}

std::optional<std::string> exchange(std::string_view addr, std::string_view path, std::size_t cap, bool* connected,
                                    bool* timed_out) {
  const Descriptor socket = connect_to(addr);
  if (!socket) return std::nullopt;
  if (connected != nullptr) *connected = true;
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, addr);
  if (!write_all(socket.get(), request)) {
    if (timed_out != nullptr) *timed_out = true;
    return std::nullopt;
  }
  return read_reply(socket.get(), cap, timed_out);
}

std::optional<std::string_view> body_of(std::string_view reply) {
  const auto split = reply.find("\r\n\r\n");
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view body = reply.substr(split + 4);
  if (const auto next = body.find("\r\n\r\n"); next != std::string_view::npos) body = body.substr(0, next);
  return body;
}

}  // namespace

// The prefix is 12 characters long; the check of the next one turns away a code such as "2000".
bool is_ok_status_line(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 200") && !reply.starts_with("HTTP/1.0 200")) return false;
  return reply.size() > 12 && (reply[12] == ' ' || reply[12] == '\r');
}

bool is_node_status_body(std::string_view body) {
  const TopLevelJson top = read_top_level(body);
  if (top.shape != TopLevelJson::Shape::object) return false;
  if (top.find("height") != nullptr && top.find("tip_hash") != nullptr) return true;
  // An object whose sole member is a string "error" also passes as a node's: {"error":"x"} does,
  // {"error":"x","code":1} does not.
  const std::string_view* error = top.find("error");
  return error != nullptr && top.members.size() == 1 && error->starts_with("\"");
}

std::string port_held_text(std::string_view addr) {
  return fmt::format("something other than a QELN node answers on {}", addr);
}

// The "2 s" is fixed text and has to be changed together with kIoTimeout.
std::string port_silent_text(std::string_view addr) {
  return fmt::format("nothing answers on {} within 2 s (the program there takes connections but does not reply)",
                     addr);
}

ProbeOutcome probe_node_rpc(std::string_view addr) {
  bool connected = false;
  bool timed_out = false;
  auto reply = exchange(addr, "/api/status", kProbeReplyCap, &connected, &timed_out);
  // The order matters: a missing reply alone can't tell these cases apart, so the two flags are
  // looked at first. A connect that times out counts as no_listener, not silent.
  if (!connected) return ProbeOutcome::no_listener;
  if (timed_out) return ProbeOutcome::silent;
  if (!reply || !is_ok_status_line(*reply)) return ProbeOutcome::other;
  auto body = body_of(*reply);
  return body && is_node_status_body(*body) ? ProbeOutcome::node : ProbeOutcome::other;
}

// The status line is not looked at, so the body of an error reply is returned like any other.
std::optional<std::string> http_get_node(std::string_view addr, std::string_view path) {
  auto reply = exchange(addr, path, kReaderReplyCap, nullptr, nullptr);
  if (!reply) return std::nullopt;
  auto body = body_of(*reply);
  if (!body) return std::nullopt;
  return std::string(*body);
}

}  // namespace qeln::desktop
