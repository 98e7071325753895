#pragma once
// What the whole-program tests and the benchmarks send a node and read of
// its replies: a peer's pushes of a block and of a transaction, and a text
// value of a JSON reply.

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "ledger/block.h"
#include "ledger/ledger_json.h"
#include "ledger/transaction.h"
#include "p2p/messages.h"
#include "p2p/settings.h"

namespace qeln::testing {

// A peer's Block push of `block`, its compact text delivered.
inline p2p::P2PMessage block_push(const Block& block) {
  p2p::BlockMessage m{p2p::network_magic(), block.header.height, block_hash_hex(block.header), block.transactions.size(),
                      std::string()};
  serialize_block_compact(block, *m.data);
  return p2p::P2PMessage{m};
}

// A peer's Tx offer of `tx`, its compact text delivered.
inline p2p::P2PMessage tx_offer(const Transaction& tx) {
  p2p::TxMessage m{p2p::network_magic(), compute_txid_hex(tx), std::string()};
  serialize_transaction_compact(tx, *m.data);
  return p2p::P2PMessage{m};
}

// The text value of the first `"key":"..."` in a JSON reply, or empty.
inline std::string text_at(const std::string& body, std::string_view key) {
  const std::string at = fmt::format("\"{}\":\"", key);
  const auto pos = body.find(at);
  if (pos == std::string::npos) return {};
  const auto from = pos + at.size();
  return body.substr(from, body.find('"', from) - from);
}

}  // namespace qeln::testing
