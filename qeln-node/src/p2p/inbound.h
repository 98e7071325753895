#pragma once
// The serving side of the peer protocol: one accepted connection carries one
// request frame and one reply frame, then it is closed. The handler answers
// hellos, pings, header pages and blocks, admits pushed transactions to the
// mempool file, imports or parks pushed blocks, records announced listening
// addresses, and scores the sender (+1 or -1, at most one change per
// connection). Nothing received is passed on to other peers and nothing
// starts a sync.
//
// File work (chain loads and verification, validation, the load-change-save
// cycles) runs on the blocking pool, each cycle under its files' locks in
// the fixed order chain, mempool, orphans, known peers; no lock is held
// across a wait for the network. A block request answered from the chain
// verified already (one stat of the file, no read) stays on the I/O thread.
// A pushed block whose hash misses its own difficulty is refused before any
// work on the chain. The others are weighed first on the chain as the
// verified-chain cache keeps it, with its header table: one the chain
// holds, an orphan, a fork whose header breaks the rules on its parent and
// a fork no heavier than the chain change nothing, begin no change of the
// chain file and cost no replay; only a block that fork choice may adopt
// does, and one whose replay refused it is refused at once when pushed
// again. A pushed transaction is checked cheapest first, its signatures
// last and on its sender's budget (inbound_tx.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ledger/error.h"
#include "ledger/records.h"
#include "p2p/connections.h"
#include "p2p/known_peers.h"
#include "p2p/messages.h"
#include "p2p/reputation.h"
#include "p2p/shared_mempool.h"
#include "ledger/verified_chain.h"
#include "p2p/signature_budget.h"

namespace qeln::p2p {

// What one connection task owns.
struct InboundPeer {
  // The peer's key: its IP address (reputation_peer_key). Scores and bans
  // are kept under it and the task's console lines name the peer by it (a
  // connection from the shared address is scored alone, below).
  std::string peer;
  SharedPeerReputation reputation;
  std::string peer_reputation_path;
  SharedMempool mempool;
  std::string chain_path;
  std::string mempool_path;
  std::string orphans_path;
  std::string known_peers_path;
  // The reply height when the chain file does not load.
  std::uint64_t start_height = 0;
  // Loopback peers (Tor hidden-service peers among them) get the longer
  // wait for their first byte and the larger share of announcements.
  bool loopback = false;
  AnnouncementQuota announcements;
  // The listener's place for this connection and its table; none when
  // served directly.
  std::shared_ptr<InboundConnection> connection;
  std::shared_ptr<InboundConnections> connections;
  // From the shared address (is_shared_peer_address): a penalty is the
  // connection's alone, named by its text (connection_peer_text), and a
  // reward changes nothing (penalize_connection).
  bool shared_address = false;
  std::string connection_text;
  // The signature verifications each address's transactions may cost.
  SignatureBudget signatures;
  // The owner of the chain file the connection reads and changes (and the
  // counts of the replays made for it).
  VerifiedChains chains;
};

// Serves one connection to its end: wait for the first byte (within
// first_byte_timeout_ms(loopback)), take its place when it waited in the
// shared address's room, read the whole frame (within read_timeout_ms of
// that byte), check, act, penalize, reply, reward, close.
// Every failure is handled inside (console line, score change, or a close
// without reply). A request read once the node has begun to stop
// (runtime/stop.h) is closed without a reply. Silence until the deadline, and a frame begun and then
// abandoned (time-out, early end, reset), cost the slow-peer penalty; a
// connection that closes without sending a byte, or whose place the listener
// gave to a newer one (or never found one), costs nothing. A reward comes
// only once the whole reply has gone out within write_timeout_ms: a peer
// that does not read its reply gets none. A block or a page of headers
// waits, within the same time, for room among the reply bytes the table
// holds (InboundConnections::try_hold_reply); without room it is not built
// ("peer response write failed: p2p reply bytes budget full"), and a reply
// closed for room ends with "peer response write failed: reply left unread,
// closed for room" (or "... reply read past the slow readers' bound, closed
// for room"). The reply is written at the pace its peer takes it
// (p2p/paced_write.h), and the table hears of each step of it. Run it on a
// strand or a single-thread context: the time-outs race timers.
boost::asio::awaitable<void> handle_inbound_peer(boost::asio::ip::tcp::socket socket, InboundPeer context);

// A Tx request's transaction: the text decodes as a message ("tx message
// parse failed: {}"), carries the configured magic ("network magic mismatch:
// expected={} got={}"), is a Tx ("message is not tx") with data ("tx message
// has no data") that decodes as a transaction ("transaction deserialize
// failed: {}") whose id is exactly the message's txid ("txid mismatch:
// expected={} got={}", the message's id first).
Result<Transaction> decode_tx_message(std::string_view request);
// The same from the decoded Tx message, its magic checked: its data and id.
Result<Transaction> decode_tx(const TxMessage& message);

// Whether a block of the chain has exactly this hash text.
bool chain_contains_block_hash(const Chain& chain, std::string_view hash);

// Whether a validation error is the missing-output one ("UTXO bulun...").
bool is_missing_utxo_error(std::string_view error);

}  // namespace qeln::p2p
