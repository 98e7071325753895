#pragma once
// The peer protocol's message set: P2PMessage, a tagged union of nine
// variants, each a record whose first field is network_magic. On the wire a
// message is one JSON object {"<Variant>":{...fields...}}, compact.
//
// Reading accepts each variant's fields as an object (any order, unknown keys
// skipped, duplicates refused, defaults for the fields that have them) or as
// an array in field order; see deserialize_p2p_message. No semantic check
// happens here: comparing the magic is check_message_magic (p2p/frame.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/error.h"
#include "ledger/json.h"
#include "ledger/u128.h"

namespace qeln::p2p {

// The page size a GetHeaders asks for when it names none.
inline constexpr std::uint64_t kDefaultMaxHeaders = 2048;

// Hello and HelloAck share their fields; the tag keeps the types apart.
template <class Kind>
struct HelloFields {
  std::uint32_t network_magic = 0;
  std::uint32_t version = 0;
  std::uint64_t height = 0;
  std::optional<std::string> listen_addr;
  friend bool operator==(const HelloFields&, const HelloFields&) = default;
};
struct HelloKind;
struct HelloAckKind;
using HelloMessage = HelloFields<HelloKind>;
using HelloAckMessage = HelloFields<HelloAckKind>;

template <class Kind>
struct NonceFields {
  std::uint32_t network_magic = 0;
  std::uint64_t nonce = 0;
  friend bool operator==(const NonceFields&, const NonceFields&) = default;
};
struct PingKind;
struct PongKind;
using PingMessage = NonceFields<PingKind>;
using PongMessage = NonceFields<PongKind>;

struct GetHeadersMessage {
  std::uint32_t network_magic = 0;
  std::uint64_t from_height = 0;
  std::vector<std::string> locator_hashes;
  std::uint64_t max_headers = kDefaultMaxHeaders;
  friend bool operator==(const GetHeadersMessage&, const GetHeadersMessage&) = default;
};

// One header of a Headers page; cumulative_work is the answering chain's
// work up to and including this block.
struct HeaderSyncEntry {
  std::uint64_t height = 0;
  std::string hash;
  std::string prev_hash;
  std::uint64_t timestamp = 0;
  std::uint32_t difficulty = 0;
  u128 cumulative_work = 0;
  friend bool operator==(const HeaderSyncEntry&, const HeaderSyncEntry&) = default;
};

struct HeadersMessage {
  std::uint32_t network_magic = 0;
  std::vector<std::uint64_t> heights;
  std::string common_ancestor_hash;
  std::uint64_t common_ancestor_height = 0;
  std::vector<HeaderSyncEntry> headers;
  friend bool operator==(const HeadersMessage&, const HeadersMessage&) = default;
};

struct GetBlockMessage {
  std::uint32_t network_magic = 0;
  std::uint64_t height = 0;
  std::optional<std::string> expected_hash;
  friend bool operator==(const GetBlockMessage&, const GetBlockMessage&) = default;
};

struct TxMessage {
  std::uint32_t network_magic = 0;
  std::string txid;
  std::optional<std::string> data;  // the transaction's compact JSON
  friend bool operator==(const TxMessage&, const TxMessage&) = default;
};

struct BlockMessage {
  std::uint32_t network_magic = 0;
  std::uint64_t height = 0;
  std::string hash;
  std::uint64_t tx_count = 0;
  std::optional<std::string> data;  // the block's compact JSON; absent when not delivered
  friend bool operator==(const BlockMessage&, const BlockMessage&) = default;
};

struct P2PMessage {
  std::variant<HelloMessage, HelloAckMessage, PingMessage, PongMessage, GetHeadersMessage, HeadersMessage,
               GetBlockMessage, TxMessage, BlockMessage>
      body;
  friend bool operator==(const P2PMessage&, const P2PMessage&) = default;
};

// ---- JSON descriptors

template <class Kind>
constexpr auto describe(json::Tag<HelloFields<Kind>>) {
  using M = HelloFields<Kind>;
  return json::record<M>(std::is_same_v<Kind, HelloKind> ? "Hello" : "HelloAck",
                         json::field("network_magic", &M::network_magic), json::field("version", &M::version),
                         json::field("height", &M::height), json::field("listen_addr", &M::listen_addr));
}

template <class Kind>
constexpr auto describe(json::Tag<NonceFields<Kind>>) {
  using M = NonceFields<Kind>;
  return json::record<M>(std::is_same_v<Kind, PingKind> ? "Ping" : "Pong",
                         json::field("network_magic", &M::network_magic), json::field("nonce", &M::nonce));
}

constexpr auto describe(json::Tag<GetHeadersMessage>) {
  using M = GetHeadersMessage;
  return json::record<M>("GetHeaders", json::field("network_magic", &M::network_magic),
                         json::field("from_height", &M::from_height, json::defaulted),
                         json::field("locator_hashes", &M::locator_hashes, json::defaulted),
                         json::field("max_headers", &M::max_headers, json::defaulted));
}

constexpr auto describe(json::Tag<HeaderSyncEntry>) {
  using E = HeaderSyncEntry;
  return json::record<E>("HeaderSyncEntry", json::field("height", &E::height), json::field("hash", &E::hash),
                         json::field("prev_hash", &E::prev_hash), json::field("timestamp", &E::timestamp),
                         json::field("difficulty", &E::difficulty),
                         json::field("cumulative_work", &E::cumulative_work));
}

constexpr auto describe(json::Tag<HeadersMessage>) {
  using M = HeadersMessage;
  return json::record<M>("Headers", json::field("network_magic", &M::network_magic),
                         json::field("heights", &M::heights, json::defaulted),
                         json::field("common_ancestor_hash", &M::common_ancestor_hash, json::defaulted),
                         json::field("common_ancestor_height", &M::common_ancestor_height, json::defaulted),
                         json::field("headers", &M::headers, json::defaulted));
}

constexpr auto describe(json::Tag<GetBlockMessage>) {
  using M = GetBlockMessage;
  return json::record<M>("GetBlock", json::field("network_magic", &M::network_magic),
                         json::field("height", &M::height), json::field("expected_hash", &M::expected_hash));
}

constexpr auto describe(json::Tag<TxMessage>) {
  using M = TxMessage;
  return json::record<M>("Tx", json::field("network_magic", &M::network_magic), json::field("txid", &M::txid),
                         json::field("data", &M::data));
}

constexpr auto describe(json::Tag<BlockMessage>) {
  using M = BlockMessage;
  return json::record<M>("Block", json::field("network_magic", &M::network_magic), json::field("height", &M::height),
                         json::field("hash", &M::hash), json::field("tx_count", &M::tx_count),
                         json::field("data", &M::data));
}

constexpr auto describe(json::Tag<P2PMessage>) {
  return json::tagged<P2PMessage>("P2PMessage", &P2PMessage::body,
                                  {"Hello", "HelloAck", "Ping", "Pong", "GetHeaders", "Headers", "GetBlock", "Tx",
                                   "Block"});
}

// ---- operations

// The variant's name as on the wire ("Hello", ..., "Block").
std::string_view variant_name(const P2PMessage& message);
// The network_magic of whichever variant.
std::uint32_t message_magic(const P2PMessage& message);

// Compact JSON; cannot fail.
std::string serialize_p2p_message(const P2PMessage& message);

// The whole text as one message (blanks around it allowed), or the JSON
// reader's error with line and column ("unknown variant `ping`, expected one
// of `Hello`, ...", "missing field `nonce`", "invalid length 1, expected
// struct variant P2PMessage::Ping with 2 elements", ...).
Result<P2PMessage> deserialize_p2p_message(std::string_view text);

// As deserialize_p2p_message, errors as "message parse failed: {}".
Result<P2PMessage> parse_p2p_message(std::string_view text);

// One line: "Ping { network_magic: 1363496014, nonce: 42 }"; texts quoted
// with escapes (control characters included), optional texts as None or
// Some("..."), lists in brackets.
std::string debug_text(const P2PMessage& message);

}  // namespace qeln::p2p
