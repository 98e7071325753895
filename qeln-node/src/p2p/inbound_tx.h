#pragma once
// A pushed transaction (a Tx request), served: checked cheapest first,
// everything but its signatures on the chain as it is (the orphan policy's
// refusal among it), then each distinct key and signature once, up to the
// first that fails, paid out of its sender's signature budget
// (signature_budget.h), and admitted to the mempool file. One whose
// signatures verified before is admitted without a verification.
//
// A transaction whose turn in the budget's queue has not come by the end of
// its wait, or that found the queue full, is not checked: the sender is
// penalized as over its budget ("tx over the signature check budget:
// checks={} per_second={}") and its connection closed without a reply, so
// that it can tell a transaction not checked from one taken. A transaction
// that waited is checked again on the chain as it is then.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "p2p/inbound.h"
#include "p2p/messages.h"

namespace qeln::p2p {

// What serving a Tx request decided.
struct TxServed {
  enum class Score { none, reward, penalty };
  std::optional<P2PMessage> reply;  // none: the connection is closed without one
  Score score = Score::none;
  std::string reason;  // of a penalty
};

// `request`: a Tx message of our network (its magic checked). Runs its
// checks on the blocking pool and its wait on the caller's executor.
boost::asio::awaitable<TxServed> serve_tx_request(const InboundPeer& ctx, TxMessage request);

}  // namespace qeln::p2p
