#pragma once
// The wire frame: 4 bytes network magic, 4 bytes payload length (both
// big-endian), then the payload, the compact JSON of one message. A
// connection carries one frame each way; there is no checksum or terminator.
//
// The asynchronous operations run on the task that owns the socket. That task
// must run on a strand (or a one-thread executor): time-outs race the socket
// operation against a timer (p2p/deadline.h). Time-outs and limits are read
// from the P2P settings when each step starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ledger/error.h"
#include "p2p/net_error.h"
#include "p2p/paced_write.h"

namespace qeln::p2p {

inline constexpr std::size_t kFrameHeaderBytes = 8;

// A frame's payload that keeps arriving at no less than this is not timed
// out (read_frame): a slow Tor circuit shared by a sync's four block
// requests still gives each of them several times this, and a peer with a
// link that slow syncs rather than being banned for its time-outs. Beyond
// read_timeout_ms, which stays the allowance for the first bytes and for
// each stall, a payload of the largest size may take about half an hour at
// this rate; callers that must end sooner give the read an end of theirs.
inline constexpr std::uint64_t kFrameMinBytesPerSecond = 2048;

struct FrameHeader {
  std::uint32_t magic = 0;
  std::uint32_t length = 0;
};

// The frame for `payload` in one buffer. Fails, in this order, with "frame
// payload cannot be empty", "frame payload too large: size={} max={}" (above
// max_message_size_bytes) or "frame payload length overflow" (2^32 bytes or
// more).
Result<std::string> encode_frame(std::string_view payload, std::uint32_t magic);

// Magic and length of the first 8 bytes.
FrameHeader decode_frame_header(std::span<const std::uint8_t, kFrameHeaderBytes> bytes);

// The length check made before any payload byte is read (invalid data):
// "p2p frame payload length cannot be zero", "p2p frame payload too large:
// size={} max={}". A length equal to max_message_size_bytes passes.
NetStatus check_frame_length(std::uint32_t length);

// The checks after the payload was read (invalid data): the frame magic
// against network_magic ("frame network magic mismatch: expected={} got={}"),
// then UTF-8 ("frame payload utf8 invalid: {}"). Returns the payload.
NetResult<std::string> check_frame_payload(std::uint32_t frame_magic, std::string payload);

// Fills `buffer` within read_timeout_ms from now. Errors: timed out "p2p frame
// read timeout"; unexpected end of stream "early eof"; the stream's own.
boost::asio::awaitable<NetStatus> read_exact_with_timeout(boost::asio::ip::tcp::socket& socket,
                                                          std::span<char> buffer);

// Reads one frame: header (own deadline), length check, payload (a fresh
// read_timeout_ms, moved on while it arrives at kFrameMinBytesPerSecond or
// more: PacedDeadline), then check_frame_payload. No payload buffer is
// allocated before the length has passed. The socket is left to the caller.
boost::asio::awaitable<NetResult<std::string>> read_frame(boost::asio::ip::tcp::socket& socket);
// The same with one deadline for the whole frame ("p2p frame read timeout"):
// a peer sending a byte now and then cannot stretch it.
boost::asio::awaitable<NetResult<std::string>> read_frame(boost::asio::ip::tcp::socket& socket,
                                                          std::chrono::steady_clock::time_point deadline);

// Asked, once a frame's length has passed its check and before its payload
// buffer is allocated, whether that many bytes may be read now (it may wait
// for room). A refusal ends the read with other "p2p frame payload refused".
using FrameAdmission = std::function<boost::asio::awaitable<bool>(std::uint32_t length)>;

// read_frame with `admit` asked between the length check and the payload.
boost::asio::awaitable<NetResult<std::string>> read_frame(boost::asio::ip::tcp::socket& socket,
                                                          const FrameAdmission& admit);
// The same with the header due by `header_deadline` (a wait for the reply's
// first byte spent part of its read_timeout_ms already); the payload then
// has read_timeout_ms of its own, moved on as read_frame says, and nothing
// is waited for past `until`.
boost::asio::awaitable<NetResult<std::string>> read_frame(
    boost::asio::ip::tcp::socket& socket, const FrameAdmission& admit,
    std::chrono::steady_clock::time_point header_deadline,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// Frames `payload` with network_magic (a refusal of encode_frame is invalid
// data and nothing is written) and writes it whole at the pace the peer
// takes it (p2p/paced_write.h): write_timeout_ms for the first bytes the
// peer takes and for each stall, and no less than kFrameMinBytesPerSecond
// beyond that ("p2p frame write timeout"), counted in the bytes the peer
// has acknowledged. TCP keeps no user-space buffer, so there is nothing
// further to flush.
boost::asio::awaitable<NetStatus> write_frame(boost::asio::ip::tcp::socket& socket, std::string_view payload);
// The same, calling `taken` each time the peer took more of the frame (a
// reply nobody reads takes no more than its first buffers), and giving up
// at `until` whatever the pace.
boost::asio::awaitable<NetStatus> write_frame(boost::asio::ip::tcp::socket& socket, std::string_view payload,
                                              const ReplyTaken& taken,
                                              std::chrono::steady_clock::time_point until =
                                                  std::chrono::steady_clock::time_point::max());

// Success when `message_magic` equals network_magic, else "network magic
// mismatch: expected={} got={}" (configured first).
Status check_message_magic(std::uint32_t message_magic);

}  // namespace qeln::p2p
