/*
 * Turns the raw text of a peer's reply into checked values, or into an error text that says which
 * check failed. The typed parsers go through open_reply, which settles the format, the network
 * magic and the message kind before any field is looked at. Block replies then pass through
 * checked_block, whether the caller wants the block, only the verdict, or an import into the
 * chain. describe_peer_response stands apart: it takes any kind of message and only words it for
 * display.
 */
#include "p2p/replies.h"

#include <fmt/core.h>

#include "ledger/block.h"
#include "ledger/fork_choice.h"
#include "ledger/hex.h"
#include "ledger/ledger_json.h"
#include "ledger/text.h"
#include "p2p/frame.h"

namespace qeln::p2p {
namespace {

// Decodes, checks the magic and takes the expected variant.
template <class Variant>
Result<Variant> open_reply(std::string_view reply, const char* not_variant) {
  // The magic is compared before the kind, so a reply from another network is reported as that,
  // even when its kind is wrong too. `not_variant` is the whole error text for a wrong kind.
  auto message = deserialize_p2p_message(reply);
  if (!message) return std::unexpected("response parse failed: " + message.error());
  if (auto magic = check_message_magic(message_magic(*message)); !magic) return std::unexpected(magic.error());
  auto* body = std::get_if<Variant>(&message->body);
  if (body == nullptr) return std::unexpected(std::string(not_variant));
  return std::move(*body);
}

// Holds the block against what the reply says about it. `hashed` is written only once the height,
// the count and the structure have passed; after an earlier failure it keeps the caller's value,
// and after a hash mismatch it holds the hash computed here.
Result<Block> checked_block(const BlockMessage& reply, Hash32& hashed) {
  if (!reply.data) return std::unexpected(std::string("block data missing"));
  auto block = parse_block_json(*reply.data);
  if (!block) return std::unexpected("block deserialize failed: " + block.error());
  if (block->header.height != reply.height) {
    return std::unexpected(fmt::format("block height mismatch: expected={} got={}", reply.height, block->header.height));
  }
  if (block->transactions.size() != reply.tx_count) {
    return std::unexpected(
        fmt::format("block tx count mismatch: expected={} got={}", reply.tx_count, block->transactions.size()));
  }
  if (auto structure = check_block_structure(*block); !structure) return std::unexpected(structure.error());
  hashed = header_hash(block->header);
  const std::string hash = to_hex(hashed);
  // The hash comes from the parsed header, and the two are compared as text, so the reply must
  // spell it exactly as to_hex does.
  if (hash != reply.hash) return std::unexpected(fmt::format("block hash mismatch: expected={} got={}", reply.hash, hash));
  return block;
}

std::string shown(std::string_view text) { return escape_for_display(text); }

}  // namespace

Result<std::uint64_t> parse_helloack_response(std::string_view reply) {
  auto ack = open_reply<HelloAckMessage>(reply, "response is not helloack");
  if (!ack) return std::unexpected(std::move(ack.error()));
  return ack->height;
}

Result<HeadersPage> parse_headers_response(std::string_view reply) {
  auto headers = open_reply<HeadersMessage>(reply, "response is not headers");
  if (!headers) return std::unexpected(std::move(headers.error()));
  // Only the ancestor hash and the header list are moved out; `headers->heights` stays behind and
  // is still read below.
  HeadersPage page{std::move(headers->common_ancestor_hash), headers->common_ancestor_height,
                   std::move(headers->headers)};
  // An empty page goes back with the ancestor as sent; there is nothing to check it against.
  if (page.headers.empty()) return page;

  const HeaderSyncEntry& first = page.headers.front();
  // An empty hash or a height of 0 is read as not given and filled in from the first header: a
  // first height of 501 gives an ancestor at 500. The first header then agrees with a filled-in
  // value by construction. A first height of 0 leaves the ancestor at 0, and the loop refuses it
  // because it expects 1.
  if (page.common_ancestor_hash.empty()) page.common_ancestor_hash = first.prev_hash;
  if (page.common_ancestor_height == 0) page.common_ancestor_height = first.height == 0 ? 0 : first.height - 1;

  if (!headers->heights.empty()) {
    bool same = headers->heights.size() == page.headers.size();
    // The sizes are compared first, so the index stays inside both lists.
    for (std::size_t i = 0; same && i < page.headers.size(); ++i) same = headers->heights[i] == page.headers[i].height;
    if (!same) return std::unexpected(std::string("headers height list mismatch"));
  }

  std::uint64_t prev_height = page.common_ancestor_height;
  // A view into `page`, moved on to each header's hash in turn, so neither the ancestor hash nor
  // the header list may change while the loop runs.
  std::string_view prev_hash = page.common_ancestor_hash;
  const HeaderSyncEntry* previous = nullptr;
  // Each header is checked against the one before it, the first against the ancestor. After an
  // ancestor at 500 the heights must run 501, 502 and so on, without a gap or a repeat. One bad
  // header fails the whole page.
  for (const HeaderSyncEntry& h : page.headers) {
    // An ancestor at the largest height has no successor: nothing can follow.
    if (prev_height == UINT64_MAX || h.height != prev_height + 1) {
      return std::unexpected(fmt::format("headers non-contiguous height: expected={} got={}",
                                         prev_height == UINT64_MAX ? std::string("overflow")
                                                                   : std::to_string(prev_height + 1),
                                         h.height));
    }
    if (h.prev_hash != prev_hash) {
      return std::unexpected(fmt::format("headers prev_hash mismatch at height={}: expected={} got={}", h.height,
                                         prev_hash, h.prev_hash));
    }
    if (h.difficulty < 1 || h.difficulty > 250) {
      return std::unexpected(fmt::format("headers difficulty out of bounds at height={}: got={}", h.height, h.difficulty));
    }
    // The ancestor's work is not part of the page, so the first header has nothing to be compared
    // with. Equal work fails as well as less.
    if (previous != nullptr && h.cumulative_work <= previous->cumulative_work) {
      return std::unexpected(fmt::format("headers cumulative work not increasing at height={} ({} <= {})", h.height,
                                         u128_to_string(h.cumulative_work),
                                         u128_to_string(previous->cumulative_work)));
    }
    prev_height = h.height;
    prev_hash = h.hash;
    previous = &h;
  }
  return page;
}

// The same checks as decode_block_response, for callers that need only the verdict; the decoded
// block is dropped.
Status parse_block_response(std::string_view reply) {
  auto block = decode_block_response(reply);
  if (!block) return std::unexpected(std::move(block.error()));
  return {};
}

Result<Block> decode_block_response(std::string_view reply) {
  Hash32 hashed{};
  return decode_block_response(reply, hashed);
}

Result<Block> decode_block_response(std::string_view reply, Hash32& header_hash) {
  auto message = open_reply<BlockMessage>(reply, "response is not block");
  if (!message) return std::unexpected(std::move(message.error()));
  // Inside this overload `header_hash` is the out-parameter and hides the function of that name,
  // so the hashing itself is left to checked_block.
  return checked_block(*message, header_hash);
}

Status import_downloaded_block(std::string_view reply, Chain& chain) {
  auto block = decode_block_response(reply);
  if (!block) return std::unexpected(std::move(block.error()));
  // Reached only by a block that matched its reply; accept_block takes it over, so it cannot be
  // used here afterwards.
  const ForkChoiceOutcome outcome = accept_block(chain, std::move(*block));
  switch (outcome.kind) {
    case ForkChoiceOutcome::Kind::adopted: return {};
    // A block that loses on work is an error to the caller too, with a fixed text; a rejected one
    // leaves the switch and brings its own message.
    case ForkChoiceOutcome::Kind::not_adopted:
      return std::unexpected(std::string("fork-choice rejected block (lower cumulative work)"));
    case ForkChoiceOutcome::Kind::rejected: break;
  }
  return std::unexpected(outcome.message);
}

std::string describe_peer_response(std::string_view reply) {
  // Decoded directly and not through open_reply, because any kind of message is welcome here and
  // the magic is not compared.
  auto message = deserialize_p2p_message(reply);
  if (!message) return "peer response parse failed: " + shown(message.error());
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, HelloAckMessage>) {
          return fmt::format("peer helloack: version={} height={}", m.version, m.height);
        } else if constexpr (std::is_same_v<M, PongMessage>) {
          return fmt::format("peer pong: nonce={}", m.nonce);
        } else if constexpr (std::is_same_v<M, HeadersMessage>) {
          // Keeps front() and back() below from being called on an empty list.
          if (m.headers.empty()) {
            return fmt::format("peer sent 0 headers from ancestor height={} hash={}", m.common_ancestor_height,
                               shown(m.common_ancestor_hash));
          }
          return fmt::format("peer sent {} headers ({}..{}) ancestor={} ({}) tip_hash={} tip_work={}", m.heights.size(),
                             m.headers.front().height, m.headers.back().height, m.common_ancestor_height,
                             shown(m.common_ancestor_hash), shown(m.headers.back().hash),
                             u128_to_string(m.headers.back().cumulative_work));
        } else if constexpr (std::is_same_v<M, BlockMessage>) {
          // Gives only the size of the block data, 0 when there is none, so the line stays short
          // however large the block is.
          return fmt::format("peer block: height={} hash={} tx_count={} data_present={} data_size={}", m.height,
                             shown(m.hash), m.tx_count, m.data.has_value(), m.data ? m.data->size() : 0);
        } else {
          return "peer message: " + debug_text(P2PMessage{m});
        }
      },
      message->body);
}

}  // namespace qeln::p2p
