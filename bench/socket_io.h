#pragma once
// Blocking reads and writes on a connected socket, for the benchmark
// programs' own clients and servers.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qeln::bench {

// True once every byte is sent; false when the connection fails first.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True once `size` bytes are in `out`; false when the connection ends first.
inline bool receive_exactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One P2P frame: its header, then the payload its length announces (no
// other check), into `payload`.
inline bool receive_frame(int fd, std::string& payload) {
  unsigned char header[8];
  if (!receive_exactly(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
  const std::uint32_t length = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                               (std::uint32_t{header[6]} << 8) | header[7];
  payload.resize(length);
  return receive_exactly(fd, payload.data(), length);
}

// Everything until the other side closes (or the connection fails).
inline std::string receive_all(int fd) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace qeln::bench
