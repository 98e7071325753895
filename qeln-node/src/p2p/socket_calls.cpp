/*
 * Turns single socket system calls into values a caller can test. Sends and receives hand their
 * raw result to one converter, which yields a byte count or the errno, while the look and the two
 * ioctl queries sort out theirs on the spot. Nothing here loops, so a short count or EINTR is the
 * caller's to handle.
 */
#include "p2p/socket_calls.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace qeln::p2p {
namespace {

// Takes the call's result directly, because errno must be read before another library call can
// overwrite it.
SocketMove moved(ssize_t n) {
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

}  // namespace

SocketMove send_now(int socket, std::span<const char> bytes) {
  return moved(::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
}

SocketMove send_now(int socket, std::span<const char> head, std::span<const char> body) {
  // Left unfilled at first: msg_iovlen tells the kernel how many entries to read.
  iovec parts[2];
  msghdr message{};
  message.msg_iov = parts;
  if (!head.empty()) {
    parts[0] = {const_cast<char*>(head.data()), head.size()};
    parts[1] = {const_cast<char*>(body.data()), body.size()};
    message.msg_iovlen = 2;
  } else {
    parts[0] = {const_cast<char*>(body.data()), body.size()};
    message.msg_iovlen = 1;
  }
  return moved(::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL));
}

SocketMove receive_now(int socket, std::span<char> buffer) {
  return moved(::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT));
}

SocketLook look_now(int socket) {
  char byte = 0;
  const ssize_t seen = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (seen > 0) return SocketLook::bytes;
  // One byte was asked for, so 0 cannot come from an empty buffer.
  if (seen == 0) return SocketLook::peer_end;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SocketLook::nothing_yet;
  return SocketLook::failed;
}

std::optional<std::size_t> bytes_waiting(int socket) {
  int waiting = 0;
  // A negative count is rejected before the cast, which would make it huge.
  if (::ioctl(socket, FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
  return static_cast<std::size_t>(waiting);
}

std::optional<std::size_t> bytes_unacknowledged(int socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

}  // namespace qeln::p2p
