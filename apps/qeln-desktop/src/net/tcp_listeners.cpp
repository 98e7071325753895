/*
 * Asks the kernel over netlink which TCP sockets listen on a port, then ties them to processes by
 * socket inode. Each query dumps the IPv4 and IPv6 sockets into one list, two predicates judge
 * which IPv4 connections a socket accepts, and the links under /proc/<pid>/fd tell whose sockets
 * they are. A process counts as the listener when the two inode sets share a member. The state
 * kept between calls is the pid found last, which is checked again before it is returned.
 */
#include "net/tcp_listeners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/core.h>

#include "ledger/descriptor.h"
#include "ledger/text.h"

namespace qeln::desktop {
namespace {

constexpr unsigned kTcpListenState = 10;  // TCP_LISTEN of the kernel's states

// One dump of the listening TCP sockets of a family; appends those on `port`.
Status dump_family(int family, std::uint16_t port, std::vector<TcpListener>& out) {
  const Descriptor sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) return std::unexpected(fmt::format("socket diagnostics: {}", std::strerror(errno)));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // Header and request go out as one message, so the length covers the whole struct.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // The request takes a bit mask of states, not a state number: 1 << 10 is 1024, which selects
  // listening sockets alone.
  message.request.idiag_states = 1u << kTcpListenState;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(fmt::format("socket diagnostics: {}", std::strerror(errno)));
  }
  // The buffer is read in place as netlink headers, so it needs their alignment.
  alignas(nlmsghdr) char buffer[32768];
  // A dump may span several datagrams, so reading goes on until the kernel's NLMSG_DONE. An error
  // or an empty read ends it as a failure, though entries found before that stay in `out`.
  for (;;) {
    const ssize_t got = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(fmt::format("socket diagnostics: {}", got < 0 ? std::strerror(errno) : "no reply"));
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends a negative errno, hence the sign change before it becomes text.
        return std::unexpected(fmt::format("socket diagnostics: {}", std::strerror(-error->error)));
      }
      // A message too short for the fixed part must be passed over before it is read as an entry.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The request names no port, so the choice is made here; the kernel gives the port in
      // network order.
      if (ntohs(entry->id.idiag_sport) != port) continue;
      TcpListener listener;
      listener.family = entry->idiag_family;
      listener.port = port;
      listener.inode = entry->idiag_inode;
      std::memcpy(listener.address.data(), entry->id.idiag_src, listener.address.size());
      // Told only by the attribute; without it an IPv6 socket is taken as
      // IPv6-only.
      listener.v6_only = listener.family == AF_INET6;
      // What remains of the message after the fixed part is the attribute list, and RTA_NEXT
      // counts this number down as the loop advances.
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(entry) + 1); RTA_OK(a, attributes);
           a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          listener.v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      out.push_back(listener);
    }
  }
}

// The host of host:port ("[::]:28333" gives ::) as a family and address.
std::optional<TcpListener> listen_address(std::string_view host_port) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(trim_whitespace(host_port.substr(0, colon)));
  TcpListener out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    out.family = AF_INET6;
  } else {
    out.family = AF_INET;
  }
  // Only numeric addresses pass: "localhost:80" gives none, and so does an IPv6 address without
  // brackets, because it is tried as IPv4. The port and inode of the result stay 0.
  if (::inet_pton(out.family, host.c_str(), out.address.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

// Fails as a whole if either family cannot be dumped, so a partial list is not mistaken for a full
// one.
Result<std::vector<TcpListener>> tcp_listeners(std::uint16_t port) {
  std::vector<TcpListener> out;
  for (const int family : {AF_INET, AF_INET6}) {
    if (Status dumped = dump_family(family, port, out); !dumped) return std::unexpected(dumped.error());
  }
  return out;
}

bool takes_ipv4_from_outside(const TcpListener& listener) {
  const auto& a = listener.address;
  if (listener.family == AF_INET) return a[0] != 127;
  if (listener.family != AF_INET6 || listener.v6_only) return false;
  const bool any = std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
                      a[11] == 0xff;
  return any || (mapped && a[12] != 127);
}

// A socket's descriptor is a link reading "socket:[12345]". Dropping the 8 characters in front and
// the bracket behind leaves 14 - 9 = 5 digits, the inode. A link that cannot be read is skipped,
// and a directory error ends the walk with what was gathered so far.
std::vector<std::uint64_t> socket_inodes_of(pid_t pid) {
  std::vector<std::uint64_t> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    char target[64] = {};
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    if (auto inode = parse_unsigned_decimal(link.substr(8, link.size() - 9), UINT64_MAX)) out.push_back(*inode);
  }
  return out;
}

bool takes_ipv4_loopback(const TcpListener& listener) {
  const auto& a = listener.address;
  if (listener.family == AF_INET) {
    const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    return any || (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1);
  }
  if (listener.family != AF_INET6 || listener.v6_only) return false;
  const bool any = std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
                      a[11] == 0xff;
  return any || (mapped && a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1);
}

// A failed socket query also gives false, so false does not prove that the process is not
// listening.
bool process_listens(pid_t pid, std::uint16_t port, ListenerReach reach) {
  auto listeners = tcp_listeners(port);
  if (!listeners) return false;
  const std::vector<std::uint64_t> own = socket_inodes_of(pid);
  return std::any_of(listeners->begin(), listeners->end(), [&](const TcpListener& l) {
    const bool reaches = reach == ListenerReach::beyond_loopback ? takes_ipv4_from_outside(l) : takes_ipv4_loopback(l);
    return reaches && std::find(own.begin(), own.end(), l.inode) != own.end();
  });
}

namespace {

// The listeners on the address's port that take connections to it.
std::vector<std::uint64_t> listener_inodes_at(std::string_view host_port) {
  std::vector<std::uint64_t> out;
  const auto wanted = listen_address(host_port);
  const auto colon = host_port.rfind(':');
  const auto port = colon == std::string_view::npos ? std::nullopt
                                                    : parse_unsigned_decimal(trim_whitespace(host_port.substr(colon + 1)), 65535);
  if (!wanted || !port || *port == 0) return out;
  auto listeners = tcp_listeners(static_cast<std::uint16_t>(*port));
  if (!listeners) return out;
  for (const TcpListener& l : *listeners) {
    // The comparisons below cover all 16 bytes, so an IPv4 address depends on its last twelve
    // being zero.
    const bool any = std::all_of(l.address.begin(), l.address.end(), [](std::uint8_t b) { return b == 0; });
    const bool same_family = l.family == wanted->family;
    const bool dual = wanted->family == AF_INET && l.family == AF_INET6 && takes_ipv4_loopback(l);
    if ((same_family && (any || l.address == wanted->address)) || dual) out.push_back(l.inode);
  }
  return out;
}

// Reads the process's descriptors once, then looks up each inode in that list.
bool holds_any(pid_t pid, const std::vector<std::uint64_t>& inodes) {
  const std::vector<std::uint64_t> own = socket_inodes_of(pid);
  return std::any_of(inodes.begin(), inodes.end(),
                     [&](std::uint64_t inode) { return std::find(own.begin(), own.end(), inode) != own.end(); });
}

// The process found last, looked at first: a node stays the same process
// for many polls, and the whole process table need not be read each time.
std::atomic<pid_t> g_last_listening_process{0};

}  // namespace

std::optional<pid_t> process_listening_at(std::string_view host_port) {
  const std::vector<std::uint64_t> inodes = listener_inodes_at(host_port);
  if (inodes.empty()) return std::nullopt;
  // The remembered pid is only a hint. It must hold one of the current inodes, so a pid that has
  // ended or been reused falls through to the full scan.
  if (const pid_t last = g_last_listening_process.load(); last > 0 && holds_any(last, inodes)) return last;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Entries of /proc that are not numbers are no processes. The bound, 4194304, is the highest
    // pid limit of 64-bit Linux.
    const auto pid = parse_unsigned_decimal(it->path().filename().string(), 1u << 22);
    if (!pid || *pid == 0) continue;
    if (holds_any(static_cast<pid_t>(*pid), inodes)) {
      g_last_listening_process.store(static_cast<pid_t>(*pid));
      return static_cast<pid_t>(*pid);
    }
  }
  return std::nullopt;
}

}  // namespace qeln::desktop
