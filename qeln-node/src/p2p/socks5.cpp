/*
 * Opens a TCP stream to a named host through a SOCKS5 proxy. After the dial, the greeting, method
 * choice, request and reply follow strictly in turn on one socket, and each read asks for an exact
 * number of bytes. The dial and every step share one deadline, and a failure at any step ends the
 * coroutine, which closes the socket with it.
 */
#include "p2p/socks5.h"

#include <array>
#include <string_view>

#include "p2p/dial.h"

namespace qeln::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char kVersion = 5;
constexpr char kNoAuthentication = 0;
constexpr char kConnect = 1;
constexpr char kDomainName = 3;
constexpr std::string_view kTimedOut = "SOCKS5 exchange timed out";

}  // namespace

std::string socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code " + std::to_string(code);
  }
}

asio::awaitable<NetResult<tcp::socket>> socks5_connect(std::string proxy_addr, std::string target_host,
                                                        std::uint16_t target_port, SteadyTime deadline) {
  if (target_host.empty()) co_return net_error(NetErrorKind::invalid_input, "target host name is empty");
  // The length travels in a single byte: 256 would be sent as 0 and the proxy would misread the
  // rest of the request.
  if (target_host.size() > 255) co_return net_error(NetErrorKind::invalid_input, "target host name too long");
  auto dialed = co_await dial(std::move(proxy_addr), deadline);
  if (!dialed) co_return std::unexpected(std::move(dialed.error()));
  tcp::socket socket = std::move(*dialed);

  // The middle 1 is the number of methods offered, so the proxy can only pick that one or refuse.
  const std::array<char, 3> greeting{kVersion, 1, kNoAuthentication};
  if (auto sent = co_await write_all_until(socket, greeting, deadline, kTimedOut); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  std::array<char, 2> choice{};
  if (auto got = co_await read_exact_until(socket, choice, deadline, kTimedOut); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  if (choice[0] != kVersion) co_return net_error(NetErrorKind::invalid_data, "proxy sent an unexpected protocol version");
  if (choice[1] != kNoAuthentication) {
    co_return net_error(NetErrorKind::other, "proxy refused the authentication methods offered");
  }

  // The braces build the string from single characters, so the zero byte is kept and does not end
  // it. An 11-character host with port 443 gives 5 1 0 3 11, the name, then 1 187 (443 = 1 * 256 +
  // 187), high byte first.
  std::string request{kVersion, kConnect, 0, kDomainName, static_cast<char>(target_host.size())};
  request += target_host;
  request.push_back(static_cast<char>(target_port >> 8));
  request.push_back(static_cast<char>(target_port & 0xFF));
  if (auto sent = co_await write_all_until(socket, request, deadline, kTimedOut); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  std::array<char, 4> reply{};
  if (auto got = co_await read_exact_until(socket, reply, deadline, kTimedOut); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  if (reply[0] != kVersion) co_return net_error(NetErrorKind::invalid_data, "proxy sent an unexpected protocol version");
  // A refusal returns before the bound address is read, since the socket is dropped anyway.
  if (reply[1] != 0) {
    co_return net_error(NetErrorKind::other,
                        "proxy refused the connection: " + socks5_reply_text(static_cast<std::uint8_t>(reply[1])));
  }
  // The bound address that follows is of no use to us, but must be consumed.
  std::size_t rest = 0;
  // Each size is the address plus two port bytes; a name carries its own length byte, which has to
  // be read first.
  switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      std::array<char, 1> length{};
      if (auto got = co_await read_exact_until(socket, length, deadline, kTimedOut); !got) {
        co_return std::unexpected(std::move(got.error()));
      }
      // Without the unsigned cast, a length above 127 would turn negative where char is signed.
      // The largest, 255 + 2 = 257, just fits the buffer below.
      rest = static_cast<unsigned char>(length[0]) + std::size_t{2};
      break;
    }
    default:
      co_return net_error(NetErrorKind::invalid_data, "proxy sent an unknown address type");
  }
  std::array<char, 257> bound{};
  // Reading fewer bytes would leave proxy data at the head of the target's stream, and reading
  // more would swallow the target's first bytes.
  if (auto got = co_await read_exact_until(socket, std::span<char>(bound.data(), rest), deadline, kTimedOut); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  co_return std::move(socket);
}

}  // namespace qeln::p2p
