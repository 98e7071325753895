#pragma once
// Error values of the network operations (frames, outbound requests, SOCKS5).
// Callers print or log `message`; the inbound handler also branches on `kind`
// (invalid data and timed out earn a penalty, an early close does not).

#include <expected>
#include <string>

#include <boost/system/error_code.hpp>

namespace qeln::p2p {

enum class NetErrorKind {
  invalid_data,
  invalid_input,
  timed_out,
  unexpected_eof,  // the peer closed before the expected bytes arrived
  not_connected,
  write_zero,
  other,
  system,  // an error of the stream or the system, passed through (see `code`)
};

struct NetError {
  NetErrorKind kind = NetErrorKind::other;
  std::string message;
  boost::system::error_code code;  // set for NetErrorKind::system
};

template <class T>
using NetResult = std::expected<T, NetError>;
using NetStatus = std::expected<void, NetError>;

inline std::unexpected<NetError> net_error(NetErrorKind kind, std::string message) {
  return std::unexpected(NetError{kind, std::move(message), {}});
}

// An errno value as the system's error.
inline boost::system::error_code system_error_code(int value) { return {value, boost::system::system_category()}; }

// The system's error with its own text.
inline std::unexpected<NetError> net_error(const boost::system::error_code& code) {
  return std::unexpected(NetError{NetErrorKind::system, code.message(), code});
}

}  // namespace qeln::p2p
