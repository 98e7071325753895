/*
 * Passes a transaction on to the known peers, either straight from a caller that holds it or by
 * finding it again from the text of a wallet reply. Both ways meet in relay_to_known_peers, where
 * the fan-out starts the requests and hands the replies back for printing. On the wallet way the
 * reply is checked first and the files are read after that, and a step that finds nothing ends the
 * relay quietly. The coroutines take their arguments by value, because their frames must own them
 * across suspensions.
 */
#include "p2p/relay.h"

#include <fmt/core.h>

#include <optional>

#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/text.h"
#include "ledger/transaction.h"
#include "p2p/console.h"
#include "p2p/fan_out.h"
#include "p2p/known_peers.h"
#include "p2p/outbound.h"
#include "p2p/settings.h"
#include "runtime/async.h"

namespace qeln::p2p {

namespace asio = boost::asio;

namespace {

// The txid a successful transfer reply names, or nothing.
std::optional<std::string> relayable_txid(const std::string& reply_json) {
  auto value = json::parse<json::Value>(reply_json);
  if (!value) return std::nullopt;
  const json::Value* success = value->find("success");
  if (success == nullptr) return std::nullopt;
  // The flag must be a JSON boolean: a "success" holding the text "true" or the number 1 gives
  // null here and relays nothing.
  const bool* flag = success->get_if<bool>();
  if (flag == nullptr || !*flag) return std::nullopt;
  const json::Value* txid = value->find("txid");
  if (txid == nullptr) return std::nullopt;
  const std::string* text = txid->get_if<std::string>();
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

struct SentTransfer {
  Transaction tx;
  std::vector<std::string> peers;
};

// The pooled transaction and the peer list, when both are there to relay.
std::optional<SentTransfer> load_sent_transfer(const std::string& txid, MempoolFile& mempool,
                                               const std::string& known_peers_path) {
  std::optional<SentTransfer> out;
  {
    auto pool = mempool.read();
    if (!pool) return out;
    auto it = (*pool)->transactions.find(txid);
    if (it == (*pool)->transactions.end()) return out;
    out.emplace();
    // Copied while `pool` is still in scope, since `it` points into what it refers to; the block
    // then lets go of the pool before the peers file is read.
    out->tx = it->second;
  }
  auto peers = load_known_peers(known_peers_path);
  // Not `out`, which already holds the transaction by now and would look like something to relay.
  if (!peers || peers->empty()) return std::nullopt;
  out->peers = std::move(*peers);
  return out;
}

}  // namespace

TxMessage transaction_relay_message(const Transaction& tx) {
  std::string data;
  serialize_transaction_compact(tx, data);
  return TxMessage{network_magic(), compute_txid_hex(tx), std::move(data)};
}

asio::awaitable<NetResult<std::string>> send_transaction_to_peer(std::string peer, Transaction tx) {
  P2PMessage message{transaction_relay_message(tx)};
  co_return co_await send_request(std::move(peer), std::move(message));
}

asio::awaitable<void> relay_to_known_peers(std::vector<std::string> peers, Transaction tx) {
  co_await relay_to_known_peers(std::move(peers), std::move(tx), kRelayMaxInFlight);
}

asio::awaitable<void> relay_to_known_peers(std::vector<std::string> peers, Transaction tx,
                                           std::size_t max_in_flight) {
  // Capturing by reference works because `peers` and `tx` live in this coroutine's frame, which
  // stays until the fan-out awaited below is done. Each request gets its own copy of both, so
  // neither may be moved from here.
  auto offer = [&peers, &tx](std::size_t i) { return send_transaction_to_peer(peers[i], tx); };
  auto print = [&peers](std::size_t i, NetResult<std::string> reply) {
    if (reply) {
      print_out_line(fmt::format("tx relay ok | peer={} response={}", escape_for_display(peers[i]),
                                 escape_for_display(*reply)));
    } else {
      print_err_line(fmt::format("tx relay failed | peer={} err={}", escape_for_display(peers[i]),
                                 escape_for_display(reply.error().message)));
    }
    // True after a failure as well, so one peer's error is reported to the fan-out no differently
    // from a success.
    return true;
  };
  const FanOutLimits limits{max_in_flight};
  co_await fan_out_in_order(peers.size(), limits, std::move(offer), std::move(print));
}

asio::awaitable<void> relay_transaction_task(std::vector<std::string> peers, Transaction tx) {
  co_await relay_to_known_peers(std::move(peers), std::move(tx));
}

void spawn_transaction_relay(std::vector<std::string> peers, Transaction tx) {
  // The task owns the list and the transaction, so the caller's own may be gone long before the
  // last peer answers.
  spawn_detached(relay_transaction_task(std::move(peers), std::move(tx)));
}

asio::awaitable<void> relay_sent_transaction(std::string reply_json, std::string mempool_path,
                                             std::string known_peers_path) {
  co_await relay_sent_transaction(std::move(reply_json), std::make_shared<MempoolFile>(mempool_path),
                                  std::move(known_peers_path));
}

asio::awaitable<void> relay_sent_transaction(std::string reply_json, std::shared_ptr<MempoolFile> mempool,
                                             std::string known_peers_path) {
  // Checked before any file is touched, so a failed transfer costs no disk read.
  std::optional<std::string> txid = relayable_txid(reply_json);
  if (!txid) co_return;
  // The closure runs on another thread and so carries its own copies; its shared pointer keeps the
  // mempool object alive until the read is over.
  auto load = [txid = *txid, mempool, known_peers_path] {
    return load_sent_transfer(txid, *mempool, known_peers_path);
  };
  std::optional<SentTransfer> transfer = co_await run_blocking(std::move(load));
  if (!transfer) co_return;
  // Awaited, not spawned: the caller resumes only after the last peer has answered or failed.
  co_await relay_to_known_peers(std::move(transfer->peers), std::move(transfer->tx));
}

}  // namespace qeln::p2p
