#pragma once
// The socket system calls of the peer side and the API, each made at once
// (never waiting, MSG_DONTWAIT): what the waits of deadline.h, the server's
// look at a waiting client, the connection table's eviction and the paced
// reply write are built from.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

namespace qeln::p2p {

// The bytes one call moved, or the errno it failed with (EAGAIN or
// EWOULDBLOCK: the socket is not ready now; EINTR: try again).
using SocketMove = std::expected<std::size_t, int>;

// Sends what the socket takes now of `bytes` (0 when it took none). A peer
// that is gone fails with EPIPE, never raises SIGPIPE.
SocketMove send_now(int socket, std::span<const char> bytes);

// The same for `head` followed by `body`, in one call (one segment where
// they fit) without joining them first; an empty `head` sends `body` alone.
SocketMove send_now(int socket, std::span<const char> head, std::span<const char> body);

// Receives what is there now, at most buffer.size() bytes; 0 at the peer's
// end of the stream.
SocketMove receive_now(int socket, std::span<char> buffer);

// What a look at a socket finds, without taking a byte.
enum class SocketLook {
  bytes,        // at least one byte is there
  peer_end,     // the peer closed its end with nothing more sent
  nothing_yet,  // not ready (or the look was interrupted)
  failed,       // reset, or not a connected socket
};
SocketLook look_now(int socket);

// The bytes received and waiting to be read; none when the socket cannot be
// asked (closed, or not a socket).
std::optional<std::size_t> bytes_waiting(int socket);

// The bytes sent on a TCP socket that the peer has not acknowledged yet
// (queued or in flight); none when the socket cannot be asked.
std::optional<std::size_t> bytes_unacknowledged(int socket);

}  // namespace qeln::p2p
