// libFuzzer target for what a peer's bytes reach first: the frame header and
// payload checks, the message reader and the reply decoders. Any input must
// end in a value or an error text; a message that reads must write and read
// back to itself, and the console lines made of it stay single lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/replies.h"
#include "p2p/settings.h"

namespace {

void check_one_line(const std::string& text) {
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) __builtin_trap();
}

void exercise_message_text(std::string_view text) {
  auto message = qeln::p2p::deserialize_p2p_message(text);
  check_one_line(qeln::p2p::describe_peer_response(text));
  // The decoders must agree with each other and never throw.
  (void)qeln::p2p::parse_helloack_response(text);
  (void)qeln::p2p::parse_headers_response(text);
  auto checked = qeln::p2p::parse_block_response(text);
  auto decoded = qeln::p2p::decode_block_response(text);
  if (checked.has_value() != decoded.has_value()) __builtin_trap();
  if (!message) {
    if (message.error().find(" at line ") == std::string::npos) __builtin_trap();
    if (qeln::p2p::parse_p2p_message(text).error() != "message parse failed: " + message.error()) __builtin_trap();
    return;
  }
  check_one_line(qeln::p2p::debug_text(*message));
  const std::string written = qeln::p2p::serialize_p2p_message(*message);
  auto again = qeln::p2p::deserialize_p2p_message(written);
  if (!again || !(*again == *message)) __builtin_trap();
  if (qeln::p2p::serialize_p2p_message(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The bytes as a message text on their own...
  exercise_message_text(bytes);
  // ...and as a frame: header, length check, then the payload checks.
  if (size < qeln::p2p::kFrameHeaderBytes) return 0;
  std::array<std::uint8_t, qeln::p2p::kFrameHeaderBytes> raw{};
  std::memcpy(raw.data(), data, raw.size());
  const auto header = qeln::p2p::decode_frame_header(raw);
  if (!qeln::p2p::check_frame_length(header.length)) return 0;
  const std::string_view rest = bytes.substr(qeln::p2p::kFrameHeaderBytes);
  if (rest.size() < header.length) return 0;  // the stream would end early
  auto payload = qeln::p2p::check_frame_payload(header.magic, std::string(rest.substr(0, header.length)));
  if (!payload) return 0;
  exercise_message_text(*payload);
  return 0;
}
