#pragma once
// Transaction relay: one Tx request to every known peer over the ordinary
// outbound request (p2p/outbound.h), the peers offered at once (at most
// kRelayMaxInFlight requests open), one console line per peer in list
// order. Best effort: no retry, no record of who received what, no use of
// reputation; nothing is read or written but what is said below.
//
// Console lines (each one whole line; texts from the peer and the list are
// shown with control characters escaped):
//   standard output  "tx relay ok | peer={} response={}"   (the reply payload)
//   standard error   "tx relay failed | peer={} err={}"    (the transport's text)
//
// Two entries, both awaitable from any task of the node's runtime (pass
// arguments as named locals, see runtime/async.h):
// - raw submissions (POST /submit-tx): after the transaction is pooled and
//   the mempool file saved, and only when the known-peers list loaded, the
//   handler calls spawn_transaction_relay and replies at once;
// - wallet transfers (POST /api/send-tx, /api/profile/send-tx): the route
//   awaits relay_sent_transaction with its reply text before sending that
//   reply unchanged.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ledger/mempool_file.h"
#include "ledger/records.h"
#include "p2p/messages.h"
#include "p2p/net_error.h"

namespace qeln::p2p {

// Tx{configured magic, txid = compute_txid_hex(tx), data = the transaction's
// compact JSON (written anew, not the text a client sent)}.
TxMessage transaction_relay_message(const Transaction& tx);

// Sends transaction_relay_message(tx) to `peer` and returns send_request's
// result unchanged (the reply payload, not decoded: any reply frame that
// passes the frame checks counts as delivered).
boost::asio::awaitable<NetResult<std::string>> send_transaction_to_peer(std::string peer, Transaction tx);

// Requests open at once: a silent peer holds its request for a read
// time-out, and no other peer waits for it.
inline constexpr std::size_t kRelayMaxInFlight = 64;

// Offers the transaction (send_transaction_to_peer) to every entry
// (duplicates sent twice, nothing skipped), up to max_in_flight at once, and
// prints each entry's line in list order as soon as it and all before it
// are done. Completes after the last entry's line; an empty list does
// nothing. With max_in_flight 1, one peer after another.
boost::asio::awaitable<void> relay_to_known_peers(std::vector<std::string> peers, Transaction tx);
boost::asio::awaitable<void> relay_to_known_peers(std::vector<std::string> peers, Transaction tx,
                                                  std::size_t max_in_flight);

// The body of a detached relay: relay_to_known_peers, then the task ends.
boost::asio::awaitable<void> relay_transaction_task(std::vector<std::string> peers, Transaction tx);

// Starts relay_transaction_task on the current runtime and returns at once;
// nobody waits for it. Needs a running AsyncRuntime.
void spawn_transaction_relay(std::vector<std::string> peers, Transaction tx);

// The wallet-transfer relay. Silently does nothing unless, in this order:
// `reply_json` is one JSON value (only white space after it) that is an
// object whose `success` is the boolean true and whose `txid` is a non-empty
// string; the mempool file at `mempool_path` loads and holds a transaction
// under exactly that id; the known-peers file at `known_peers_path` loads
// and is not empty. Then relay_to_known_peers with a copy of that
// transaction. Never changes a file, the reply or any score; the files are
// read on the blocking pool, without locks (each is replaced whole by its
// writers).
boost::asio::awaitable<void> relay_sent_transaction(std::string reply_json, std::string mempool_path,
                                                    std::string known_peers_path);
// The same with the pool the mempool file's owner hands out.
boost::asio::awaitable<void> relay_sent_transaction(std::string reply_json, std::shared_ptr<MempoolFile> mempool,
                                                    std::string known_peers_path);

}  // namespace qeln::p2p
