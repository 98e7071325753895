/*
 * Turns message payloads into length-prefixed frames and back, on top of the timed socket reads
 * and writes of p2p/deadline.h. The read_frame overloads all go through read_frame_by and differ
 * only in their deadlines and admission. It reads the header, checks the length, asks for
 * admission, and only then allocates and reads the payload, whose magic and UTF-8 are checked
 * last. Writing shares its refusals with encode_frame through frame_header_for. Nothing is kept
 * between calls: size limit, magic and time-outs come from the settings each time.
 */
#include "p2p/frame.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ledger/text.h"
#include "p2p/deadline.h"
#include "p2p/settings.h"

namespace qeln::p2p {

namespace asio = boost::asio;

namespace {

// Each cast keeps the low 8 bits of the shifted value, so the byte order does not depend on the
// host: 0x01020304 is appended as 01 02 03 04.
void put_u32_be(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Each shifted byte is widened to 32 unsigned bits first; promoted to a signed int instead, a top
// byte of 0x80 or more would be shifted into the sign bit.
std::uint32_t get_u32_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The header of the frame for `payload`, with encode_frame's refusals.
Result<std::string> frame_header_for(std::string_view payload, std::uint32_t magic) {
  if (payload.empty()) return std::unexpected(std::string("frame payload cannot be empty"));
  const std::uint64_t max = max_message_size_bytes();
  if (payload.size() > max) {
    return std::unexpected(fmt::format("frame payload too large: size={} max={}", payload.size(), max));
  }
  // Matters when the configured maximum is itself above 32 bits: without it the cast below would
  // wrap, and a payload of 2^32 + 5 bytes would be announced as 5.
  if (payload.size() > 0xFFFFFFFFull) return std::unexpected(std::string("frame payload length overflow"));
  std::string header;
  header.reserve(kFrameHeaderBytes);
  put_u32_be(header, magic);
  put_u32_be(header, static_cast<std::uint32_t>(payload.size()));
  return header;
}

}  // namespace

Result<std::string> encode_frame(std::string_view payload, std::uint32_t magic) {
  auto frame = frame_header_for(payload, magic);
  if (!frame) return frame;
  // `frame` holds only the 8 header bytes so far; reserving the full size lets the append copy the
  // payload without another reallocation.
  frame->reserve(payload.size() + kFrameHeaderBytes);
  frame->append(payload);
  return frame;
}

FrameHeader decode_frame_header(std::span<const std::uint8_t, kFrameHeaderBytes> bytes) {
  return FrameHeader{get_u32_be(bytes.data()), get_u32_be(bytes.data() + 4)};
}

NetStatus check_frame_length(std::uint32_t length) {
  if (length == 0) return net_error(NetErrorKind::invalid_data, "p2p frame payload length cannot be zero");
  const std::uint64_t max = max_message_size_bytes();
  if (length > max) {
    return net_error(NetErrorKind::invalid_data, fmt::format("p2p frame payload too large: size={} max={}", length, max));
  }
  return {};
}

// The magic is compared first, so a frame of another network is reported as such even when its
// text is also malformed. The payload is taken by value and handed back, so a caller that moves it
// in pays for no copy.
NetResult<std::string> check_frame_payload(std::uint32_t frame_magic, std::string payload) {
  const std::uint32_t expected = network_magic();
  if (frame_magic != expected) {
    return net_error(NetErrorKind::invalid_data,
                     fmt::format("frame network magic mismatch: expected={} got={}", expected, frame_magic));
  }
  if (const std::size_t bad = utf8_valid_up_to(payload); bad != std::string_view::npos) {
    return net_error(NetErrorKind::invalid_data,
                     fmt::format("frame payload utf8 invalid: invalid utf-8 sequence from index {}", bad));
  }
  return payload;
}

asio::awaitable<NetStatus> read_exact_with_timeout(asio::ip::tcp::socket& socket, std::span<char> buffer) {
  co_return co_await read_exact_until(socket, buffer, deadline_after(read_timeout_ms()), "p2p frame read timeout");
}

namespace {

// `deadline` of none: the header within read_timeout_ms from its start (by
// `header_deadline` when one is given), the payload paced (PacedDeadline);
// neither past `until`.
asio::awaitable<NetResult<std::string>> read_frame_by(asio::ip::tcp::socket& socket,
                                                      std::optional<SteadyTime> deadline,
                                                      const FrameAdmission& admit,
                                                      std::optional<SteadyTime> header_deadline = std::nullopt,
                                                      SteadyTime until = SteadyTime::max()) {
  constexpr std::string_view kTimedOut = "p2p frame read timeout";
  std::array<char, kFrameHeaderBytes> header_bytes{};
  // `deadline` wins over `header_deadline`, which wins over a fresh read_timeout_ms; `until` then
  // caps the choice. With a header deadline 5 s away and `until` 3 s away, the header is due in 3
  // s.
  const SteadyTime header_by =
      std::min(deadline.value_or(header_deadline.value_or(deadline_after(read_timeout_ms()))), until);
  if (auto read = co_await read_exact_until(socket, header_bytes, header_by, kTimedOut); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  std::array<std::uint8_t, kFrameHeaderBytes> raw{};
  std::memcpy(raw.data(), header_bytes.data(), raw.size());
  const FrameHeader header = decode_frame_header(raw);
  // The length is the peer's claim, up to 2^32 - 1, so it must pass here before it reaches the
  // admission or sizes the buffer.
  if (auto checked = check_frame_length(header.length); !checked) co_return std::unexpected(std::move(checked.error()));
  // An empty `admit` tests false and skips the question, which is how the overloads without
  // admission pass through.
  if (admit && !co_await admit(header.length)) {
    co_return net_error(NetErrorKind::other, "p2p frame payload refused");
  }
  std::string payload(header.length, '\0');
  // The same absolute deadline that bounded the header bounds the payload, so time spent on the
  // header or in admission is taken from it. `until` is not consulted in this branch; the overload
  // that sets `deadline` leaves `until` at its maximum.
  if (deadline) {
    if (auto read = co_await read_exact_until(socket, payload, *deadline, kTimedOut); !read) {
      co_return std::unexpected(std::move(read.error()));
    }
  } else {
    // Started after the admission: a wait for room is not the peer's time.
    PacedDeadline pace(std::chrono::steady_clock::now(), std::chrono::milliseconds(read_timeout_ms()),
                       kFrameMinBytesPerSecond, until);
    if (auto read = co_await read_exact_paced(socket, payload, pace, kTimedOut); !read) {
      co_return std::unexpected(std::move(read.error()));
    }
  }
  co_return check_frame_payload(header.magic, std::move(payload));
}

}  // namespace

asio::awaitable<NetResult<std::string>> read_frame(asio::ip::tcp::socket& socket) {
  // read_frame_by takes the admission by reference and suspends while using it; a local of this
  // coroutine outlives that wait.
  const FrameAdmission any;
  co_return co_await read_frame_by(socket, std::nullopt, any);
}

asio::awaitable<NetResult<std::string>> read_frame(asio::ip::tcp::socket& socket, SteadyTime deadline) {
  const FrameAdmission any;
  co_return co_await read_frame_by(socket, deadline, any);
}

asio::awaitable<NetResult<std::string>> read_frame(asio::ip::tcp::socket& socket, const FrameAdmission& admit) {
  co_return co_await read_frame_by(socket, std::nullopt, admit);
}

asio::awaitable<NetResult<std::string>> read_frame(asio::ip::tcp::socket& socket, const FrameAdmission& admit,
                                                   SteadyTime header_deadline, SteadyTime until) {
  co_return co_await read_frame_by(socket, std::nullopt, admit, header_deadline, until);
}

asio::awaitable<NetStatus> write_frame(asio::ip::tcp::socket& socket, std::string_view payload) {
  const ReplyTaken untold;  // named, as deadline.cpp's
  co_return co_await write_frame(socket, payload, untold);
}

asio::awaitable<NetStatus> write_frame(asio::ip::tcp::socket& socket, std::string_view payload,
                                       const ReplyTaken& taken, SteadyTime until) {
  // The header goes out beside the payload: a large reply is not copied.
  auto header = frame_header_for(payload, network_magic());
  // Returns before the socket is touched, so a refused payload leaves no partial frame on the
  // connection. Past this point `header` lives in this coroutine, but `payload` is only a view:
  // the caller must keep its bytes alive until the write completes.
  if (!header) co_return net_error(NetErrorKind::invalid_data, std::move(header.error()));
  // Paced as a read is: a peer behind a slow link that keeps taking the
  // frame gets it whole, one that stops taking it is timed out.
  ReplyPace pace(std::chrono::steady_clock::now(), std::chrono::milliseconds(write_timeout_ms()),
                 kFrameMinBytesPerSecond, until);
  co_return co_await write_all_paced(socket, *header, payload, pace, "p2p frame write timeout", taken);
}

// Gives a plain Status, without the NetErrorKind that the frame's own magic check attaches to its
// error.
Status check_message_magic(std::uint32_t message_magic) {
  const std::uint32_t expected = network_magic();
  if (message_magic == expected) return {};
  return std::unexpected(fmt::format("network magic mismatch: expected={} got={}", expected, message_magic));
}

}  // namespace qeln::p2p
